#pragma once

// The egress rules of the kernel pin: which socket calls the agent may make. Pure decisions;
// the notification loop reads the arguments and sends the answers.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sandbox/kernel_pin.hpp"
#include "sandbox/sockaddr.hpp"

namespace quorvin::sandbox {

enum class NetCall { Socket, Socketpair, Connect, Bind, Sendto, Sendmsg, Sendmmsg, Listen };

struct NetDecision {
  bool allow = false;
  std::string_view rule_id;  // one of the fixed rule ids
};

// `socket(domain, type, ...)`: the type's flags are ignored.
NetDecision decide_socket(std::uint64_t domain, std::uint64_t type);
// `socketpair(domain, ...)`: Unix only; not audited, so no rule id.
bool socketpair_allowed(std::uint64_t domain);
// An address given to connect, bind, sendto or sendmsg.
NetDecision decide_address(NetCall call, const DecodedSockaddr& addr, const KernelPinConfig& config,
                           bool stream = true);
// All entries of a sendmmsg: allowed only if each is unnamed, a Unix path, or a DNS exception on 53.
bool sendmmsg_allowed(std::span<const std::optional<DecodedSockaddr>> names);

std::string_view call_name(NetCall call);

}  // namespace quorvin::sandbox
