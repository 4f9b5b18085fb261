#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <unordered_set>

#include "sandbox/kernel_pin.hpp"
#include "sandbox/supervisor.hpp"

namespace quorvin::sandbox {

struct LoopContext {
  int listener = -1;
  pid_t child = 0;
  std::optional<KernelPinConfig> kernel_pin;
  std::unordered_set<std::string> bootstrap;
  const NetworkAuditFn* audit = nullptr;
  const ExecEvaluator* evaluator = nullptr;
  const ExecRecordFn* record = nullptr;  // refusals the supervisor makes without a verdict
};

// Answers every trapped call of the agent's tree until its direct process ends; returns
// that process's exit code.
std::expected<int, SupervisorError> run_notification_loop(const LoopContext& context);

}  // namespace quorvin::sandbox
