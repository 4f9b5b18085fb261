#include "sandbox/supervisor.hpp"

#include <linux/capability.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/limits.hpp"
#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"
#include "sandbox/child_report.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/net_rules.hpp"
#include "sandbox/notify.hpp"
#include "sandbox/seccomp.hpp"

extern char** environ;

namespace quorvin::sandbox {
namespace {

// Everything the child needs, built before the fork: after it, the child may run only
// async-signal-safe code and raw system calls (other threads may hold locks). It formats
// nothing and allocates nothing; its failures are codes the supervisor words (child_report).
struct ChildPlan {
  Filters filters;
  // The agent's Landlock rulesets, each invalid where none applies.
  common::UniqueFd filesystem;
  common::UniqueFd scopes;
  common::UniqueFd network;
  std::vector<int> pass_fds;  // sorted, without repeats
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
};

// An agent started by root is not root: no capability survives its launch. The bounding set
// is what a root launch gets its capabilities from, so it is emptied first (an ordinary user
// may not, and has none to lose); then the ambient set, then this process's own sets. Each
// step is best effort: what the kernel refuses leaves nothing an ordinary user could use.
void drop_capabilities() noexcept {
  for (int cap = 0; cap <= 63; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;  // past the last one
  }
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  ::syscall(SYS_capset, &header, data);
}

// Marks every descriptor above 2 close-on-exec, except `keep` (sorted, each above 2), whose
// flag is cleared. Only system calls.
void pass_only(const std::vector<int>& keep) noexcept {
  unsigned from = 3;
  for (const int fd : keep) {
    if (static_cast<unsigned>(fd) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, CLOSE_RANGE_CLOEXEC);
    ::fcntl(fd, F_SETFD, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, CLOSE_RANGE_CLOEXEC);
}

[[noreturn]] void child_fail(int socket, ChildStage stage, int value, int status = 126) noexcept {
  // One record: a failed or short write is all we could report anyway.
  send_report(socket, {stage, value});
  ::_exit(status);
}

[[noreturn]] void child_run(const ChildPlan& plan, int parent_end, int child_end) noexcept {
  ::close(parent_end);
  // The supervisor is the agent's only way to be answered; if it dies, so does the agent.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The supervisor copies the listener out of this process and reads every launch out of
  // the agent's memory, which an ordinary user may do only while the target is dumpable; we
  // inherited the supervisor's "not dumpable". No agent process exists yet to read this
  // copy, and the agent's own launch gives it a memory of its own. (Passing the listener
  // over the socket pair is no way around it: with egress pinning, the filter already holds
  // the child's sendmsg for a supervisor that has no listener yet.)
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);

  // The agent's keys are none of the user's: a new, empty session keyring (the keyring calls
  // are then refused by the list as well; this keeps what the kernel looks up by itself, for
  // a network filesystem say, out of the user's session too). Best effort: a kernel without
  // keyrings has nothing to leave.
  ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr);

  const int listener = install_filter(plan.filters.gate, true);
  if (listener < 0) child_fail(child_end, ChildStage::SeccompInstall, -listener);
  if (const int rc = send_report(child_end, {ChildStage::Listener, listener}); rc != 0) {
    child_fail(child_end, ChildStage::ListenerTransfer, rc);
  }
  if (const int rc = receive_ack(child_end); rc != 0) child_fail(child_end, ChildStage::ListenerAck, rc);
  ::close(listener);

  if (plan.filesystem) {
    if (const int err = restrict_self(plan.filesystem.get()); err != 0) {
      child_fail(child_end, ChildStage::FilesystemLandlock, err);
    }
  }
  // Best effort: an older kernel has no scopes, and the supervisor's own checks remain.
  if (plan.scopes) restrict_self(plan.scopes.get());
  if (plan.network) {
    if (const int err = restrict_self(plan.network.get()); err != 0) {
      send_report(child_end, {ChildStage::NetworkLandlock, err});
    }
  }
  for (const common::UniqueFd* ruleset : {&plan.filesystem, &plan.scopes, &plan.network}) {
    if (*ruleset) ::close(ruleset->get());
  }
  common::restore_open_files_limit();
  // Signal dispositions and the blocked set survive a launch: the agent starts with the defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  ::sigaction(SIGXFSZ, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  drop_capabilities();
  // The agent gets standard input, output and error, and what the caller names: nothing
  // else that was open here (a connected socket, the proxy's listener) crosses the launch.
  pass_only(plan.pass_fds);
  // Last, so that nothing of ours above needs to be listed: the argument checks, then the list.
  for (const FilterProgram* filter : {&plan.filters.checks, &plan.filters.list}) {
    if (filter->code.empty()) continue;
    if (const int rc = install_filter(*filter, false); rc != 0) child_fail(child_end, ChildStage::SeccompInstall, -rc);
  }
  // Our end of the socket pair stays open through the launch, which closes it: only a
  // launch that fails has something to say there.
  ::execvpe(plan.argv[0], plan.argv.data(), plan.envp.data());
  // As a shell says it: 127 for a program that is not there, 126 for one that cannot run.
  const int err = errno;
  child_fail(child_end, ChildStage::Exec, err, err == ENOENT || err == ENOTDIR ? 127 : 126);
}

// Words what failed before the fork as the child would have had it told.
void tell(ChildStage stage, std::string_view message) {
  std::fputs(failure_line(stage, message).c_str(), stderr);
}

SupervisorError handoff_failed(std::string_view why) {
  return SupervisorError::io(fmt::format("seccomp listener handoff failed: {}", why));
}

// The real names of what the grants let the agent write.
std::vector<std::string> write_roots(const std::vector<policy::LandlockGrant>& grants) {
  std::vector<std::string> roots;
  for (const auto& grant : grants) {
    if (grant.mode != policy::GrantMode::Read) roots.push_back(real_name(grant.path));
  }
  return roots;
}

}  // namespace

std::string real_name(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string out = resolved ? std::string(resolved) : path;
  std::free(resolved);
  return out;
}

sigset_t run_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaddset(&set, sig);
  return set;
}

SupervisorError SupervisorError::io_errno(int err) { return io(common::SysError::of("", err).description()); }

std::string SupervisorError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("os error: {}", text);
    case Kind::EmptyArgv: return "agent argv is empty";
    case Kind::Errno:
      return fmt::format("system call failed: {}: {}", common::errno_name(number), common::errno_text(number));
  }
  return text;
}

std::expected<std::vector<std::string>, SupervisorError> build_environment(
    char** own, const std::vector<std::pair<std::string, std::string>>& overlay,
    const std::vector<std::string>& remove) {
  std::vector<std::string> entries;
  for (char** e = own; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::ranges::find(remove, name) != remove.end();
    for (const auto& [key, value] : overlay) replaced = replaced || key == name;
    if (!replaced) entries.emplace_back(entry);
  }
  for (std::size_t i = 0; i < overlay.size(); ++i) {
    const auto& [name, value] = overlay[i];
    // When two pairs share a name, the later one wins.
    bool later = false;
    for (std::size_t j = i + 1; j < overlay.size(); ++j) later = later || overlay[j].first == name;
    if (later) continue;
    std::string entry = name + "=" + value;
    if (entry.find('\0') != std::string::npos) return std::unexpected(SupervisorError::io("env var contains NUL"));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::expected<int, SupervisorError> supervise(const SupervisorConfig& config, const NetworkAuditFn* audit,
                                              const ExecEvaluator& evaluator, const ExecRecordFn* record,
                                              const CallRecordFn* record_call,
                                              const ChangeRecordFn* record_change) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(SupervisorError::from_errno(errno));
  }
  common::UniqueFd parent_end(pair[0]);
  common::UniqueFd child_end(pair[1]);

  if (config.argv.empty()) return std::unexpected(SupervisorError{SupervisorError::Kind::EmptyArgv, {}, 0});
  if (config.argv[0].find('\0') != std::string::npos) return std::unexpected(SupervisorError::io("argv[0] contains NUL"));
  // With a restricted filesystem, metadata changes are the supervisor's to judge.
  const bool guard_metadata = !config.landlock_grants.empty();
  ChildPlan plan;
  plan.pass_fds = config.pass_fds;
  plan.argv_storage = config.argv;
  std::ranges::sort(plan.pass_fds);
  const auto repeats = std::ranges::unique(plan.pass_fds);
  plan.pass_fds.erase(repeats.begin(), repeats.end());
  for (const int fd : plan.pass_fds) {
    if (fd <= 2 || ::fcntl(fd, F_GETFD) < 0) {
      return std::unexpected(SupervisorError::io(fmt::format("--pass-fd {}: not an open descriptor above 2", fd)));
    }
  }
  for (auto& a : plan.argv_storage) {
    if (a.find('\0') != std::string::npos) return std::unexpected(SupervisorError::io("argv contains NUL"));
    plan.argv.push_back(a.data());
  }
  plan.argv.push_back(nullptr);
  auto env = build_environment(environ, config.env, config.env_remove);
  if (!env) return std::unexpected(env.error());
  plan.env_storage = std::move(*env);
  for (auto& e : plan.env_storage) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);

  // What could fail in words fails here, before the fork, and is told as the child's own
  // failure was.
  auto filters = build_filters({.kernel_pin = config.kernel_pin.has_value(),
                                 .guard_metadata = guard_metadata,
                                 .observe_files = config.observed_files != nullptr,
                                 .record_calls = config.record_calls});
  if (!filters) {
    tell(ChildStage::SeccompInstall, filters.error());
    // The run ends as it did when the child met this: without a listener.
    return std::unexpected(handoff_failed(handoff_error_text(kHandoffClosed)));
  }
  plan.filters = std::move(*filters);
  if (!config.landlock_grants.empty()) {
    auto ruleset = build_ruleset(config.landlock_grants, std::nullopt, config.require_enforced);
    if (!ruleset) {
      tell(ChildStage::FilesystemLandlock, ruleset.error().message());
      // The status of a launch that could not be made.
      return 126;
    }
    plan.filesystem = std::move(*ruleset);
  }
  plan.scopes = build_scope_ruleset();
  if (config.kernel_pin) {
    // The filter still pins the agent's egress without it.
    auto ruleset = build_ruleset({}, config.kernel_pin, false);
    if (ruleset) plan.network = std::move(*ruleset);
    else tell(ChildStage::NetworkLandlock, ruleset.error().message());
  }

  // We reap the whole tree (orphans come to us) and end what is left of it with the run;
  // the signals that end a run are read in the loop, not left to their default action.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  sigset_t handled = run_signals();
  ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  const common::UniqueFd signals(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(SupervisorError::from_errno(errno));
  if (pid == 0) child_run(plan, parent_end.get(), child_end.get());

  child_end.reset();
  plan = {};
  const std::string_view program = config.argv[0];
  std::expected<common::UniqueFd, std::string> listener = std::unexpected(std::string());
  auto number = receive_listener_number(parent_end.get(), program);
  if (number) listener = copy_listener(pid, *number);
  // The child waits for this byte whatever happened, so it never hangs in the handoff.
  auto acked = number ? send_ack(parent_end.get()) : std::expected<void, std::string>{};
  std::optional<std::string> failure;
  if (!number) {
    failure = number.error();
  } else if (!listener) {
    failure = listener.error();
  } else if (!acked) {
    listener->reset();
    failure = acked.error();
  }
  if (failure) {
    // No unsupervised agent is left behind.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    tell_reports(parent_end.get(), program);
    return std::unexpected(handoff_failed(*failure));
  }

  if (audit && *audit && config.kernel_pin) {
    (*audit)("startup", "active", "pidfd_getfd", config.kernel_pin->proxy_port, std::string(pin_rule::kSeccompActive));
  }
  LoopContext loop;
  loop.listener = Listener(std::move(*listener));
  loop.listener.prefer_sync_wakeup();
  loop.child = pid;
  loop.kernel_pin = config.kernel_pin;
  for (const std::string& path : config.unix_sockets) loop.unix_sockets.push_back(real_name(path));
  loop.tell_refusals = config.tell_refusals;
  loop.observed_files = config.observed_files;
  loop.guard_metadata = guard_metadata;
  loop.write_roots = write_roots(config.landlock_grants);
  loop.record_change = record_change;
  loop.bootstrap.insert(config.bootstrap_paths.begin(), config.bootstrap_paths.end());
  loop.audit = audit;
  loop.evaluator = &evaluator;
  loop.record = record;
  loop.record_calls = config.record_calls;
  loop.record_call = record_call;
  loop.signals = signals.get();
  loop.child_reports = parent_end.get();
  loop.program = program;
  return run_notification_loop(loop);
}

}  // namespace quorvin::sandbox
