#include "proxy/front/filter.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "proxy/http/host.hpp"

namespace quorvin::proxy {
namespace {

constexpr std::string_view kTarget = "quorvin_proxy::filter";

// Always refused, whatever the lists say: the instance metadata services hand out cloud
// credentials to anything that can reach them. Names are refused as names; the addresses
// are refused wherever a name leads (docs/security.md lists whose each is).
constexpr std::array<std::string_view, 4> kMetadataNames = {
    "metadata.google.internal",
    "metadata.goog",
    "metadata.azure.com",
    "metadata.tencentyun.com",
};
constexpr std::array<std::string_view, 7> kMetadataAddresses = {
    "169.254.169.254",  // most providers
    "169.254.170.2",    // container task credentials
    "169.254.0.23",     // Tencent Cloud
    "100.100.100.200",  // Alibaba Cloud
    "192.0.0.192",      // Oracle Cloud (classic)
    "[fd00:ec2::254]",  // AWS over IPv6
    "[fd20:ce::254]",   // Google Cloud over IPv6
};

bool in_link_local_v4(const boost::asio::ip::address_v4::bytes_type& b) { return b[0] == 169 && b[1] == 254; }

// Without the zone index: a resolved name's address names no interface worth showing.
std::string address_text(const boost::asio::ip::address& address) {
  if (address.is_v6()) return boost::asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
  return address.to_string();
}

// An address in the canonical host form, to compare with list entries.
std::string address_key(const boost::asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = boost::asio::ip::address_v6(address.to_v6().to_bytes());
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    return fmt::format("[{}]", v6.to_string());
  }
  return address.to_string();
}

template <typename List>
bool listed(const List& list, std::string_view key) {
  return std::ranges::find(list, key) != list.end();
}

}  // namespace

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

std::optional<std::string> host_entry_problem(std::string_view entry) {
  if (entry.empty()) return std::string("an empty entry names no host");
  const auto parsed = parse_host_entry(entry);
  if (!parsed) return std::string("the port must be a number from 1 to 65535 or '*'");
  const std::string_view host = parsed->host;
  const bool wildcard = host.size() > 2 && host.starts_with("*.");
  const std::string_view name = wildcard ? host.substr(2) : host;
  // "*" alone, "*.", "*.*.test", "a*.test": no host is spelled with an asterisk, and a
  // wildcard of any other shape would be a second language of patterns to get wrong.
  if (name.find('*') != std::string_view::npos) {
    return std::string("'*' may stand only as the whole first label, as in '*.example.test' (the names below that domain)");
  }
  const auto canonical = canonical_host(name);
  if (!canonical) return fmt::format("not a host name or address: {}", canonical.error());
  // No name lies below an address: "x.127.0.0.1" is no host (its last label is a number).
  boost::system::error_code ec;
  boost::asio::ip::make_address(lookup_name(*canonical), ec);
  if (wildcard && !ec) return std::string("a wildcard covers the names below a domain, and an address has none");
  return std::nullopt;
}

HostPatterns::HostPatterns(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    if (auto problem = host_entry_problem(entry)) {
      common::log::warn(kTarget, "host entry {} matches nothing: {}", common::escape_bytes(entry), *problem);
      continue;
    }
    auto parsed = parse_host_entry(entry);
    // Entries take the canonical form hosts are judged in, so every spelling of an entry
    // ("127.1", "[::ffff:127.0.0.1]", an international name and its xn-- form, a trailing
    // dot) is the same entry.
    const bool suffix = parsed->host.size() > 2 && parsed->host.starts_with("*.");
    auto canonical = canonical_host(suffix ? std::string_view(parsed->host).substr(2) : std::string_view(parsed->host));
    if (suffix) {
      suffixes_.push_back({"." + *canonical, parsed->port});
    } else {
      exact_.push_back({std::move(*canonical), parsed->port});
    }
  }
}

bool HostPatterns::matches(std::string_view host, std::optional<std::uint16_t> port) const {
  const auto canonical = canonical_host(host);
  return canonical && matches_normalized(*canonical, port);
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

bool HostPatterns::names_port(std::string_view host, std::uint16_t port) const {
  const auto named = [&](const Entry& e) { return e.port == port; };
  if (std::ranges::any_of(exact_, [&](const Entry& e) { return e.host == host && named(e); })) return true;
  return std::ranges::any_of(suffixes_, [&](const Entry& e) {
    return host.size() > e.host.size() && host.ends_with(e.host) && named(e);
  });
}

bool HostPatterns::names_port_exactly(std::string_view host, std::uint16_t port) const {
  return std::ranges::any_of(exact_, [&](const Entry& e) { return e.host == host && e.port == port; });
}

std::optional<std::string> HostPatterns::wildcard_of(std::string_view host) const {
  if (std::ranges::any_of(exact_, [&](const Entry& e) { return e.host == host; })) return std::nullopt;
  const Entry* best = nullptr;
  for (const Entry& e : suffixes_) {
    if (host.size() > e.host.size() && host.ends_with(e.host) && (best == nullptr || e.host.size() > best->host.size())) {
      best = &e;
    }
  }
  if (best == nullptr) return std::nullopt;
  return "*" + best->host;
}

bool HostPatterns::matches_on_some_port(std::string_view host) const {
  if (std::ranges::any_of(exact_, [&](const Entry& e) { return e.host == host; })) return true;
  return std::ranges::any_of(suffixes_,
                             [&](const Entry& e) { return host.size() > e.host.size() && host.ends_with(e.host); });
}

std::optional<FilterDecision> HostFilter::decide_lookup(std::string_view host, std::string_view h) const {
  using Kind = FilterDecision::Kind;
  if (listed(kMetadataNames, h) || listed(kMetadataAddresses, h)) return FilterDecision{Kind::Denied, std::string(host)};
  if (denied_.matches_normalized(h, std::nullopt)) return FilterDecision{Kind::Denied, std::string(host)};
  if (allow_listed_ && !allowed_.matches_on_some_port(h)) return FilterDecision{Kind::NotAllowed, std::string(host)};
  return std::nullopt;
}

bool HostFilter::allows_port_by_name(std::string_view host, std::uint16_t port) const {
  const auto canonical = canonical_host(host);
  return canonical && allowed_.names_port(*canonical, port);
}

std::string FilterDecision::reason() const {
  switch (kind) {
    case Kind::Allowed: return "allowed by host filter";
    case Kind::Denied: return fmt::format("host {} is in the deny list", subject);
    case Kind::LinkLocal:
      return fmt::format("resolved IP {} is in the link-local range (cloud metadata protection)", subject);
    case Kind::NotAllowed: return fmt::format("host {} is not in the allowlist", subject);
    case Kind::Metadata: return fmt::format("resolved IP {} is a cloud metadata address", subject);
    case Kind::Invalid: return fmt::format("{} is not a valid host", common::escape_bytes(subject));
    case Kind::Local:
      return fmt::format("address {} is on this machine: under kernel_pin only allowed_local_ports or an "
                         "allowed_hosts entry that names the host with this port reaches it", subject);
    case Kind::NameLimit:
      return fmt::format("names under {} are used up for this run (wildcard_name_limit): each new one "
                         "could carry data out", subject);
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

std::optional<std::string> HostFilter::problem(const std::optional<std::vector<std::string>>& allowed,
                                               const std::vector<std::string>& denied) {
  const auto first = [](std::string_view key, const std::vector<std::string>& list) -> std::optional<std::string> {
    for (const auto& entry : list) {
      if (auto why = host_entry_problem(entry)) {
        return fmt::format("key '{}': entry '{}' can match no host: {}", key, common::escape_bytes(entry), *why);
      }
    }
    return std::nullopt;
  };
  if (allowed) {
    if (auto p = first("allowed_hosts", *allowed)) return p;
  }
  return first("denied_hosts", denied);
}

HostFilter::HostFilter(const std::optional<std::vector<std::string>>& allowed, const std::vector<std::string>& denied) {
  if (auto why = problem(allowed, denied)) {
    // Neither list may end up saying less than it was given: with an entry that cannot be
    // used, no host passes at all.
    common::log::error(kTarget, "{}; refusing every host", *why);
    allow_listed_ = true;
    return;
  }
  allow_listed_ = allowed.has_value();
  if (allowed) allowed_ = HostPatterns(*allowed);
  denied_ = HostPatterns(denied);
}

std::optional<FilterDecision> HostFilter::decide_name(std::string_view host, std::uint16_t port) const {
  const auto h = canonical_host(host);
  if (!h) return FilterDecision{FilterDecision::Kind::Invalid, std::string(host)};
  return decide_name(host, *h, port);
}

std::optional<FilterDecision> HostFilter::decide_name(std::string_view host, std::string_view h,
                                                      std::uint16_t port) const {
  using Kind = FilterDecision::Kind;
  // The fixed block cannot be lifted by the allow list.
  if (listed(kMetadataNames, h) || listed(kMetadataAddresses, h)) return FilterDecision{Kind::Denied, std::string(host)};
  if (denied_.matches_normalized(h, port)) return FilterDecision{Kind::Denied, std::string(host)};
  if (allow_listed_ && !allowed_.matches_normalized(h, port)) return FilterDecision{Kind::NotAllowed, std::string(host)};
  return std::nullopt;
}

FilterDecision HostFilter::decide_addresses(std::string_view host, std::uint16_t port,
                                            const std::vector<boost::asio::ip::address>& resolved) const {
  using Kind = FilterDecision::Kind;
  for (const auto& address : resolved) {
    if (is_link_local(address)) return {Kind::LinkLocal, address_text(address)};
    if (listed(kMetadataAddresses, address_key(address))) return {Kind::Metadata, address_text(address)};
  }
  // A name that leads to a denied address is denied: the deny list holds hosts, and an
  // address is the host the connection reaches.
  for (const auto& address : resolved) {
    if (denied_.matches_normalized(address_key(address), port)) return {Kind::Denied, std::string(host)};
  }
  return {Kind::Allowed, {}};
}

FilterDecision HostFilter::decide(std::string_view host, std::uint16_t port,
                                  const std::vector<boost::asio::ip::address>& resolved) const {
  if (auto by_name = decide_name(host, port)) return *by_name;
  return decide_addresses(host, port, resolved);
}

}  // namespace quorvin::proxy
