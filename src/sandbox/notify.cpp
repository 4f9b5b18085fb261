#include "sandbox/notify.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <dirent.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <csignal>
#include <sys/socket.h>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "sandbox/agent_socket.hpp"
#include "sandbox/captured_call.hpp"
#include "sandbox/child_report.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/metadata.hpp"
#include "sandbox/net_rules.hpp"
#include "sandbox/notice.hpp"
#include "sandbox/proc_read.hpp"

namespace quorvin::sandbox {
namespace {

constexpr std::string_view kTarget = "quorvin_core::supervisor";
using namespace pin_rule;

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
constexpr int kPollTimeoutMs = 100;
constexpr std::size_t kProcFileLimit = 256 * 1024;

// Launches answered by the gate.
constexpr int kExecve = SYS_execve;
constexpr int kExecveat = SYS_execveat;

enum class Answer { Continue, Refuse };

// A launch the supervisor refuses itself, without a verdict: it cannot see or name what the
// kernel would run.
constexpr std::string_view kUnresolvedRule = "launch-unresolved";
constexpr std::string_view kUnresolvedReason = "the launch could not be read or resolved in the calling process; failing closed";

// Answers with the error the kernel itself would have given.
int respond_errno(int listener, std::uint64_t id, int err) {
  seccomp_notif_resp resp{};
  resp.id = id;
  resp.error = -err;
  while (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// 0, or the errno of a failed answer.
int respond(int listener, std::uint64_t id, Answer answer) {
  seccomp_notif_resp resp{};
  resp.id = id;
  resp.val = 0;
  resp.error = answer == Answer::Continue ? 0 : -EACCES;
  resp.flags = answer == Answer::Continue ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
  while (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Answers a call the supervisor made itself: its value, or its errno.
int respond_result(int listener, std::uint64_t id, const CallResult& result) {
  seccomp_notif_resp resp{};
  resp.id = id;
  resp.val = result.error == 0 ? result.value : 0;
  resp.error = result.error == 0 ? 0 : -result.error;
  resp.flags = 0;
  while (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool still_valid(int listener, std::uint64_t id) {
  std::uint64_t cookie = id;
  return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &cookie) == 0;
}

// The first `limit` bytes of a /proc file. These files hand over all they hold up to the size
// asked for, so a short read is the end: no second read to find it (one system call less per
// file, on a path taken for every launch).
std::optional<std::string> read_bounded(const std::string& path, std::size_t limit) {
  const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string data;
  char buf[4096];
  while (data.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - data.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < want) break;
  }
  return data;
}

struct Status {
  pid_t tgid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The leading decimal number after a "Name:" label, if the line starts with one.
std::optional<std::uint32_t> status_number(std::string_view text, std::string_view label) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with(label)) {
      line.remove_prefix(label.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      std::uint32_t value = 0;
      const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
      if (ec != std::errc() || ptr == line.data()) return std::nullopt;
      return value;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

Status read_status(pid_t pid) {
  const auto text = read_bounded(fmt::format("/proc/{}/status", pid), 16 * 1024);
  if (!text) return {};
  const auto tgid = status_number(*text, "Tgid:");
  const auto ppid = status_number(*text, "PPid:");
  const auto uid = status_number(*text, "Uid:");
  const auto gid = status_number(*text, "Gid:");
  if (!tgid || !ppid || !uid || !gid) return {};
  return {static_cast<pid_t>(*tgid), *ppid, *uid, *gid};
}

std::vector<std::string> split_cmdline(std::string_view raw) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < raw.size()) {
    auto end = raw.find('\0', at);
    if (end == std::string_view::npos) end = raw.size();
    if (end > at) out.emplace_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// What the supervisor does for the agent (a metadata change, a connect, a bind) it does with
// no more rights than the agent, whose capabilities were dropped at launch: this thread keeps
// only what it needs to read the agent's processes (CAP_SYS_PTRACE, which changes no file and
// opens no port). Capability sets belong to each thread; the proxy's threads keep theirs.
void drop_thread_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
  if (::syscall(SYS_capget, &header, sets.data()) != 0) return;
  constexpr std::uint32_t kPtrace = 1U << CAP_SYS_PTRACE;  // in the first word
  const std::uint32_t keep = sets[0].effective & kPtrace;
  const bool only_kept = sets[0].effective == keep && sets[0].permitted == keep && sets[0].inheritable == 0 &&
                         sets[1].effective == 0 && sets[1].permitted == 0 && sets[1].inheritable == 0;
  if (only_kept) return;
  sets = {};
  sets[0].effective = sets[0].permitted = keep;
  if (::syscall(SYS_capset, &header, sets.data()) != 0) {
    common::log::warn(kTarget, "cannot drop the supervisor's capabilities: {}", common::errno_text(errno));
  }
}

class Loop {
 public:
  explicit Loop(const LoopContext& c) : c_(c) {}

  std::expected<int, SupervisorError> run() {
    // The direct process's exit wakes the same poll, so the wait check is made when it can
    // find something (and every timeout), not after every trapped call. Without pidfds it is
    // made every time.
    const common::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, c_.child, 0)));
    while (true) {
      pollfd fds[4] = {{c_.listener, POLLIN, 0}, {exited.get(), POLLIN, 0}, {c_.signals, POLLIN, 0},
                       {reports_, POLLIN, 0}};
      pollfd& pfd = fds[0];
      const int ready = ::poll(fds, 4, ending() ? kEndingTickMs : kPollTimeoutMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SupervisorError::io_errno(errno));
      }
      // Ahead of the launch it came with: a warning is told before the agent starts.
      if (fds[3].revents != 0) take_reports();
      bool wait_check = !exited || ready == 0 || fds[1].revents != 0 || ending();
      if ((fds[2].revents & POLLIN) != 0) wait_check = take_signals() || wait_check;
      if (ready > 0 && (pfd.revents & POLLIN) != 0) {
        seccomp_notif notif{};
        if (::ioctl(c_.listener, SECCOMP_IOCTL_NOTIF_RECV, &notif) != 0) {
          if (errno == ENOENT || errno == EINTR) continue;
          return std::unexpected(SupervisorError::io(fmt::format("libseccomp: {}", common::errno_text(errno))));
        }
        if (c_.observed_files != nullptr && is_observed_call(notif.data.nr)) {
          observe_call(notif, *c_.observed_files);
          respond(c_.listener, notif.id, Answer::Continue);
        } else if (c_.guard_metadata && is_metadata_call(notif.data)) {
          change_metadata(notif);
        } else if (notif.data.nr != kExecve && notif.data.nr != kExecveat) {
          if (c_.kernel_pin) {
            decide_network_call(notif);
            write_pending_audit();
          } else {
            respond(c_.listener, notif.id, Answer::Continue);
          }
        } else if (!gate_launch(notif) && !ending()) {
          continue;  // stale: no wait check either (an exit keeps the pidfd ready for the next round)
        }
      }
      if (!wait_check) continue;
      if (auto failed = reap(); !failed) return std::unexpected(failed.error());
      if (!ending() || !tree_ended()) continue;
      // A signal sent to us ends the run as it would have ended a shell.
      if (forwarded_ != 0) return 128 + forwarded_;
      return *outcome_;
    }
  }

 private:
  static constexpr int kEndingTickMs = 50;
  static constexpr auto kGrace = std::chrono::seconds(1);

  // Once the agent's direct process has ended, or a signal asked us to end, the rest of the
  // tree goes too: nothing of the run outlives it.
  [[nodiscard]] bool ending() const { return outcome_.has_value() || forwarded_ != 0; }

  // Reaps every child that has ended: the agent's direct process, and its orphans, which
  // come to us as the tree's subreaper.
  std::expected<void, SupervisorError> reap() {
    while (true) {
      int status = 0;
      const pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r == 0 || (r < 0 && errno == ECHILD)) return {};
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SupervisorError::from_errno(errno));
      }
      if (r != c_.child) continue;
      // Its report was written before it ended; the poll may not have shown it yet.
      take_reports();
      if (WIFEXITED(status)) {
        outcome_ = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        // As a shell reports it.
        common::log::info(kTarget, "agent ended by signal {} ({})", WTERMSIG(status), ::sigdescr_np(WTERMSIG(status)));
        outcome_ = 128 + WTERMSIG(status);
      } else {
        common::log::debug(kTarget, "unexpected waitpid status: {:#x}", status);
      }
    }
  }

  // True once no child of ours is left. Until then each call asks the rest of the tree to
  // end: SIGTERM first, SIGKILL after the grace period, to every child we have (a killed
  // process's children come to us in turn, and are asked on the next round).
  bool tree_ended() {
    // No child at all (the usual end): nothing to look for in /proc.
    siginfo_t none{};
    if (::waitid(P_ALL, 0, &none, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return true;
    const std::vector<pid_t> children = own_children();
    if (children.empty()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!ending_since_) ending_since_ = now;
    const bool kill = now - *ending_since_ >= kGrace;
    for (const pid_t pid : children) {
      if (kill || !asked_.contains(pid)) ::kill(pid, kill ? SIGKILL : SIGTERM);
      asked_.insert(pid);
    }
    return false;
  }

  // Tells what the child said of its launch; its end closes with the agent's start.
  void take_reports() {
    if (reports_ >= 0 && !tell_reports(reports_, c_.program)) reports_ = -1;
  }

  // Reads the signals that arrived. A SIGTERM, SIGINT or SIGHUP that a process sent us goes
  // on to the agent and ends the run; one the kernel sent (a terminal's Ctrl-C or hang-up)
  // reached the agent's process group by itself, and the agent decides. True when a child
  // may have ended (SIGCHLD).
  bool take_signals() {
    bool child = false;
    signalfd_siginfo info{};
    while (::read(c_.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const auto signo = static_cast<int>(info.ssi_signo);
      if (signo == SIGCHLD) {
        child = true;
        continue;
      }
      if (info.ssi_code == SI_KERNEL || forwarded_ != 0) continue;
      forwarded_ = signo;
      if (!outcome_) ::kill(c_.child, signo);
      asked_.insert(c_.child);
      common::log::info(kTarget, "received signal {}: passed on to the agent, ending its processes", signo);
    }
    return child;
  }

  // Our children: the processes whose parent we are (kernels without /proc/PID/task/TID/children
  // give no shorter way than looking at every process).
  static std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* entry = ::readdir(proc)) {
      pid_t pid = 0;
      const std::string_view name(entry->d_name);
      if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid == self) continue;
      const auto stat = read_bounded(fmt::format("/proc/{}/stat", pid), 4096);
      // "PID (COMM) STATE PPID ...": the name may hold anything, up to the last ')'.
      const auto close = stat ? stat->rfind(')') : std::string::npos;
      if (close == std::string::npos || close + 4 >= stat->size()) continue;
      std::string_view rest = std::string_view(*stat).substr(close + 4);
      pid_t parent = 0;
      if (std::from_chars(rest.data(), rest.data() + rest.size(), parent).ec == std::errc() && parent == self) {
        out.push_back(pid);
      }
    }
    ::closedir(proc);
    return out;
  }

  std::optional<std::expected<int, SupervisorError>> outcome_;
  std::pair<pid_t, std::string> last_told_;
  int forwarded_ = 0;
  std::optional<std::chrono::steady_clock::time_point> ending_since_;
  std::unordered_set<pid_t> asked_;

  // The call's socket, copied from the agent once once: for deciding how the call is made, and for making it.
  using AgentSocket = std::expected<common::UniqueFd, int>;
  static AgentSocket call_socket(const seccomp_notif& notif) {
    return agent_socket(static_cast<pid_t>(notif.pid), static_cast<int>(notif.data.args[0]));
  }

  // Returns false when the notification went stale and got no answer.
  bool gate_launch(const seccomp_notif& notif) {
    const bool at = notif.data.nr == kExecveat;
    const std::uint64_t path_ptr = notif.data.args[at ? 1 : 0];
    const std::uint64_t argv_ptr = notif.data.args[at ? 2 : 1];
    const int flags = at ? static_cast<int>(notif.data.args[4]) : 0;
    const auto pid = static_cast<pid_t>(notif.pid);
    const ProcessMemory process(pid);
    const RecentReads mem(process);

    policy::ExecInfo info;
    info.pid = static_cast<std::int32_t>(notif.pid);
    // A launch we cannot see is not judged on half the facts: the kernel's own answer where
    // it would give one (a bad pointer, a name or argument list too long), else a refusal.
    auto exe = read_string(mem, path_ptr, kPathMax, ENAMETOOLONG);
    if (!exe) return answer_unread(notif, info, "path", exe.error());
    info.exe = std::move(*exe);
    // A null argument vector is a real (if odd) launch with no arguments.
    if (argv_ptr != 0) {
      auto argv = read_string_array(mem, argv_ptr);
      if (!argv) return answer_unread(notif, info, "arguments", argv.error());
      info.argv = std::move(*argv);
    }
    const Status st = read_status(pid);
    info.ppid = st.ppid;
    info.uid = st.uid;
    info.gid = st.gid;

    auto view = TaskView::open(pid, st.tgid != 0 ? st.tgid : pid);
    if (!view) return refuse_unresolved(notif, info, fmt::format("cannot open its root: {}", common::errno_text(view.error())));
    // execveat's directory (or, with an empty path, the file itself) is the caller's
    // descriptor: ours is the same open file, taken through /proc.
    common::UniqueFd dir;
    const auto dirfd = static_cast<std::int32_t>(notif.data.args[0]);
    if (at && dirfd != AT_FDCWD && (!info.exe.starts_with('/') || info.exe.empty())) {
      dir = common::UniqueFd(::open(fmt::format("/proc/{}/fd/{}", pid, dirfd).c_str(), O_PATH | O_CLOEXEC));
      if (!dir) {
        if (errno == ENOENT) return answer_kernel(notif, info, EBADF);
        return refuse_unresolved(notif, info, fmt::format("cannot take its descriptor {}: {}", dirfd, common::errno_text(errno)));
      }
    }
    auto plan = plan_launch(*view, LaunchCall{info.exe, dir ? dir.get() : -1, dirfd, flags}, info.argv);
    if (!plan) {
      if (plan.error().refusal) return refuse_unresolved(notif, info, plan.error().detail);
      return answer_kernel(notif, info, plan.error().error);
    }
    info.files = std::move(plan->files);
    if (c_.observed_files != nullptr) {
      for (const policy::LaunchStep& step : info.files) c_.observed_files->add(step.real, kRead | kExecute);
    }
    info.paths = std::move(plan->paths);
    info.cwd = read_link(fmt::format("/proc/{}/cwd", pid));
    if (st.ppid != 0) {
      info.parent_exe = read_link(fmt::format("/proc/{}/exe", st.ppid));
      if (auto raw = read_bounded(fmt::format("/proc/{}/cmdline", st.ppid), kProcFileLimit)) {
        info.parent_argv = split_cmdline(*raw);
      }
    }

    if (!still_valid(c_.listener, notif.id)) return false;

    bool allow;
    // The agent's own first launch needs no verdict, once: later launches of the same
    // program, or by any other process, are judged like everything else.
    if (!bootstrap_used_ && pid == c_.child && c_.bootstrap.contains(info.exe)) {
      bootstrap_used_ = true;
      allow = true;
      common::log::debug(kTarget, "launch allowed: {} (bootstrap path)", common::escape_bytes(info.exe));
    } else {
      const policy::Verdict verdict = (*c_.evaluator)(info);
      allow = verdict.allow;
      if (allow) {
        common::log::debug(kTarget, "launch allowed: {} rule_id={}", common::escape_bytes(info.exe), verdict.rule_id);
      } else {
        if (auto note = refusals_.admit(fmt::format("exec {} {}", info.exe, verdict.rule_id))) {
          common::log::write(common::log::Level::Warn, kTarget,
                             {common::log::field("rule", verdict.rule_id), common::log::field("reason", verdict.reason)},
                             "launch refused: {} by process {}{}", common::escape_bytes(info.exe), pid, *note);
        }
        tell_launch_refused(pid, info, verdict.reason, verdict.rule_id);
      }
    }
    send(notif.id, allow ? Answer::Continue : Answer::Refuse);
    return true;
  }

  // A launch whose path or arguments could not be read: the kernel's own error for a bad
  // pointer or a size it would refuse, a refusal of ours for anything else (no rights to
  // read the caller, say).
  bool answer_unread(const seccomp_notif& notif, const policy::ExecInfo& info, std::string_view what, int err) {
    if (err == EFAULT || err == E2BIG || err == ENAMETOOLONG) return answer_kernel(notif, info, err);
    return refuse_unresolved(notif, info, fmt::format("cannot read its {}: {}", what, common::errno_text(err)));
  }

  // What the kernel itself would answer (a missing file, a loop, a bad pointer): no verdict
  // is asked and nothing is refused, so a file that appears meanwhile cannot run unjudged.
  bool answer_kernel(const seccomp_notif& notif, const policy::ExecInfo& info, int err) {
    if (!still_valid(c_.listener, notif.id)) return false;
    common::log::debug(kTarget, "launch of {} by process {} answered {}", common::escape_bytes(info.exe), info.pid,
                       common::errno_name(err));
    if (const int failed = respond_errno(c_.listener, notif.id, err); failed != 0 && failed != ENOENT) {
      common::log::warn(kTarget, "notif respond failed: {}", common::SysError::of("", failed).description());
    }
    return true;
  }

  bool refuse_unresolved(const seccomp_notif& notif, const policy::ExecInfo& info, const std::string& detail) {
    if (!still_valid(c_.listener, notif.id)) return false;
    if (auto note = refusals_.admit(fmt::format("exec {} {}", info.exe, kUnresolvedRule))) {
      common::log::write(common::log::Level::Warn, kTarget,
                         {common::log::field("rule", kUnresolvedRule), common::log::field("reason", detail)},
                         "launch refused: {} by process {}{}", common::escape_bytes(info.exe), info.pid, *note);
    }
    if (c_.record && *c_.record) {
      (*c_.record)(info, policy::Verdict{false, std::string(kUnresolvedRule), std::string(kUnresolvedReason)});
    }
    tell_launch_refused(static_cast<pid_t>(notif.pid), info, kUnresolvedReason, kUnresolvedRule);
    send(notif.id, Answer::Refuse);
    return true;
  }

  // Before the answer: the process's own error message comes after ours.
  void tell_launch_refused(pid_t tid, const policy::ExecInfo& info, std::string_view reason, std::string_view rule) {
    if (!c_.tell_refusals) return;
    const std::string& program = info.files.empty() || info.files.front().real.empty() ? info.exe : info.files.front().real;
    std::string line = launch_refusal_line(program, reason, rule);
    // A shell tries each directory of its search path in turn (/usr/bin, then /bin, the same
    // program): it is told once.
    if (last_told_.first == tid && last_told_.second == line) return;
    tell_process(tid, line);
    last_told_ = {tid, std::move(line)};
  }

  void send(std::uint64_t id, Answer answer) {
    if (const int err = respond(c_.listener, id, answer); err != 0 && err != ENOENT) {
      common::log::warn(kTarget, "notif respond failed: {}", common::SysError::of("", err).description());
    }
  }

  void change_metadata(const seccomp_notif& notif) {
    const auto outcome = sandbox::change_metadata(notif, c_.write_roots, [&] { return still_valid(c_.listener, notif.id); });
    if (!outcome) return;
    if (!outcome->refused.empty()) {
      if (auto note = refusals_.admit(fmt::format("metadata {}", outcome->refused))) {
        common::log::warn(kTarget, "metadata change refused: {} by process {}: outside the write grants{}",
                          common::escape_bytes(outcome->refused), notif.pid, *note);
      }
    }
    send_net(notif.id, [&] { return respond_result(c_.listener, notif.id, outcome->result); });
  }

  void audit(NetCall call, bool allow, const std::string& dst, std::uint16_t port, std::string_view rule) {
    if (!allow) {
      if (auto note = refusals_.admit(fmt::format("net {} {} {} {}", call_name(call), dst, port, rule))) {
        common::log::write(common::log::Level::Warn, kTarget, {common::log::field("rule", rule)},
                           "{} refused: {}{}{}", call_name(call), common::escape_bytes(dst),
                           port != 0 ? fmt::format(" port {}", port) : std::string(), *note);
      }
    }
    // Written once the call is answered: the agent does not wait for the trail.
    if (c_.audit && *c_.audit) pending_audit_.push_back({call, allow, dst, port, rule});
  }

  void write_pending_audit() {
    for (const auto& record : pending_audit_) {
      (*c_.audit)(std::string(call_name(record.call)), record.allow ? "allow" : "deny", record.dst, record.port,
                  std::string(record.rule));
    }
    pending_audit_.clear();
  }

  struct PendingAudit {
    NetCall call;
    bool allow;
    std::string dst;
    std::uint16_t port;
    std::string_view rule;  // one of the fixed rule ids
  };
  std::vector<PendingAudit> pending_audit_;

  void decide_network_call(const seccomp_notif& notif) {
    const auto& a = notif.data.args;
    const ProcessMemory mem(static_cast<pid_t>(notif.pid));
    const auto refuse = [&] { respond(c_.listener, notif.id, Answer::Refuse); };
    switch (notif.data.nr) {
      case SYS_socket: {
        const NetDecision d = decide_socket(static_cast<std::uint32_t>(a[0]), a[1]);
        audit(NetCall::Socket, d.allow, fmt::format("family={}", static_cast<std::uint32_t>(a[0])), 0, d.rule_id);
        respond(c_.listener, notif.id, d.allow ? Answer::Continue : Answer::Refuse);
        return;
      }
      case SYS_listen: {
        // A stream socket never bound would get a port the kernel picks, unjudged (it could
        // be a route upstream's while the service is down): it must be bound first, where
        // the port is judged. The listen is made here, on the very socket checked.
        const AgentSocket socket = call_socket(notif);
        if (socket && unbound_ip_stream(socket->get())) {
          audit(NetCall::Listen, false, "unbound", 0, kListenUnbound);
          send_net(notif.id, [&] { return respond(c_.listener, notif.id, Answer::Refuse); });
          return;
        }
        perform_and_answer(notif, socket, MSG_NOSIGNAL, [&](int fd) {
          const int rc = ::listen(fd, static_cast<int>(a[1]));
          return rc == 0 ? CallResult{0, 0} : CallResult{0, errno};
        });
        return;
      }
      case SYS_socketpair:
        respond(c_.listener, notif.id,
                socketpair_allowed(static_cast<std::uint32_t>(a[0])) ? Answer::Continue : Answer::Refuse);
        return;
      case SYS_sendto: {
        if (a[4] == 0) {
          respond(c_.listener, notif.id, Answer::Continue);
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
            respond(c_.listener, notif.id, Answer::Continue);
            return;
          }
          // Judged as a send on a connected socket, so sent as one: a name another thread
          // writes into the header meanwhile is not used.
          auto message = capture_msghdr(mem, a[1]);
          if (!message) return refuse();
          message->name.reset();
          if (!still_valid(c_.listener, notif.id)) return;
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
        if (!still_valid(c_.listener, notif.id)) return;
        if (!allow) return refuse();
        if (messages.empty()) {
          respond(c_.listener, notif.id, Answer::Continue);
          return;
        }
        const AgentSocket socket = call_socket(notif);
        if (kernel_may_make(socket, false, 0)) {
          respond(c_.listener, notif.id, Answer::Continue);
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
    if (!still_valid(c_.listener, notif.id)) return;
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
        if (auto note = refusals_.admit(fmt::format("dns {}", address.describe()))) {
          common::log::warn(kTarget, "DNS query to {} refused: a resolver that sends each query with its destination "
                                     "checks who answers, and only the proxy can; use the C library's lookups or a "
                                     "connected socket{}",
                            common::escape_bytes(address.describe()), *note);
        }
        audit(call, false, address.describe(), addr.port, kTransparentDns);
        send_net(notif.id, [&] { return respond(c_.listener, notif.id, Answer::Refuse); });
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
        send_net(notif.id, [&] { return respond_result(c_.listener, notif.id, CallResult{0, target.error()}); });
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
      send_net(notif.id, [&] { return respond(c_.listener, notif.id, Answer::Refuse); });
      return;
    }
    if (addr.family == AF_UNIX && !unix_target && kernel_may_make(socket, false, 0)) {
      // A bind creates a socket file: the kernel makes it in the agent's context, under the
      // agent's Landlock rules and working directory.
      send_net(notif.id, [&] { return respond(c_.listener, notif.id, Answer::Continue); });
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
    send_net(notif.id, [&] { return respond_result(c_.listener, notif.id, result); });
  }

  template <typename Send>
  void send_net(std::uint64_t, Send&& answer) {
    if (const int err = answer(); err != 0 && err != ENOENT) {
      common::log::warn(kTarget, "net notif respond failed: {}", common::SysError::of("", err).description());
    }
  }

  const LoopContext& c_;
  int reports_ = c_.child_reports;  // -1 once the child's end is closed
  bool bootstrap_used_ = false;
  // Refusals are written at WARN, a retried one folded.
  common::log::Repeats refusals_;
};

}  // namespace

std::expected<int, SupervisorError> run_notification_loop(const LoopContext& context) {
  drop_thread_capabilities();
  return Loop(context).run();
}

}  // namespace quorvin::sandbox
