#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "proxy/front/await.hpp"
#include "proxy/http/connect_line.hpp"
#include "proxy/http/host.hpp"
#include "proxy/state.hpp"
#include "proxy/token.hpp"

namespace quorvin::proxy {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "quorvin_proxy::connect";
constexpr std::string_view kFilterTarget = "quorvin_proxy::filter";
constexpr std::size_t kPipeChunk = 1024 * 1024;

// Relay pipes outlive their tunnels: making one costs four system calls (two to open it at
// full size, two to close it), as many as a short tunnel's whole relaying. A pipe goes back
// to its loop's pool only when empty, so no byte of one tunnel can reach another.
class PipePool {
 public:
  std::optional<RelayPipe> take() {
    if (pipes_.empty()) return make();
    RelayPipe pipe = std::move(pipes_.back());
    pipes_.pop_back();
    return pipe;
  }
  void give(RelayPipe pipe) {
    if (pipes_.size() < kKept) pipes_.push_back(std::move(pipe));
  }

 private:
  static constexpr std::size_t kKept = 16;
  static std::optional<RelayPipe> make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    RelayPipe pipe{common::UniqueFd(fds[0]), common::UniqueFd(fds[1])};
    // A larger pipe moves a bulk transfer in fewer rounds (a quarter less CPU per byte than
    // the default 64 KiB); it holds pages only while data is in flight. Best effort: the
    // default size still works.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeChunk));
    return pipe;
  }
  std::vector<RelayPipe> pipes_;
};

// Each connection stays on one loop thread, so each loop has a pool of its own.
PipePool& loop_pipes() {
  thread_local PipePool pool;
  return pool;
}

// Borrows a pipe; returns it on every way out unless bytes are still in it.
struct PipeLease {
  RelayPipe pipe;
  std::size_t pending = 0;
  ~PipeLease() {
    if (pending == 0) loop_pipes().give(std::move(pipe));
  }
};

// One direction of a tunnel, moved through a pipe with splice so the bytes never pass
// through user space. Ends at end of stream (after shutting down the other side's sending
// direction) or at the first error.
struct Pump {
  tcp::socket& from;
  tcp::socket& to;
  std::uint64_t moved = 0;
  std::string error;
  // Set at end of stream. When the other direction has already ended this way, the relay is
  // over and both sockets close next: the close sends the end of stream itself.
  bool ended = false;
  const Pump* other = nullptr;
  // When bytes last moved, in either direction (for the idle limit).
  std::chrono::steady_clock::time_point* last = nullptr;
  // The client's direction: once the client has sent its end of stream, the tunnel waits for
  // the upstream's answer only while the client is still there to take it.
  bool from_client = false;
  bool watching = false;

  // A client that only half-closed still answers keepalive probes; one that is gone makes its
  // kernel reset the connection once its end times out, which ends the tunnel.
  asio::awaitable<void> watch_client() {
    const int fd = from.native_handle();
    const int on = 1, idle = 10, interval = 5, count = 3;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    watching = true;
    auto [ec] = co_await from.async_wait(tcp::socket::wait_error, kAwait);
    watching = false;
    // Woken without an error of the socket's own: our end was shut down, nothing more.
    int err = 0;
    socklen_t len = sizeof err;
    if (!ec && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) error = "the client went away";
  }

  asio::awaitable<void> run(std::string early, RelayPipe pipe) {
    if (!early.empty()) {
      auto [ec, n] = co_await asio::async_write(to, asio::buffer(early), kAwait);
      moved += n;
      if (ec) {
        error = ec.message();
        co_return;
      }
    }
    PipeLease lease{std::move(pipe)};
    const int pipe_read = lease.pipe.read.get(), pipe_write = lease.pipe.write.get();
    // Usually so already (made non-blocking when accepted or connected, or by asio for their
    // first operation); setting it again would cost a system call each.
    for (tcp::socket* s : {&from, &to}) {
      if (!s->non_blocking() && !s->native_non_blocking()) s->native_non_blocking(true);
    }
    std::size_t& pending = lease.pending;
    while (true) {
      const ssize_t in = ::splice(from.native_handle(), nullptr, pipe_write, nullptr, kPipeChunk,
                                  SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (in < 0 && errno == EINTR) continue;
      if (in < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kAwait);
        if (ec) {
          if (ec != asio::error::operation_aborted) error = ec.message();
          co_return;
        }
        continue;
      }
      if (in < 0) {
        error = common::SysError::of("", errno).description();
        co_return;
      }
      if (in == 0) {
        ended = true;
        if (other == nullptr || !other->ended) {
          boost::system::error_code ignored;
          to.shutdown(tcp::socket::shutdown_send, ignored);
        }
        if (from_client && other != nullptr && !other->ended) co_await watch_client();
        co_return;
      }
      *last = std::chrono::steady_clock::now();
      pending = static_cast<std::size_t>(in);
      while (pending > 0) {
        const ssize_t out = ::splice(pipe_read, nullptr, to.native_handle(), nullptr, pending,
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (out < 0 && errno == EINTR) continue;
        if (out < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          auto [ec] = co_await to.async_wait(tcp::socket::wait_write, kAwait);
          if (ec) {
            if (ec != asio::error::operation_aborted) error = ec.message();
            co_return;
          }
          continue;
        }
        if (out < 0 && (errno == EPIPE || errno == ECONNRESET)) {
          // The receiver is gone: this direction is over, the other may still have bytes to
          // deliver (an answer sent before the close).
          ended = true;
          boost::system::error_code ignored;
          from.shutdown(tcp::socket::shutdown_receive, ignored);
          co_return;
        }
        if (out <= 0) {
          error = out < 0 ? common::SysError::of("", errno).description() : "write returned zero";
          co_return;
        }
        pending -= static_cast<std::size_t>(out);
        moved += static_cast<std::uint64_t>(out);
        *last = std::chrono::steady_clock::now();
      }
    }
  }
};

asio::awaitable<void> pump_then_stop(Pump& pump, std::string early, RelayPipe pipe, tcp::socket& a, tcp::socket& b) {
  co_await pump.run(std::move(early), std::move(pipe));
  // The first error ends the whole relay: stop the other direction too (and so does the end
  // of the upstream's direction while the other only watches the client).
  if (!pump.error.empty() || (pump.other != nullptr && pump.other->watching)) {
    boost::system::error_code ignored;
    a.cancel(ignored);
    b.cancel(ignored);
  }
}

}  // namespace

std::string RelayOutcome::debug() const {
  if (!error.empty()) return fmt::format("Err({})", error);
  return fmt::format("Ok(({}, {}))", to_upstream, to_client);
}

namespace {

// Whether host:port (the host in canonical form) is a route's own upstream.
bool route_upstream(const ProxyState& state, std::string_view canonical, std::uint16_t port) {
  if (state.routes.empty()) return false;
  for (const auto& [key, route] : state.routes) {
    if (route.upstream_host_port && route.upstream_host_port->first == canonical &&
        route.upstream_host_port->second == port) {
      return true;
    }
  }
  return has_route_for_authority(state.routes, authority_key(fmt::format("{}:{}", canonical, port)));
}

std::string address_text(const asio::ip::address& address) {
  if (address.is_v6()) return fmt::format("[{}]", asio::ip::address_v6(address.to_v6().to_bytes()).to_string());
  return address.to_string();
}

}  // namespace

std::optional<FilterDecision> spend_name(const ProxyState& state, std::string_view canonical) {
  const auto wildcard = state.filter.wildcard_of(canonical);
  if (!wildcard) return std::nullopt;
  const auto admission = state.name_budget.admit(*wildcard, std::string(canonical));
  if (admission.new_name) record_name_counted(state.audit.get(), canonical, *wildcard, admission.count);
  if (admission.admitted) return std::nullopt;
  static common::log::Repeats repeats;
  if (auto note = repeats.admit(*wildcard)) {
    common::log::warn(kFilterTarget,
                      "Name {} refused: {} distinct names under {} were already looked up in this run, the limit "
                      "(wildcard_name_limit); every new name under an allowed wildcard reaches whoever answers for "
                      "the domain, and can carry data there{}",
                      common::escape_bytes(canonical), admission.count, *wildcard, *note);
  }
  return FilterDecision{FilterDecision::Kind::NameLimit, *wildcard};
}

void record_refusal(const ProxyState& state, AuditMode mode, std::string_view host, std::uint16_t port,
                    const FilterDecision& decision, std::string_view method, std::string_view path) {
  const std::string reason = decision.reason();
  if (decision.kind == FilterDecision::Kind::NameLimit) {
    record_denied_folded(state.audit.get(), mode, host, port, reason, decision.subject, method, path);
  } else {
    record_denied(state.audit.get(), mode, host, port, reason, method, path);
  }
}

asio::awaitable<HostCheck> check_host(const ProxyState& state, std::string_view host, std::uint16_t port) {
  const auto canonical = canonical_host(host);
  if (!canonical) co_return HostCheck{FilterDecision{FilterDecision::Kind::Invalid, std::string(host)}, {}};
  // The name is judged before it is looked up: a refused name never reaches a resolver.
  if (auto by_name = state.filter.decide_name(host, *canonical, port)) co_return HostCheck{std::move(*by_name), {}};
  // A route's upstream is the route's to reach: its name is fixed, no channel of the agent's.
  const bool route = route_upstream(state, *canonical, port);
  if (!route) {
    if (auto spent = spend_name(state, *canonical)) co_return HostCheck{std::move(*spent), {}};
  }
  // What is looked up is the canonical name the rules judged, not the agent's spelling.
  std::vector<tcp::endpoint> endpoints =
      co_await resolve(state.resolver_pool, std::string(lookup_name(*canonical)), port);
  std::vector<asio::ip::address> addresses;
  addresses.reserve(endpoints.size());
  for (const auto& e : endpoints) addresses.push_back(e.address());
  HostCheck check{state.filter.decide_addresses(host, port, addresses), {}};
  // Under pinning this machine's services are the pin's business: reached on the addresses
  // the connection would use, whatever name led there, and only where the policy names the
  // port itself (never through a wildcard).
  if (check.decision.allowed() && state.config.guard_local && !route &&
      std::ranges::find(state.config.allowed_local_ports, port) == state.config.allowed_local_ports.end() &&
      !state.filter.names_exactly(*canonical, port)) {
    if (auto local = first_local(addresses)) check.decision = {FilterDecision::Kind::Local, address_text(*local)};
  }
  if (check.decision.allowed()) check.endpoints = std::move(endpoints);
  co_return check;
}

asio::awaitable<std::expected<void, ProxyError>> write_status(tcp::socket& socket, unsigned code,
                                                              std::string_view reason) {
  const std::string reply = fmt::format("HTTP/1.1 {} {}\r\n\r\n", code, reason);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply), kAwait);
  if (ec) co_return std::unexpected(ProxyError::of(ProxyError::Kind::Io, ec.message()));
  co_return std::expected<void, ProxyError>{};
}

asio::awaitable<std::expected<void, ProxyError>> write_proxy_auth_required(tcp::socket& socket) {
  constexpr std::string_view kReply =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"quorvin\"\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kReply), kAwait);
  if (ec) co_return std::unexpected(ProxyError::of(ProxyError::Kind::Io, ec.message()));
  co_return std::expected<void, ProxyError>{};
}

std::expected<std::array<RelayPipe, 2>, int> take_tunnel_pipes() {
  auto first = loop_pipes().take();
  if (!first) return std::unexpected(errno);
  auto second = loop_pipes().take();
  if (!second) {
    const int err = errno;
    loop_pipes().give(std::move(*first));
    return std::unexpected(err);
  }
  return std::array<RelayPipe, 2>{std::move(*first), std::move(*second)};
}

namespace {

// A tunnel under the idle limit. One sweep per loop thread looks at them all: a timer and a
// cancellation group for each tunnel would cost every set-up for a limit that rarely fires.
struct IdleWatch {
  const std::chrono::steady_clock::time_point* last;
  std::chrono::steady_clock::duration limit;
  tcp::socket* a;
  tcp::socket* b;
  bool fired = false;
  IdleWatch* prev = nullptr;
  IdleWatch* next = nullptr;
};

// Plain pointers only, so a loop thread's exit has nothing to tear down.
struct IdleSweep {
  IdleWatch* head = nullptr;
  bool running = false;
};

IdleSweep& loop_sweep() {
  thread_local IdleSweep sweep;
  return sweep;
}

asio::awaitable<void> sweep_idle() {
  IdleSweep& sweep = loop_sweep();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (sweep.head != nullptr) {
    // A limit is kept to within a quarter of itself (and never checked more often than
    // every 50 ms nor less often than every 5 s).
    auto tick = std::chrono::steady_clock::duration(std::chrono::seconds(5));
    for (IdleWatch* w = sweep.head; w != nullptr; w = w->next) tick = std::min(tick, w->limit / 4);
    tick = std::max<std::chrono::steady_clock::duration>(tick, std::chrono::milliseconds(50));
    timer.expires_after(tick);
    co_await timer.async_wait(kAwait);
    const auto now = std::chrono::steady_clock::now();
    for (IdleWatch* w = sweep.head; w != nullptr; w = w->next) {
      if (w->fired || now - *w->last < w->limit) continue;
      w->fired = true;
      boost::system::error_code ignored;
      w->a->cancel(ignored);
      w->b->cancel(ignored);
    }
  }
  sweep.running = false;
}

// Registers a tunnel with its loop's sweep for as long as it lives.
class IdleGuard {
 public:
  IdleGuard(const asio::any_io_executor& executor, IdleWatch& watch) : watch_(watch) {
    IdleSweep& sweep = loop_sweep();
    watch_.next = sweep.head;
    if (sweep.head != nullptr) sweep.head->prev = &watch_;
    sweep.head = &watch_;
    if (!sweep.running) {
      sweep.running = true;
      asio::co_spawn(executor, sweep_idle(), asio::detached);
    }
  }
  ~IdleGuard() {
    IdleSweep& sweep = loop_sweep();
    if (watch_.prev != nullptr) watch_.prev->next = watch_.next;
    else sweep.head = watch_.next;
    if (watch_.next != nullptr) watch_.next->prev = watch_.prev;
  }
  IdleGuard(const IdleGuard&) = delete;
  IdleGuard& operator=(const IdleGuard&) = delete;

 private:
  IdleWatch& watch_;
};

}  // namespace

asio::awaitable<RelayOutcome> relay(tcp::socket& client, tcp::socket& upstream, std::string early,
                                    std::array<RelayPipe, 2> pipes, std::chrono::milliseconds idle) {
  auto last = std::chrono::steady_clock::now();
  Pump up{client, upstream, 0, {}, false, nullptr, &last, true};
  Pump down{upstream, client, 0, {}, false, &up, &last, false};
  up.other = &down;
  IdleWatch watch{&last, idle, &client, &upstream};
  const IdleGuard guard(co_await asio::this_coro::executor, watch);
  co_await (pump_then_stop(up, std::move(early), std::move(pipes[0]), client, upstream) &&
            pump_then_stop(down, {}, std::move(pipes[1]), client, upstream));
  RelayOutcome outcome{up.moved, down.moved, up.error.empty() ? down.error : up.error};
  if (watch.fired) {
    outcome.error = fmt::format("nothing carried for {} s", std::chrono::duration_cast<std::chrono::seconds>(idle).count());
  }
  co_return outcome;
}

asio::awaitable<std::expected<HostCheck, ProxyError>> admit_connect(const ProxyState& state, tcp::socket& client,
                                                                   const std::string& host, std::uint16_t port) {
  HostCheck check = co_await check_host(state, host, port);
  if (!check.decision.allowed()) {
    const std::string reason = check.decision.reason();
    record_refusal(state, AuditMode::Connect, host, port, check.decision);
    if (auto w = co_await write_status(client, 403, "Forbidden: " + reason); !w) co_return std::unexpected(w.error());
    co_return std::unexpected(ProxyError::of(ProxyError::Kind::HostDenied, host, reason));
  }
  co_return check;
}

asio::awaitable<std::expected<void, ProxyError>> handle_connect(const ProxyState& state, tcp::socket& client,
                                                                std::string_view line, std::string early) {
  auto target = parse_connect_line(line);
  if (!target) co_return std::unexpected(target.error());
  const auto& [host, port, written] = *target;
  common::log::debug(kTarget, "CONNECT request to {}:{}", host, port);
  auto admitted = co_await admit_connect(state, client, host, port);
  if (!admitted) co_return std::unexpected(admitted.error());
  HostCheck check = std::move(*admitted);
  if (check.endpoints.empty()) {
    record_denied(state.audit.get(), AuditMode::Connect, host, port, "DNS resolution returned no addresses");
    if (auto w = co_await write_status(client, 502, "DNS resolution failed"); !w) co_return w;
    co_return std::unexpected(
        ProxyError::of(ProxyError::Kind::UpstreamConnect, host, "DNS resolution returned no addresses"));
  }

  auto upstream = co_await connect_upstream(check.endpoints, host);
  if (!upstream) {
    // The agent is told why, not left with a closed connection.
    const std::string reason = common::escape_bytes(upstream.error().cause);
    record_denied(state.audit.get(), AuditMode::Connect, host, port, reason);
    const bool exhausted = upstream.error().cause == common::errno_text(EMFILE) || upstream.error().cause == common::errno_text(ENFILE);
    if (auto w = co_await write_status(client, exhausted ? 503 : 502, (exhausted ? "Service Unavailable: " : "Bad Gateway: ") + reason); !w) {
      co_return w;
    }
    co_return std::unexpected(upstream.error());
  }
  auto pipes = take_tunnel_pipes();
  if (!pipes) {
    const std::string reason = common::errno_text(pipes.error());
    common::log::warn(kTarget, "CONNECT to {}:{} refused: no pipe for the tunnel: {}", host, port, reason);
    record_denied(state.audit.get(), AuditMode::Connect, host, port, reason);
    if (auto w = co_await write_status(client, 503, "Service Unavailable: " + reason); !w) co_return w;
    co_return std::unexpected(ProxyError::of(ProxyError::Kind::UpstreamConnect, host, reason));
  }
  if (auto w = co_await write_status(client, 200, "Connection Established"); !w) co_return w;
  record_allowed(state.audit.get(), AuditMode::Connect, host, port, "CONNECT");

  // Bytes the client sent before our 200 (an early TLS hello) go first, not lost.
  const RelayOutcome outcome =
      co_await relay(client, *upstream, std::move(early), std::move(*pipes), state.config.tunnel_idle_timeout);
  if (outcome.error.starts_with("nothing carried") || outcome.error == "the client went away") {
    common::log::info(kTarget, "CONNECT tunnel to {}:{} closed: {}", host, port, outcome.error);
  }
  common::log::debug(kTarget, "CONNECT tunnel closed for {}:{}: {}", host, port, outcome.debug());
  co_return std::expected<void, ProxyError>{};
}

}  // namespace quorvin::proxy
