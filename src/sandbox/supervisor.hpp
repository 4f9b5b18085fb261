#pragma once

#include <signal.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/records.hpp"
#include "sandbox/kernel_pin.hpp"
#include "sandbox/observe.hpp"
#include "sandbox/supervisor_types.hpp"

namespace quorvin::sandbox {

struct SupervisorConfig {
  std::vector<std::string> argv;             // raw bytes, passed to the exec unchanged
  std::vector<std::string> bootstrap_paths;  // let through once without a verdict
  std::vector<policy::LandlockGrant> landlock_grants;
  std::vector<std::pair<std::string, std::string>> env;  // overlaid on our own environment
  std::vector<std::string> env_remove;  // names of our own environment the agent must not get
  std::optional<KernelPinConfig> kernel_pin;
  // Socket files the agent may reach by name (with or without the pin) besides those its own
  // processes bind.
  std::vector<std::string> unix_sockets;
  std::vector<int> pass_fds;  // descriptors the agent receives besides 0, 1 and 2
  bool require_enforced = false;
  // A refused launch or connect is said on the standard error of the process that tried it.
  bool tell_refusals = true;
  // A learning run: every file the agent's processes open, make or remove, and every program
  // they run, is recorded here (nothing is refused on that account).
  ObservedFiles* observed_files = nullptr;
  // Calls outside the filter's list are recorded (program and call) before they are refused.
  bool record_calls = false;
};

// The merged environment the agent starts with: ours less the removed names, each pair
// replacing or adding a name.
std::expected<std::vector<std::string>, SupervisorError> build_environment(
    char** own, const std::vector<std::pair<std::string, std::string>>& overlay,
    const std::vector<std::string>& remove = {});

// The signals the supervisor handles itself (SIGTERM, SIGINT, SIGHUP, SIGCHLD). A caller
// blocks them before it starts any thread, so that none of them is delivered elsewhere.
sigset_t run_signals();

// A path by its real name (every link and `..` resolved), as the supervisor sees the agent's
// files; the path itself where it cannot be resolved.
std::string real_name(const std::string& path);

// Forks the agent into the sandbox and supervises it until its direct process ends.
// Returns the agent's exit code.
// With `record_calls` on, `record_call` (if any) is told of every call refused as unlisted.
// `record_change` (if any) is told of every metadata change refused.
std::expected<int, SupervisorError> supervise(const SupervisorConfig& config, const NetworkAuditFn* audit,
                                              const ExecEvaluator& evaluator, const ExecRecordFn* record = nullptr,
                                              const CallRecordFn* record_call = nullptr,
                                              const ChangeRecordFn* record_change = nullptr);

}  // namespace quorvin::sandbox
