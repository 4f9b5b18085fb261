/*
 * Opens CONNECT tunnels through the configured upstream proxy for clients that ask for one.
 * through_external decides whether a host goes that way at all; connect_external splits the
 * configured host:port, resolves it and connects; open_external_tunnel sends the credentialed
 * CONNECT, checks the status line, drains the header lines and keeps any bytes past them;
 * handle_external runs these for one client after the host check, answers the client and then
 * relays. One 30 s timer bounds the send and the whole response head together, not each step.
 */
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "proxy/front/await.hpp"
#include "proxy/http/connect_line.hpp"
#include "proxy/state.hpp"

namespace quorvin::proxy {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "quorvin_proxy::external";
// An upstream proxy that accepts and never answers must not hold the client forever.
constexpr auto kUpstreamTimeout = 30s;
// Step by which the header drain grows `head` for each further read.
constexpr std::size_t kReadBuffer = 8 * 1024;
// Cap on the whole response head; as the dynamic buffer's limit it also makes the status-line read
// fail once that many bytes arrive without a newline.
constexpr std::size_t kMaxResponseHead = 65'536;

ProxyError external_error(std::string message) {
  return ProxyError::of(ProxyError::Kind::ExternalProxy, std::move(message));
}

}  // namespace

// False when no external proxy is configured or the host matches the bypass list; an empty list
// skips the match.
bool through_external(const ProxyState& state, std::string_view host) {
  if (!state.config.external_proxy) return false;
  if (!state.bypass.empty() && state.bypass.matches(host)) {
    common::log::debug("quorvin_proxy::server", "Bypassing external proxy for {}", host);
    return false;
  }
  return true;
}

asio::awaitable<std::expected<tcp::socket, std::string>> connect_external(const ProxyState& state) {
  const std::string& address = state.config.external_proxy->address;
  // The last colon, so a bracketed IPv6 literal keeps its colons: "[::1]:3128" splits at index 5
  // into "[::1]" and port "3128". With no colon at all the address is rejected.
  const auto colon = address.rfind(':');
  const auto port = colon == std::string::npos ? std::nullopt : parse_port(std::string_view(address).substr(colon + 1));
  if (!port) co_return std::unexpected(fmt::format("cannot connect to external proxy {}: invalid address (expected host:port)", address));
  std::string host = address.substr(0, colon);
  // Brackets are stripped so the literal reaches resolve as "::1", which answers it without the
  // resolver pool.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto endpoints = co_await resolve(state.resolver_pool, host, *port);
  if (endpoints.empty()) co_return std::unexpected(fmt::format("cannot connect to external proxy {}: name did not resolve", address));
  // No OneWrite here, so the connect sets TCP_NODELAY on the socket.
  auto socket = co_await connect_upstream(endpoints, host);
  if (!socket) co_return std::unexpected(fmt::format("cannot connect to external proxy {}: {}", address, socket.error().cause));
  co_return std::move(*socket);
}

asio::awaitable<std::expected<ExternalTunnel, ExternalFailure>> open_external_tunnel(const ProxyState& state,
                                                                                    std::string_view host,
                                                                                    std::uint16_t port) {
  // A non-zero status only comes from a proxy that answered with something other than 200;
  // handle_external passes that status on to the client.
  const auto fail = [](std::string message, unsigned status = 0, ProxyError::Kind kind = ProxyError::Kind::ExternalProxy) {
    return std::unexpected(ExternalFailure{ProxyError::of(kind, std::move(message)), status});
  };
  auto upstream = co_await connect_external(state);
  if (!upstream) co_return fail(std::move(upstream.error()));
  // The request carries the proxy's credentials: it lives in wiped memory.
  common::Secret request(fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n{}\r\n", host, port, host, port,
                                     state.external_authorization.view()));
  const auto executor = co_await asio::this_coro::executor;
  // Armed once, so whatever the send leaves of the 30 s is all the status-line read and the header
  // drain get.
  asio::steady_timer deadline(executor, kUpstreamTimeout);
  // Whichever finishes first cancels the other; index 1 means the timer won.
  auto sent = co_await (asio::async_write(*upstream, asio::buffer(request.view()), kAwait) || deadline.async_wait(kAwait));
  if (sent.index() == 1) co_return fail("failed to send CONNECT to external proxy: timed out");
  if (auto [ec, n] = std::get<0>(sent); ec) {
    co_return fail(fmt::format("failed to send CONNECT to external proxy: {}", ec.message()));
  }

  // The whole response head, bounded in size and time.
  std::string head;
  auto buffer = asio::dynamic_buffer(head, kMaxResponseHead);
  // The read may return more than the status line: `line_end` is the index just past the first
  // newline, and `head` can already hold headers and tunnel bytes after it.
  auto got = co_await (asio::async_read_until(*upstream, buffer, "\n", kAwait) || deadline.async_wait(kAwait));
  if (got.index() == 1) co_return fail("failed to read response from external proxy: timed out");
  auto [read_ec, line_end] = std::get<0>(got);
  if (read_ec) co_return fail(fmt::format("failed to read response from external proxy: {}", read_ec.message()));
  const std::string status_line = head.substr(0, line_end);
  std::string_view rest_of_line = status_line;
  while (!rest_of_line.empty() && (rest_of_line.back() == '\n' || rest_of_line.back() == '\r')) rest_of_line.remove_suffix(1);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < rest_of_line.size();) {
    const auto start = rest_of_line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(rest_of_line.find_first_of(" \t", start), rest_of_line.size());
    pieces.push_back(rest_of_line.substr(start, end - start));
    at = end;
  }
  if (pieces.size() < 2) {
    co_return fail(fmt::format("malformed HTTP response: {}", common::escape_bytes(rest_of_line)), 0, ProxyError::Kind::HttpParse);
  }
  // parse_port serves as a plain number parser here; the code must lie in 100 to 599.
  const auto status = parse_port(pieces[1]);
  if (!status || *status < 100 || *status > 599) {
    co_return fail(fmt::format("invalid status code in response: {}", common::escape_bytes(rest_of_line)), 0,
                   ProxyError::Kind::HttpParse);
  }
  if (*status != 200) {
    co_return fail(fmt::format("enterprise proxy rejected CONNECT to {}:{} with status {}", host, port, *status), *status);
  }

  // Drain the header lines up to the blank one.
  std::size_t consumed = line_end;
  // Scans `head` line by line from `consumed`, reading more only when no newline is left; a line
  // of nothing but spaces, tabs and line ends ends the headers.
  while (true) {
    const auto nl = head.find('\n', consumed);
    if (nl != std::string::npos) {
      const std::string_view header_line = std::string_view(head).substr(consumed, nl + 1 - consumed);
      consumed = nl + 1;
      if (header_line.find_first_not_of(" \t\r\n") == std::string_view::npos) break;
      continue;
    }
    if (head.size() >= kMaxResponseHead) co_return fail("failed to drain proxy response headers: response head too large");
    const std::size_t old = head.size();
    // Grows by at most kReadBuffer without passing the cap: at 60000 bytes it grows to 65536 and
    // the read may add 5536.
    head.resize(std::min(kMaxResponseHead, old + kReadBuffer));
    auto more = co_await (upstream->async_read_some(asio::buffer(head.data() + old, head.size() - old), kAwait) ||
                          deadline.async_wait(kAwait));
    if (more.index() == 1) co_return fail("failed to drain proxy response headers: timed out");
    auto [ec, n] = std::get<0>(more);
    // Shrinks back to what was actually read so no unfilled bytes stay in `head`.
    head.resize(old + n);
    // End of stream is taken as the end of the headers; what arrived is kept and the tunnel is
    // returned anyway.
    if (ec == asio::error::eof) break;
    if (ec) co_return fail(fmt::format("failed to drain proxy response headers: {}", ec.message()));
  }
  // What the upstream proxy sent beyond its blank line already belongs to the tunnel.
  co_return ExternalTunnel{std::move(*upstream), consumed < head.size() ? head.substr(consumed) : std::string()};
}

asio::awaitable<std::expected<void, ProxyError>> handle_external(const ProxyState& state, tcp::socket& client,
                                                                 std::string_view line, std::string early) {
  auto target = parse_connect_line(line);
  if (!target) co_return std::unexpected(target.error());
  const auto& [host, port, written] = *target;
  common::log::debug(kTarget, "External proxy CONNECT to {}:{}", host, port);

  // The host is checked before any connection to the upstream proxy is made; a denial answers 403
  // and is audited.
  HostCheck check = co_await check_host(state, host, port);
  if (!check.decision.allowed()) {
    const std::string reason = check.decision.reason();
    record_denied(state.audit.get(), AuditMode::External, host, port, reason);
    if (auto w = co_await write_status(client, 403, "Forbidden: " + reason); !w) co_return w;
    co_return std::unexpected(ProxyError::of(ProxyError::Kind::HostDenied, host, reason));
  }

  auto tunnel = co_await open_external_tunnel(state, host, port);
  if (!tunnel) {
    // Without a status the failure happened before or while talking to the proxy, and nothing is
    // written to the client here.
    if (const unsigned status = tunnel.error().status) {
      record_denied(state.audit.get(), AuditMode::External, host, port,
                    fmt::format("external proxy rejected with status {}", status));
      if (auto w = co_await write_status(client, status, fmt::format("Blocked by upstream proxy (status {})", status)); !w) {
        co_return w;
      }
    }
    co_return std::unexpected(std::move(tunnel.error().error));
  }
  // Taken before the 200 goes out, so a shortage can still be answered with 503.
  auto pipes = take_tunnel_pipes();
  if (!pipes) {
    const std::string reason = common::errno_text(pipes.error());
    record_denied(state.audit.get(), AuditMode::External, host, port, reason);
    if (auto w = co_await write_status(client, 503, "Service Unavailable: " + reason); !w) co_return w;
    co_return std::unexpected(external_error(fmt::format("no pipe for the tunnel: {}", reason)));
  }
  // The status goes first, then the bytes the proxy sent past its headers, so the client sees them
  // in the order the tunnel would deliver them.
  if (auto w = co_await write_status(client, 200, "Connection Established"); !w) co_return w;
  record_allowed(state.audit.get(), AuditMode::External, host, port, "CONNECT");
  if (!tunnel->leftover.empty()) {
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(tunnel->leftover), kAwait);
    if (ec) co_return std::unexpected(ProxyError::of(ProxyError::Kind::Io, ec.message()));
  }
  // `early` holds what the client sent beyond its CONNECT line; relay forwards it along with the
  // rest.
  const RelayOutcome outcome =
      co_await relay(client, tunnel->socket, std::move(early), std::move(*pipes), state.config.tunnel_idle_timeout);
  common::log::debug(kTarget, "External proxy tunnel closed for {}:{}: {}", host, port, outcome.debug());
  // The relay's outcome is only logged; the call succeeds however the tunnel ended.
  co_return std::expected<void, ProxyError>{};
}

}  // namespace quorvin::proxy
