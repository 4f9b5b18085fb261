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

// The rule ids of the kernel pin's decisions, as the audit trail records them.
namespace pin_rule {
// socket(): an IP or Unix socket is made; a raw or packet one is refused.
inline constexpr std::string_view kSocketCreate = "kernel-pin-socket-create";
inline constexpr std::string_view kRawPacketDeny = "kernel-pin-raw-packet-deny";
// An address the agent may use: a socket file, the proxy, a listed local port, a DNS server.
inline constexpr std::string_view kUnixPathname = "kernel-pin-af-unix-pathname";
inline constexpr std::string_view kProxyOnly = "kernel-pin-proxy-only";
inline constexpr std::string_view kAllowedLocalPort = "kernel-pin-allowed-local-port";
inline constexpr std::string_view kDnsException = "kernel-pin-dns-exception";

// Any other address.
inline constexpr std::string_view kDefaultDeny = "kernel-pin-default-deny";
// A listen on a TCP socket that was never bound.
inline constexpr std::string_view kListenUnbound = "kernel-pin-listen-unbound";
// A bind (to a fixed port) or listen on a port the agent may only connect to.
inline constexpr std::string_view kListenPortDeny = "kernel-pin-listen-port-deny";
// A bind to a fixed port the agent may serve on.
inline constexpr std::string_view kListenPort = "kernel-pin-listen-port";
// A message on a socket that is already connected: it goes where the connect was let go.
inline constexpr std::string_view kConnectedSocket = "kernel-pin-connected-socket";

// Transparent egress: a connect, or a name lookup, taken to the proxy's own listeners.
inline constexpr std::string_view kTransparent = "kernel-pin-transparent";
inline constexpr std::string_view kTransparentDns = "kernel-pin-transparent-dns";
// Unix sockets by name, judged with or without the pin: a socket file the policy lists, one a
// process of the run bound, any other socket file, and an abstract name (which the supervisor
// could only reach from outside the agent's Landlock domain, and so past its scope).
inline constexpr std::string_view kUnixListed = "unix-socket-listed";
inline constexpr std::string_view kUnixOwn = "unix-socket-own";
inline constexpr std::string_view kUnixUnlisted = "unix-socket-unlisted";
inline constexpr std::string_view kUnixAbstract = "unix-socket-abstract";
// The filter is in force and its listener in the supervisor's hands.
inline constexpr std::string_view kSeccompActive = "kernel-pin-seccomp-active";
}  // namespace pin_rule

inline constexpr std::uint16_t kDnsPort = 53;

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
// A listen on a TCP socket bound to `bound_port`: refused on a port the agent may only
// connect to (where a local client or a route's upstream would send to the listener).
NetDecision decide_listen(std::uint16_t bound_port, const KernelPinConfig& config);
// All entries of a sendmmsg: allowed only if each is unnamed, a Unix path, or a DNS exception on 53.
bool sendmmsg_allowed(std::span<const std::optional<DecodedSockaddr>> names);

std::string_view call_name(NetCall call);

}  // namespace quorvin::sandbox
