#include "proxy/front/transparent.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "proxy/front/await.hpp"
#include "proxy/routes/reverse.hpp"
#include "proxy/state.hpp"

namespace quorvin::proxy {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "quorvin_proxy::transparent";

// A registration the listener never took (the agent gave up on the connect) is dropped.
constexpr auto kRegistrationLifetime = 60s;
// A client that speaks first does so at once; one that waits for the server (SMTP, a
// database) is judged on its destination after this.
constexpr auto kFirstBytesWait = 1s;
// Enough for a whole TLS record (a ClientHello) or an ordinary request head.
constexpr std::size_t kPeekLimit = 16 * 1024 + 5;
// A refused TLS client learns why from a fatal alert: access_denied.
constexpr std::array<char, 7> kAccessDenied = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x31};

std::uint32_t be(std::string_view s, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The server name of a ClientHello in one record; nullopt when it carries none or is cut.
std::optional<std::string> server_name(std::string_view record) {
  // Handshake header (type 1, length), version, random.
  std::size_t at = 4 + 2 + 32;
  const auto skip = [&](std::size_t width) {
    if (at + width > record.size()) return false;
    at += width + be(record, at, width);
    return at <= record.size();
  };
  if (record.size() < at || record[0] != 1) return std::nullopt;
  if (!skip(1) || !skip(2) || !skip(1)) return std::nullopt;  // session id, cipher suites, compression
  if (at + 2 > record.size()) return std::nullopt;
  const std::size_t end = std::min(record.size(), at + 2 + be(record, at, 2));
  at += 2;
  while (at + 4 <= end) {
    const std::uint32_t type = be(record, at, 2);
    const std::uint32_t length = be(record, at + 2, 2);
    at += 4;
    if (at + length > end) return std::nullopt;
    if (type == 0 && length >= 5 && record[at + 2] == 0) {
      const std::uint32_t name_length = be(record, at + 3, 2);
      if (5 + name_length > length) return std::nullopt;
      return std::string(record.substr(at + 5, name_length));
    }
    at += length;
  }
  return std::nullopt;
}

bool http_method_start(std::string_view first) {
  const auto space = first.find(' ');
  if (space == std::string_view::npos) return first.size() < 16 && std::ranges::all_of(first, [](char c) { return c >= 'A' && c <= 'Z'; });
  return space > 0 && space < 16 && std::ranges::all_of(first.substr(0, space), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The Host of a request head, without its port.
std::optional<std::string> host_header(std::string_view head) {
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    const std::size_t next = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.size() > 5 && common::ascii_iequals(line.substr(0, 5), "host:")) {
      std::string_view value = line.substr(5);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (value.starts_with('[')) return std::string(value.substr(0, value.find(']') + 1));
      return std::string(value.substr(0, value.find(':')));
    }
    at = next;
  }
  return std::nullopt;
}

std::string address_name(const asio::ip::address& address) {
  return address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string();
}

std::string_view kind_name(PeekedName::Kind kind) {
  switch (kind) {
    case PeekedName::Kind::Tls: return "TLS";
    case PeekedName::Kind::Http: return "HTTP";
    case PeekedName::Kind::Other: return "TCP";
  }
  return "TCP";
}

}  // namespace

void TransparentRegistry::expect(std::uint16_t source_port, const asio::ip::tcp::endpoint& destination) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.at > kRegistrationLifetime; });
  entries_.insert_or_assign(source_port, Entry{destination, now});
}

void TransparentRegistry::forget(std::uint16_t source_port) {
  std::lock_guard lock(mutex_);
  entries_.erase(source_port);
}

std::optional<asio::ip::tcp::endpoint> TransparentRegistry::take(std::uint16_t source_port) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(source_port);
  if (it == entries_.end()) return std::nullopt;
  const auto destination = it->second.destination;
  entries_.erase(it);
  return destination;
}

PeekedName name_in(std::string_view first, bool& complete) {
  complete = false;
  if (first.empty()) return {};
  if (first[0] == 0x16) {
    if (first.size() < 5) return {PeekedName::Kind::Tls, std::nullopt};
    const std::size_t length = be(first, 3, 2);
    complete = first.size() >= 5 + length || 5 + length > kPeekLimit;
    return {PeekedName::Kind::Tls, complete ? server_name(first.substr(5, std::min(length, first.size() - 5))) : std::nullopt};
  }
  if (http_method_start(first.substr(0, 16))) {
    const auto end = first.find("\r\n\r\n");
    complete = end != std::string_view::npos || first.find("\n\n") != std::string_view::npos || first.size() >= kPeekLimit;
    return {PeekedName::Kind::Http, complete ? host_header(first) : std::nullopt};
  }
  complete = true;
  return {};
}

namespace {

// DNS over TCP to any server, answered by the resolver: messages with a two-byte length,
// until the client closes or stays silent.
asio::awaitable<std::expected<void, ProxyError>> serve_dns_stream(const ProxyState& state, tcp::socket& client) {
  constexpr auto kSilence = 10s;
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    std::array<unsigned char, 2> length{};
    std::string query;
    asio::steady_timer deadline(executor, kSilence);
    auto got = co_await (asio::async_read(client, asio::buffer(length), kAwait) || deadline.async_wait(kAwait));
    if (got.index() == 1 || std::get<0>(std::get<0>(got))) co_return std::expected<void, ProxyError>{};
    query.resize(static_cast<std::size_t>(length[0]) << 8 | length[1]);
    auto body = co_await (asio::async_read(client, asio::buffer(query), kAwait) || deadline.async_wait(kAwait));
    if (body.index() == 1 || std::get<0>(std::get<0>(body))) co_return std::expected<void, ProxyError>{};
    auto reply = co_await answer_dns(state, query, false);
    if (!reply) co_return std::expected<void, ProxyError>{};
    std::string framed{static_cast<char>(reply->size() >> 8), static_cast<char>(reply->size() & 0xff)};
    framed += *reply;
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(framed), kAwait);
    if (ec) co_return std::expected<void, ProxyError>{};
  }
}

}  // namespace

asio::awaitable<std::expected<void, ProxyError>> handle_transparent(const ProxyState& state, tcp::socket& client,
                                                                    tcp::endpoint destination) {
  if (destination.port() == 53) co_return co_await serve_dns_stream(state, client);
  // The first bytes, until they name the host or the limits are reached. They are read, not
  // left in the socket, and go to the upstream (or the interception) first.
  std::string first;
  bool complete = false;
  PeekedName peeked;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, kFirstBytesWait);
  while (!complete && first.size() < kPeekLimit) {
    const std::size_t old = first.size();
    first.resize(kPeekLimit);
    auto got = co_await (client.async_read_some(asio::buffer(first.data() + old, kPeekLimit - old), kAwait) ||
                         deadline.async_wait(kAwait));
    if (got.index() == 1) {
      first.resize(old);
      break;
    }
    auto [ec, n] = std::get<0>(got);
    first.resize(old + n);
    if (ec) break;
    // Once a client has begun, it has the head's time to finish.
    if (old == 0) deadline.expires_after(state.config.head_timeout);
    peeked = name_in(first, complete);
  }
  deadline.cancel();

  const std::uint16_t port = destination.port();
  // Without a name of its own, the connection goes by a name the agent's lookups of that
  // address were answered with in this run: the first (most recent first) whose rules allow
  // this port, else the most recent one; with none, by the address itself. Several names share
  // an address (virtual hosts, one machine's services), and any of them may be the one meant.
  std::optional<std::string> name = peeked.name;
  std::string chosen_note;        // which name allowed it, when the address had several
  std::string none_allows;        // why none did, when the address had several
  std::vector<std::string> names;
  if (!name) {
    names = state.names.names_of(destination.address());
    for (const auto& candidate : names) {
      if (!state.filter.decide_name(candidate, port) &&
          (port == 80 || port == 443 || state.filter.allows_port_by_name(candidate, port))) {
        name = candidate;
        break;
      }
    }
    if (name && names.size() > 1) {
      chosen_note = fmt::format("judged under {}, one of {} names given out for {}", *name, names.size(),
                                address_name(destination.address()));
    }
    if (!name && !names.empty()) {
      name = names.front();
      if (names.size() > 1) {
        none_allows = fmt::format("port {} is allowed under none of the names given out for {}: {}", port,
                                  address_name(destination.address()), fmt::join(names, ", "));
      }
    }
  }
  const std::string host = name ? *name : address_name(destination.address());
  common::log::debug(kTarget, "Transparent {} connection for {}:{} (to {})", kind_name(peeked.kind),
                     common::escape_bytes(host), port, endpoint_text(destination));
  // `fold`: what the refusal's WARN is folded on, when not the host.
  const auto refuse = [&](const std::string& reason,
                          std::string_view fold = {}) -> asio::awaitable<std::expected<void, ProxyError>> {
    record_denied_folded(state.audit.get(), AuditMode::Transparent, host, port, reason, fold.empty() ? host : fold);
    if (peeked.kind == PeekedName::Kind::Tls) {
      (void)co_await asio::async_write(client, asio::buffer(kAccessDenied), kAwait);
    } else if (peeked.kind == PeekedName::Kind::Http) {
      (void)co_await write_status(client, 403, "Forbidden: " + reason);
    }
    co_return std::unexpected(ProxyError::of(ProxyError::Kind::HostDenied, host, reason));
  };
  // No name of the address's allows this port: said so, naming them all.
  if (!none_allows.empty()) co_return co_await refuse(none_allows);
  HostCheck check = co_await check_host(state, host, port);
  if (!check.decision.allowed()) {
    const bool spent = check.decision.kind == FilterDecision::Kind::NameLimit;
    co_return co_await refuse(check.decision.reason(), spent ? std::string_view(check.decision.subject) : std::string_view());
  }

  // A route's own upstream is allowed by the route, whatever its port.
  if (peeked.kind == PeekedName::Kind::Tls && peeked.name && !state.routes.empty() &&
      has_route_for_authority(state.routes, authority_key(fmt::format("{}:{}", host, port)))) {
    common::log::debug(kTarget, "Intercepting transparent TLS to route upstream {}:{}", host, port);
    co_return co_await intercept_tls(state, client, host, port, std::move(first));
  }
  // Without a port of its own, an allowed host is reached this way on the web's ports only.
  if (port != 80 && port != 443 && !state.filter.allows_port_by_name(host, port)) {
    co_return co_await refuse(fmt::format("port {} of {} is not in the allowlist", port, common::escape_bytes(host)));
  }

  // The connection goes where the name leads by our own lookup, never to the address the
  // agent picked: a server name is no licence for an address it does not resolve to.
  tcp::socket upstream(executor);
  std::string leftover;
  if (through_external(state, host)) {
    auto tunnel = co_await open_external_tunnel(state, host, port);
    if (!tunnel) co_return co_await refuse(tunnel.error().error.message());
    upstream = std::move(tunnel->socket);
    leftover = std::move(tunnel->leftover);
  } else {
    if (check.endpoints.empty()) co_return co_await refuse("DNS resolution returned no addresses");
    auto connected = co_await connect_upstream(check.endpoints, host);
    if (!connected) co_return co_await refuse(common::escape_bytes(connected.error().cause));
    upstream = std::move(*connected);
  }
  auto pipes = take_tunnel_pipes();
  if (!pipes) co_return co_await refuse(common::errno_text(pipes.error()));
  record_allowed(state.audit.get(), AuditMode::Transparent, host, port, kind_name(peeked.kind), {}, chosen_note);
  if (!leftover.empty()) {
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(leftover), kAwait);
    if (ec) co_return std::unexpected(ProxyError::of(ProxyError::Kind::Io, ec.message()));
  }
  const RelayOutcome outcome =
      co_await relay(client, upstream, std::move(first), std::move(*pipes), state.config.tunnel_idle_timeout);
  common::log::debug(kTarget, "Transparent connection closed for {}:{}: {}", common::escape_bytes(host), port,
                     outcome.debug());
  co_return std::expected<void, ProxyError>{};
}

}  // namespace quorvin::proxy
