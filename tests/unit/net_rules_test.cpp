/*
 * Tests for the sandbox's network rules: the pure deciders for socket creation, address calls,
 * listen and sendmmsg, and the parts that act on the kernel. The pin helper builds a
 * KernelPinConfig from lists of connect ports, listen ports and reserved ports and from a proxy
 * port. Each decision returns an allow flag and a rule id, and the tests check the two together.
 * Addresses are built as real sockaddr structures and run through decode_sockaddr, so the deciders
 * see them as the target would pass them. Later tests use live sockets, pipes, /proc and a
 * temporary directory to check Landlock refusals, control-message copies, ephemeral binds and how
 * Unix socket files are told apart.
 */
#include "sandbox/net_rules.hpp"

#include "sandbox/agent_socket.hpp"
#include "sandbox/captured_call.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/unix_sockets.hpp"
#include "common/unique_fd.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace quorvin::sandbox {
namespace {

constexpr std::uint16_t kProxyPort = 40123;
// pin fills the config field by field, and the reserved and listen port lists default to empty.
KernelPinConfig pin(std::vector<std::uint16_t> local_ports, std::uint16_t proxy_port,
                    std::vector<std::uint16_t> reserved = {}, std::vector<std::uint16_t> listen = {}) {
  KernelPinConfig config;
  config.allowed_local_ports = std::move(local_ports);
  config.listen_ports = std::move(listen);
  config.proxy_port = proxy_port;
  config.reserved_ports = std::move(reserved);
  return config;
}

// 8080 is a local service's (connect only), 4000 the agent's own server's (listen only),
// 3000 both.
const KernelPinConfig kConfig = pin({8080, 3000}, kProxyPort, {}, {3000, 4000});

// These are the rule ids the deciders report. The cases name the id they expect and work out
// whether the call is allowed from that id.
constexpr std::string_view kDeny = "kernel-pin-default-deny";
constexpr std::string_view kProxy = "kernel-pin-proxy-only";
constexpr std::string_view kLocal = "kernel-pin-allowed-local-port";
constexpr std::string_view kDns = "kernel-pin-dns-exception";
constexpr std::string_view kUnix = "kernel-pin-af-unix-pathname";
constexpr std::string_view kListen = "kernel-pin-listen-port";
constexpr std::string_view kConnectOnly = "kernel-pin-listen-port-deny";

template <typename T>
DecodedSockaddr decoded(const T& sa) {
  // The structure is copied into raw bytes so that decode_sockaddr parses it the same way it
  // parses bytes read from the target. A failed decode is reported and gives a default
  // DecodedSockaddr.
  std::byte bytes[sizeof sa];
  std::memcpy(bytes, &sa, sizeof sa);
  auto d = decode_sockaddr(bytes, sizeof sa);
  EXPECT_TRUE(d) << d.error();
  return d.value_or(DecodedSockaddr{});
}

// An IP address as the target would pass it; IPv6 when the text has a colon.
DecodedSockaddr at(const char* ip, std::uint16_t port) {
  if (std::strchr(ip, ':') != nullptr) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    // The port goes in network byte order, the way a caller sets it.
    sin6.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, ip, &sin6.sin6_addr), 1) << ip;
    return decoded(sin6);
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, ip, &sin.sin_addr), 1) << ip;
  return decoded(sin);
}

// Unix addresses are built directly instead of being decoded. Each one is marked as loopback, and
// only the kind differs from one to the next.
DecodedSockaddr unix_socket(UnixAddrKind kind) { return {.family = AF_UNIX, .unix_kind = kind, .is_loopback = true}; }

TEST(DecideSocket, AllowsOrdinarySocketsOfTheThreeFamilies) {
  struct Case {
    std::uint64_t domain;
    std::uint64_t type;
    bool allow;
  };
  // Flag bits such as SOCK_CLOEXEC and SOCK_NONBLOCK do not change the decision. Raw, packet and
  // netlink sockets are refused, and so are IPv6 seqpacket sockets, while Unix seqpacket sockets
  // are allowed. Every allow reports kernel-pin-socket-create and every refusal reports
  // kernel-pin-raw-packet-deny.
  const Case cases[] = {
      {AF_INET, SOCK_STREAM | SOCK_CLOEXEC, true},
      {AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, true},
      {AF_UNIX, SOCK_SEQPACKET, true},
      {AF_INET, SOCK_RAW, false},
      {AF_INET, SOCK_PACKET, false},  // a packet socket by another name
      {AF_INET6, SOCK_SEQPACKET, false},
      {AF_INET6, SOCK_RAW | SOCK_CLOEXEC, false},
      {AF_PACKET, SOCK_DGRAM, false},
      {AF_NETLINK, SOCK_RAW, false},
      {AF_NETLINK, SOCK_DGRAM, false},
      {AF_UNSPEC, SOCK_STREAM, false},
      // The kernel reads only the low 32 bits of the domain.
      {(1ULL << 32) | AF_INET, SOCK_STREAM, true},
      {(1ULL << 32) | AF_PACKET, SOCK_STREAM, false},
  };
  for (const auto& c : cases) {
    const NetDecision d = decide_socket(c.domain, c.type);
    EXPECT_EQ(d.allow, c.allow) << c.domain << "/" << c.type;
    EXPECT_EQ(d.rule_id, c.allow ? "kernel-pin-socket-create" : "kernel-pin-raw-packet-deny") << c.domain;
  }
}

TEST(SocketpairAllowed, OnlyUnix) {
  EXPECT_TRUE(socketpair_allowed(AF_UNIX));
  EXPECT_FALSE(socketpair_allowed(AF_INET));
  EXPECT_FALSE(socketpair_allowed(AF_INET6));
  EXPECT_FALSE(socketpair_allowed(AF_NETLINK));
}

TEST(DecideAddress, LeavesOnlyTheProxyLocalPortsUnixPathsAndResolvers) {
  struct Case {
    const char* name;
    NetCall call;
    DecodedSockaddr addr;
    std::string_view rule_id;  // allowed unless kDeny or kConnectOnly
  };
  const Case cases[] = {
      {"connect proxy", NetCall::Connect, at("127.0.0.1", kProxyPort), kProxy},
      {"connect proxy over ::1", NetCall::Connect, at("::1", kProxyPort), kProxy},
      {"connect proxy anywhere in 127/8", NetCall::Connect, at("127.9.9.9", kProxyPort), kProxy},
      {"connect proxy over mapped loopback", NetCall::Connect, at("::ffff:127.0.0.1", kProxyPort), kProxy},
      {"connect allowed local port", NetCall::Connect, at("127.0.0.1", 8080), kLocal},
      {"connect other local port", NetCall::Connect, at("127.0.0.1", 9999), kDeny},
      {"connect listen-only port", NetCall::Connect, at("127.0.0.1", 4000), kDeny},
      {"connect port of both lists", NetCall::Connect, at("::1", 3000), kLocal},
      {"connect proxy port off loopback", NetCall::Connect, at("10.0.0.1", kProxyPort), kDeny},
      {"connect allowed port on wildcard", NetCall::Connect, at("0.0.0.0", 8080), kDeny},
      // Allowed as a resolver, yet reported by its port.
      {"connect resolver", NetCall::Connect, at("1.1.1.1", 53), kLocal},
      {"connect resolver elsewhere", NetCall::Connect, at("1.1.1.1", 443), kDeny},
      {"connect other resolver", NetCall::Connect, at("8.8.8.8", 53), kDeny},
      {"connect IPv6 resolver", NetCall::Connect, at("2606:4700:4700::1111", 53), kDeny},
      {"connect mapped resolver", NetCall::Connect, at("::ffff:1.1.1.1", 53), kDeny},
      {"connect unix path", NetCall::Connect, unix_socket(UnixAddrKind::Pathname), kUnix},
      {"connect abstract unix", NetCall::Connect, unix_socket(UnixAddrKind::Abstract), kDeny},
      {"connect unnamed unix", NetCall::Connect, unix_socket(UnixAddrKind::Unnamed), kDeny},
      {"connect netlink", NetCall::Connect, DecodedSockaddr{.family = AF_NETLINK}, kDeny},
      {"sendto resolver", NetCall::Sendto, at("1.1.1.2", 53), kDns},
      {"sendmsg resolver", NetCall::Sendmsg, at("1.1.1.1", 53), kDns},
      {"sendto other resolver", NetCall::Sendto, at("9.9.9.9", 53), kDeny},
      {"sendto resolver elsewhere", NetCall::Sendto, at("1.1.1.1", 123), kDeny},
      {"sendto mapped resolver", NetCall::Sendto, at("::ffff:1.1.1.2", 53), kDeny},
      {"sendto proxy", NetCall::Sendto, at("127.0.0.1", kProxyPort), kDeny},
      {"sendmsg allowed local port", NetCall::Sendmsg, at("127.0.0.1", 8080), kDeny},
      {"sendto unix path", NetCall::Sendto, unix_socket(UnixAddrKind::Pathname), kUnix},
      {"sendmsg abstract unix", NetCall::Sendmsg, unix_socket(UnixAddrKind::Abstract), kDeny},
      {"bind ephemeral wildcard", NetCall::Bind, at("0.0.0.0", 0), kLocal},
      {"bind ephemeral loopback", NetCall::Bind, at("127.0.0.1", 0), kLocal},
      {"bind ephemeral IPv6 wildcard", NetCall::Bind, at("::", 0), kLocal},
      {"bind ephemeral remote", NetCall::Bind, at("192.168.1.5", 0), kDeny},
      {"bind connect-only port on wildcard", NetCall::Bind, at("0.0.0.0", 8080), kDeny},
      {"bind connect-only port on loopback", NetCall::Bind, at("127.0.0.1", 8080), kConnectOnly},
      {"bind connect-only port on ::1", NetCall::Bind, at("::1", 8080), kConnectOnly},
      {"bind connect-only port on mapped loopback", NetCall::Bind, at("::ffff:127.0.0.1", 8080), kConnectOnly},
      {"bind listen port on loopback", NetCall::Bind, at("127.0.0.1", 4000), kListen},
      {"bind port of both lists on ::1", NetCall::Bind, at("::1", 3000), kListen},
      {"bind listen port on wildcard", NetCall::Bind, at("0.0.0.0", 4000), kDeny},
      {"bind listen port on ::", NetCall::Bind, at("::", 4000), kDeny},
      {"bind listen port off loopback", NetCall::Bind, at("192.168.1.5", 4000), kDeny},
      {"bind proxy port", NetCall::Bind, at("127.0.0.1", kProxyPort), kDeny},
      {"bind other port", NetCall::Bind, at("127.0.0.1", 9999), kDeny},
      {"bind resolver", NetCall::Bind, at("1.1.1.1", 53), kDeny},
      {"bind unix path", NetCall::Bind, unix_socket(UnixAddrKind::Pathname), kUnix},
      {"bind abstract unix", NetCall::Bind, unix_socket(UnixAddrKind::Abstract), kDeny},
      {"socket is no address call", NetCall::Socket, at("127.0.0.1", kProxyPort), kDeny},
      {"sendmmsg is decided as a whole", NetCall::Sendmmsg, at("1.1.1.1", 53), kDeny},
  };
  // allow must be true exactly when the expected id is neither the default deny nor the
  // connect-only refusal.
  for (const auto& c : cases) {
    const NetDecision d = decide_address(c.call, c.addr, kConfig);
    EXPECT_EQ(d.allow, c.rule_id != kDeny && c.rule_id != kConnectOnly) << c.name;
    EXPECT_EQ(d.rule_id, c.rule_id) << c.name;
  }
}

TEST(DecideAddress, ADatagramSocketConnectsOnlyToTheResolvers) {
  for (const auto& addr : {at("127.0.0.1", kProxyPort), at("127.0.0.1", 5432), at("1.1.1.1", 443)}) {
    // With the last argument false, connect reaches only the resolver on port 53, not even the
    // proxy. With it true, the proxy can be reached again.
    EXPECT_FALSE(decide_address(NetCall::Connect, addr, kConfig, false).allow);
  }
  EXPECT_TRUE(decide_address(NetCall::Connect, at("1.1.1.1", 53), kConfig, false).allow);
  EXPECT_TRUE(decide_address(NetCall::Connect, at("127.0.0.1", kProxyPort), kConfig, true).allow);
}

TEST(DecideAddress, NoBindTakesTheLoopbackPortOfARouteUpstream) {
  // Port 8080 is both reserved and a listen port. The reservation wins for bind, but connect to
  // 8080 is still allowed.
  const KernelPinConfig reserving = pin({8080, 3000}, kProxyPort, {8080}, {8080, 3000});
  EXPECT_FALSE(decide_address(NetCall::Bind, at("127.0.0.1", 8080), reserving).allow);
  EXPECT_TRUE(decide_address(NetCall::Bind, at("127.0.0.1", 3000), reserving).allow);
  EXPECT_TRUE(decide_address(NetCall::Connect, at("127.0.0.1", 8080), reserving, true).allow);
}

TEST(DecideAddress, RuleIdFollowsThePortNotTheReason) {
  // With the proxy on port 53, one port plays several roles, and the id names the port's role, not
  // the reason the call was let through. It is the proxy id for connect, the connect-only or
  // listen id for bind depending on the listen list, and the DNS id for sendto.
  const KernelPinConfig on_53 = pin({53}, 53);
  EXPECT_EQ(decide_address(NetCall::Connect, at("1.1.1.1", 53), on_53).rule_id, kProxy);
  EXPECT_EQ(decide_address(NetCall::Bind, at("127.0.0.1", 53), on_53).rule_id, kConnectOnly);
  EXPECT_EQ(decide_address(NetCall::Bind, at("127.0.0.1", 53), pin({53}, 53, {}, {53})).rule_id, kListen);
  EXPECT_EQ(decide_address(NetCall::Sendto, at("1.1.1.1", 53), on_53).rule_id, kDns);
  // With no proxy port configured, port 0 is the proxy's.
  EXPECT_EQ(decide_address(NetCall::Bind, at("127.0.0.1", 0), KernelPinConfig{}).rule_id, kProxy);
}

TEST(DecideListen, NeverOnAPortTheAgentMayOnlyConnectTo) {
  // Only ports that are connect-only or reserved, and are not also listen ports, are refused. Any
  // other bound port may listen, including one the kernel picked, kProxyPort and 0.
  const KernelPinConfig config = pin({8080, 3000}, kProxyPort, {5000}, {3000, 4000});
  struct Case {
    std::uint16_t bound;
    std::string_view rule_id;
  };
  const Case cases[] = {
      {8080, kConnectOnly},
      {5000, kConnectOnly},  // a route's upstream
      {3000, kListen},
      {4000, kListen},
      {41234, kListen},  // bound to a port the kernel or the supervisor picked
      {kProxyPort, kListen},
      {0, kListen},
  };
  for (const auto& c : cases) {
    const NetDecision d = decide_listen(c.bound, config);
    EXPECT_EQ(d.allow, c.rule_id == kListen) << c.bound;
    EXPECT_EQ(d.rule_id, c.rule_id) << c.bound;
  }
}

TEST(LandlockRefuses, ConnectOnTheLocalPortsBindOnTheListenPorts) {
  // Landlock network rights need ABI 4 or later, so the test is skipped on older kernels.
  if (landlock_abi() < 4) GTEST_SKIP() << "no network rights in this kernel's Landlock";
  const KernelPinConfig config = pin({8080, 3000}, kProxyPort, {}, {3000, 4000});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct Case {
    bool bind;
    std::uint16_t port;
    bool refused;
  };
  // connect is refused only on 4000, the listen-only port. bind is refused on 8080 and on the
  // proxy port, and neither of those is in the listen list.
  const Case cases[] = {
      {false, 8080, false}, {false, 3000, false}, {false, kProxyPort, false}, {false, 4000, true},
      {true, 8080, true},   {true, 3000, false},  {true, 4000, false},        {true, kProxyPort, true},
  };
  for (const auto& c : cases) EXPECT_EQ(landlock_refuses(fd, c.bind, c.port, config), c.refused) << c.bind << c.port;
  ::close(fd);
}

TEST(SendmmsgAllowed, EveryEntryMustBeHarmless) {
  using Names = std::vector<std::optional<DecodedSockaddr>>;
  struct Case {
    const char* name;
    Names names;
    bool allow;
  };
  // Each entry is an optional decoded name, with nullopt for a message that has none. An empty
  // list and unnamed messages pass, and one bad entry refuses the whole call. A non-IP family is
  // refused even when its fields claim port 53 and the DNS exception.
  const Case cases[] = {
      {"empty", {}, true},
      {"unnamed only", {std::nullopt, std::nullopt}, true},
      {"resolvers", {at("1.1.1.1", 53), at("1.1.1.2", 53)}, true},
      {"unix path and unnamed", {unix_socket(UnixAddrKind::Pathname), std::nullopt}, true},
      {"one resolver, one not", {at("1.1.1.1", 53), at("8.8.8.8", 53)}, false},
      {"resolver on another port", {at("1.1.1.1", 443)}, false},
      {"proxy", {at("127.0.0.1", kProxyPort)}, false},
      {"abstract unix", {std::nullopt, unix_socket(UnixAddrKind::Abstract)}, false},
      {"unnamed unix address", {unix_socket(UnixAddrKind::Unnamed)}, false},
      {"other family", {DecodedSockaddr{.family = AF_NETLINK, .port = 53, .is_dns_exception = true}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sendmmsg_allowed(c.names), c.allow) << c.name;
}

TEST(CallName, NamesTheSystemCall) {
  const std::pair<NetCall, std::string_view> cases[] = {
      {NetCall::Socket, "socket"},   {NetCall::Socketpair, "socketpair"}, {NetCall::Connect, "connect"},
      {NetCall::Bind, "bind"},       {NetCall::Sendto, "sendto"},         {NetCall::Sendmsg, "sendmsg"},
      {NetCall::Sendmmsg, "sendmmsg"},
  };
  for (const auto& [call, name] : cases) EXPECT_EQ(call_name(call), name);
}


namespace {

// cmsg builds one control message with a zeroed payload of the given size. It is padded to
// CMSG_SPACE, so several messages can be joined in the layout the kernel uses.
std::string cmsg(int level, int type, std::size_t payload) {
  std::string out(CMSG_SPACE(payload), '\0');
  cmsghdr header{};
  header.cmsg_len = CMSG_LEN(payload);
  header.cmsg_level = level;
  header.cmsg_type = type;
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

}  // namespace

std::string rights(std::initializer_list<int> fds) {
  std::string c = cmsg(SOL_SOCKET, SCM_RIGHTS, fds.size() * sizeof(int));
  // The descriptor numbers go right after the aligned header, which is where CMSG_DATA points.
  std::memcpy(c.data() + CMSG_ALIGN(sizeof(cmsghdr)), std::data(fds), fds.size() * sizeof(int));
  return c;
}

TEST(TakeControl, OnlyControlThatMeansTheSameFromTheSupervisorAndSteersNothing) {
  struct Case {
    const char* name;
    std::string control;
    int error;  // 0: sendable
  };
  // Only hop-limit and TOS messages pass. Credentials get EPERM, and IP options or IPv6 routing
  // and hop-by-hop headers get EACCES. One refused message refuses all of them, a cut-off header
  // or an overlong cmsg_len gives EINVAL, and a descriptor number the process lacks gives EBADF.
  const Case cases[] = {
      {"none", "", 0},
      {"a hop limit", cmsg(IPPROTO_IPV6, IPV6_HOPLIMIT, sizeof(int)), 0},
      {"a TOS byte", cmsg(IPPROTO_IP, IP_TOS, 1), 0},
      {"credentials", cmsg(SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucred)), EPERM},
      {"IP options", cmsg(IPPROTO_IP, IP_OPTIONS, 8), EACCES},
      {"IP_RETOPTS", cmsg(IPPROTO_IP, IP_RETOPTS, 8), EACCES},
      {"an IPv6 routing header", cmsg(IPPROTO_IPV6, IPV6_RTHDR, 24), EACCES},
      {"IPv6 hop-by-hop options", cmsg(IPPROTO_IPV6, IPV6_HOPOPTS, 8), EACCES},
      {"a refused one behind an allowed one", cmsg(IPPROTO_IP, IP_TOS, 1) + cmsg(IPPROTO_IP, IP_OPTIONS, 8), EACCES},
      {"a header cut short", cmsg(IPPROTO_IP, IP_TOS, 1).substr(0, 8), EINVAL},
      {"a length past the end", [] {
         auto c = cmsg(IPPROTO_IP, IP_TOS, 1);
         // Writing 0x7f into the first byte of cmsg_len makes the message claim more bytes than
         // the padded buffer holds.
         c[0] = static_cast<char>(0x7f);
         return c;
       }(), EINVAL},
      {"a descriptor the process does not have", rights({987654}), EBADF},
  };
  for (const auto& c : cases) {
    // getpid makes the test process itself the process whose descriptors are looked up.
    const auto taken = take_control(::getpid(), c.control);
    EXPECT_EQ(taken ? 0 : taken.error(), c.error) << c.name;
  }
}

TEST(TakeControl, DescriptorsAreTheProcesssOwnSentAsCopies) {
  // The process's descriptors, named by its numbers, go out as copies of ours that stand for
  // the same files (here the process is this one).
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const common::UniqueFd read_end(pipe_fds[0]);
  const common::UniqueFd write_end(pipe_fds[1]);
  const std::string tos = cmsg(IPPROTO_IP, IP_TOS, 1);
  // A TOS message comes before the rights message, so the offset of the rights' data includes the
  // first message's padded size.
  const auto taken = take_control(::getpid(), tos + rights({pipe_fds[0], pipe_fds[1]}));
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->held.size(), 2U);
  // This is the offset of the first descriptor in the output: the whole TOS message plus one
  // aligned header.
  const std::size_t at = tos.size() + CMSG_ALIGN(sizeof(cmsghdr));
  for (std::size_t i = 0; i < 2; ++i) {
    int sent = -1;
    std::memcpy(&sent, taken->bytes.data() + at + i * sizeof(int), sizeof sent);
    EXPECT_EQ(sent, taken->held[i].get());
    struct stat ours {};
    struct stat theirs {};
    ASSERT_EQ(::fstat(sent, &ours), 0);
    ASSERT_EQ(::fstat(pipe_fds[i], &theirs), 0);
    // A matching inode shows that the copy refers to the same pipe end.
    EXPECT_EQ(ours.st_ino, theirs.st_ino);
  }
}

}  // namespace
}  // namespace quorvin::sandbox

namespace quorvin::sandbox {
namespace {

TEST(EphemeralBind, TheSupervisorsPortIsNeverAReservedOne) {
  unsigned lo = 0;
  unsigned hi = 0;
  // The kernel's ephemeral port range is read so the test can check that the bound port falls
  // inside it.
  std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fscanf(f, "%u %u", &lo, &hi), 2);
  std::fclose(f);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CapturedAddress address;
  address.bytes.assign(reinterpret_cast<const char*>(&any), sizeof any);
  address.declared_len = sizeof any;
  const auto bound_port = [](int fd) {
    sockaddr_in got{};
    socklen_t len = sizeof got;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
    return ntohs(got.sin_port);
  };

  // Every port of the range reserved: nothing is bound, rather than a reserved port.
  std::vector<std::uint16_t> all;
  // Reserving every port in the range leaves nothing to pick. The bind must fail with EADDRINUSE
  // and leave the socket on port 0.
  for (unsigned p = lo; p <= hi; ++p) all.push_back(static_cast<std::uint16_t>(p));
  const int refused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(perform_ephemeral_bind(refused, address, all).error, EADDRINUSE);
  EXPECT_EQ(bound_port(refused), 0);
  ::close(refused);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With nothing reserved, the bind succeeds on a port inside the range.
  EXPECT_EQ(perform_ephemeral_bind(fd, address, {}).error, 0);
  EXPECT_GE(bound_port(fd), lo);
  EXPECT_LE(bound_port(fd), hi);
  ::close(fd);
}

}  // namespace
}  // namespace quorvin::sandbox

namespace quorvin::sandbox {
namespace {

common::UniqueFd unix_socket() { return common::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

bool bind_to(int fd, const std::string& path) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The terminator is copied too, and these paths stay well within the size of sun_path.
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  // The socket is bound and then set to listen with a backlog of 1, and either step failing counts
  // as failure.
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun) == 0 && ::listen(fd, 1) == 0;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(UnixSockets, ASocketFileIsReachedWhenListedOrBoundByTheRunItselfTellingFilesByIdentity) {
  char dir_template[] = "/tmp/quorvin-unix-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string own = dir + "/own.sock";
  const std::string listed = dir + "/listed.sock";
  const std::string other = dir + "/other.sock";
  // Only listed.sock is on the list passed to UnixSockets.
  UnixSockets sockets({listed});

  const common::UniqueFd own_socket = unix_socket();
  // Recording the socket before binding it means its file is judged Own once it exists.
  sockets.record_bind(own_socket.get());  // asked before the kernel makes the name
  ASSERT_TRUE(bind_to(own_socket.get(), own));
  const common::UniqueFd listed_socket = unix_socket();
  ASSERT_TRUE(bind_to(listed_socket.get(), listed));
  common::UniqueFd other_socket = unix_socket();
  ASSERT_TRUE(bind_to(other_socket.get(), other));
  // A socket that already has a name gets none from a bind the run asks for.
  sockets.record_bind(other_socket.get());

  // own.sock came from the run's own bind, listed.sock is on the list, and other.sock is neither.
  EXPECT_EQ(sockets.judge(stat_of(own)), UnixSockets::Verdict::Own);
  EXPECT_EQ(sockets.judge(stat_of(listed)), UnixSockets::Verdict::Listed);
  EXPECT_EQ(sockets.judge(stat_of(other)), UnixSockets::Verdict::Unlisted);
  // A link to another's socket is that socket.
  ASSERT_EQ(::link(other.c_str(), (dir + "/link.sock").c_str()), 0);
  // The judgement goes by the stat result, and the hard link shares other.sock's device and inode.
  EXPECT_EQ(sockets.judge(stat_of(dir + "/link.sock")), UnixSockets::Verdict::Unlisted);
  // The same name made again by another socket is another file.
  ASSERT_EQ(::unlink(own.c_str()), 0);
  other_socket = unix_socket();
  // The new socket binds the freed own.sock path and gets a new inode, so that path by itself is
  // no longer judged Own.
  ASSERT_TRUE(bind_to(other_socket.get(), own));
  EXPECT_EQ(sockets.judge(stat_of(own)), UnixSockets::Verdict::Unlisted);

  // Removes every socket file and the link, then the temporary directory.
  for (const char* name : {"/own.sock", "/listed.sock", "/other.sock", "/link.sock"}) ::unlink((dir + name).c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace quorvin::sandbox
