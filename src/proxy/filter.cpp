#include "proxy/filter.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

namespace quorvin::proxy {
namespace {

// Always refused, whatever the lists say: the instance metadata services hand out cloud
// credentials to anything that can reach them.
constexpr std::array<std::string_view, 3> kMetadataHosts = {
    "169.254.169.254",
    "metadata.google.internal",
    "metadata.azure.com",
};

bool in_link_local_v4(const boost::asio::ip::address_v4::bytes_type& b) { return b[0] == 169 && b[1] == 254; }

// Without the zone index: a resolved name's address names no interface worth showing.
std::string address_text(const boost::asio::ip::address& address) {
  if (address.is_v6()) return boost::asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
  return address.to_string();
}

}  // namespace

// Host names are ASCII (internationalised names travel in their xn-- form), so ASCII
// lowercasing is enough; other bytes are kept as they are.
std::string normalize_host(std::string_view host) {
  std::string out(host);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  // "name." is the fully qualified spelling of "name" and resolves to the same host.
  if (out.ends_with('.')) out.pop_back();
  return out;
}

std::optional<HostEntry> parse_host_entry(std::string_view entry) {
  std::string_view host = entry;
  std::string_view port;
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = entry.substr(0, close + 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (const auto colon = entry.find(':'); colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    // One colon: host and port. More: a bare IPv6 literal, which names no port.
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  HostEntry out{std::string(host), std::nullopt};
  if (port.empty() || port == "*") return out;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

HostPatterns::HostPatterns(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    auto parsed = parse_host_entry(entry);
    // A malformed entry allows or denies nothing (the policy check reports it).
    if (!parsed) continue;
    // "*." names no domain at all; checked before the trailing dot goes, or it would become "*".
    if (parsed->host == "*.") continue;
    // Entries are normalised like hosts, so "evil.test." and "*.evil.test." also take effect.
    std::string e = normalize_host(parsed->host);
    if (e == "*.") continue;
    if (e.size() > 2 && e.starts_with("*.")) {
      suffixes_.push_back({e.substr(1), parsed->port});
    } else {
      exact_.push_back({std::move(e), parsed->port});
    }
  }
}

bool HostPatterns::matches(std::string_view host, std::optional<std::uint16_t> port) const {
  return matches_normalized(normalize_host(host), port);
}

bool HostPatterns::matches_normalized(std::string_view host, std::optional<std::uint16_t> port) const {
  const auto port_ok = [&](const Entry& e) { return !e.port || e.port == port; };
  if (std::ranges::any_of(exact_, [&](const Entry& e) { return e.host == host && port_ok(e); })) return true;
  // The suffix begins with a dot and the host must be longer: a wildcard covers the names below
  // a domain, never the domain itself.
  return std::ranges::any_of(suffixes_, [&](const Entry& e) {
    return host.size() > e.host.size() && host.ends_with(e.host) && port_ok(e);
  });
}

std::string FilterDecision::reason() const {
  switch (kind) {
    case Kind::Allowed: return "allowed by host filter";
    case Kind::Denied: return fmt::format("host {} is in the deny list", subject);
    case Kind::LinkLocal:
      return fmt::format("resolved IP {} is in the link-local range (cloud metadata protection)", subject);
    case Kind::NotAllowed: return fmt::format("host {} is not in the allowlist", subject);
  }
  return {};
}

bool is_link_local(const boost::asio::ip::address& address) {
  if (address.is_v4()) return in_link_local_v4(address.to_v4().to_bytes());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return in_link_local_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes());
  }
  const auto b = v6.to_bytes();
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

HostFilter::HostFilter(const std::vector<std::string>& allowed, const std::vector<std::string>& denied)
    : allowed_(allowed), denied_(denied) {}

FilterDecision HostFilter::decide(std::string_view host, std::uint16_t port,
                                  const std::vector<boost::asio::ip::address>& resolved) const {
  using Kind = FilterDecision::Kind;
  const std::string h = normalize_host(host);
  // The order matters: the fixed block and the address check cannot be lifted by the allow list,
  // and a link-local address is reported as such even for a denied name.
  if (std::ranges::find(kMetadataHosts, h) != kMetadataHosts.end()) return {Kind::Denied, std::string(host)};
  for (const auto& address : resolved) {
    if (is_link_local(address)) return {Kind::LinkLocal, address_text(address)};
  }
  if (denied_.matches_normalized(h, port)) return {Kind::Denied, std::string(host)};
  if (allowed_.empty() || allowed_.matches_normalized(h, port)) return {Kind::Allowed, {}};
  return {Kind::NotAllowed, std::string(host)};
}

}  // namespace quorvin::proxy
