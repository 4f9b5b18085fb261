#pragma once

// Making an allowed socket call on the agent's behalf, on the agent's own socket (copied into
// the supervisor), with the bytes that were checked.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"
#include "sandbox/captured_call.hpp"
#include "sandbox/kernel_pin.hpp"

namespace quorvin::sandbox {

// The call's outcome as the agent should see it: a value, or an errno.
struct CallResult {
  long value = 0;
  int error = 0;
};

// A copy of descriptor `fd` of thread `tid`; the errno on failure.
std::expected<common::UniqueFd, int> agent_socket(pid_t tid, int fd);

// A message's control bytes as the supervisor may send them for the agent: the descriptors
// it passes (SCM_RIGHTS) are the agent's, taken from its table and sent as copies of ours
// (held here until the send is made). Credentials (SCM_CREDENTIALS) would be checked against
// the supervisor, not the agent, and IP options and IPv6 routing and hop-by-hop headers route a
// packet past the address that was judged: refused (EPERM, EACCES), as is malformed control
// (EINVAL) and a descriptor the agent does not have (EBADF).
struct SendControl {
  std::string bytes;
  std::vector<common::UniqueFd> held;
};
std::expected<SendControl, int> take_control(pid_t tid, std::string_view control);

// The domain and type of a socket (SO_DOMAIN, SO_TYPE); -1 for what cannot be read.
struct SocketKind {
  int domain = -1;
  int type = -1;
};
SocketKind socket_kind(int fd);

// The sends never raise SIGPIPE in the supervisor; the caller raises it in the agent when
// the agent would have got it.
CallResult perform_connect(int fd, const CapturedAddress& address);
CallResult perform_bind(int fd, const CapturedAddress& address);
// 127.0.0.1:port as an address for a socket of `domain` (the IPv4-mapped form for IPv6).
CapturedAddress loopback_address(int domain, std::uint16_t port);
// A socket file's address.
CapturedAddress unix_address(const std::string& path);
// The connect made to the transparent listener instead, registered first under the socket's
// source port (bound now, to a port `pin.reserved_ports` does not hold, if it has none yet).
CallResult perform_redirected_connect(int fd, const CapturedAddress& address, const KernelPinConfig& pin);
// A bind to port 0, made with a port of the ephemeral range that `reserved` does not hold
// (the kernel's own choice could not be steered away from them).
CallResult perform_ephemeral_bind(int fd, const CapturedAddress& address, const std::vector<std::uint16_t>& reserved);
CallResult perform_sendto(int fd, const std::string& data, std::uint64_t length, int flags,
                          const CapturedAddress& address);
CallResult perform_sendmsg(int fd, const CapturedMessage& message, int flags);
// `sent` gets the length each message went out with, for the messages that went out.
CallResult perform_sendmmsg(int fd, const std::vector<CapturedMessage>& messages, int flags,
                            std::vector<unsigned>& sent);

// Writes the lengths of a sendmmsg the supervisor made into the agent's message vector at
// `vector` (each entry's msg_len), as the kernel would have; false when the agent's memory
// could not be written.
bool write_mmsg_lengths(pid_t tid, std::uint64_t vector, std::span<const unsigned> lengths);

// What the agent's own network Landlock ruleset (TCP ports) would answer had the agent made
// the call itself: the supervisor is not under it, so it asks this first.
bool landlock_refuses(int fd, bool bind, std::uint16_t port, const KernelPinConfig& pin);

}  // namespace quorvin::sandbox
