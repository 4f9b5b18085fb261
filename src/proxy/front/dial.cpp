#include "proxy/front/dial.hpp"

#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "proxy/front/adopt.hpp"
#include "proxy/front/await.hpp"
#include "proxy/front/deadline.hpp"

namespace quorvin::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;
constexpr std::string_view kTarget = "quorvin_proxy::connect";
constexpr std::string_view kFilterTarget = "quorvin_proxy::filter";
constexpr auto kConnectTimeout = 30s;

// getaddrinfo's answer, in its order.
std::vector<tcp::endpoint> resolve_blocking(const std::string& host, std::uint16_t port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  std::vector<tcp::endpoint> out;
  if (rc != 0) {
    error = rc == EAI_SYSTEM ? common::errno_text(errno) : ::gai_strerror(rc);
    return out;
  }
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    tcp::endpoint e;
    if (ai->ai_addrlen <= e.capacity()) {
      std::memcpy(e.data(), ai->ai_addr, ai->ai_addrlen);
      e.resize(ai->ai_addrlen);
      out.push_back(e);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

// A connect that takes the wait's own readiness as its completion: asio's polls the socket
// once more before it reads the result, a system call per connection for nothing. A connect
// to a local address has usually finished by the time the call returns: one look without
// waiting (or the caller's first write, which fails the same way while the connect is under
// way) spares the loop a registration change and a round through its poll.
asio::awaitable<boost::system::error_code> connect_socket(tcp::socket& socket, const tcp::endpoint& endpoint,
                                                                OneWrite* one_write) {
  // Non-blocking from here on, for the connect and for every operation after it.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return boost::system::error_code(errno, boost::system::system_category());
  boost::system::error_code ec = adopt_socket(socket, endpoint.protocol(), fd);
  if (ec) co_return ec;
  // Replies are small and must not wait for a delayed ACK.
  if (one_write == nullptr) {
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  const bool connected = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0;
  // Interrupted, a non-blocking connect goes on in the background just the same.
  if (!connected && errno != EINPROGRESS && errno != EINTR) {
    co_return boost::system::error_code(errno, boost::system::system_category());
  }
  bool wait = true;
  if (one_write != nullptr && !one_write->bytes.empty()) {
    // While the connect is under way this fails with EAGAIN; once it has failed, with its error.
    const ssize_t n = ::send(fd, one_write->bytes.data(), one_write->bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      one_write->sent = static_cast<std::size_t>(n);
      co_return ec;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return boost::system::error_code(errno, boost::system::system_category());
    }
  } else {
    if (connected) co_return ec;
    pollfd now{fd, POLLOUT, 0};
    const int ready = ::poll(&now, 1, 0);
    if (ready == 1 && now.revents == POLLOUT) co_return ec;
    wait = ready != 1;
  }
  if (wait) {
    std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_write, kAwait);
    if (ec) co_return ec;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  co_return boost::system::error_code(err, boost::system::system_category());
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& e) {
  const auto addr = e.address();
  return addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), e.port())
                      : fmt::format("{}:{}", addr.to_string(), e.port());
}

asio::awaitable<std::vector<tcp::endpoint>> resolve(asio::thread_pool& pool, std::string host, std::uint16_t port) {
  // An address needs no resolver: spare it the two thread hops.
  boost::system::error_code literal_ec;
  const auto literal = asio::ip::make_address(host, literal_ec);
  if (!literal_ec && !(literal.is_v6() && literal.to_v6().scope_id() != 0)) {
    co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  }
  // getaddrinfo blocks and nothing can interrupt it: it runs on the resolver pool and answers
  // into a channel, so that a deadline ends the wait at once and a late answer lands in a
  // channel nobody reads any more.
  using Channel = asio::experimental::concurrent_channel<void(error_code, std::vector<tcp::endpoint>, std::string)>;
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  asio::post(pool, [channel, host, port] {
    std::string error;
    auto found = resolve_blocking(host, port, error);
    (void)channel->try_send(error_code{}, std::move(found), std::move(error));
  });
  auto [ec, endpoints, error] = co_await channel->async_receive(kAwait);
  if (ec) error = ec.message();
  if (!error.empty()) common::log::debug(kFilterTarget, "DNS resolution failed for {}:{}: {}", host, port, error);
  co_return std::move(endpoints);
}

asio::awaitable<std::expected<tcp::socket, ProxyError>> connect_upstream(const std::vector<tcp::endpoint>& endpoints,
                                                                        std::string_view host, OneWrite* one_write) {
  const auto executor = co_await asio::this_coro::executor;
  std::string last_error = "no addresses to connect to";
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(executor);
    boost::system::error_code connect_ec;
    bool timed_out = false;
    {
      const Deadline deadline(socket, kConnectTimeout);
      connect_ec = co_await connect_socket(socket, endpoint, one_write);
      timed_out = deadline.expired();
    }
    if (timed_out) {
      common::log::debug(kTarget, "Connect to {} timed out", endpoint_text(endpoint));
      last_error = "connection timed out";
      continue;
    }
    if (auto ec = connect_ec; ec) {
      common::log::debug(kTarget, "Connect to {} failed: {}", endpoint_text(endpoint), ec.message());
      last_error = ec.message();
      // Cancelled from outside (the caller's deadline): no next address.
      const auto cancel = co_await asio::this_coro::cancellation_state;
      if (cancel.cancelled() != asio::cancellation_type::none) break;
      continue;
    }
    co_return std::move(socket);
  }
  co_return std::unexpected(ProxyError::of(ProxyError::Kind::UpstreamConnect, std::string(host), last_error));
}

}  // namespace quorvin::proxy
