#include "sandbox/launch_gate.hpp"

#include <fcntl.h>
#include <sys/syscall.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/notice.hpp"
#include "sandbox/observe.hpp"
#include "sandbox/proc_files.hpp"
#include "sandbox/proc_read.hpp"
#include "sandbox/supervision.hpp"

namespace quorvin::sandbox {
namespace {

constexpr std::string_view kTarget = kSupervisorTarget;

// A launch the supervisor refuses itself, without a verdict: it cannot see or name what the
// kernel would run.
constexpr std::string_view kUnresolvedRule = "launch-unresolved";
constexpr std::string_view kUnresolvedReason = "the launch could not be read or resolved in the calling process; failing closed";

}  // namespace

Handled LaunchGate::handle(const seccomp_notif& notif) {
  const bool at = notif.data.nr == SYS_execveat;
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
  if (s_.context.observed_files != nullptr) {
    for (const policy::LaunchStep& step : info.files) s_.context.observed_files->add(step.real, kRead | kExecute);
  }
  info.paths = std::move(plan->paths);
  info.cwd = read_link(fmt::format("/proc/{}/cwd", pid));
  if (st.ppid != 0) {
    info.parent_exe = read_link(fmt::format("/proc/{}/exe", st.ppid));
    if (auto raw = read_bounded(fmt::format("/proc/{}/cmdline", st.ppid), kProcFileLimit)) {
      info.parent_argv = split_cmdline(*raw);
    }
  }

  if (!s_.listener().still_valid(notif.id)) return Handled::Unanswered;

  bool allow;
  // The agent's own first launch needs no verdict, once: later launches of the same
  // program, or by any other process, are judged like everything else.
  if (!bootstrap_used_ && pid == s_.context.child && s_.context.bootstrap.contains(info.exe)) {
    bootstrap_used_ = true;
    allow = true;
    common::log::debug(kTarget, "launch allowed: {} (bootstrap path)", common::escape_bytes(info.exe));
  } else {
    const policy::Verdict verdict = (*s_.context.evaluator)(info);
    allow = verdict.allow;
    if (allow) {
      common::log::debug(kTarget, "launch allowed: {} rule_id={}", common::escape_bytes(info.exe), verdict.rule_id);
    } else {
      if (auto note = s_.refusals.admit(fmt::format("exec {} {}", info.exe, verdict.rule_id))) {
        common::log::write(common::log::Level::Warn, kTarget,
                           {common::log::field("rule", verdict.rule_id), common::log::field("reason", verdict.reason)},
                           "launch refused: {} by process {}{}", common::escape_bytes(info.exe), pid, *note);
      }
      tell_launch_refused(pid, info, verdict.reason, verdict.rule_id);
    }
  }
  s_.answer(notif, allow ? Reply::go_on() : Reply::fail(EACCES), "notif respond failed: {}");
  return Handled::Done;
}

// A launch whose path or arguments could not be read: the kernel's own error for a bad
// pointer or a size it would refuse, a refusal of ours for anything else (no rights to
// read the caller, say).
Handled LaunchGate::answer_unread(const seccomp_notif& notif, const policy::ExecInfo& info, std::string_view what,
                                   int err) {
  if (err == EFAULT || err == E2BIG || err == ENAMETOOLONG) return answer_kernel(notif, info, err);
  return refuse_unresolved(notif, info, fmt::format("cannot read its {}: {}", what, common::errno_text(err)));
}

// What the kernel itself would answer (a missing file, a loop, a bad pointer): no verdict
// is asked and nothing is refused, so a file that appears meanwhile cannot run unjudged.
Handled LaunchGate::answer_kernel(const seccomp_notif& notif, const policy::ExecInfo& info, int err) {
  if (!s_.listener().still_valid(notif.id)) return Handled::Unanswered;
  common::log::debug(kTarget, "launch of {} by process {} answered {}", common::escape_bytes(info.exe), info.pid,
                     common::errno_name(err));
  s_.answer(notif, Reply::fail(err), "notif respond failed: {}");
  return Handled::Done;
}

Handled LaunchGate::refuse_unresolved(const seccomp_notif& notif, const policy::ExecInfo& info,
                                       const std::string& detail) {
  if (!s_.listener().still_valid(notif.id)) return Handled::Unanswered;
  if (auto note = s_.refusals.admit(fmt::format("exec {} {}", info.exe, kUnresolvedRule))) {
    common::log::write(common::log::Level::Warn, kTarget,
                       {common::log::field("rule", kUnresolvedRule), common::log::field("reason", detail)},
                       "launch refused: {} by process {}{}", common::escape_bytes(info.exe), info.pid, *note);
  }
  if (s_.context.record && *s_.context.record) {
    (*s_.context.record)(info, policy::Verdict{false, std::string(kUnresolvedRule), std::string(kUnresolvedReason)});
  }
  tell_launch_refused(static_cast<pid_t>(notif.pid), info, kUnresolvedReason, kUnresolvedRule);
  s_.answer(notif, Reply::fail(EACCES), "notif respond failed: {}");
  return Handled::Done;
}

// Before the answer: the process's own error message comes after ours.
void LaunchGate::tell_launch_refused(pid_t tid, const policy::ExecInfo& info, std::string_view reason,
                                     std::string_view rule) {
  if (!s_.context.tell_refusals) return;
  const std::string& program = info.files.empty() || info.files.front().real.empty() ? info.exe : info.files.front().real;
  std::string line = launch_refusal_line(program, reason, rule);
  // A shell tries each directory of its search path in turn (/usr/bin, then /bin, the same
  // program): it is told once.
  if (last_told_.first == tid && last_told_.second == line) return;
  tell_process(tid, line);
  last_told_ = {tid, std::move(line)};
}

}  // namespace quorvin::sandbox
