#include "sandbox/seccomp.hpp"

#include <linux/seccomp.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "common/sys_error.hpp"
#include "sandbox/metadata.hpp"
#include "sandbox/observe.hpp"

namespace quorvin::sandbox {
namespace {

constexpr std::uint8_t kAck = 0x01;

std::string libseccomp_error(std::string_view what, int rc) {
  return fmt::format("libseccomp: {}: {}", what, common::errno_text(rc < 0 ? -rc : rc));
}

// Owns a libseccomp context; released on every path.
struct Context {
  scmp_filter_ctx ctx = nullptr;
  ~Context() {
    if (ctx) seccomp_release(ctx);
  }
};

}  // namespace

std::expected<FilterProgram, std::string> build_filter(bool kernel_pin, bool guard_metadata, bool observe_files) {
  // Notification needs API level 6 (continue answers, listener ids).
  if (const unsigned api = seccomp_api_get(); api < 6) {
    return std::unexpected(fmt::format("libseccomp: API level {} is below 6; user notification is unavailable", api));
  }
  Context c;
  c.ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!c.ctx) return std::unexpected(std::string("libseccomp: cannot create a filter context"));
  if (int rc = seccomp_attr_set(c.ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); rc != 0) {
    return std::unexpected(libseccomp_error("set bad-architecture action", rc));
  }

  struct Row {
    const char* name;
    std::uint32_t action;
    bool pin_only;
    bool needs_destination;  // notify only when argument 5 (the destination) is not null
  };
  const Row rows[] = {
      {"execve", SCMP_ACT_NOTIFY, false, false},       {"execveat", SCMP_ACT_NOTIFY, false, false},
      {"connect", SCMP_ACT_NOTIFY, true, false},       {"bind", SCMP_ACT_NOTIFY, true, false},
      {"sendto", SCMP_ACT_NOTIFY, true, true},         {"sendmsg", SCMP_ACT_NOTIFY, true, false},
      {"sendmmsg", SCMP_ACT_NOTIFY, true, false},      {"socket", SCMP_ACT_NOTIFY, true, false},
      {"socketpair", SCMP_ACT_NOTIFY, true, false},    {"io_uring_setup", SCMP_ACT_ERRNO(EACCES), true, false},
      {"listen", SCMP_ACT_NOTIFY, true, false},
  };
  for (const Row& row : rows) {
    if (row.pin_only && !kernel_pin) continue;
    const int nr = seccomp_syscall_resolve_name(row.name);
    if (nr == __NR_SCMP_ERROR) return std::unexpected(fmt::format("libseccomp: unknown system call {}", row.name));
    // A sendto without a destination goes where the socket was connected to, which was
    // judged at connect time: leaving it to the kernel keeps ordinary sends off the supervisor.
    const scmp_arg_cmp has_destination{.arg = 4, .op = SCMP_CMP_NE, .datum_a = 0, .datum_b = 0};
    const int rc = row.needs_destination ? seccomp_rule_add_array(c.ctx, row.action, nr, 1, &has_destination)
                                         : seccomp_rule_add_array(c.ctx, row.action, nr, 0, nullptr);
    if (rc != 0) return std::unexpected(libseccomp_error(fmt::format("add rule for {}", row.name), rc));
  }

  if (observe_files) {
    for (const int nr : observed_calls()) {
      if (int rc = seccomp_rule_add_array(c.ctx, SCMP_ACT_NOTIFY, nr, 0, nullptr); rc != 0) {
        return std::unexpected(libseccomp_error(fmt::format("add rule for system call {}", nr), rc));
      }
    }
  }

  // Metadata changes go to the supervisor, which makes them only inside the write grants.
  // By number: libseccomp may not know the newest calls, and where the kernel lacks one the
  // supervisor's own attempt answers ENOSYS.
  if (guard_metadata) {
    for (const int nr : metadata_calls()) {
      if (int rc = seccomp_rule_add_array(c.ctx, SCMP_ACT_NOTIFY, nr, 0, nullptr); rc != 0) {
        return std::unexpected(libseccomp_error(fmt::format("add rule for system call {}", nr), rc));
      }
    }
    for (const std::uint32_t command : inode_flag_ioctls()) {
      const scmp_arg_cmp is_command{.arg = 1, .op = SCMP_CMP_MASKED_EQ, .datum_a = 0xFFFF'FFFFULL, .datum_b = command};
      if (int rc = seccomp_rule_add_array(c.ctx, SCMP_ACT_NOTIFY, SCMP_SYS(ioctl), 1, &is_command); rc != 0) {
        return std::unexpected(libseccomp_error("add rule for ioctl", rc));
      }
    }
  }

  // Pushing bytes into a terminal's input queue (TIOCSTI) or driving the console (TIOCLINUX)
  // would have the user's own shell run them, unconfined, once the agent is gone. ioctl's
  // command is 32 bits wide: the upper half of the register is ignored, so it is masked here.
  for (const unsigned long command : {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)}) {
    const scmp_arg_cmp is_command{.arg = 1, .op = SCMP_CMP_MASKED_EQ, .datum_a = 0xFFFF'FFFFULL, .datum_b = command};
    if (int rc = seccomp_rule_add_array(c.ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1, &is_command); rc != 0) {
      return std::unexpected(libseccomp_error("add rule for ioctl", rc));
    }
  }

  // IP options (source routes among them) and IPv6 routing and hop-by-hop headers would steer
  // packets past the address the egress rules judged: refused under pinning, whatever the
  // agent's capabilities. Level and name are ints: only their low 32 bits count.
  if (kernel_pin) {
    struct Option {
      int level;
      int name;
    };
    constexpr Option kOptions[] = {
        {IPPROTO_IP, IP_OPTIONS},          {IPPROTO_IP, IP_RETOPTS},          {IPPROTO_IPV6, IPV6_HOPOPTS},
        {IPPROTO_IPV6, IPV6_RTHDR},        {IPPROTO_IPV6, IPV6_DSTOPTS},      {IPPROTO_IPV6, IPV6_RTHDRDSTOPTS},
        {IPPROTO_IPV6, IPV6_2292HOPOPTS},  {IPPROTO_IPV6, IPV6_2292RTHDR},    {IPPROTO_IPV6, IPV6_2292DSTOPTS},
        {IPPROTO_IPV6, IPV6_2292PKTOPTIONS},
    };
    for (const Option& option : kOptions) {
      const scmp_arg_cmp match[] = {
          {.arg = 1, .op = SCMP_CMP_MASKED_EQ, .datum_a = 0xFFFF'FFFFULL, .datum_b = static_cast<std::uint32_t>(option.level)},
          {.arg = 2, .op = SCMP_CMP_MASKED_EQ, .datum_a = 0xFFFF'FFFFULL, .datum_b = static_cast<std::uint32_t>(option.name)},
      };
      if (int rc = seccomp_rule_add_array(c.ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(setsockopt), 2, match); rc != 0) {
        return std::unexpected(libseccomp_error("add rule for setsockopt", rc));
      }
    }
  }

  // Export the compiled program so the child loads it with one raw system call.
  const int fd = ::memfd_create("quorvin-seccomp", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(libseccomp_error("memfd_create", errno));
  const common::UniqueFd memfd(fd);
  if (int rc = seccomp_export_bpf(c.ctx, memfd.get()); rc != 0) return std::unexpected(libseccomp_error("export", rc));
  const off_t size = ::lseek(memfd.get(), 0, SEEK_END);
  if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) {
    return std::unexpected(std::string("libseccomp: exported filter has an invalid size"));
  }
  FilterProgram program;
  program.code.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
  if (::pread(memfd.get(), program.code.data(), static_cast<std::size_t>(size), 0) != size) {
    return std::unexpected(libseccomp_error("read exported filter", errno));
  }
  return program;
}

int install_filter(const FilterProgram& program) noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -errno;
  sock_fprog prog{static_cast<unsigned short>(program.code.size()), const_cast<sock_filter*>(program.code.data())};
  // Once the supervisor holds a call, only a fatal signal may end the agent's wait: the
  // supervisor may be making that very call on the agent's behalf.
  constexpr unsigned long kWaitKillableRecv = 1UL << 5;
  long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER | kWaitKillableRecv, &prog);
  if (fd < 0 && errno == EINVAL) fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

int receive_ack(int socket) noexcept {
  std::uint8_t byte = 0;
  while (true) {
    const ssize_t n = ::read(socket, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return kHandoffClosed;
    return byte == kAck ? 0 : kHandoffBadAck;
  }
}

std::string handoff_error_text(int code) {
  switch (code) {
    case kHandoffClosed: return "listener handoff socket closed";
    case kHandoffZeroWrite: return "listener handoff write returned zero";
    case kHandoffBadAck: return "invalid listener handoff acknowledgment";
    case kHandoffNegativeFd: return "child sent a negative listener fd";
    default: return common::SysError::of("", code).description();
  }
}

std::expected<common::UniqueFd, std::string> copy_listener(pid_t child, int number) {
  const long pidfd = ::syscall(SYS_pidfd_open, child, 0);
  if (pidfd < 0) return std::unexpected(fmt::format("pidfd_open({}) failed: {}", child, handoff_error_text(errno)));
  const common::UniqueFd pid_handle(static_cast<int>(pidfd));
  const long fd = ::syscall(SYS_pidfd_getfd, pid_handle.get(), number, 0);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("pidfd_getfd(child={}, fd={}) failed: {}", child, number, handoff_error_text(errno)));
  }
  return common::UniqueFd(static_cast<int>(fd));
}

std::expected<void, std::string> send_ack(int socket) {
  while (true) {
    // A child that died meanwhile must not take the supervisor down with SIGPIPE.
    const ssize_t n = ::send(socket, &kAck, 1, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(handoff_error_text(errno));
    if (n == 0) return std::unexpected(handoff_error_text(kHandoffZeroWrite));
    return {};
  }
}

}  // namespace quorvin::sandbox
