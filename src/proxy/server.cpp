/*
 * Runs the local proxy's listener. start_proxy binds and listens, builds a shared ProxyState and
 * detaches accept_loop on the runtime's io_context. Each accepted socket gets its own strand and a
 * task that reads the request head through HeadReader under a deadline. The task then hands a
 * CONNECT to handle_external or handle_connect, and answers anything else with 400. A shared count
 * of active connections, raised on accept and lowered when a task's body ends, enforces
 * max_connections. ProxyHandle::shutdown closes the acceptor, which ends the loop, and
 * ProxyRuntime owns the threads that run it all.
 */
#include "proxy/server.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "proxy/no_proxy.hpp"
#include "proxy/state.hpp"

namespace quorvin::proxy {
namespace {

using namespace std::chrono_literals;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "quorvin_proxy::server";

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::size_t kMaxHeaderBlock = 65'536;
// A single line may not be longer than the whole header block may be.
constexpr std::size_t kMaxLine = kMaxHeaderBlock + 1;

std::string endpoint_text(const tcp::endpoint& e) {
  const auto addr = e.address();
  return addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), e.port())
                      : fmt::format("{}:{}", addr.to_string(), e.port());
}

// A line of only spaces, tabs and line endings ends the head, so "\r\n" and a bare "\n" both
// count.
bool blank(std::string_view line) {
  return std::ranges::all_of(line, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Reads the request head line by line through one fixed buffer.
class HeadReader {
 public:
  explicit HeadReader(tcp::socket& socket) : socket_(socket) {}

  enum class Status { Line, End, TooLong, Error };
  struct Result {
    Status status;
    std::string line;  // with its line ending
    std::string error;
  };

  // Takes bytes up to and including the next '\n' and reads the socket only once the buffer is
  // used up, so bytes after the head stay in buffer_ for rest(). A line that would pass kMaxLine
  // gives TooLong. End of stream returns a partial line as Line, or End if nothing was read.
  asio::awaitable<Result> read_line() {
    std::string line;
    while (true) {
      const std::string_view pending(buffer_.data() + begin_, end_ - begin_);
      const auto nl = pending.find('\n');
      const std::size_t take = nl == std::string_view::npos ? pending.size() : nl + 1;
      if (line.size() + take > kMaxLine) co_return Result{Status::TooLong, {}, {}};
      line.append(pending.substr(0, take));
      begin_ += take;
      if (nl != std::string_view::npos) co_return Result{Status::Line, std::move(line), {}};
      // Reset only when every buffered byte is in `line`, so the next read may fill the whole
      // buffer.
      begin_ = end_ = 0;
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), kAwait);
      if (ec == asio::error::eof) co_return Result{line.empty() ? Status::End : Status::Line, std::move(line), {}};
      if (ec) co_return Result{Status::Error, {}, ec.message()};
      end_ = n;
    }
  }

  // What was read beyond the head.
  std::string rest() const { return std::string(buffer_.data() + begin_, end_ - begin_); }

 private:
  tcp::socket& socket_;
  std::array<char, kReadBuffer> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

asio::awaitable<std::expected<void, ProxyError>> handle_connection(std::shared_ptr<ProxyState> state,
                                                                   tcp::socket& socket) {
  // An idle or slow client may not hold a connection slot forever.
  asio::steady_timer deadline(socket.get_executor(), state->config.head_timeout);
  bool timed_out = false;
  // On expiry, cancelling the socket makes the pending read fail, and timed_out turns that error
  // into "request head timed out". When the timer is cancelled, the callback gets an error and
  // does nothing.
  deadline.async_wait([&socket, &timed_out](boost::system::error_code ec) {
    if (!ec) {
      timed_out = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  });

  HeadReader reader(socket);
  auto first = co_await reader.read_line();
  // The client closed before sending anything, which is not an error.
  if (first.status == HeadReader::Status::End) co_return std::expected<void, ProxyError>{};
  if (first.status == HeadReader::Status::Error) {
    co_return std::unexpected(ProxyError::of(ProxyError::Kind::Io, timed_out ? "request head timed out" : first.error));
  }
  std::string headers;
  // If the first line is already too long, the header loop is skipped and the client gets 431.
  bool too_long = first.status == HeadReader::Status::TooLong;
  while (!too_long) {
    auto next = co_await reader.read_line();
    if (next.status == HeadReader::Status::Error) {
      co_return std::unexpected(ProxyError::of(ProxyError::Kind::Io, timed_out ? "request head timed out" : next.error));
    }
    if (next.status == HeadReader::Status::TooLong) {
      too_long = true;
      break;
    }
    if (next.status == HeadReader::Status::End || blank(next.line)) break;
    headers += next.line;
    // The check follows the append, so the block is refused as soon as it passes kMaxHeaderBlock.
    // A single line of kMaxLine bytes is already enough.
    too_long = headers.size() > kMaxHeaderBlock;
  }
  // Stopped once the head is in, so the timeout covers reading the head and not the tunnel after
  // it.
  deadline.cancel();
  if (too_long) {
    co_return co_await write_status(socket, 431, "Request Header Fields Too Large");
  }

  const std::string_view line = trim_end(first.line);
  if (line.size() >= 8 && line.starts_with("CONNECT ")) {
    const auto& external = state->config.external_proxy;
    if (external) {
      // The host part: the text before the target's last colon.
      std::string_view target = line.substr(8);
      target = target.substr(0, target.find_first_of(" \t"));
      const auto colon = target.rfind(':');
      const std::string_view host = colon == std::string_view::npos ? target : target.substr(0, colon);
      // A host on the bypass list goes to handle_connect, as if no external proxy were set.
      if (!state->bypass.empty() && state->bypass.matches(host)) {
        common::log::debug(kTarget, "Bypassing external proxy for {}", host);
      } else {
        // rest() passes on any bytes the client sent after the head in the same read.
        co_return co_await handle_external(*state, socket, line, reader.rest());
      }
    }
    co_return co_await handle_connect(*state, socket, line, headers, reader.rest());
  }
  co_return co_await write_status(socket, 400, "Bad Request");
}

asio::awaitable<void> accept_loop(std::shared_ptr<ProxyState> state, std::shared_ptr<tcp::acceptor> acceptor) {
  const std::uint64_t max = state->config.max_connections;
  while (true) {
    // One strand per connection: its two relay directions never run at the same time.
    const asio::any_io_executor strand = asio::make_strand(acceptor->get_executor());
    // The socket is bound to the strand, so the task spawned on that strand below shares it with
    // the socket's I/O.
    auto [ec, socket] = co_await acceptor->async_accept(strand, kAwait);
    if (ec) {
      // Closing the acceptor ends the loop here. Other errors are logged, followed by a pause and
      // a retry.
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) {
        common::log::info(kTarget, "Proxy server shutting down");
        co_return;
      }
      common::log::warn(kTarget, "Accept error: {}", ec.message());
      // A persistent failure (out of descriptors) must not spin a core.
      asio::steady_timer pause(acceptor->get_executor(), 10ms);
      co_await pause.async_wait(kAwait);
      continue;
    }
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    const std::uint64_t active = state->active.load();
    // A max of 0 means no limit. Over the limit, the socket is closed without a reply.
    if (max != 0 && active >= max) {
      common::log::warn(kTarget, "Connection limit reached ({}/{}), rejecting {}", active, max, endpoint_text(peer));
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Raised before the task starts and lowered at the end of the task body, so it counts running
    // handlers.
    state->active.fetch_add(1);
    common::log::debug(kTarget, "Accepted connection from {}", endpoint_text(peer));
    auto conn = std::make_shared<tcp::socket>(std::move(socket));
    asio::co_spawn(
        strand,
        [state, conn]() -> asio::awaitable<void> {
          auto result = co_await handle_connection(state, *conn);
          if (!result) common::log::debug(kTarget, "Connection handler error: {}", result.error().message());
          boost::system::error_code ignored;
          // Shut down and closed here whatever the handler returned, so handlers need not close
          // the socket.
          conn->shutdown(tcp::socket::shutdown_both, ignored);
          conn->close(ignored);
          state->active.fetch_sub(1);
        },
        [](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            common::log::error(kTarget, "connection task failed: {}", ex.what());
          }
        });
  }
}

}  // namespace

ProxyRuntime::ProxyRuntime(unsigned threads) {
  // hardware_concurrency may report 0, hence the floor of one thread.
  const unsigned n = threads != 0 ? threads : std::max(1U, std::thread::hardware_concurrency());
  // Each thread holds a copy of the guard, which keeps run() from returning while the context has
  // no work. The threads end only on stop().
  auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(context_.get_executor());
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this, guard] { context_.run(); });
  }
}

ProxyRuntime::~ProxyRuntime() {
  // stop() makes every run() return whatever work remains. Only after the threads are joined is
  // the resolver pool stopped.
  context_.stop();
  for (auto& t : threads_) t.join();
  resolver_pool_.stop();
  resolver_pool_.join();
}

ProxyHandle::~ProxyHandle() { shutdown(); }

void ProxyHandle::shutdown() {
  // A handle without state has nothing to close.
  if (!state) return;
  // exchange clears acceptor_, so a second call, for example from the destructor after an explicit
  // shutdown, does nothing.
  if (auto acceptor = std::exchange(acceptor_, nullptr)) {
    // The close runs on the acceptor's executor, and the lambda's copy keeps the acceptor alive
    // until then. The pending accept then fails and accept_loop returns.
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
}

std::expected<ProxyHandle, ProxyError> start_proxy(ProxyRuntime& runtime, ProxyConfig config) {
  auto token = generate_session_token();
  if (!token) return std::unexpected(token.error());

  const tcp::endpoint listen(config.listen_address, config.listen_port);
  auto acceptor = std::make_shared<tcp::acceptor>(runtime.context());
  boost::system::error_code ec;
  acceptor->open(listen.protocol(), ec);
  // Each step runs only if the steps before it succeeded. The first error is reported as
  // BindFailed with the requested endpoint.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(listen, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ProxyError::of(ProxyError::Kind::BindFailed, endpoint_text(listen), ec.message()));
  // Read back from the socket, so a listen_port of 0 reports the port the system chose.
  const tcp::endpoint bound = acceptor->local_endpoint(ec);
  common::log::info(kTarget, "Proxy server listening on {}", endpoint_text(bound));

  ProxyHandle handle;
  handle.port = bound.port();
  // Copied into the handle before the token is moved into the state.
  handle.token = *token;
  handle.no_proxy_hosts = no_proxy_hosts(config.allowed_hosts, config.direct_ports, {});
  if (!handle.no_proxy_hosts.empty()) {
    std::string list;
    // Builds the list as "a", "b" for the log.
    for (const auto& h : handle.no_proxy_hosts) list += (list.empty() ? "\"" : ", \"") + h + "\"";
    common::log::debug(kTarget, "Smart NO_PROXY bypass hosts: [{}]", list);
  }
  auto state = std::make_shared<ProxyState>(std::move(config), std::move(*token), runtime.resolver_pool());
  handle.audit_log = state->audit;
  handle.state = state;
  handle.acceptor_ = acceptor;
  // The detached loop holds the state and the acceptor by shared_ptr, so both live as long as the
  // loop does.
  asio::co_spawn(runtime.context(), accept_loop(state, acceptor), asio::detached);
  return handle;
}

}  // namespace quorvin::proxy
