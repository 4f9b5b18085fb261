/*
 * Turns the configured routes into a table keyed by service name, and answers lookups and
 * per-request questions against it. Each route gets its preset rules followed by its own rules,
 * compiled, plus an optional TLS connector. From the parsed upstream URL it also gets a base path,
 * a "host:port" authority and a host/port pair. Lookups return pointers into the map, so they stay
 * valid only while the table is not changed. The upstream helpers default the port by scheme,
 * allow plain http only towards loopback, and format the Host header.
 */
#include "proxy/routes/route.hpp"

#include <algorithm>
#include <utility>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "proxy/http/host.hpp"
#include "proxy/http/url.hpp"

namespace quorvin::proxy {
namespace {

namespace log = common::log;
constexpr std::string_view kTarget = "quorvin_proxy::route";

// Returns a view into the same storage. "v1//" becomes "v1", and a text made only of slashes
// becomes empty.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Yields nothing for other schemes, a missing host, an unknown port or a host that canonical_host
// rejects. Each of these leaves the route unreachable by CONNECT authority.
std::optional<std::string> authority_of(const std::expected<url::Url, url::UrlError>& parsed) {
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host) return std::nullopt;
  const auto port = parsed->port_or_default();
  if (!port) return std::nullopt;
  // The form a CONNECT target is brought into before it is compared with this.
  const auto host = canonical_host(*parsed->host);
  if (!host) return std::nullopt;
  return fmt::format("{}:{}", *host, *port);
}

// Any 127.x.x.x counts, but for IPv6 only ::1 does; a v4-mapped address stays non-local.
bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

}  // namespace

// Inner slashes are kept: "//api/v1/" gives "api/v1". An all-slash or empty prefix gives the empty
// key.
std::string route_key(std::string_view prefix) {
  const auto first = prefix.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  const auto last = prefix.find_last_not_of('/');
  return std::string(prefix.substr(first, last - first + 1));
}

// The first failing route aborts the whole build with its error, so no partial table is ever
// returned.
std::expected<RouteTable, ProxyError> build_route_table(const std::vector<policy::RouteConfig>& routes) {
  RouteTable table;
  for (const auto& config : routes) {
    std::string key = route_key(config.prefix);
    log::debug(kTarget, "Loading route '{}' -> {}", key, config.upstream);

    std::vector<policy::EndpointRule> rules;
    if (config.preset) {
      auto preset = expand_preset(*config.preset);
      if (!preset) {
        return std::unexpected(ProxyError::of(ProxyError::Kind::Configuration,
                                              fmt::format("route '{}': preset error: {}", key, preset.error())));
      }
      rules = std::move(*preset);
    }
    // The route's own rules are appended after the preset's, keeping the preset's rules first in
    // the compiled order.
    rules.insert(rules.end(), config.endpoint_rules.begin(), config.endpoint_rules.end());
    auto compiled = compile_rules(rules);
    if (!compiled) {
      return std::unexpected(
          ProxyError::of(ProxyError::Kind::Configuration, fmt::format("route '{}': {}", key, compiled.error())));
    }

    Route route;
    route.upstream = config.upstream;
    route.endpoint_rules = std::move(*compiled);

    // The route gets its own connector only when at least one TLS option is set; otherwise
    // tls_connector keeps its default.
    if (config.tls_ca || config.tls_client_cert || config.tls_client_key) {
      log::debug(kTarget, "Building TLS connector for route '{}' (ca={}, client_cert={})", key,
                 config.tls_ca.has_value(), config.tls_client_cert.has_value());
      auto connector = build_tls_connector(config.tls_ca, config.tls_client_cert, config.tls_client_key);
      if (!connector) return std::unexpected(std::move(connector.error()));
      route.tls_connector = std::move(*connector);
    }

    // Each derived field fails on its own. A bad URL leaves base_path empty, the authority absent
    // and upstream_host_port absent. A parseable but non-http(s) URL still gets a base path.
    const auto parsed = url::parse(config.upstream);
    if (parsed) route.base_path = std::string(trim_trailing_slashes(parsed->path));
    route.upstream_authority = authority_of(parsed);
    if (auto own = parse_upstream_target(config.upstream)) route.upstream_host_port.emplace(own->host, own->port);

    table.insert_or_assign(std::move(key), std::move(route));
  }
  return table;
}

const Route* route_for_key(const RouteTable& table, std::string_view key) {
  const auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

bool has_route_for_authority(const RouteTable& table, std::string_view authority) {
  return route_for_authority(table, authority) != nullptr;
}

// This is a linear scan in key order, so the first hit is the smallest key sharing the authority.
const RouteTable::value_type* route_for_authority(const RouteTable& table, std::string_view authority) {
  for (const auto& entry : table) {
    if (entry.second.upstream_authority && *entry.second.upstream_authority == authority) return &entry;
  }
  return nullptr;
}

// ASCII lowercasing: authorities are host names in their ASCII form, IP literals and ports.
std::string authority_key(std::string_view target) {
  // "Example.COM" becomes "example.com:443" and "[::1]" becomes "[::1]:443". An unbracketed "::1"
  // already contains ':' and is taken to carry a port.
  std::string key(target);
  std::ranges::transform(key, key.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const bool has_port =
      key.starts_with('[') ? key.find("]:") != std::string::npos : key.find(':') != std::string::npos;
  if (!has_port) key += ":443";
  return key;
}

// "/svc/a?x" gives ("svc", "/a?x"). "/svc?x" gives ("svc?x", "/"), because the query is not split
// off.
ServicePath split_service_path(std::string_view target) {
  if (target.starts_with('/')) target.remove_prefix(1);
  const auto slash = target.find('/');
  if (slash == std::string_view::npos) return {target, "/"};
  return {target.substr(0, slash), target.substr(slash)};
}

// With base "/v1", "/v1" and "/v1/x?q" pass, while "/v1x" fails because the next character must be
// "/".
bool within_base_path(std::string_view target, const Route& route) {
  const std::string_view base = route.base_path;
  const std::string_view path = target.substr(0, target.find('?'));
  return base.empty() || path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

// With base "/v1", "/v1?a=1" becomes "/?a=1" and "/v1/x" becomes "/x". The query is carried over
// unchanged.
std::string strip_base_path(std::string_view target, const Route& route) {
  const std::string_view base = route.base_path;
  if (base.empty()) return std::string(target);
  const auto question = target.find('?');
  const auto path = target.substr(0, question);
  std::string_view rest;
  if (path == base) {
    rest = "/";
  } else if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/') {
    rest = path.substr(base.size());
  } else {
    return std::string(target);
  }
  if (question == std::string_view::npos) return std::string(rest);
  return fmt::format("{}?{}", rest, target.substr(question + 1));
}

std::string upstream_url(const Route& route, std::string_view path) {
  std::string out(trim_trailing_slashes(route.upstream));
  out += path;
  return out;
}

std::expected<UpstreamTarget, ProxyError> parse_upstream_target(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) {
    return std::unexpected(ProxyError::of(ProxyError::Kind::HttpParse,
                                          fmt::format("invalid upstream URL '{}': {}", text, parsed.error().message)));
  }
  UpstreamTarget target;
  if (parsed->scheme == "https") {
    target.tls = true;
  } else if (parsed->scheme != "http") {
    return std::unexpected(
        ProxyError::of(ProxyError::Kind::HttpParse, fmt::format("unsupported URL scheme: {}", text)));
  }
  if (!parsed->host || parsed->host->empty()) {
    return std::unexpected(ProxyError::of(ProxyError::Kind::HttpParse, fmt::format("missing host in URL: {}", text)));
  }
  target.host = std::move(*parsed->host);
  // With no explicit port, https uses 443 and http uses 80. The URL's path is kept as parsed, with
  // only the query re-appended.
  target.port = parsed->port ? *parsed->port : (target.tls ? 443 : 80);
  target.path_and_query = parsed->path.empty() ? "/" : std::move(parsed->path);
  if (parsed->query) {
    target.path_and_query += '?';
    target.path_and_query += *parsed->query;
  }
  return target;
}

std::expected<void, std::string> check_plain_http_upstream(const UpstreamTarget& target,
                                                           const std::vector<boost::asio::ip::address>& resolved) {
  if (target.tls) return {};
  bool local = false;
  // With resolved addresses, every one must be loopback; a single public address makes the check
  // fail. With none, the host text is parsed instead. A bracketed IPv6 literal parses as neither
  // kind, so it is refused.
  if (!resolved.empty()) {
    local = true;
    for (const auto& address : resolved) local = local && is_loopback(address);
  } else {
    boost::system::error_code ec;
    if (const auto v4 = boost::asio::ip::make_address_v4(target.host, ec); !ec) {
      local = v4.to_bytes()[0] == 127;
    } else if (const auto v6 = boost::asio::ip::make_address_v6(target.host, ec); !ec) {
      local = v6 == boost::asio::ip::address_v6::loopback();
    }
  }
  if (local) return {};
  return std::unexpected(fmt::format(
      "refusing insecure http upstream for non-local host '{}'; http is only allowed for loopback addresses",
      target.host));
}

std::string host_header_value(const UpstreamTarget& target) {
  std::string host = target.host;
  // An unbracketed host containing ':' is an IPv6 literal and gets brackets: "::1" on http port
  // 8080 gives "[::1]:8080", while "example.com" over TLS on 443 gives "example.com".
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = fmt::format("[{}]", host);
  if (target.port == (target.tls ? 443 : 80)) return host;
  return fmt::format("{}:{}", host, target.port);
}

}  // namespace quorvin::proxy
