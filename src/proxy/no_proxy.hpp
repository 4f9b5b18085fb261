#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin::proxy {

// The target lowercased, with ":443" appended when it carries no port (a bracketed IPv6 literal
// carries one only after "]:"): the form route upstream authorities are compared in.
std::string authority_key(std::string_view target);

// The allowed hosts the agent may reach without the proxy: each entry, as configured, whose port
// (443 unless it names a valid one) is a direct port and whose authority is no route's upstream
// (that traffic must be intercepted). Empty when there are no direct ports.
std::vector<std::string> no_proxy_hosts(const std::vector<std::string>& allowed_hosts,
                                        const std::vector<std::uint16_t>& direct_ports,
                                        const std::set<std::string>& upstream_authorities);

}  // namespace quorvin::proxy
