#include "sandbox/net_gate.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

// One trapped socket call's judgement and answer, with what every such call shares.
class NetGate {
 public:
  explicit NetGate(Supervision& shared) : s_(shared), c_(shared.context) {}

  void audit(NetCall call, bool allow, const std::string& dst, std::uint16_t port, std::string_view rule) {
    if (!allow) {
      if (auto note = s_.refusals.admit(fmt::format("net {} {} {} {}", call_name(call), dst, port, rule))) {
        common::log::write(common::log::Level::Warn, kTarget, {common::log::field("rule", rule)},
                           "{} refused: {}{}{}", call_name(call), common::escape_bytes(dst),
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
    switch (notif.data.nr) {
      case SYS_socket: {
        const NetDecision d = decide_socket(static_cast<std::uint32_t>(a[0]), a[1]);
        audit(NetCall::Socket, d.allow, fmt::format("family={}", static_cast<std::uint32_t>(a[0])), 0, d.rule_id);
        s_.listener().answer(notif, d.allow ? Reply::go_on() : Reply::fail(EACCES));
        return;
      }
      case SYS_listen: {
        // A stream socket never bound would get a port the kernel picks, unjudged (it could
        // be a route upstream's while the service is down): it must be bound first, where
        // the port is judged. The listen is made here, on the very socket checked.
        const AgentSocket socket = call_socket(notif);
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
        perform_and_answer(notif, socket, MSG_NOSIGNAL, [&](int fd) {
          const int rc = ::listen(fd, static_cast<int>(a[1]));
          return rc == 0 ? CallResult{0, 0} : CallResult{0, errno};
        });
        return;
      }
      case SYS_socketpair:
        s_.listener().answer(notif,
                             socketpair_allowed(static_cast<std::uint32_t>(a[0])) ? Reply::go_on() : Reply::fail(EACCES));
        return;
      case SYS_sendto: {
        if (a[4] == 0) {
          s_.listener().answer(notif, Reply::go_on());
          return;
        }
        auto addr = capture_address(mem, a[4], static_cast<std::uint32_t>(a[5]));
        if (!addr) return refuse();
        const int flags = static_cast<int>(a[3]);
        return decide_and_perform(notif, NetCall::Sendto, *addr, flags, [&](int fd, const CapturedAddress& to) {
          auto data = capture_data(mem, a[1], a[2]);
          if (!data) return CallResult{0, EFAULT};
          return perform_sendto(fd, *data, a[2], flags, to);
        });
      }
      case SYS_connect:
      case SYS_bind: {
        auto addr = capture_address(mem, a[1], static_cast<std::uint32_t>(a[2]));
        if (!addr) return refuse();
        const bool bind = notif.data.nr == SYS_bind;
        return decide_and_perform(notif, bind ? NetCall::Bind : NetCall::Connect, *addr, MSG_NOSIGNAL,
                                  [&](int fd, const CapturedAddress& to) {
                                    return bind ? perform_bind(fd, to) : perform_connect(fd, to);
                                  });
      }
      case SYS_sendmsg: {
        auto name = read_msghdr_name(mem, a[1]);
        if (!name) return refuse();
        const int flags = static_cast<int>(a[2]);
        if (!*name) {
          audit(NetCall::Sendmsg, true, "connected", 0, kConnectedSocket);
          const AgentSocket socket = call_socket(notif);
          if (kernel_may_make(socket, true, flags)) {
            s_.listener().answer(notif, Reply::go_on());
            return;
          }
          // Judged as a send on a connected socket, so sent as one: a name another thread
          // writes into the header meanwhile is not used.
          auto message = capture_msghdr(mem, a[1]);
          if (!message) return refuse();
          message->name.reset();
          if (!s_.listener().still_valid(notif.id)) return;
          perform_and_answer(notif, socket, flags, [&](int fd) { return send_checked(fd, *message, flags); });
          return;
        }
        auto message = capture_msghdr(mem, a[1]);
        if (!message || !message->name) return refuse();
        return decide_and_perform(notif, NetCall::Sendmsg, *message->name, flags,
                                  [&](int fd, const CapturedAddress& to) {
                                    if (&to == &*message->name) return send_checked(fd, *message, flags);
                                    CapturedMessage resolved = *message;
                                    resolved.name = to;
                                    return send_checked(fd, resolved, flags);
                                  });
      }
      case SYS_sendmmsg: {
        auto names = read_mmsg_names(mem, a[1], static_cast<std::uint32_t>(a[2]));
        bool allow = names && sendmmsg_allowed(*names);
        std::vector<CapturedMessage> messages;
        for (std::uint64_t i = 0; allow && i < names->size(); ++i) {
          auto message = capture_msghdr(mem, a[1] + kMmsgStride * i);
          if (!message) {
            allow = false;
            break;
          }
          messages.push_back(std::move(*message));
        }
        if (allow) {
          // Judged again on the copies that will be sent.
          std::vector<std::optional<DecodedSockaddr>> copied;
          for (const auto& m : messages) copied.push_back(m.name ? std::optional(m.name->decoded) : std::nullopt);
          allow = sendmmsg_allowed(copied);
        }
        if (!s_.listener().still_valid(notif.id)) return;
        if (!allow) return refuse();
        if (messages.empty()) {
          s_.listener().answer(notif, Reply::go_on());
          return;
        }
        const AgentSocket socket = call_socket(notif);
        if (kernel_may_make(socket, false, 0)) {
          s_.listener().answer(notif, Reply::go_on());
          return;
        }
        const int flags = static_cast<int>(a[3]);
        perform_and_answer(notif, socket, flags, [&](int fd) {
          std::vector<unsigned> sent;
          if (!std::ranges::all_of(messages, [](const CapturedMessage& m) { return control_sendable(m.control); })) {
            return CallResult{0, EACCES};
          }
          const CallResult result = perform_sendmmsg(fd, messages, flags, sent);
          // Callers check each entry's length (the C library's resolver does).
          if (!write_mmsg_lengths(static_cast<pid_t>(notif.pid), a[1], sent)) {
            common::log::warn(kTarget, "cannot write sendmmsg lengths into pid {}", notif.pid);
          }
          return result;
        });
        return;
      }
      default:
        // The filter traps nothing else; an unknown call is refused rather than guessed at.
        refuse();
    }
  }

  // The address decision, then the call made by the supervisor with the checked copy.
  template <typename Perform>
  void decide_and_perform(const seccomp_notif& notif, NetCall call, const CapturedAddress& address, int flags,
                          Perform&& perform) {
    if (!s_.listener().still_valid(notif.id)) return;
    const DecodedSockaddr& addr = address.decoded;
    const AgentSocket socket = call_socket(notif);
    // A datagram socket's connect only says where its sends go; a stream socket's send with a
    // destination opens a connection (TCP fast open) and is judged as the connect it is.
    const bool stream = socket && socket_kind(socket->get()).type == SOCK_STREAM;
    const bool ip = addr.family == AF_INET || addr.family == AF_INET6;
    const NetCall judged = stream && ip && (call == NetCall::Sendto || call == NetCall::Sendmsg) ? NetCall::Connect : call;
    NetDecision d = sandbox::decide_address(judged, addr, *c_.kernel_pin, stream);
    // Under transparent egress the agent's name lookups are answered by the proxy, from the
    // host rules: DNS to any server goes to its resolver (no public resolver is reached), and
    // the C library's name-service cache socket to its own.
    const KernelPinConfig& pin = *c_.kernel_pin;
    if (pin.resolver_port != 0 && ip && !stream && addr.port == kDnsPort && call != NetCall::Bind && socket) {
      // A query sent with its destination, on a socket not connected there, waits for an
      // answer from that very address (musl's resolver does this): the proxy cannot send one
      // from there without privileges, so it is refused at once rather than left to time out.
      if (call != NetCall::Connect) {
        if (auto note = s_.refusals.admit(fmt::format("dns {}", address.describe()))) {
          common::log::warn(kTarget, "DNS query to {} refused: a resolver that sends each query with its destination "
                                     "checks who answers, and only the proxy can; use the C library's lookups or a "
                                     "connected socket{}",
                            common::escape_bytes(address.describe()), *note);
        }
        audit(call, false, address.describe(), addr.port, kTransparentDns);
        send_net(notif, Reply::fail(EACCES));
        return;
      }
      audit(call, true, address.describe(), addr.port, kTransparentDns);
      const CapturedAddress resolver = loopback_address(socket_kind(socket->get()).domain, pin.resolver_port);
      perform_and_answer(notif, socket, flags, [&](int fd) { return perform(fd, resolver); });
      return;
    }
    if (!pin.name_service_path.empty() && addr.family == AF_UNIX && call == NetCall::Connect &&
        is_name_service_socket(address)) {
      audit(call, true, "unix/name-service", 0, kTransparentDns);
      const CapturedAddress ours = unix_address(pin.name_service_path);
      perform_and_answer(notif, socket, flags, [&](int fd) { return perform_connect(fd, ours); });
      return;
    }
    // A socket file is reached by what its name leads to in the agent's view, and only inside
    // the trees the agent may write or among the listed sockets; the call then goes to that
    // very file, through our descriptor of it.
    std::optional<UnixTarget> unix_target;
    if (d.allow && addr.family == AF_UNIX && call != NetCall::Bind) {
      auto target = resolve_unix_socket(static_cast<pid_t>(notif.pid), address);
      if (!target) {
        // What the kernel would answer (no such file, say): no decision to record.
        send_net(notif, Reply::of(CallResult{0, target.error()}));
        return;
      }
      if (!unix_socket_allowed(target->real)) d = {.allow = false, .rule_id = kUnixOutsideGrants};
      unix_target = std::move(*target);
    }
    // A connection out of this machine goes to the proxy's transparent listener instead, which
    // judges it as it would a CONNECT (and answers DNS over TCP, to any server, itself).
    if (!d.allow && call == NetCall::Connect && stream && ip && (!addr.is_loopback || addr.port == kDnsPort) &&
        !addr.is_unspecified && c_.kernel_pin->transparent_port != 0) {
      audit(call, true, address.describe(), addr.port, kTransparent);
      perform_and_answer(notif, socket, flags,
                         [&](int fd) { return perform_redirected_connect(fd, address, *c_.kernel_pin); });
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
    if (addr.family == AF_UNIX && !unix_target && kernel_may_make(socket, false, 0)) {
      // A bind creates a socket file: the kernel makes it in the agent's context, under the
      // agent's Landlock rules and working directory.
      send_net(notif, Reply::go_on());
      return;
    }
    const bool tcp_rule = judged == NetCall::Connect || judged == NetCall::Bind;
    const CapturedAddress& to = unix_target ? unix_target->address : address;
    // An ephemeral TCP bind is harmless, but the port is ours to choose: never one a loopback
    // route's upstream listens on.
    const bool ephemeral_tcp_bind = judged == NetCall::Bind && stream && ip && addr.port == 0;
    perform_and_answer(notif, socket, flags, [&](int fd) {
      if (ephemeral_tcp_bind) return perform_ephemeral_bind(fd, to, c_.kernel_pin->reserved_ports);
      if (tcp_rule && landlock_refuses(fd, judged == NetCall::Bind, addr.port, *c_.kernel_pin)) {
        return CallResult{0, EACCES};
      }
      return perform(fd, to);
    });
  }

  // A socket file found as the agent would find it: our descriptor of it, its name as we see
  // it, and the address that reaches exactly it ("/proc/self/fd/N").
  struct UnixTarget {
    common::UniqueFd file;
    std::string real;
    CapturedAddress address;
  };

  static std::expected<UnixTarget, int> resolve_unix_socket(pid_t tid, const CapturedAddress& address) {
    const std::string_view path = unix_path(address);
    const Status st = read_status(tid);
    auto view = TaskView::open(tid, st.tgid != 0 ? st.tgid : tid);
    if (!view) return std::unexpected(EACCES);
    auto found = view->resolve(-1, path, true);
    if (!found) return std::unexpected(found.error());
    auto real = view->name_of(found->fd.get(), found->walked);
    if (!real) return std::unexpected(EACCES);
    UnixTarget target{std::move(found->fd), std::move(*real), {}};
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

  [[nodiscard]] bool unix_socket_allowed(const std::string& real) const {
    const auto& files = c_.kernel_pin->unix_socket_files;
    return std::ranges::find(files, real) != files.end() || within_roots(real, c_.write_roots);
  }

  // A message the supervisor sends itself carries only control messages that mean the same
  // from here and that cannot steer the packet past what was judged.
  static CallResult send_checked(int fd, const CapturedMessage& message, int flags) {
    if (!control_sendable(message.control)) return CallResult{0, EACCES};
    return perform_sendmsg(fd, message, flags);
  }

  // Whether the kernel may make the call itself, reading the agent's memory again: only where
  // nothing another thread writes there after the check can reach an address the rules
  // refuse. A local socket can only ever reach local sockets (abstract ones are kept out by
  // the Landlock scope where the kernel has it); a connected TCP socket ignores a message's
  // name, except for a fast-open send (a socket still connecting or deferring its connect is
  // not connected yet).
  static bool kernel_may_make(const AgentSocket& socket, bool unnamed, int flags) {
    if (!socket) return false;
    const SocketKind kind = socket_kind(socket->get());
    if (kind.domain == AF_UNIX) return true;
    if (!unnamed || kind.type != SOCK_STREAM || (kind.domain != AF_INET && kind.domain != AF_INET6) ||
        (flags & MSG_FASTOPEN) != 0) {
      return false;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    return ::getpeername(socket->get(), reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  }

  template <typename Perform>
  void perform_and_answer(const seccomp_notif& notif, const AgentSocket& socket, int flags, Perform&& perform) {
    const auto tid = static_cast<pid_t>(notif.pid);
    const CallResult result = socket ? perform(socket->get()) : CallResult{0, socket.error()};
    // The agent would have got SIGPIPE for a send on a broken stream.
    if (result.error == EPIPE && (flags & MSG_NOSIGNAL) == 0) {
      if (auto tgid = thread_group(tid)) ::syscall(SYS_tgkill, *tgid, tid, SIGPIPE);
    }
    send_net(notif, Reply::of(result));
  }

  void send_net(const seccomp_notif& notif, Reply reply) const {
    s_.answer(notif, reply, "net notif respond failed: {}");
  }

 private:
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
