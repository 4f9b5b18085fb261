#include "sandbox/supervisor.hpp"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"
#include "sandbox/landlock.hpp"

extern char** environ;

namespace quorvin::sandbox {
namespace {

// Everything the child needs, built before the fork: after it, the child may run only
// async-signal-safe code and raw system calls (other threads may hold locks).
struct ChildPlan {
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
};

void child_write(std::string_view text) {
  // One write: a failed or short write is all we could report anyway.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

[[noreturn]] void child_run(const ChildPlan& plan, const SupervisorConfig& config, int child_end) {
  ::close(child_end);
  if (!config.landlock_grants.empty()) {
    if (auto r = apply_landlock(config.landlock_grants, std::nullopt, config.require_enforced); !r) {
      child_write(fmt::format("quorvin: filesystem landlock apply failed: {}\n", r.error().message()));
      ::_exit(126);
    }
  }
  if (config.kernel_pin) {
    if (auto r = apply_landlock({}, config.kernel_pin, false); !r) {
      child_write(fmt::format("quorvin: network landlock unavailable (seccomp active): {}\n", r.error().message()));
    }
  }
  ::execvpe(plan.argv[0], plan.argv.data(), plan.envp.data());
  ::_exit(127);
}

std::expected<int, SupervisorError> wait_for_exit(pid_t pid) {
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SupervisorError::from_errno(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return std::unexpected(SupervisorError{SupervisorError::Kind::Signaled, {}, WTERMSIG(status)});
  }
}

}  // namespace

SupervisorError SupervisorError::io_errno(int err) { return io(common::SysError::of("", err).description()); }

std::string SupervisorError::message() const {
  switch (kind) {
    case Kind::Unsupported: return "supervisor backend not available on this platform (Linux only)";
    case Kind::Io: return fmt::format("os error: {}", text);
    case Kind::EmptyArgv: return "agent argv is empty";
    case Kind::Signaled: return fmt::format("agent terminated by signal {}", number);
    case Kind::Errno:
      return fmt::format("system call failed: {}: {}", common::errno_name(number), common::errno_text(number));
  }
  return text;
}

std::expected<std::vector<std::string>, SupervisorError> build_environment(
    char** own, const std::vector<std::pair<std::string, std::string>>& overlay) {
  std::vector<std::string> entries;
  for (char** e = own; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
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

std::expected<int, SupervisorError> supervise(const SupervisorConfig& config, const NetworkAuditFn* /*audit*/,
                                              const ExecEvaluator& /*evaluator*/) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(SupervisorError::from_errno(errno));
  }
  common::UniqueFd parent_end(pair[0]);
  common::UniqueFd child_end(pair[1]);

  if (config.argv.empty()) return std::unexpected(SupervisorError{SupervisorError::Kind::EmptyArgv, {}, 0});
  if (config.argv[0].find('\0') != std::string::npos) return std::unexpected(SupervisorError::io("argv[0] contains NUL"));
  ChildPlan plan;
  plan.argv_storage = config.argv;
  for (auto& a : plan.argv_storage) {
    if (a.find('\0') != std::string::npos) return std::unexpected(SupervisorError::io("argv contains NUL"));
    plan.argv.push_back(a.data());
  }
  plan.argv.push_back(nullptr);
  auto env = build_environment(environ, config.env);
  if (!env) return std::unexpected(env.error());
  plan.env_storage = std::move(*env);
  for (auto& e : plan.env_storage) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(SupervisorError::from_errno(errno));
  if (pid == 0) child_run(plan, config, child_end.release());

  child_end.reset();
  parent_end.reset();
  return wait_for_exit(pid);
}

}  // namespace quorvin::sandbox
