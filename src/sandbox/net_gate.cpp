#include "sandbox/net_gate.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "sandbox/agent_socket.hpp"
#include "sandbox/captured_call.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/metadata.hpp"
#include "sandbox/notice.hpp"
#include "sandbox/proc_files.hpp"
#include "sandbox/proc_read.hpp"
#include "sandbox/supervision.hpp"
#include "sandbox/unix_sockets.hpp"

namespace quorvin::sandbox {
namespace {

constexpr std::string_view kTarget = kSupervisorTarget;
using namespace pin_rule;

constexpr std::array kNetworkCalls{static_cast<int>(SYS_socket),  static_cast<int>(SYS_socketpair),
                                   static_cast<int>(SYS_listen),  static_cast<int>(SYS_connect),
                                   static_cast<int>(SYS_bind),    static_cast<int>(SYS_sendto),
                                   static_cast<int>(SYS_sendmsg), static_cast<int>(SYS_sendmmsg)};

// A socket file's name in an address: after the family, up to the declared length or the
// first NUL.
std::string_view unix_path(const CapturedAddress& address) {
  std::string_view path(address.bytes);
  path.remove_prefix(std::min<std::size_t>(path.size(), sizeof(sa_family_t)));
  path = path.substr(0, std::min<std::size_t>(path.size(), address.declared_len > 2 ? address.declared_len - 2 : 0));
  return path.substr(0, path.find('\0'));
}

// Where the C library looks for its name-service cache daemon.
bool is_name_service_socket(const CapturedAddress& address) {
  const std::string_view path = unix_path(address);
  return path == "/var/run/nscd/socket" || path == "/run/nscd/socket";
}

bool unbound_ip_stream(int fd) {
  const SocketKind kind = socket_kind(fd);
  if ((kind.domain != AF_INET && kind.domain != AF_INET6) || kind.type != SOCK_STREAM) return false;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return true;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&local);
  return (local.ss_family == AF_INET ? v4->sin_port : v6->sin6_port) == 0;
}

// The local port of a TCP socket over IP, if it has one.
std::optional<std::uint16_t> ip_stream_port(int fd) {
  const SocketKind kind = socket_kind(fd);
  if ((kind.domain != AF_INET && kind.domain != AF_INET6) || kind.type != SOCK_STREAM) return std::nullopt;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&local);
  return ntohs(local.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
}

// The call's socket, copied from the agent once: for deciding how the call is made, and for making it.
using AgentSocket = std::expected<common::UniqueFd, int>;
AgentSocket call_socket(const seccomp_notif& notif) {
  return agent_socket(static_cast<pid_t>(notif.pid), static_cast<int>(notif.data.args[0]));
}

bool is_unix(const AgentSocket& socket) { return socket && socket_kind(socket->get()).domain == AF_UNIX; }

// Only a datagram socket sends to the name a message carries: a stream socket refuses one, and
// a sequenced-packet socket ignores it.
bool unix_datagram(const AgentSocket& socket) {
  if (!socket) return false;
  const SocketKind kind = socket_kind(socket->get());
  return kind.domain == AF_UNIX && kind.type == SOCK_DGRAM;
}

bool blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

bool is_stream(int fd) { return socket_kind(fd).type == SOCK_STREAM; }

// A socket file found as the agent would find it: our descriptor of it, and the address that
// reaches exactly it ("/proc/self/fd/N").
struct UnixTarget {
  common::UniqueFd file;
  CapturedAddress address;
};

std::expected<UnixTarget, int> resolve_unix_socket(pid_t tid, const CapturedAddress& address) {
  const std::string_view path = unix_path(address);
  const Status st = read_status(tid);
  auto view = TaskView::open(tid, st.tgid != 0 ? st.tgid : tid);
  if (!view) return std::unexpected(EACCES);
  auto found = view->resolve(-1, path, true);
  if (!found) return std::unexpected(found.error());
  UnixTarget target{std::move(found->fd), {}};
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  const std::string via = fmt::format("/proc/self/fd/{}", target.file.get());
  std::memcpy(sun.sun_path, via.c_str(), via.size() + 1);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + via.size() + 1);
  target.address.bytes.assign(reinterpret_cast<const char*>(&sun), len);
  target.address.declared_len = len;
  target.address.decoded = address.decoded;
  return target;
}

// A call's result as the agent gets it; the agent would have got SIGPIPE for a send on a broken
// stream.
void deliver(const Listener& listener, const seccomp_notif& notif, CallResult result, int flags) {
  if (result.error == EPIPE && (flags & MSG_NOSIGNAL) == 0) {
    const auto tid = static_cast<pid_t>(notif.pid);
    if (auto tgid = thread_group(tid)) ::syscall(SYS_tgkill, *tgid, tid, SIGPIPE);
  }
  if (const int err = listener.answer(notif, Reply::of(result)); err != 0 && err != ENOENT) {
    common::log::warn(kTarget, "net notif respond failed: {}", common::SysError::of("", err).description());
  }
}

// How a call made for the agent may wait: a connect on a blocking socket waits for its peer, a
// send on one for room in the queue.
enum class Wait { Connect, Send, Never };

// One trapped socket call's judgement and answer, with what every such call shares. Every call
// that can carry an address is made here, on our copy of the agent's socket with the bytes that
// were checked: letting the kernel go on would have it read the descriptor table and the
// agent's memory again, where another thread may have put another socket or name.
class NetGate {
 public:
  explicit NetGate(Supervision& shared) : s_(shared), c_(shared.context) {}

  void audit(NetCall call, bool allow, const std::string& dst, std::uint16_t port, std::string_view rule) {
    if (!allow) {
      if (auto note = s_.refusals.admit(fmt::format("net {} {} {} {}", call_name(call), dst, port, rule))) {
        common::log::write(common::log::Level::Warn, kTarget, {common::log::field("rule", rule)}, "{} refused: {}{}{}",
                           call_name(call), common::escape_bytes(dst),
                           port != 0 ? fmt::format(" port {}", port) : std::string(), *note);
      }
    }
    // Written once the call is answered: the agent does not wait for the trail.
    if (c_.audit && *c_.audit) s_.pending_audit.push_back({call, allow, dst, port, rule});
  }

  void write_pending_audit() {
    for (const auto& record : s_.pending_audit) {
      (*c_.audit)(std::string(call_name(record.call)), record.allow ? "allow" : "deny", record.dst, record.port,
                  std::string(record.rule));
    }
    s_.pending_audit.clear();
  }

  void decide_network_call(const seccomp_notif& notif) {
    const auto& a = notif.data.args;
    const ProcessMemory mem(static_cast<pid_t>(notif.pid));
    const auto refuse = [&] { s_.listener().answer(notif, Reply::fail(EACCES)); };
    const bool pinned = c_.kernel_pin.has_value();
    switch (notif.data.nr) {
      case SYS_socket: {
        const NetDecision d = decide_socket(static_cast<std::uint32_t>(a[0]), a[1]);
        audit(NetCall::Socket, d.allow, fmt::format("family={}", static_cast<std::uint32_t>(a[0])), 0, d.rule_id);
        s_.listener().answer(notif, d.allow ? Reply::go_on() : Reply::fail(EACCES));
        return;
      }
      case SYS_listen: {
        // A stream socket never bound would get a port the kernel picks, unjudged (it could be
        // a route upstream's while the service is down): it must be bound first, where the port
        // is judged. The listen is made here, on the very socket checked.
        AgentSocket socket = call_socket(notif);
        if (socket && unbound_ip_stream(socket->get())) {
          audit(NetCall::Listen, false, "unbound", 0, kListenUnbound);
          send_net(notif, Reply::fail(EACCES));
          return;
        }
        if (const auto port = socket ? ip_stream_port(socket->get()) : std::nullopt) {
          if (const NetDecision d = decide_listen(*port, *c_.kernel_pin); !d.allow) {
            audit(NetCall::Listen, false, "bound", *port, d.rule_id);
            send_net(notif, Reply::fail(EACCES));
            return;
          }
        }
        const int backlog = static_cast<int>(a[1]);
        perform(notif, std::move(socket), MSG_NOSIGNAL, Wait::Never, [backlog](int fd, int) {
          return ::listen(fd, backlog) == 0 ? CallResult{0, 0} : CallResult{0, errno};
        });
        return;
      }
      case SYS_socketpair:
        s_.listener().answer(
            notif, socketpair_allowed(static_cast<std::uint32_t>(a[0])) ? Reply::go_on() : Reply::fail(EACCES));
        return;
      case SYS_connect: {
        auto addr = capture_address(mem, a[1], static_cast<std::uint32_t>(a[2]));
        if (!addr) return refuse();
        AgentSocket socket = call_socket(notif);
        const auto connect = [](int fd, int, const CapturedAddress& to) { return perform_connect(fd, to); };
        if (is_unix(socket))
          return reach_unix(notif, NetCall::Connect, std::move(socket), *addr, MSG_NOSIGNAL, connect);
        if (!pinned || addr->decoded.family == AF_UNIX)
          return as_given(notif, std::move(socket), *addr, MSG_NOSIGNAL, Wait::Connect, connect);
        return decide_and_perform(notif, NetCall::Connect, std::move(socket), *addr, MSG_NOSIGNAL, connect);
      }
      case SYS_bind: {
        auto addr = capture_address(mem, a[1], static_cast<std::uint32_t>(a[2]));
        if (!addr) return refuse();
        AgentSocket socket = call_socket(notif);
        if (is_unix(socket)) return bind_unix(notif, *socket, *addr);
        // Without pinning a port is the agent's to take; an IP socket cannot make a socket
        // file.
        if (!pinned) {
          send_net(notif, Reply::go_on());
          return;
        }
        return decide_and_perform(notif, NetCall::Bind, std::move(socket), *addr, MSG_NOSIGNAL,
                                  [](int fd, int, const CapturedAddress& to) { return perform_bind(fd, to); });
      }
      case SYS_sendto: {
        auto addr = capture_address(mem, a[4], static_cast<std::uint32_t>(a[5]));
        if (!addr) return refuse();
        auto data = capture_data(mem, a[1], a[2]);
        if (!data) return refuse();
        const int flags = static_cast<int>(a[3]);
        const std::uint64_t length = a[2];
        const auto send = [data = std::move(*data), length, flags](int fd, int more, const CapturedAddress& to) {
          return perform_sendto(fd, data, length, flags | more, to);
        };
        return send_named(notif, NetCall::Sendto, call_socket(notif), *addr, flags, send);
      }
      case SYS_sendmsg: {
        auto message = capture_msghdr(mem, a[1]);
        if (!message) return refuse();
        const int flags = static_cast<int>(a[2]);
        auto control = take_control(static_cast<pid_t>(notif.pid), message->control);
        if (!control) {
          send_net(notif, Reply::fail(control.error()));
          return;
        }
        message->control = control->bytes;
        auto held = std::make_shared<std::vector<common::UniqueFd>>(std::move(control->held));
        AgentSocket socket = call_socket(notif);
        if (!message->name) {
          // Sent where the socket is connected (judged when it connected), or nowhere.
          if (pinned) audit(NetCall::Sendmsg, true, "connected", 0, kConnectedSocket);
          return perform(notif, std::move(socket), flags, Wait::Send,
                         [m = std::move(*message), flags, held](int fd, int more) {
                           return perform_sendmsg(fd, m, flags | more);
                         });
        }
        const CapturedAddress name = *message->name;
        return send_named(notif, NetCall::Sendmsg, std::move(socket), name, flags,
                          [m = std::move(*message), flags, held](int fd, int more, const CapturedAddress& to) {
                            CapturedMessage sent = m;
                            sent.name = to;
                            return perform_sendmsg(fd, sent, flags | more);
                          });
      }
      case SYS_sendmmsg:
        return send_many(notif, mem);
      default:
        // The filter traps nothing else; an unknown call is refused rather than guessed at.
        refuse();
    }
  }

 private:
  // A send that names where it goes.
  template <typename Send>
  void send_named(const seccomp_notif& notif, NetCall call, AgentSocket socket, const CapturedAddress& address,
                  int flags, Send&& send) {
    if (unix_datagram(socket))
      return reach_unix(notif, call, std::move(socket), address, flags, std::forward<Send>(send));
    // A name on another socket reaches no socket file: a stream refuses it, a sequenced-packet
    // socket ignores it, and an IP socket is judged by the egress rules when pinned.
    if (!c_.kernel_pin || is_unix(socket) || address.decoded.family == AF_UNIX) {
      return as_given(notif, std::move(socket), address, flags, Wait::Send, std::forward<Send>(send));
    }
    decide_and_perform(notif, call, std::move(socket), address, flags, std::forward<Send>(send));
  }

  // Made as the agent asked, on our copy of its socket: nothing in it can reach a socket file.
  template <typename Call>
  void as_given(const seccomp_notif& notif, AgentSocket socket, const CapturedAddress& address, int flags, Wait wait,
                Call&& call) {
    perform(notif, std::move(socket), flags, wait,
            [address, call = std::forward<Call>(call)](int fd, int more) mutable { return call(fd, more, address); });
  }

  // A Unix socket is bound in the agent's own context (where it may make the file, under its
  // Landlock rules, working directory and umask); the socket is remembered first, so that the
  // file it gets is the run's own.
  void bind_unix(const seccomp_notif& notif, const common::UniqueFd& socket, const CapturedAddress& address) {
    if (!s_.listener().still_valid(notif.id)) return;
    s_.unix_sockets.record_bind(socket.get());
    if (c_.kernel_pin) {
      const NetDecision d = sandbox::decide_address(NetCall::Bind, address.decoded, *c_.kernel_pin);
      audit(NetCall::Bind, d.allow, address.describe(), 0, d.rule_id);
      if (!d.allow) {
        send_net(notif, Reply::fail(EACCES));
        return;
      }
    }
    send_net(notif, Reply::go_on());
  }

  // A name on a Unix socket: a socket file is reached only when the policy lists it or a
  // process of this run bound it, told by the file the name leads to in the agent's view; the
  // call then goes to that very file, through our descriptor of it.
  template <typename Call>
  void reach_unix(const seccomp_notif& notif, NetCall call, AgentSocket socket, const CapturedAddress& address,
                  int flags, Call&& perform_to) {
    const DecodedSockaddr& addr = address.decoded;
    const Wait wait = call == NetCall::Connect ? Wait::Connect : Wait::Send;
    if (addr.family != AF_UNIX || addr.unix_kind == UnixAddrKind::Unnamed) {
      // No name to reach: the kernel's own answer (a disconnect, or an invalid address).
      return as_given(notif, std::move(socket), address, flags, wait, std::forward<Call>(perform_to));
    }
    if (!s_.listener().still_valid(notif.id)) return;
    const KernelPinConfig* pin = c_.kernel_pin ? &*c_.kernel_pin : nullptr;
    if (pin != nullptr && !pin->name_service_path.empty() && call == NetCall::Connect &&
        is_name_service_socket(address)) {
      // Under transparent egress the C library's name-service cache is the proxy's.
      audit(call, true, "unix/name-service", 0, kTransparentDns);
      const CapturedAddress ours = unix_address(pin->name_service_path);
      return as_given(notif, std::move(socket), ours, flags, wait, std::forward<Call>(perform_to));
    }
    std::string_view rule = kUnixAbstract;
    std::optional<UnixTarget> target;
    if (addr.unix_kind == UnixAddrKind::Pathname) {
      auto found = resolve_unix_socket(static_cast<pid_t>(notif.pid), address);
      if (!found) {
        // What the kernel would answer (no such file, say): no decision to record.
        send_net(notif, Reply::fail(found.error()));
        return;
      }
      struct stat st {};
      rule = kUnixUnlisted;
      if (::fstat(found->file.get(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        const UnixSockets::Verdict verdict = s_.unix_sockets.judge(st);
        if (verdict == UnixSockets::Verdict::Listed) rule = kUnixListed;
        if (verdict == UnixSockets::Verdict::Own) rule = kUnixOwn;
      } else if (::fstat(found->file.get(), &st) == 0) {
        // Not a socket: the kernel's answer, with nothing reached.
        send_net(notif, Reply::fail(ECONNREFUSED));
        return;
      }
      target = std::move(*found);
    }
    const bool allow = rule == kUnixListed || rule == kUnixOwn;
    audit(call, allow, address.describe(), 0, rule);
    if (!allow) {
      if (c_.tell_refusals)
        tell_process(static_cast<pid_t>(notif.pid), connect_refusal_line(address.describe(), 0, rule));
      send_net(notif, Reply::fail(EACCES));
      return;
    }
    perform(notif, std::move(socket), flags, wait,
            [target = std::make_shared<UnixTarget>(std::move(*target)), perform_to = std::forward<Call>(perform_to)](
                int fd, int more) mutable { return perform_to(fd, more, target->address); });
  }

  // Every message of a sendmmsg, each judged as a sendmsg would be; all of them or none.
  void send_many(const seccomp_notif& notif, const ProcessMemory& mem) {
    const auto& a = notif.data.args;
    const int flags = static_cast<int>(a[3]);
    auto names = read_mmsg_names(mem, a[1], static_cast<std::uint32_t>(a[2]));
    if (!names) {
      send_net(notif, Reply::fail(EACCES));
      return;
    }
    std::vector<CapturedMessage> messages;
    auto held = std::make_shared<std::vector<common::UniqueFd>>();
    for (std::uint64_t i = 0; i < names->size(); ++i) {
      auto message = capture_msghdr(mem, a[1] + kMmsgStride * i);
      if (!message) {
        send_net(notif, Reply::fail(EACCES));
        return;
      }
      auto control = take_control(static_cast<pid_t>(notif.pid), message->control);
      if (!control) {
        send_net(notif, Reply::fail(control.error()));
        return;
      }
      message->control = std::move(control->bytes);
      for (auto& fd : control->held) held->push_back(std::move(fd));
      messages.push_back(std::move(*message));
    }
    if (!s_.listener().still_valid(notif.id)) return;
    if (messages.empty()) {
      send_net(notif, Reply::of(CallResult{0, 0}));
      return;
    }
    AgentSocket socket = call_socket(notif);
    if (unix_datagram(socket)) {
      // Each named message goes to the very file judged.
      auto targets = std::make_shared<std::vector<UnixTarget>>();
      for (CapturedMessage& m : messages) {
        if (!m.name || m.name->decoded.family != AF_UNIX || m.name->decoded.unix_kind == UnixAddrKind::Unnamed)
          continue;
        std::string_view rule = kUnixAbstract;
        if (m.name->decoded.unix_kind == UnixAddrKind::Pathname) {
          auto found = resolve_unix_socket(static_cast<pid_t>(notif.pid), *m.name);
          if (!found) {
            send_net(notif, Reply::fail(found.error()));
            return;
          }
          struct stat st {};
          const bool socket_file = ::fstat(found->file.get(), &st) == 0 && S_ISSOCK(st.st_mode);
          const UnixSockets::Verdict verdict = socket_file ? s_.unix_sockets.judge(st) : UnixSockets::Verdict::Unlisted;
          rule = verdict == UnixSockets::Verdict::Listed ? kUnixListed
                 : verdict == UnixSockets::Verdict::Own  ? kUnixOwn
                                                         : kUnixUnlisted;
          if (verdict != UnixSockets::Verdict::Unlisted) {
            m.name = found->address;
            targets->push_back(std::move(*found));
            continue;
          }
        }
        audit(NetCall::Sendmmsg, false, m.name->describe(), 0, rule);
        send_net(notif, Reply::fail(EACCES));
        return;
      }
      return send_messages(notif, std::move(socket), std::move(messages), flags, [targets, held] {});
    }
    if (c_.kernel_pin && !is_unix(socket)) {
      std::vector<std::optional<DecodedSockaddr>> decoded;
      for (const auto& m : messages) decoded.push_back(m.name ? std::optional(m.name->decoded) : std::nullopt);
      if (!sendmmsg_allowed(decoded)) {
        send_net(notif, Reply::fail(EACCES));
        return;
      }
    }
    send_messages(notif, std::move(socket), std::move(messages), flags, [held] {});
  }

  template <typename Keep>
  void send_messages(const seccomp_notif& notif, AgentSocket socket, std::vector<CapturedMessage> messages, int flags,
                     Keep keep) {
    const std::uint64_t vector = notif.data.args[1];
    perform(
        notif, std::move(socket), flags, Wait::Send,
        [messages = std::move(messages), flags, vector, tid = static_cast<pid_t>(notif.pid), keep](int fd, int more) {
          std::vector<unsigned> sent;
          const CallResult result = perform_sendmmsg(fd, messages, flags | more, sent);
          // Callers check each entry's length (the C library's resolver does).
          if (!write_mmsg_lengths(tid, vector, sent)) {
            common::log::warn(kTarget, "cannot write sendmmsg lengths into pid {}", tid);
          }
          return result;
        });
  }

  // The egress rules of the pin on an IP address, then the call made with the checked copy.
  template <typename Perform>
  void decide_and_perform(const seccomp_notif& notif, NetCall call, AgentSocket socket, const CapturedAddress& address,
                          int flags, Perform&& perform_to) {
    if (!s_.listener().still_valid(notif.id)) return;
    const DecodedSockaddr& addr = address.decoded;
    // A datagram socket's connect only says where its sends go; a stream socket's send with a
    // destination opens a connection (TCP fast open) and is judged as the connect it is.
    const bool stream = socket && socket_kind(socket->get()).type == SOCK_STREAM;
    const bool ip = addr.family == AF_INET || addr.family == AF_INET6;
    const NetCall judged =
        stream && ip && (call == NetCall::Sendto || call == NetCall::Sendmsg) ? NetCall::Connect : call;
    const NetDecision d = sandbox::decide_address(judged, addr, *c_.kernel_pin, stream);
    const KernelPinConfig& pin = *c_.kernel_pin;
    const Wait wait = judged == NetCall::Connect ? Wait::Connect : judged == NetCall::Bind ? Wait::Never : Wait::Send;
    // Under transparent egress the agent's name lookups are answered by the proxy, from the
    // host rules: DNS to any server goes to its resolver (no public resolver is reached).
    if (pin.resolver_port != 0 && ip && !stream && addr.port == kDnsPort && call != NetCall::Bind && socket) {
      // A query sent with its destination, on a socket not connected there, waits for an answer
      // from that very address (musl's resolver does this): the proxy cannot send one from
      // there without privileges, so it is refused at once rather than left to time out.
      if (call != NetCall::Connect) {
        if (auto note = s_.refusals.admit(fmt::format("dns {}", address.describe()))) {
          common::log::warn(kTarget,
                            "DNS query to {} refused: a resolver that sends "
                            "each query with its destination "
                            "checks who answers, and only the proxy can; use "
                            "the C library's lookups or a "
                            "connected socket{}",
                            common::escape_bytes(address.describe()), *note);
        }
        audit(call, false, address.describe(), addr.port, kTransparentDns);
        send_net(notif, Reply::fail(EACCES));
        return;
      }
      audit(call, true, address.describe(), addr.port, kTransparentDns);
      const CapturedAddress resolver = loopback_address(socket_kind(socket->get()).domain, pin.resolver_port);
      // A datagram connect never waits. The resolver answers only a socket registered here, and
      // the copy is the agent's very socket: no other process can send from its address.
      return perform(notif, std::move(socket), flags, Wait::Never,
                     [resolver, &pin, perform_to = std::forward<Perform>(perform_to)](int fd, int more) mutable {
                       const CallResult result = perform_to(fd, more, resolver);
                       if (result.error == 0 && pin.expect_resolver_client) pin.expect_resolver_client(fd);
                       return result;
                     });
    }
    // A connection out of this machine goes to the proxy's transparent listener instead, which
    // judges it as it would a CONNECT (and answers DNS over TCP, to any server, itself).
    if (!d.allow && call == NetCall::Connect && stream && ip && (!addr.is_loopback || addr.port == kDnsPort) &&
        !addr.is_unspecified && pin.transparent_port != 0) {
      audit(call, true, address.describe(), addr.port, kTransparent);
      // Made here, not on a worker: the proxy's own listener takes it at once, and the redirect
      // is registered with the proxy, which a worker left in a call could outlive.
      return perform(notif, std::move(socket), flags, Wait::Never,
                     [address, &pin](int fd, int) { return perform_redirected_connect(fd, address, pin); });
    }
    // A datagram socket's connect sends nothing: the C library connects one to each address
    // of a lookup's answer to sort them, and needs only the failure. Refused quietly, one
    // record for a burst of them from one process.
    if (!d.allow && call == NetCall::Connect && !stream) {
      common::log::debug(kTarget, "datagram connect refused: {} port {}", common::escape_bytes(address.describe()),
                         addr.port);
      if (!s_.quiet_datagram_refusal(static_cast<pid_t>(notif.pid)) && c_.audit && *c_.audit) {
        s_.pending_audit.push_back({call, false, address.describe(), addr.port, d.rule_id});
      }
      send_net(notif, Reply::fail(EACCES));
      return;
    }
    audit(call, d.allow, address.describe(), addr.port, d.rule_id);
    if (!d.allow && c_.tell_refusals && call != NetCall::Bind) {
      tell_process(static_cast<pid_t>(notif.pid), connect_refusal_line(address.describe(), addr.port, d.rule_id));
    }
    if (!d.allow) {
      send_net(notif, Reply::fail(EACCES));
      return;
    }
    const bool tcp_rule = judged == NetCall::Connect || judged == NetCall::Bind;
    // An ephemeral TCP bind is harmless, but the port is ours to choose: never one a loopback
    // route's upstream listens on.
    const bool ephemeral_tcp_bind = judged == NetCall::Bind && stream && ip && addr.port == 0;
    if (ephemeral_tcp_bind) {
      return perform(notif, std::move(socket), flags, Wait::Never,
                     [address, &pin](int fd, int) { return perform_ephemeral_bind(fd, address, pin.reserved_ports); });
    }
    if (tcp_rule && socket && landlock_refuses(socket->get(), judged == NetCall::Bind, addr.port, pin)) {
      send_net(notif, Reply::fail(EACCES));
      return;
    }
    as_given(notif, std::move(socket), address, flags, wait, std::forward<Perform>(perform_to));
  }

  // Makes the call on our copy of the agent's socket and answers with its outcome; `call` takes
  // the socket and flags to add to the send's own. A call that may wait is made on a worker
  // (see BlockingCalls). A datagram on a blocking socket is tried at once first, told not to
  // wait (almost every one goes out without waiting, and one goes whole or not at all); a
  // blocking stream send goes to a worker, where it may send all it was given.
  template <typename Call>
  void perform(const seccomp_notif& notif, AgentSocket socket, int flags, Wait wait, Call&& call) {
    if (!socket) {
      send_net(notif, Reply::fail(socket.error()));
      return;
    }
    // Asked after the copy was taken: a caller still waiting now was the thread whose table it
    // came from (its id cannot have passed to another thread meanwhile).
    if (!s_.listener().still_valid(notif.id)) return;
    const int fd = socket->get();
    const bool may_wait = wait != Wait::Never && blocking(fd) && (flags & MSG_DONTWAIT) == 0;
    if (!may_wait) {
      deliver(s_.listener(), notif, call(fd, 0), flags);
      return;
    }
    if (wait == Wait::Send && !is_stream(fd)) {
      const CallResult first = call(fd, MSG_DONTWAIT);
      if (first.error != EAGAIN) {
        deliver(s_.listener(), notif, first, flags);
        return;
      }
    }
    auto listener = s_.worker_listener();
    const bool queued = s_.blocking_calls.submit(
        [listener, notif, socket = std::make_shared<common::UniqueFd>(std::move(*socket)), flags,
         call = std::forward<Call>(call)]() mutable { deliver(*listener, notif, call(socket->get(), 0), flags); });
    if (!queued) send_net(notif, Reply::fail(EAGAIN));
  }

  void send_net(const seccomp_notif& notif, Reply reply) const {
    s_.answer(notif, reply, "net notif respond failed: {}");
  }

  Supervision& s_;
  const LoopContext& c_;
};

}  // namespace

std::span<const int> network_calls() { return kNetworkCalls; }

Handled answer_network_call(Supervision& shared, const seccomp_notif& notif) {
  NetGate gate(shared);
  gate.decide_network_call(notif);
  gate.write_pending_audit();
  return Handled::Done;
}

}  // namespace quorvin::sandbox
