#include "proxy/filter.hpp"

#include <algorithm>
#include <array>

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

HostPatterns::HostPatterns(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    // "*." names no domain at all; checked before the trailing dot goes, or it would become "*".
    if (entry == "*.") continue;
    // Entries are normalised like hosts, so "evil.test." and "*.evil.test." also take effect.
    std::string e = normalize_host(entry);
    if (e == "*.") continue;
    if (e.size() > 2 && e.starts_with("*.")) {
      suffixes_.push_back(e.substr(1));
    } else {
      exact_.push_back(std::move(e));
    }
  }
}

bool HostPatterns::matches(std::string_view host) const { return matches_normalized(normalize_host(host)); }

bool HostPatterns::matches_normalized(std::string_view host) const {
  if (std::ranges::find(exact_, host) != exact_.end()) return true;
  // The suffix begins with a dot and the host must be longer: a wildcard covers the names below
  // a domain, never the domain itself.
  return std::ranges::any_of(suffixes_,
                             [&](const std::string& s) { return host.size() > s.size() && host.ends_with(s); });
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

FilterDecision HostFilter::decide(std::string_view host, const std::vector<boost::asio::ip::address>& resolved) const {
  using Kind = FilterDecision::Kind;
  const std::string h = normalize_host(host);
  // The order matters: the fixed block and the address check cannot be lifted by the allow list,
  // and a link-local address is reported as such even for a denied name.
  if (std::ranges::find(kMetadataHosts, h) != kMetadataHosts.end()) return {Kind::Denied, std::string(host)};
  for (const auto& address : resolved) {
    if (is_link_local(address)) return {Kind::LinkLocal, address_text(address)};
  }
  if (denied_.matches_normalized(h)) return {Kind::Denied, std::string(host)};
  if (allowed_.empty() || allowed_.matches_normalized(h)) return {Kind::Allowed, {}};
  return {Kind::NotAllowed, std::string(host)};
}

}  // namespace quorvin::proxy
