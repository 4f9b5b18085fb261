#include "sandbox/seccomp.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/sys_error.hpp"
#include "sandbox/metadata.hpp"
#include "sandbox/observe.hpp"
#include "sandbox/syscall_table.hpp"

namespace quorvin::sandbox {
namespace {

constexpr std::uint8_t kAck = 0x01;

std::string libseccomp_error(std::string_view what, int rc) {
  return fmt::format("libseccomp: {}: {}", what, common::errno_text(rc < 0 ? -rc : rc));
}

// Owns a libseccomp context; released on every path.
struct Context {
  scmp_filter_ctx ctx = nullptr;
  Context() = default;
  Context(Context&& other) noexcept : ctx(std::exchange(other.ctx, nullptr)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  Context& operator=(Context&&) = delete;
  ~Context() {
    if (ctx) seccomp_release(ctx);
  }
};

using Filter = std::expected<void, std::string>;

Filter add_rule(scmp_filter_ctx ctx, std::uint32_t action, int nr, std::span<const scmp_arg_cmp> match = {}) {
  const int rc = seccomp_rule_add_array(ctx, action, nr, static_cast<unsigned>(match.size()), match.data());
  if (rc != 0) return std::unexpected(libseccomp_error(fmt::format("add rule for {}", syscall_name(nr)), rc));
  return {};
}

// ioctl's command is 32 bits wide: the kernel ignores the upper half of the register, so the
// comparison masks it away (and so must every comparison of an int argument).
constexpr scmp_arg_cmp low32_eq(unsigned arg, std::uint32_t value) {
  return {.arg = arg, .op = SCMP_CMP_MASKED_EQ, .datum_a = 0xFFFF'FFFFULL, .datum_b = value};
}
constexpr scmp_arg_cmp has_bits(unsigned arg, std::uint64_t bits) {
  return {.arg = arg, .op = SCMP_CMP_MASKED_EQ, .datum_a = bits, .datum_b = bits};
}

constexpr scmp_arg_cmp none_of(unsigned arg, std::uint64_t bits) {
  return {.arg = arg, .op = SCMP_CMP_MASKED_EQ, .datum_a = bits, .datum_b = 0};
}

// The calls whose creation mode is checked, and where their flags and mode are.
struct CheckedCreation {
  int nr;
  int flags_arg;  // -1: the call always creates
  unsigned mode_arg;
};
constexpr CheckedCreation kCreations[] = {
    {SCMP_SYS(open), 1, 2},     {SCMP_SYS(openat), 2, 3}, {SCMP_SYS(creat), -1, 1}, {SCMP_SYS(mknod), -1, 1},
    {SCMP_SYS(mknodat), -1, 2}, {SCMP_SYS(mkdir), -1, 1}, {SCMP_SYS(mkdirat), -1, 2},
};

// The listed calls that add_argument_checks has rules for.
bool checked_by_argument(int nr) {
  return nr == SCMP_SYS(clone) || nr == SCMP_SYS(unshare) || nr == SCMP_SYS(prlimit64) ||
         std::ranges::any_of(kCreations, [nr](const CheckedCreation& c) { return c.nr == nr; });
}

// A new context with the given default action; any other architecture's entry points kill
// the process. Filters are searched as a tree, not a list: the list filter has hundreds of rows.
std::expected<Context, std::string> new_context(std::uint32_t default_action) {
  Context c;
  c.ctx = seccomp_init(default_action);
  if (!c.ctx) return std::unexpected(std::string("libseccomp: cannot create a filter context"));
  if (int rc = seccomp_attr_set(c.ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); rc != 0) {
    return std::unexpected(libseccomp_error("set bad-architecture action", rc));
  }
  if (int rc = seccomp_attr_set(c.ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2); rc != 0) {
    return std::unexpected(libseccomp_error("set binary-tree optimization", rc));
  }
  return c;
}

// Exports the compiled program so the child loads it with one raw system call. Through a
// pipe, not a file: a file size limit of the caller's (a test of a full disk sets one) must
// not fail the start. A program the kernel would take (at most 4096 instructions, 32 KiB)
// fits in a pipe's buffer; a larger one fails the write rather than blocking it.
std::expected<FilterProgram, std::string> export_program(const Context& c) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(libseccomp_error("pipe", errno));
  const common::UniqueFd read_end(ends[0]);
  common::UniqueFd write_end(ends[1]);
  if (int rc = seccomp_export_bpf(c.ctx, write_end.get()); rc != 0) return std::unexpected(libseccomp_error("export", rc));
  write_end.reset();
  std::vector<char> bytes;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(libseccomp_error("read exported filter", errno));
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  if (bytes.empty() || bytes.size() % sizeof(sock_filter) != 0) {
    return std::unexpected(std::string("libseccomp: exported filter has an invalid size"));
  }
  FilterProgram program;
  program.code.resize(bytes.size() / sizeof(sock_filter));
  std::memcpy(program.code.data(), bytes.data(), bytes.size());
  return program;
}

// Listed calls refused for what they carry (EPERM). With `allow_the_rest`, every other value
// of those arguments gets an ALLOW rule of its own, for the list filter, whose default
// refuses: libseccomp lets an unconditional rule for a call swallow its conditional ones, so
// such a call must have none. The rules then split the arguments' values exactly between
// allowed and refused.
Filter add_argument_checks(scmp_filter_ctx ctx, bool allow_the_rest) {
  const auto refuse = [&](int nr, std::initializer_list<scmp_arg_cmp> match) {
    return add_rule(ctx, SCMP_ACT_ERRNO(EPERM), nr, std::span(match.begin(), match.size()));
  };
  const auto allow = [&](int nr, scmp_arg_cmp match) -> Filter {
    if (!allow_the_rest) return {};
    const scmp_arg_cmp one[] = {match};
    return add_rule(ctx, SCMP_ACT_ALLOW, nr, one);
  };

  // A file made with set-user-ID or set-group-ID bits in its creation mode outlives the run:
  // made by a root agent in its write grants, anyone could later run it as root. Where the
  // mode counts: open and openat with O_CREAT or O_TMPFILE, creat, mknod(at), mkdir(at).
  for (const CheckedCreation& call : kCreations) {
    if (auto r = allow(call.nr, none_of(call.mode_arg, S_ISUID | S_ISGID)); !r) return r;
    if (call.flags_arg >= 0) {
      if (auto r = allow(call.nr, none_of(static_cast<unsigned>(call.flags_arg), O_CREAT | __O_TMPFILE)); !r) return r;
    }
    for (const std::uint64_t set_id : {S_ISUID, S_ISGID}) {
      if (call.flags_arg < 0) {
        if (auto r = refuse(call.nr, {has_bits(call.mode_arg, set_id)}); !r) return r;
        continue;
      }
      for (const std::uint64_t creates : {std::uint64_t{O_CREAT}, std::uint64_t{__O_TMPFILE}}) {
        if (auto r = refuse(call.nr, {has_bits(static_cast<unsigned>(call.flags_arg), creates), has_bits(call.mode_arg, set_id)});
            !r) {
          return r;
        }
      }
    }
  }

  // New namespaces: see the table. clone's flags are its first argument (where 0x80 is part
  // of the exit signal, not CLONE_NEWTIME); clone3's sit behind a pointer, and the list
  // refuses it.
  constexpr std::uint64_t kCloneNamespaces[] = {CLONE_NEWNS,   CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                                CLONE_NEWUSER, CLONE_NEWPID,    CLONE_NEWNET};
  for (const int nr : {SCMP_SYS(clone), SCMP_SYS(unshare)}) {
    std::uint64_t all = 0;
    for (const std::uint64_t flag : kCloneNamespaces) all |= flag;
    if (nr == SCMP_SYS(unshare)) all |= CLONE_NEWTIME;
    if (auto r = allow(nr, none_of(0, all)); !r) return r;
    for (std::uint64_t flag = 1; flag != 0 && flag <= all; flag <<= 1) {
      if ((all & flag) == 0) continue;
      if (auto r = refuse(nr, {has_bits(0, flag)}); !r) return r;
    }
  }

  // Another process's resource limits: the kernel lets any process of the same user set them
  // (a CPU limit of one second ends it), and Landlock's scopes do not cover it. A process's own
  // limits are asked for with pid 0, as the C library, Go and the JVM do.
  if (auto r = allow(SCMP_SYS(prlimit64), {.arg = 0, .op = SCMP_CMP_EQ, .datum_a = 0, .datum_b = 0}); !r) return r;
  return refuse(SCMP_SYS(prlimit64), {{.arg = 0, .op = SCMP_CMP_NE, .datum_a = 0, .datum_b = 0}});
}

// Which calls: what the table lists goes through (some only for some argument values), a
// left-out family gets its error, and everything else (a number a later kernel adds among
// it) ENOSYS.
std::expected<FilterProgram, std::string> build_list() {
  auto c = new_context(SCMP_ACT_ERRNO(ENOSYS));
  if (!c) return std::unexpected(c.error());
  for (const SyscallEntry& entry : syscall_table()) {
    const int err = family_errno(entry.family);
    if (err == ENOSYS || (err == 0 && checked_by_argument(entry.nr))) continue;
    if (auto r = add_rule(c->ctx, err == 0 ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(err), entry.nr); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = add_argument_checks(c->ctx, true); !r) return std::unexpected(r.error());
  return export_program(*c);
}

// A recording run's stand-in for the list's argument checks, in a filter of its own: its
// gate notifies some of those calls unconditionally (a learning run observes every open).
std::expected<FilterProgram, std::string> build_checks() {
  auto made = new_context(SCMP_ACT_ALLOW);
  if (!made) return std::unexpected(made.error());
  if (auto r = add_argument_checks(made->ctx, false); !r) return std::unexpected(r.error());
  // The calls left out only because their flags sit behind a pointer are refused here,
  // unrecorded: every program falls back from them (the C library tries clone3 for each
  // thread it starts), so recording them would only bury what matters.
  for (const SyscallEntry& entry : syscall_table()) {
    if (entry.family != CallFamily::HiddenArgs) continue;
    if (auto r = add_rule(made->ctx, SCMP_ACT_ERRNO(family_errno(entry.family)), entry.nr); !r) {
      return std::unexpected(r.error());
    }
  }
  return export_program(*made);
}

// Which calls go to the supervisor.
std::expected<FilterProgram, std::string> build_gate(const FilterOptions& options) {
  auto made = new_context(SCMP_ACT_ALLOW);
  if (!made) return std::unexpected(made.error());
  const scmp_filter_ctx ctx = made->ctx;
  const auto notify_all = [&](std::span<const int> calls) -> Filter {
    for (const int nr : calls) {
      if (auto r = add_rule(ctx, SCMP_ACT_NOTIFY, nr); !r) return r;
    }
    return {};
  };

  // Pushing bytes into a terminal's input queue (TIOCSTI) or driving the console (TIOCLINUX)
  // would have the user's own shell run them, unconfined, once the agent is gone. Here, where
  // ioctl has only rules on its command, beside the inode-flag commands that notify.
  for (const auto command : {static_cast<std::uint32_t>(TIOCSTI), static_cast<std::uint32_t>(TIOCLINUX)}) {
    const scmp_arg_cmp match[] = {low32_eq(1, command)};
    if (auto r = add_rule(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), match); !r) return std::unexpected(r.error());
  }

  constexpr int kLaunches[] = {SCMP_SYS(execve), SCMP_SYS(execveat)};
  if (auto r = notify_all(kLaunches); !r) return std::unexpected(r.error());
  // Every call that can carry an address, in every mode: a Unix socket's name reaches another
  // program (its connect has no Landlock right), so each is judged and made by the supervisor.
  constexpr int kAddressed[] = {SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(sendmsg), SCMP_SYS(sendmmsg)};
  if (auto r = notify_all(kAddressed); !r) return std::unexpected(r.error());
  // A sendto without a destination goes where the socket was connected to, which was judged
  // at connect time: leaving it to the kernel keeps ordinary sends off the supervisor.
  const scmp_arg_cmp has_destination[] = {{.arg = 4, .op = SCMP_CMP_NE, .datum_a = 0, .datum_b = 0}};
  if (auto r = add_rule(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(sendto), has_destination); !r) return std::unexpected(r.error());
  if (options.kernel_pin) {
    constexpr int kPinned[] = {SCMP_SYS(socket), SCMP_SYS(listen), SCMP_SYS(socketpair)};
    if (auto r = notify_all(kPinned); !r) return std::unexpected(r.error());
    // IP options (source routes among them) and IPv6 routing and hop-by-hop headers would
    // steer packets past the address the egress rules judged, whatever the agent's capabilities.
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
      const scmp_arg_cmp match[] = {low32_eq(1, static_cast<std::uint32_t>(option.level)),
                                    low32_eq(2, static_cast<std::uint32_t>(option.name))};
      if (auto r = add_rule(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(setsockopt), match); !r) return std::unexpected(r.error());
    }
  }
  if (options.observe_files) {
    if (auto r = notify_all(observed_calls()); !r) return std::unexpected(r.error());
  }
  // Metadata changes go to the supervisor, which makes them only inside the write grants.
  if (options.guard_metadata) {
    if (auto r = notify_all(metadata_calls()); !r) return std::unexpected(r.error());
    for (const std::uint32_t command : inode_flag_ioctls()) {
      const scmp_arg_cmp match[] = {low32_eq(1, command)};
      if (auto r = add_rule(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(ioctl), match); !r) return std::unexpected(r.error());
    }
  }
  // A recording run has no list filter: every call the list would refuse comes here instead,
  // to be recorded and then refused as the list would have (numbers past the last one judged
  // exist on no kernel this was written for).
  if (options.record_calls) {
    for (int nr = 0; nr <= kMaxJudgedCall; ++nr) {
      const SyscallEntry* entry = find_syscall(nr);
      if (entry && (entry->family == CallFamily::Listed || entry->family == CallFamily::HiddenArgs)) continue;
      if (auto r = add_rule(ctx, SCMP_ACT_NOTIFY, nr); !r) return std::unexpected(r.error());
    }
  }
  return export_program(*made);
}

}  // namespace

std::expected<Filters, std::string> build_filters(const FilterOptions& options) {
  // Notification needs API level 6 (continue answers, listener ids).
  if (const unsigned api = seccomp_api_get(); api < 6) {
    return std::unexpected(fmt::format("libseccomp: API level {} is below 6; user notification is unavailable", api));
  }
  Filters filters;
  auto gate = build_gate(options);
  if (!gate) return std::unexpected(gate.error());
  filters.gate = std::move(*gate);
  // A recording run has no list: the gate records what it would refuse, and the argument
  // checks stand apart.
  auto other = options.record_calls ? build_checks() : build_list();
  if (!other) return std::unexpected(other.error());
  (options.record_calls ? filters.checks : filters.list) = std::move(*other);
  return filters;
}

int install_filter(const FilterProgram& program, bool with_listener) noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -errno;
  sock_fprog prog{static_cast<unsigned short>(program.code.size()), const_cast<sock_filter*>(program.code.data())};
  if (!with_listener) return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0 ? 0 : -errno;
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
