#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "sandbox/kernel_pin.hpp"
#include "sandbox/listener.hpp"
#include "sandbox/observe.hpp"
#include "sandbox/supervisor_types.hpp"

namespace quorvin::sandbox {

struct LoopContext {
  Listener listener;
  pid_t child = 0;
  std::optional<KernelPinConfig> kernel_pin;
  // Real names of the socket files the policy lets the agent reach by name.
  std::vector<std::string> unix_sockets;
  bool guard_metadata = false;           // metadata changes are trapped
  std::vector<std::string> write_roots;  // real names of what the agent may write
  const ChangeRecordFn* record_change = nullptr;  // every metadata change refused, where there is a trail
  std::unordered_set<std::string> bootstrap;
  const NetworkAuditFn* audit = nullptr;
  const ExecEvaluator* evaluator = nullptr;
  const ExecRecordFn* record = nullptr;  // refusals the supervisor makes without a verdict
  int signals = -1;                      // signalfd for SIGTERM, SIGINT, SIGHUP and SIGCHLD
  // The supervisor's end of the socket pair: what the child says of its launch of the agent
  // (child_report.hpp), until that launch closes the child's end. `program` is its argv[0].
  int child_reports = -1;
  std::string program;
  ObservedFiles* observed_files = nullptr;  // a learning run's record of the files reached
  bool tell_refusals = false;            // a refused launch or connect is told to the process that tried it
  // A recording run: the calls the filter's list would refuse come here, are recorded (the
  // log, and `record_call` where there is a trail) and are refused as the list would have.
  bool record_calls = false;
  const CallRecordFn* record_call = nullptr;
};

// Answers every trapped call of the agent's tree until its direct process has ended and the
// rest of the tree with it; returns that process's exit code, or 128 + N after a signal N
// that was passed on to the agent.
std::expected<int, SupervisorError> run_notification_loop(const LoopContext& context);

}  // namespace quorvin::sandbox
