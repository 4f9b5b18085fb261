#pragma once

// The route table: one entry per service name, built once at start and read by every
// connection; and the per-request derivations from a route and a request target to the
// upstream URL, its parts and its Host header.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "proxy/error.hpp"
#include "proxy/routes/endpoint_rules.hpp"
#include "proxy/tls/upstream_tls.hpp"
#include "records/records.hpp"

namespace quorvin::proxy {

// `prefix` without its leading and trailing "/" characters; case is kept.
std::string route_key(std::string_view prefix);

struct Route {
  std::string upstream;  // as configured
  // The upstream URL's path without trailing "/"; empty when the upstream does not parse.
  std::string base_path;
  std::vector<CompiledRule> endpoint_rules;  // preset rules first, then the route's own
  // "host:port" of an http/https upstream (port defaulted), the form CONNECT targets are
  // compared in; absent for anything else.
  std::optional<std::string> upstream_authority;
  // The route's own TLS client configuration; null means the proxy's default.
  TlsClientConfig tls_connector;
  // The upstream's host and port as a request URL must keep them; absent when the upstream
  // does not parse (every request through the route is then refused).
  std::optional<std::pair<std::string, std::uint16_t>> upstream_host_port;
};

using RouteTable = std::map<std::string, Route, std::less<>>;

// Expands presets, compiles rules, builds per-route TLS configurations and derives each
// route's base path and authority. A later route with the same key replaces an earlier one.
std::expected<RouteTable, ProxyError> build_route_table(const std::vector<policy::RouteConfig>& routes);

// Exact, case-sensitive lookup; null when there is none.
const Route* route_for_key(const RouteTable& table, std::string_view key);

// Exact text comparison with each route's authority; the caller brings the authority into
// the "host:port" form first.
bool has_route_for_authority(const RouteTable& table, std::string_view authority);
// A route with that authority as (key, route); null when there is none. When several routes
// share it, the one with the smallest key.
const RouteTable::value_type* route_for_authority(const RouteTable& table, std::string_view authority);

// The target lowercased, with ":443" appended when it carries no port (a bracketed IPv6 literal
// carries one only after "]:"): the form route upstream authorities are compared in.
std::string authority_key(std::string_view target);

// A plain request's target split into the service name and the rest path: one leading "/"
// removed, then everything up to the next "/" is the service and the rest (from that "/")
// the path, "/" when there is none. The query is not split off first. Both views point into
// `target` (or at a static "/").
struct ServicePath {
  std::string_view service;
  std::string_view rest_path;
};
ServicePath split_service_path(std::string_view target);

// An intercepted request's target with the route's base path removed from its front, so that
// upstream_url does not add it twice; unchanged when the base path is empty or is not a whole
// leading part of the path.
std::string strip_base_path(std::string_view target, const Route& route);
// Whether a target's path is the route's base path or lies below it (always, without one).
bool within_base_path(std::string_view target, const Route& route);

// The route's upstream without trailing "/", followed by `path` as given.
std::string upstream_url(const Route& route, std::string_view path);

struct UpstreamTarget {
  std::string host;  // domain, dotted IPv4, or [IPv6]
  std::uint16_t port = 0;
  bool tls = false;
  std::string path_and_query;  // "/" at least; the fragment is dropped

  bool operator==(const UpstreamTarget&) const = default;
};

// HttpParse "invalid upstream URL '{}': {}", "unsupported URL scheme: {}" or
// "missing host in URL: {}".
std::expected<UpstreamTarget, ProxyError> parse_upstream_target(std::string_view url);

// Plain http is allowed only towards loopback: every resolved address must be 127.0.0.0/8 or
// ::1 (an IPv4-mapped ::ffff:127.x is not), or, with no addresses, the host text itself must
// be such an address (IPv6 without brackets). The error text names the host.
std::expected<void, std::string> check_plain_http_upstream(const UpstreamTarget& target,
                                                           const std::vector<boost::asio::ip::address>& resolved);

// The host (an IPv6 address in brackets), with ":port" unless the port is the scheme's default.
std::string host_header_value(const UpstreamTarget& target);

}  // namespace quorvin::proxy
