#include "sandbox/net_rules.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace quorvin::sandbox {
namespace {

using namespace pin_rule;

// The socket-type field; SOCK_NONBLOCK and SOCK_CLOEXEC live above it.
constexpr std::uint64_t kSocketTypeMask = 0xf;

// The kernel reads `int` arguments from the low half of the register; deciding on the same
// bits keeps the decision about the call the kernel will actually make.
std::uint32_t int_arg(std::uint64_t raw) { return static_cast<std::uint32_t>(raw); }

bool is_ip(const DecodedSockaddr& addr) { return addr.family == AF_INET || addr.family == AF_INET6; }

bool is_dns_resolver(const DecodedSockaddr& addr) {
  return is_ip(addr) && addr.port == kDnsPort && addr.is_dns_exception;
}

bool is_allowed_local_port(std::uint16_t port, const KernelPinConfig& config) {
  return std::ranges::find(config.allowed_local_ports, port) != config.allowed_local_ports.end();
}

bool is_listen_port(std::uint16_t port, const KernelPinConfig& config) {
  return std::ranges::find(config.listen_ports, port) != config.listen_ports.end();
}

bool is_reserved_port(std::uint16_t port, const KernelPinConfig& config) {
  return std::ranges::find(config.reserved_ports, port) != config.reserved_ports.end();
}

// A port the agent may connect to but not serve on: a listener there would receive what a
// client meant for the real service.
bool is_connect_only_port(std::uint16_t port, const KernelPinConfig& config) {
  return is_allowed_local_port(port, config) && !is_listen_port(port, config);
}

bool ip_allowed(NetCall call, const DecodedSockaddr& addr, const KernelPinConfig& config, bool stream) {
  switch (call) {
    case NetCall::Connect:
      if (is_dns_resolver(addr)) return true;
      // A connected datagram socket sends where it was connected: the resolvers only.
      if (!stream) return false;
      if (!addr.is_loopback) return false;
      return addr.port == config.proxy_port || is_allowed_local_port(addr.port, config);
    case NetCall::Sendto:
    case NetCall::Sendmsg:
      // Datagrams may only reach the resolvers; everything else goes through the proxy.
      return is_dns_resolver(addr);
    case NetCall::Bind:
      // An ephemeral port on loopback or the wildcard is harmless; a fixed port is a listener,
      // which must be local and explicitly allowed (the proxy's own port is not).
      if (addr.port == 0) return addr.is_loopback || addr.is_unspecified;
      // Never a port a loopback route's upstream listens on: a listener of the agent's there
      // would receive the route's real credential while the service is down.
      return addr.is_loopback && is_listen_port(addr.port, config) && !is_reserved_port(addr.port, config);
    default:
      return false;
  }
}

bool address_allowed(NetCall call, const DecodedSockaddr& addr, const KernelPinConfig& config, bool stream) {
  if (addr.family == AF_UNIX) return addr.unix_kind == UnixAddrKind::Pathname;
  if (is_ip(addr)) return ip_allowed(call, addr, config, stream);
  return false;
}

}  // namespace

NetDecision decide_socket(std::uint64_t domain, std::uint64_t type) {
  const std::uint32_t d = int_arg(domain);
  const std::uint64_t t = type & kSocketTypeMask;
  // Streams and datagrams only: raw sockets, and packet sockets by any name (SOCK_PACKET
  // on an IP family), would carry traffic past every address check.
  const bool inet_ok = (d == AF_INET || d == AF_INET6) && (t == SOCK_STREAM || t == SOCK_DGRAM);
  const bool unix_ok = d == AF_UNIX && (t == SOCK_STREAM || t == SOCK_DGRAM || t == SOCK_SEQPACKET);
  if (inet_ok || unix_ok) return {.allow = true, .rule_id = kSocketCreate};
  return {.allow = false, .rule_id = kRawPacketDeny};
}

bool socketpair_allowed(std::uint64_t domain) { return int_arg(domain) == AF_UNIX; }

NetDecision decide_address(NetCall call, const DecodedSockaddr& addr, const KernelPinConfig& config, bool stream) {
  const bool addressed_call =
      call == NetCall::Connect || call == NetCall::Bind || call == NetCall::Sendto || call == NetCall::Sendmsg;
  if (!addressed_call) return {.allow = false, .rule_id = kDefaultDeny};
  const bool fixed_ip_bind = call == NetCall::Bind && is_ip(addr) && addr.port != 0;
  if (!address_allowed(call, addr, config, stream)) {
    // Told apart from other refusals: the port is allowed, but for connecting only.
    if (fixed_ip_bind && addr.is_loopback && is_connect_only_port(addr.port, config)) {
      return {.allow = false, .rule_id = kListenPortDeny};
    }
    return {.allow = false, .rule_id = kDefaultDeny};
  }
  if (addr.family == AF_UNIX) return {.allow = true, .rule_id = kUnixPathname};
  if (fixed_ip_bind) return {.allow = true, .rule_id = kListenPort};
  // The id depends on the call and the port only, so a connect let through as a resolver is
  // still reported under the local-port ids.
  if (call == NetCall::Connect || call == NetCall::Bind || addr.port != kDnsPort) {
    return {.allow = true, .rule_id = addr.port == config.proxy_port ? kProxyOnly : kAllowedLocalPort};
  }
  return {.allow = true, .rule_id = kDnsException};
}

NetDecision decide_listen(std::uint16_t bound_port, const KernelPinConfig& config) {
  // Binds to such ports are refused already; a socket can still come to hold one through an
  // ephemeral bind the kernel made, or from outside the run.
  if (bound_port != 0 && (is_connect_only_port(bound_port, config) || is_reserved_port(bound_port, config))) {
    return {.allow = false, .rule_id = kListenPortDeny};
  }
  return {.allow = true, .rule_id = kListenPort};
}

bool sendmmsg_allowed(std::span<const std::optional<DecodedSockaddr>> names) {
  return std::ranges::all_of(names, [](const std::optional<DecodedSockaddr>& name) {
    if (!name) return true;
    if (name->family == AF_UNIX) return name->unix_kind == UnixAddrKind::Pathname;
    return is_dns_resolver(*name);
  });
}

std::string_view call_name(NetCall call) {
  switch (call) {
    case NetCall::Socket: return "socket";
    case NetCall::Socketpair: return "socketpair";
    case NetCall::Connect: return "connect";
    case NetCall::Bind: return "bind";
    case NetCall::Sendto: return "sendto";
    case NetCall::Sendmsg: return "sendmsg";
    case NetCall::Sendmmsg: return "sendmmsg";
    case NetCall::Listen: return "listen";
  }
  return "unknown";
}

}  // namespace quorvin::sandbox
