/*
 * Decides which configured allowed hosts may bypass the proxy: each entry is put into lowercase
 * "host:port" form by authority_key, skipped when it matches a route upstream, and kept as written
 * when its port is a direct port.
 */
#include "proxy/no_proxy.hpp"

#include <algorithm>

#include "proxy/connect_line.hpp"

namespace quorvin::proxy {

// ASCII lowercasing: authorities are host names in their ASCII form, IP literals and ports.
std::string authority_key(std::string_view target) {
  std::string key(target);
  std::ranges::transform(key, key.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  // A bracketed IPv6 literal holds colons of its own, so only "]:" marks a port there;
  // "Example.com" becomes "example.com:443".
  const bool has_port =
      key.starts_with('[') ? key.find("]:") != std::string::npos : key.find(':') != std::string::npos;
  if (!has_port) key += ":443";
  return key;
}

std::vector<std::string> no_proxy_hosts(const std::vector<std::string>& allowed_hosts,
                                        const std::vector<std::uint16_t>& direct_ports,
                                        const std::set<std::string>& upstream_authorities) {
  std::vector<std::string> hosts;
  if (direct_ports.empty()) return hosts;
  for (const auto& entry : allowed_hosts) {
    const std::string key = authority_key(entry);
    if (upstream_authorities.contains(key)) continue;
    // authority_key always leaves a colon, so rfind finds one; port text that parse_port rejects,
    // as in "host:abc", counts as 443.
    const std::uint16_t port = parse_port(std::string_view(key).substr(key.rfind(':') + 1)).value_or(443);
    if (std::ranges::find(direct_ports, port) != direct_ports.end()) hosts.push_back(entry);
  }
  return hosts;
}

}  // namespace quorvin::proxy
