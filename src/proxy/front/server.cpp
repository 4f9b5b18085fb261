#include "proxy/front/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <sstream>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sys/un.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/rand.h>

#include "common/limits.hpp"
#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"
#include "proxy/front/admission.hpp"
#include "proxy/front/adopt.hpp"
#include "proxy/front/await.hpp"
#include "proxy/front/deadline.hpp"
#include "proxy/front/forward.hpp"
#include "proxy/http/connect_line.hpp"
#include "proxy/http/head_reader.hpp"
#include "proxy/http/http.hpp"
#include "proxy/routes/reverse.hpp"
#include "proxy/state.hpp"
#include "proxy/token.hpp"

namespace quorvin::proxy {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "quorvin_proxy::server";
constexpr int kAcceptBurst = 64;


asio::awaitable<std::expected<void, ProxyError>> dispatch(const std::shared_ptr<ProxyState>& state, tcp::socket& socket,
                                                          RequestHead head) {
  const std::string_view line = head.line;
  if (line.size() >= 8 && line.starts_with("CONNECT ")) {
    auto target = parse_connect_line(line);
    if (!target && target.error().kind == ProxyError::Kind::InvalidHost) {
      // Refused before anything looks at it: no filter, resolver or route sees such a text.
      record_denied(state->audit.get(), AuditMode::Connect, target.error().subject, 0, "invalid host");
      if (auto w = co_await write_status(socket, 400, "Bad Request"); !w) co_return w;
      co_return std::unexpected(target.error());
    }
    // The run's token: without it no other local process may use the proxy (or a route's
    // credential behind it).
    if (const Admission admission = admit(*state, Door::Connect, head.headers); !admission.admitted()) {
      record_not_admitted(*state, admission, AuditMode::Connect, target ? target->host : std::string(),
                          target ? target->port : 0);
      if (auto w = co_await write_proxy_auth_required(socket); !w) co_return w;
      co_return std::unexpected(ProxyError::of(ProxyError::Kind::InvalidToken));
    }
    if (target && !state->routes.empty()) {
      // Decided on the canonical target, so that no spelling of a route's upstream (a
      // trailing dot, capitals, a leading zero or a plus sign in the port) gets an
      // uninspected tunnel.
      const std::string key = authority_key(fmt::format("{}:{}", target->host, target->port));
      if (has_route_for_authority(state->routes, key)) {
        common::log::debug(kTarget, "Intercepting CONNECT to route upstream {} \u2014 forwarding through reverse proxy path", key);
        co_return co_await handle_intercepted_connect(*state, socket, line, head.rest);
      }
    }
    // Whatever is not intercepted leaves through the external proxy when there is one.
    if (target && through_external(*state, target->host)) {
      co_return co_await handle_external(*state, socket, line, head.rest);
    }
    co_return co_await handle_connect(*state, socket, line, head.rest);
  }
  // A plain HTTP request for a route's upstream: the client takes us for its proxy, so it is
  // admitted as one (the run's token) before the route's code sees it.
  const auto space = line.find(' ');
  if (space != std::string_view::npos && is_plain_http_target(line.substr(space + 1))) {
    if (const Admission admission = admit(*state, Door::Forward, head.headers); !admission.admitted()) {
      const auto request = http::parse_request_line(line);
      const auto target = request ? parse_forward_target(request->target) : std::unexpected(ProxyError{});
      record_not_admitted(*state, admission, AuditMode::Forward, target ? target->host : std::string(),
                          target ? target->port : 0, request ? request->method : std::string_view(),
                          target ? std::string_view(target->path) : std::string_view());
      if (auto w = co_await write_proxy_auth_required(socket); !w) co_return w;
      co_return std::unexpected(ProxyError::of(ProxyError::Kind::InvalidToken));
    }
  }
  if (!state->routes.empty()) co_return co_await handle_reverse_request(*state, socket, line, std::move(head.headers), std::move(head.rest));
  co_return co_await write_status(socket, 400, "Bad Request");
}

// Whether an absolute-form request goes to a route (its authority is a route's upstream).
bool routed_target(const ProxyState& state, std::string_view line) {
  if (state.routes.empty()) return false;
  auto request = http::parse_request_line(line);
  if (!request) return false;
  auto target = parse_forward_target(request->target);
  return target && has_route_for_authority(state.routes, authority_key(fmt::format("{}:{}", target->host, target->port)));
}

asio::awaitable<std::expected<void, ProxyError>> handle_connection(std::shared_ptr<ProxyState> state,
                                                                   tcp::socket& socket) {
  ForwardUpstream upstream;
  // Plain HTTP requests may follow each other on one connection; everything else is the
  // connection's only request.
  for (bool first = true;; first = false) {
    // An idle or slow client may not hold a connection slot forever.
    RequestHead head;
    bool timed_out = false;
    {
      const Deadline deadline(socket, state->config.head_timeout);
      head = co_await read_request_head(socket);
      timed_out = deadline.expired();
    }
    if (head.status == RequestHead::Status::Closed) co_return std::expected<void, ProxyError>{};
    if (head.status == RequestHead::Status::Error) {
      // A kept connection the client lets go idle is closed quietly.
      if (!first && timed_out) co_return std::expected<void, ProxyError>{};
      co_return std::unexpected(ProxyError::of(ProxyError::Kind::Io, timed_out ? "request head timed out" : head.error));
    }
    if (head.status == RequestHead::Status::TooLarge) {
      co_return co_await write_status(socket, 431, "Request Header Fields Too Large");
    }
    const std::string_view line = head.line;
    const auto space = line.find(' ');
    const std::string_view target = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (is_plain_http_target(target) && !routed_target(*state, line)) {
      auto more = co_await handle_forward(*state, socket, line, head.headers, std::move(head.rest), upstream);
      if (!more) co_return std::unexpected(more.error());
      if (!*more) co_return std::expected<void, ProxyError>{};
      continue;
    }
    if (!first) co_return co_await write_status(socket, 400, "Bad Request");
    co_return co_await dispatch(state, socket, std::move(head));
  }
}

// Runs one accepted connection on its loop. Each connection lives on one event loop (a
// single thread): no strand is needed, and its steps never hop between threads.
void start_connection(const std::shared_ptr<ProxyState>& state, ProxyRuntime* runtime, std::size_t index,
                      tcp::socket accepted) {
  runtime->enter(index);
  state->active.fetch_add(1);
  auto conn = std::make_shared<tcp::socket>(std::move(accepted));
  boost::system::error_code ec;
  if (common::log::enabled(common::log::Level::Debug, kTarget)) {
    common::log::debug(kTarget, "Accepted connection from {}", endpoint_text(conn->remote_endpoint(ec)));
  }
  asio::co_spawn(
      runtime->loop(index),
      [state, conn, runtime, index]() -> asio::awaitable<void> {
        auto result = co_await handle_connection(state, *conn);
        if (!result) common::log::debug(kTarget, "Connection handler error: {}", result.error().message());
        // A close alone ends the stream as a shutdown would: nothing is left to drain.
        boost::system::error_code ignored;
        conn->close(ignored);
        state->active.fetch_sub(1);
        runtime->leave(index);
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

// Descriptors per connection at most (its socket, the upstream's, a tunnel's two pipes), and
// those kept for everything else (pooled pipes, the interpreter, logs, resolvers).
constexpr std::uint64_t kDescriptorsPerConnection = 6;
constexpr std::uint64_t kReservedDescriptors = 96;

asio::awaitable<void> accept_loop(std::shared_ptr<ProxyState> state, std::shared_ptr<tcp::acceptor> acceptor,
                                  ProxyRuntime* runtime) {
  // No more connections than there are descriptors for: each may hold its own socket, its
  // upstream's and a tunnel's two pipes, and some are kept for everything else.
  std::uint64_t max = state->config.max_connections;
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t budget = limit.rlim_cur > kReservedDescriptors ? (limit.rlim_cur - kReservedDescriptors) / kDescriptorsPerConnection : 0;
    max = max == 0 ? std::max<std::uint64_t>(budget, 1) : std::min(max, std::max<std::uint64_t>(budget, 1));
  }
  boost::system::error_code ec;
  const tcp protocol = acceptor->local_endpoint(ec).protocol();
  // Taken with accept4 (non-blocking from the start) until none is pending, then waited for:
  // the listener signals only new arrivals.
  bool wait = true;
  int burst = 0;
  // Held for the moment descriptors run out (see below).
  common::UniqueFd spare(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  while (true) {
    if (wait) {
      std::tie(ec) = co_await acceptor->async_wait(tcp::acceptor::wait_read, kAwait);
      if (ec || !acceptor->is_open()) {
        common::log::info(kTarget, "Proxy server shutting down");
        co_return;
      }
      burst = 0;
    } else if (++burst == kAcceptBurst) {
      // A flood of arrivals must not keep this loop from its own connections.
      burst = 0;
      co_await asio::post(acceptor->get_executor(), asio::use_awaitable);
      if (!acceptor->is_open()) co_return;
    }
    const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      wait = err == EAGAIN || err == EWOULDBLOCK;
      if (wait || err == EINTR || err == ECONNABORTED) continue;
      if (!acceptor->is_open()) co_return;
      if ((err == EMFILE || err == ENFILE) && !spare) spare = common::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if ((err == EMFILE || err == ENFILE) && spare) {
        // Out of descriptors: the spare one makes room to take the client and tell it so,
        // instead of leaving it waiting in the backlog.
        spare.reset();
        const common::UniqueFd refused(::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
        if (refused) {
          static constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable: out of descriptors\r\n\r\n";
          (void)::send(refused.get(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          common::log::warn(kTarget, "Connection refused: out of descriptors");
        }
        spare = common::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        continue;
      }
      common::log::warn(kTarget, "Accept error: {}", common::errno_text(err));
      // A persistent failure (out of descriptors) must not spin a core; whatever is pending
      // is tried again after the pause.
      asio::steady_timer pause(acceptor->get_executor(), 10ms);
      co_await pause.async_wait(kAwait);
      continue;
    }
    wait = false;
    // The connection goes straight onto the loop it will live on.
    const std::size_t index = runtime->pick_loop();
    tcp::socket socket(runtime->loop(index));
    if (auto adopt_ec = adopt_socket(socket, protocol, fd)) {
      common::log::warn(kTarget, "Accept error: {}", adopt_ec.message());
      continue;
    }
    const std::uint64_t active = state->active.load();
    if (max != 0 && active >= max) {
      boost::system::error_code peer_ec;
      common::log::warn(kTarget, "Connection limit reached ({}/{}), rejecting {}", active, max,
                        endpoint_text(socket.remote_endpoint(peer_ec)));
      // Told, not just dropped.
      static constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable: too many connections\r\n\r\n";
      (void)::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      socket.close(peer_ec);
      continue;
    }
    start_connection(state, runtime, index, std::move(socket));
  }
}

// A short timer always pending on each loop. asio resets its kernel timer only when the
// loop's earliest timer changes; with this one due within 10 s, a connection's limits (30 s
// and more) are never the earliest, so arming and disarming them costs no system call: two
// resets per period instead of up to three per request.
constexpr auto kHeartbeat = 10s;

asio::awaitable<void> heartbeat() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(kHeartbeat);
    if (auto [ec] = co_await timer.async_wait(kAwait); ec) co_return;
  }
}

}  // namespace

// One loop for every two cores. The proxy shares the machine with the agent that makes the
// traffic and, often, with the services it reaches; a loop per core has them all compete,
// and spreading connections over more loops than that only buys wake-ups of one thread by
// another (on two cores a single loop serves a sixth more requests for less CPU each).
static unsigned default_loops() { return std::max(1U, std::thread::hardware_concurrency() / 2); }

ProxyRuntime::ProxyRuntime(unsigned threads) : loops_(threads != 0 ? threads : default_loops()) {
  for (auto& l : loops_) {
    l.context = std::make_unique<asio::io_context>(1);
    // Each loop's reactor (its epoll, timer and wake-up descriptors) is made now rather than
    // at the first busy moment, so the proxy's descriptors stay steady while it serves.
    const asio::steady_timer reactor(*l.context);
    asio::co_spawn(*l.context, heartbeat(), asio::detached);
  }
  for (auto& l : loops_) {
    threads_.emplace_back([ctx = l.context.get()] {
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
}

std::size_t ProxyRuntime::pick_loop() const {
  // Handing a connection over wakes another thread, and a loop's count still holds the
  // connections it is closing: stay unless another loop is clearly less loaded.
  constexpr std::uint32_t kMargin = 2;
  std::size_t best = 0;
  std::uint32_t fewest = loops_[0].connections.load(std::memory_order_relaxed);
  if (fewest <= kMargin) return 0;
  const std::uint32_t own = fewest;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    const std::uint32_t n = loops_[i].connections.load(std::memory_order_relaxed);
    if (n < fewest) {
      best = i;
      fewest = n;
    }
  }
  return fewest + kMargin <= own ? best : 0;
}

ProxyRuntime::~ProxyRuntime() {
  for (auto& l : loops_) l.context->stop();
  for (auto& t : threads_) t.join();
  resolver_pool_.stop();
  resolver_pool_.join();
}

ProxyHandle::~ProxyHandle() { shutdown(); }

void ProxyHandle::shutdown() {
  if (!state) return;
  if (!name_service_path.empty()) ::unlink(name_service_path.c_str());
  resolver_.reset();
  for (auto* held : {&acceptor_, &transparent_acceptor_}) {
    if (auto acceptor = std::exchange(*held, nullptr)) {
      asio::post(acceptor->get_executor(), [acceptor] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
      });
    }
  }
}

void ProxyHandle::expect_transparent(std::uint16_t source_port, const tcp::endpoint& destination) const {
  if (state) state->transparent.expect(source_port, destination);
}

void ProxyHandle::forget_transparent(std::uint16_t source_port) const {
  if (state) state->transparent.forget(source_port);
}

void ProxyHandle::expect_resolver_client(int socket) const {
  if (state && !state->resolver_clients.expect(socket)) {
    common::log::debug(kTarget, "A socket connected to the resolver was not registered (its address may be shared)");
  }
}

namespace {

// The agent's DNS questions, each answered on a task of its own (a lookup may take its time),
// a bounded number at once.
asio::awaitable<void> dns_loop(std::shared_ptr<ProxyState> state, std::shared_ptr<asio::ip::udp::socket> socket) {
  constexpr int kInFlight = 64;
  auto in_flight = std::make_shared<int>(0);
  std::array<char, 4096> buffer{};
  while (true) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, kAwait);
    if (!socket->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    // Only a socket the supervisor connected here for the agent is answered: any other local
    // process could otherwise look names up under the agent's rules, in its name.
    if (!state->resolver_clients.admits(from)) {
      std::ostringstream text;
      text << from;
      note_stranger(*state, OwnDoor::Resolver, text.str());
      continue;
    }
    if (*in_flight >= kInFlight) continue;
    ++*in_flight;
    asio::co_spawn(
        socket->get_executor(),
        [state, socket, from, in_flight, query = std::string(buffer.data(), n)]() -> asio::awaitable<void> {
          if (auto reply = co_await answer_dns(*state, query)) {
            (void)co_await socket->async_send_to(asio::buffer(*reply), from, kAwait);
          }
          --*in_flight;
        },
        asio::detached);
  }
}

// The name-service cache protocol: a request head (version, type, key length), the key; only
// address lookups are served, anything else finds the connection closed and falls back to
// its files.
asio::awaitable<void> name_service_loop(std::shared_ptr<ProxyState> state,
                                        std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor) {
  constexpr std::int32_t kVersion = 2;
  constexpr std::int32_t kAddressLookup = 14;
  constexpr std::int32_t kMaxKey = 1024;
  while (true) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(
        acceptor->get_executor(),
        [state, conn = std::make_shared<asio::local::stream_protocol::socket>(std::move(socket))]() -> asio::awaitable<void> {
          // A client that stalls is cut off.
          asio::steady_timer deadline(conn->get_executor(), 5s);
          deadline.async_wait([conn](const boost::system::error_code& timer_ec) {
            boost::system::error_code ignored;
            if (!timer_ec) conn->close(ignored);
          });
          if (!name_service_peer_is_ours(conn->native_handle())) {
            note_stranger(*state, OwnDoor::NameService, "a local process");
            co_return;
          }
          std::array<std::int32_t, 3> head{};
          auto [hec, hn] = co_await asio::async_read(*conn, asio::buffer(head), kAwait);
          if (hec || head[0] != kVersion || head[2] <= 0 || head[2] > kMaxKey) co_return;
          if (head[1] != kAddressLookup) {
            common::log::debug(kTarget, "name-service request of type {} not served", head[1]);
            co_return;
          }
          std::string key(static_cast<std::size_t>(head[2]), '\0');
          auto [kec, kn] = co_await asio::async_read(*conn, asio::buffer(key), kAwait);
          if (kec) co_return;
          if (auto reply = co_await answer_name_service(*state, key)) {
            (void)co_await asio::async_write(*conn, asio::buffer(*reply), kAwait);
          }
        },
        asio::detached);
  }
}

// Connections on the transparent listener: only the registered ones are served.
asio::awaitable<void> transparent_accept_loop(std::shared_ptr<ProxyState> state, std::shared_ptr<tcp::acceptor> acceptor,
                                              ProxyRuntime* runtime) {
  while (true) {
    const std::size_t index = runtime->pick_loop();
    auto [ec, socket] = co_await acceptor->async_accept(runtime->loop(index), kAwait);
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      common::log::warn(kTarget, "Accept error on the transparent listener: {}", ec.message());
      asio::steady_timer pause(acceptor->get_executor(), 10ms);
      co_await pause.async_wait(kAwait);
      continue;
    }
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    const auto destination = admit_transparent(*state, peer_ec ? std::nullopt : std::optional<tcp::endpoint>(peer));
    if (!destination) {
      socket.close(peer_ec);
      continue;
    }
    runtime->enter(index);
    state->active.fetch_add(1);
    auto conn = std::make_shared<tcp::socket>(std::move(socket));
    asio::co_spawn(
        runtime->loop(index),
        [state, conn, runtime, index, to = *destination]() -> asio::awaitable<void> {
          auto result = co_await handle_transparent(*state, *conn, to);
          if (!result) common::log::debug(kTarget, "Transparent connection ended: {}", result.error().message());
          boost::system::error_code ignored;
          conn->close(ignored);
          state->active.fetch_sub(1);
          runtime->leave(index);
        },
        asio::detached);
  }
}

}  // namespace

std::expected<ProxyHandle, ProxyError> start_proxy(ProxyRuntime& runtime, ProxyConfig config) {
  // An entry the filter could not use is refused here, never left out of the list.
  if (auto problem = HostFilter::problem(config.allowed_hosts, config.denied_hosts)) {
    return std::unexpected(ProxyError::of(ProxyError::Kind::Configuration, *problem));
  }
  common::raise_open_files_limit();
  auto token = generate_session_token();
  if (!token) return std::unexpected(token.error());

  const tcp::endpoint listen(config.listen_address, config.listen_port);
  auto acceptor = std::make_shared<tcp::acceptor>(runtime.context());
  boost::system::error_code ec;
  acceptor->open(listen.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  // Replies are small and must not wait for the client's delayed ACK (a TLS close
  // notification right behind an answer would sit for tens of milliseconds). Set on the
  // listener, every accepted connection has it from the start.
  if (!ec) acceptor->set_option(tcp::no_delay(true), ec);
  if (!ec) acceptor->bind(listen, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ProxyError::of(ProxyError::Kind::BindFailed, endpoint_text(listen), ec.message()));
  const tcp::endpoint bound = acceptor->local_endpoint(ec);
  common::log::info(kTarget, "Proxy server listening on {}", endpoint_text(bound));

  ProxyHandle handle;
  handle.port = bound.port();
  handle.token = token->clone();

  RouteTable routes;
  std::shared_ptr<TlsInterceptor> interceptor;
  TlsClientConfig default_tls;
  CredentialStore credentials;
  if (!config.routes.empty()) {
    auto table = build_route_table(config.routes);
    if (!table) return std::unexpected(table.error());
    routes = std::move(*table);
    auto created = TlsInterceptor::create();
    if (!created) return std::unexpected(created.error());
    interceptor = std::move(*created);
    auto written = interceptor->write_ca_bundle(temporary_directory());
    if (!written) return std::unexpected(written.error());
    common::log::debug(kTarget, "TLS interception CA written to {}", *written);
    handle.ca_bundle_path = *written;
    // Only routes talk TLS to upstreams: a run without them skips loading the trust store.
    auto tls = default_tls_config();
    if (!tls) return std::unexpected(tls.error());
    default_tls = std::move(*tls);
    auto loaded = load_credentials(config.routes, default_tls, runtime.context().get_executor(), runtime.resolver_pool());
    if (!loaded) return std::unexpected(loaded.error());
    credentials = std::move(*loaded);
    handle.credential_keys = credentials.credential_keys();
    handle.credential_values = credentials.credential_values();
    handle.consumed_variables = credentials.consumed_variables;
  }

  common::Secret external_authorization;
  if (config.external_proxy) {
    auto line = external_proxy_authorization(*config.external_proxy, handle.consumed_variables);
    if (!line) return std::unexpected(line.error());
    external_authorization = std::move(*line);
  }
  const auto config_listen_address = config.listen_address;
  auto state = std::make_shared<ProxyState>(std::move(config), std::move(*token), runtime.resolver_pool());
  state->external_authorization = std::move(external_authorization);
  state->routes = std::move(routes);
  state->interceptor = std::move(interceptor);
  state->default_tls = std::move(default_tls);
  state->credentials = std::move(credentials);
  if (state->config.transparent) {
    auto transparent = std::make_shared<tcp::acceptor>(runtime.context());
    const tcp::endpoint any_port(config_listen_address, 0);
    transparent->open(any_port.protocol(), ec);
    if (!ec) transparent->bind(any_port, ec);
    if (!ec) transparent->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ProxyError::of(ProxyError::Kind::BindFailed, endpoint_text(any_port), ec.message()));
    handle.transparent_port = transparent->local_endpoint(ec).port();
    common::log::info(kTarget, "Transparent listener on {}", endpoint_text(transparent->local_endpoint(ec)));
    handle.transparent_acceptor_ = transparent;
    asio::co_spawn(runtime.context(), transparent_accept_loop(state, transparent, &runtime), asio::detached);

    auto dns = std::make_shared<asio::ip::udp::socket>(runtime.context());
    const asio::ip::udp::endpoint dns_at(config_listen_address, 0);
    dns->open(dns_at.protocol(), ec);
    if (!ec) dns->bind(dns_at, ec);
    if (ec) return std::unexpected(ProxyError::of(ProxyError::Kind::BindFailed, "resolver", ec.message()));
    handle.resolver_port = dns->local_endpoint(ec).port();
    unsigned char nonce[8];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return std::unexpected(ProxyError::of(ProxyError::Kind::Io, "no randomness"));
    handle.name_service_path = fmt::format("{}/quorvin-names-{:02x}.socket", temporary_directory(), fmt::join(nonce, ""));
    // A socket file's name has a fixed room; a longer one would not be the file we made.
    if (handle.name_service_path.size() >= sizeof(sockaddr_un::sun_path)) {
      return std::unexpected(ProxyError::of(ProxyError::Kind::BindFailed, handle.name_service_path,
                                            "the temporary directory's name is too long for a socket file; set TMPDIR "
                                            "to a shorter one"));
    }
    auto names = std::make_shared<asio::local::stream_protocol::acceptor>(runtime.context());
    names->open(asio::local::stream_protocol(), ec);
    if (!ec) names->bind(asio::local::stream_protocol::endpoint(handle.name_service_path), ec);
    if (!ec) names->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ProxyError::of(ProxyError::Kind::BindFailed, handle.name_service_path, ec.message()));
    common::log::debug(kTarget, "Resolver on 127.0.0.1:{} and {}", handle.resolver_port, handle.name_service_path);
    asio::co_spawn(runtime.context(), dns_loop(state, dns), asio::detached);
    asio::co_spawn(runtime.context(), name_service_loop(state, names), asio::detached);
    handle.resolver_ = std::make_shared<std::pair<decltype(dns), decltype(names)>>(dns, names);
  }
  handle.audit_log = state->audit;
  handle.state = state;
  handle.acceptor_ = acceptor;
  asio::co_spawn(runtime.context(), accept_loop(state, acceptor, &runtime), asio::detached);
  return handle;
}

}  // namespace quorvin::proxy
