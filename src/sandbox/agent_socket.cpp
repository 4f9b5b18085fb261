/*
 * Makes socket calls in the supervisor on the agent's behalf, on copies of the agent's own
 * descriptors taken with pidfd_getfd, using the address and data bytes that were captured and
 * checked. Control messages are rewritten so any descriptors they pass are supervisor copies of
 * the agent's, and routing options are refused. A connect may be redirected to the transparent
 * listener: the socket's source port is registered with the destination before the connect, so the
 * listener can find it. Ephemeral binds pick their own port to avoid reserved ones, and sendmmsg
 * lengths are written back into the agent's memory.
 */
#include "sandbox/agent_socket.hpp"
#include <arpa/inet.h>
#include <cstdio>
#include <random>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "sandbox/landlock.hpp"

namespace quorvin::sandbox {
namespace {

constexpr unsigned kPidfdThread = 0x80;  // O_EXCL: a pidfd for a thread, not only a leader

// Reads errno only when rc is negative, so it must run right after the system call, before
// anything else can change errno.
CallResult result_of(long rc) { return rc < 0 ? CallResult{0, errno} : CallResult{rc, 0}; }

// -1 when the option cannot be read, which no real socket type equals, so such a socket counts as
// neither datagram nor stream.
int socket_type(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 ? type : -1;
}

// These types keep message boundaries, so a message cannot be sent in part; stream sockets and
// unreadable ones give false.
bool is_datagram(int fd) {
  const int type = socket_type(fd);
  return type == SOCK_DGRAM || type == SOCK_RAW || type == SOCK_SEQPACKET;
}

const sockaddr* as_sockaddr(const CapturedAddress& a) { return reinterpret_cast<const sockaddr*>(a.bytes.data()); }

// An address longer than any socket address is refused by the kernel before anything else.
bool address_too_long(const CapturedAddress& a) { return a.declared_len > kMaxCapturedAddress; }

// A message larger than what was copied can only be sent in part, which a datagram cannot.
std::optional<CallResult> refuse_truncated(int fd, std::uint64_t wanted, std::size_t have) {
  // For example, a 100-byte UDP send with only 64 bytes copied is refused with EMSGSIZE, while on
  // TCP the 64 bytes go out and the shorter count is what the agent sees.
  if (wanted > have && is_datagram(fd)) return CallResult{0, EMSGSIZE};
  return std::nullopt;
}

}  // namespace

// Each field is read on its own, so a socket may have a known type but an unknown domain.
SocketKind socket_kind(int fd) {
  SocketKind kind;
  socklen_t len = sizeof kind.domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &kind.domain, &len) != 0) kind.domain = -1;
  kind.type = socket_type(fd);
  return kind;
}

// The pidfd lives only in this scope; the descriptor copy it yields stays open after the pidfd is
// closed.
std::expected<common::UniqueFd, int> agent_socket(pid_t tid, int fd) {
  long pidfd = ::syscall(SYS_pidfd_open, tid, kPidfdThread);
  // The fallback without the thread flag works only when tid is a thread-group leader; for any
  // other thread it fails and its errno is returned.
  if (pidfd < 0 && errno == EINVAL) pidfd = ::syscall(SYS_pidfd_open, tid, 0);  // older kernels: leaders only
  if (pidfd < 0) return std::unexpected(errno);
  const common::UniqueFd handle(static_cast<int>(pidfd));
  const long copy = ::syscall(SYS_pidfd_getfd, handle.get(), fd, 0);
  // A target that has gone away (ESRCH) is reported to the agent as a bad descriptor.
  if (copy < 0) return std::unexpected(errno == ESRCH ? EBADF : errno);
  return common::UniqueFd(static_cast<int>(copy));
}

std::expected<SendControl, int> take_control(pid_t tid, std::string_view control) {
  SendControl out{std::string(control), {}};
  std::size_t at = 0;
  while (at < out.bytes.size()) {
    cmsghdr header{};
    // Leftover bytes too short for a whole header are malformed, not ignored.
    if (out.bytes.size() - at < sizeof header) return std::unexpected(EINVAL);
    std::memcpy(&header, out.bytes.data() + at, sizeof header);
    // cmsg_len must cover at least its own header and stay inside the remaining bytes, so the
    // descriptor loop below never reads past the buffer.
    if (header.cmsg_len < sizeof header || header.cmsg_len > out.bytes.size() - at) return std::unexpected(EINVAL);
    const int level = header.cmsg_level;
    const int type = header.cmsg_type;
    if (level == SOL_SOCKET && type == SCM_CREDENTIALS) return std::unexpected(EPERM);
    const bool routing = (level == IPPROTO_IP && (type == IP_OPTIONS || type == IP_RETOPTS)) ||
                         (level == IPPROTO_IPV6 && (type == IPV6_HOPOPTS || type == IPV6_RTHDR || type == IPV6_DSTOPTS ||
                                                    type == IPV6_RTHDRDSTOPTS || type == IPV6_2292HOPOPTS ||
                                                    type == IPV6_2292RTHDR || type == IPV6_2292DSTOPTS ||
                                                    type == IPV6_2292PKTOPTIONS));
    if (routing) return std::unexpected(EACCES);
    // Each int in the payload is replaced in place by our copy. On 64-bit Linux a 16-byte header
    // with cmsg_len 24 gives (24 - 16) / 4 = 2 descriptors. If any copy fails, the whole message
    // is refused, and copies already taken are closed along with `out`.
    if (level == SOL_SOCKET && type == SCM_RIGHTS) {
      const std::size_t data = at + CMSG_ALIGN(sizeof header);
      const std::size_t count = (header.cmsg_len - CMSG_ALIGN(sizeof header)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int theirs = 0;
        std::memcpy(&theirs, out.bytes.data() + data + i * sizeof(int), sizeof theirs);
        auto copy = agent_socket(tid, theirs);
        if (!copy) return std::unexpected(copy.error());
        const int ours = copy->get();
        std::memcpy(out.bytes.data() + data + i * sizeof(int), &ours, sizeof ours);
        out.held.push_back(std::move(*copy));
      }
    }
    // The aligned step can pass the end of the bytes; the loop then stops, so padding after the
    // last message is accepted.
    at += CMSG_ALIGN(header.cmsg_len);
  }
  return out;
}

CallResult perform_connect(int fd, const CapturedAddress& address) {
  if (address_too_long(address)) return {0, EINVAL};
  return result_of(::connect(fd, as_sockaddr(address), static_cast<socklen_t>(address.declared_len)));
}

CapturedAddress loopback_address(int domain, std::uint16_t port) {
  CapturedAddress out;
  if (domain == AF_INET6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr.s6_addr[10] = 0xff;
    to.sin6_addr.s6_addr[11] = 0xff;
    to.sin6_addr.s6_addr[12] = 127;
    to.sin6_addr.s6_addr[15] = 1;
    out.bytes.assign(reinterpret_cast<const char*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.bytes.assign(reinterpret_cast<const char*>(&to), sizeof to);
  }
  out.declared_len = static_cast<std::uint32_t>(out.bytes.size());
  out.decoded.family = static_cast<std::uint16_t>(domain == AF_INET6 ? AF_INET6 : AF_INET);
  out.decoded.port = port;
  out.decoded.is_loopback = true;
  return out;
}

// sun_path is zeroed first, so the byte after the copied path is a NUL terminator. Paths longer
// than sun_path minus one are cut short. For "/tmp/s" the length is 2 + 6 + 1 = 9.
CapturedAddress unix_address(const std::string& path) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  const std::size_t n = std::min(path.size(), sizeof sun.sun_path - 1);
  std::memcpy(sun.sun_path, path.data(), n);
  CapturedAddress out;
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
  out.bytes.assign(reinterpret_cast<const char*>(&sun), len);
  out.declared_len = len;
  out.decoded.family = AF_UNIX;
  out.decoded.unix_kind = UnixAddrKind::Pathname;
  return out;
}

CallResult perform_redirected_connect(int fd, const CapturedAddress& address, const KernelPinConfig& pin) {
  // Without an expect_redirect callback there is nowhere to register the destination, so the call
  // is refused.
  if (address_too_long(address) || !pin.expect_redirect) return {0, EINVAL};
  const int domain = socket_kind(fd).domain;
  if (domain != AF_INET && domain != AF_INET6) return {0, EAFNOSUPPORT};
  const auto source_port = [fd]() -> std::uint16_t {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    return ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                                             : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  };
  // The source port is the key the listener finds the destination under: it must exist
  // before the connection does.
  std::uint16_t port = source_port();
  // An unbound socket is bound now to the wildcard address of its family, on a random port that is
  // not reserved.
  if (port == 0) {
    CapturedAddress any;
    if (domain == AF_INET) {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      any.bytes.assign(reinterpret_cast<const char*>(&sin), sizeof sin);
    } else {
      sockaddr_in6 sin6{};
      sin6.sin6_family = AF_INET6;
      any.bytes.assign(reinterpret_cast<const char*>(&sin6), sizeof sin6);
    }
    any.declared_len = static_cast<std::uint32_t>(any.bytes.size());
    if (const CallResult bound = perform_ephemeral_bind(fd, any, pin.reserved_ports); bound.error != 0) return bound;
    port = source_port();
    if (port == 0) return {0, EADDRNOTAVAIL};
  }
  sockaddr_storage destination{};
  std::memcpy(&destination, address.bytes.data(), std::min(address.bytes.size(), sizeof destination));
  // The destination is copied into sockaddr_storage and cut to its size if longer. It is
  // registered before the connect, so the entry already exists when the listener accepts.
  pin.expect_redirect(port, destination);
  // The listener is on 127.0.0.1: an IPv6 socket reaches it by the mapped address (not with
  // IPV6_V6ONLY set).
  const CallResult result = perform_connect(fd, loopback_address(domain, pin.transparent_port));
  // EINPROGRESS means a non-blocking connect is still under way, so its entry is kept; any other
  // failure removes it.
  if (result.error != 0 && result.error != EINPROGRESS && pin.forget_redirect) pin.forget_redirect(port);
  return result;
}

CallResult perform_bind(int fd, const CapturedAddress& address) {
  if (address_too_long(address)) return {0, EINVAL};
  return result_of(::bind(fd, as_sockaddr(address), static_cast<socklen_t>(address.declared_len)));
}

CallResult perform_sendto(int fd, const std::string& data, std::uint64_t length, int flags,
                          const CapturedAddress& address) {
  // The send uses the captured bytes; `length` is only the size the agent asked for and is used to
  // detect truncation.
  if (address_too_long(address)) return {0, EINVAL};
  if (auto r = refuse_truncated(fd, length, data.size())) return *r;
  return result_of(::sendto(fd, data.data(), data.size(), flags | MSG_NOSIGNAL, as_sockaddr(address),
                            static_cast<socklen_t>(address.declared_len)));
}

// All captured data goes out as one iovec, however many buffers the agent gathered it from.
CallResult perform_sendmsg(int fd, const CapturedMessage& message, int flags) {
  if (message.name && address_too_long(*message.name)) return {0, EINVAL};
  if (auto r = refuse_truncated(fd, message.data_len, message.data.size())) return *r;
  iovec iov{const_cast<char*>(message.data.data()), message.data.size()};
  msghdr hdr{};
  if (message.name) {
    hdr.msg_name = const_cast<char*>(message.name->bytes.data());
    hdr.msg_namelen = message.name->declared_len;
  }
  hdr.msg_iov = &iov;
  hdr.msg_iovlen = 1;
  if (!message.control.empty()) {
    hdr.msg_control = const_cast<char*>(message.control.data());
    hdr.msg_controllen = message.control.size();
  }
  return result_of(::sendmsg(fd, &hdr, flags | MSG_NOSIGNAL));
}

// iovs is sized before any pointer into it is taken, so the msg_iov pointers stay valid. A message
// that fails a check refuses the whole batch before anything is sent.
CallResult perform_sendmmsg(int fd, const std::vector<CapturedMessage>& messages, int flags,
                            std::vector<unsigned>& sent) {
  std::vector<iovec> iovs(messages.size());
  std::vector<mmsghdr> vec(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const CapturedMessage& m = messages[i];
    if (m.name && address_too_long(*m.name)) return {0, EINVAL};
    if (auto r = refuse_truncated(fd, m.data_len, m.data.size())) return *r;
    iovs[i] = iovec{const_cast<char*>(m.data.data()), m.data.size()};
    msghdr& hdr = vec[i].msg_hdr;
    if (m.name) {
      hdr.msg_name = const_cast<char*>(m.name->bytes.data());
      hdr.msg_namelen = m.name->declared_len;
    }
    hdr.msg_iov = &iovs[i];
    hdr.msg_iovlen = 1;
    if (!m.control.empty()) {
      hdr.msg_control = const_cast<char*>(m.control.data());
      hdr.msg_controllen = m.control.size();
    }
  }
  const CallResult result =
      result_of(::sendmmsg(fd, vec.data(), static_cast<unsigned>(vec.size()), flags | MSG_NOSIGNAL));
  sent.clear();
  // result.value is the number of messages sent (0 on error), and msg_len is read only for those.
  for (long i = 0; i < result.value; ++i) sent.push_back(vec[static_cast<std::size_t>(i)].msg_len);
  return result;
}

// One process_vm_writev scatters each length into the msg_len field of the matching entry of the
// agent's array, assuming the agent uses the same mmsghdr layout. For entry 2 that is vector +
// 2*sizeof(mmsghdr) + offsetof(mmsghdr, msg_len). A partial write counts as failure.
bool write_mmsg_lengths(pid_t tid, std::uint64_t vector, std::span<const unsigned> lengths) {
  if (lengths.empty()) return true;
  std::vector<iovec> local(lengths.size());
  std::vector<iovec> remote(lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    local[i] = iovec{const_cast<unsigned*>(&lengths[i]), sizeof(unsigned)};
    remote[i] = iovec{reinterpret_cast<void*>(vector + i * sizeof(mmsghdr) + offsetof(mmsghdr, msg_len)), sizeof(unsigned)};
  }
  const ssize_t n = ::process_vm_writev(tid, local.data(), local.size(), remote.data(), remote.size(), 0);
  return n == static_cast<ssize_t>(lengths.size() * sizeof(unsigned));
}

// The ABI is read once per process. Below 4 the ruleset has no network rules, so nothing is
// refused. A socket whose options cannot be read is not refused either.
bool landlock_refuses(int fd, bool bind, std::uint16_t port, const KernelPinConfig& pin) {
  static const int abi = landlock_abi();
  if (abi < 4) return false;
  int domain = 0;
  int protocol = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  len = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0) return false;
  // The ruleset governs TCP over IPv4 and IPv6 only.
  if ((domain != AF_INET && domain != AF_INET6) || protocol != IPPROTO_TCP) return false;
  // As the agent's ruleset has it: BIND_TCP on the listen ports, CONNECT_TCP on the local
  // ports and the proxy's.
  const auto in = [port](const std::vector<std::uint16_t>& ports) { return std::ranges::find(ports, port) != ports.end(); };
  // A bind is allowed only on listen ports. A connect is allowed to the allowed local ports or the
  // proxy port, and a proxy_port of 0 matches nothing.
  if (bind) return !in(pin.listen_ports);
  return !(in(pin.allowed_local_ports) || (pin.proxy_port != 0 && port == pin.proxy_port));
}

// The port range is read once. A missing file leaves the defaults; an unparsable one, a zero low
// end, a reversed range or a high end over 65535 resets to them.
CallResult perform_ephemeral_bind(int fd, const CapturedAddress& address, const std::vector<std::uint16_t>& reserved) {
  // The range the kernel itself picks from.
  static const std::pair<unsigned, unsigned> range = [] {
    unsigned lo = 32768;
    unsigned hi = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
      if (std::fscanf(f, "%u %u", &lo, &hi) != 2 || lo == 0 || hi < lo || hi > 65535) {
        lo = 32768;
        hi = 60999;
      }
      std::fclose(f);
    }
    return std::pair{lo, hi};
  }();
  // Each thread has its own generator, seeded once, so threads never share its state.
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<unsigned> pick(range.first, range.second);
  // sin_port and sin6_port both follow the two-byte family.
  constexpr std::size_t kPortOffset = 2;
  // The address must reach at least the two port bytes after the family.
  if (address.bytes.size() < kPortOffset + 2) return CallResult{0, EINVAL};
  CallResult result{0, EADDRINUSE};
  // Only EADDRINUSE is retried, up to 64 tries; any other result ends the loop. A reserved pick
  // uses a try without binding, so if every pick is reserved the result stays EADDRINUSE.
  for (int attempt = 0; attempt < 64 && result.error == EADDRINUSE; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    if (std::ranges::find(reserved, port) != reserved.end()) continue;
    CapturedAddress chosen = address;
    const std::uint16_t wire = htons(port);
    // The port is written in network order into a copy, so the caller's address is left unchanged.
    std::memcpy(chosen.bytes.data() + kPortOffset, &wire, sizeof wire);
    result = perform_bind(fd, chosen);
  }
  return result;
}

}  // namespace quorvin::sandbox
