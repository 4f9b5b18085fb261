#include "sandbox/notify.hpp"

#include <linux/capability.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"
#include "sandbox/call_table.hpp"
#include "sandbox/child_report.hpp"
#include "sandbox/launch_gate.hpp"
#include "sandbox/proc_files.hpp"
#include "sandbox/supervision.hpp"

namespace quorvin::sandbox {
namespace {

constexpr std::string_view kTarget = kSupervisorTarget;
constexpr int kPollTimeoutMs = 100;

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
      pollfd fds[4] = {{c_.listener.fd(), POLLIN, 0}, {exited.get(), POLLIN, 0}, {c_.signals, POLLIN, 0},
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
        const auto notif = c_.listener.receive();
        if (!notif) {
          if (notif.error() == ENOENT || notif.error() == EINTR) continue;
          return std::unexpected(SupervisorError::io(fmt::format("libseccomp: {}", common::errno_text(notif.error()))));
        }
        if (calls_.dispatch(*notif) == Handled::Unanswered && !ending()) {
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

  std::optional<std::expected<int, SupervisorError>> outcome_;
  int forwarded_ = 0;
  std::optional<std::chrono::steady_clock::time_point> ending_since_;
  std::unordered_set<pid_t> asked_;

  const LoopContext& c_;
  int reports_ = c_.child_reports;  // -1 once the child's end is closed
  Supervision shared_{c_};
  LaunchGate launches_{shared_};
  const CallTable calls_ = supervisor_calls(shared_, launches_);
};

}  // namespace

std::expected<int, SupervisorError> run_notification_loop(const LoopContext& context) {
  drop_thread_capabilities();
  return Loop(context).run();
}

}  // namespace quorvin::sandbox
