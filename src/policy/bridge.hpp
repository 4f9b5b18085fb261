#pragma once

// The only door to the policy module `quorvin._bridge`, run in an embedded interpreter.
// Every call takes the interpreter lock for its own duration only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "policy/records.hpp"

namespace quorvin::policy {

struct BridgeError {
  enum class Kind {
    Import,     // the module could not be imported
    KwargsSet,  // a keyword argument of `init` could not be stored
    Load,       // `init` is missing or raised
    Malformed,  // `init` answered with something that is not a policy
  };
  Kind kind;
  std::string detail;  // the Python error, or the whole conversion message for Malformed
  std::string arg;     // the keyword name for KwargsSet
  [[nodiscard]] std::string message() const;
};

struct InitArgs {
  std::string policy_path;
  std::optional<std::string> audit_path;
  std::vector<std::string> cli_read;
  std::vector<std::string> cli_write;
  std::vector<std::string> cli_allow;
};

// `init(policy, audit, cli_read=…, cli_write=…, cli_allow=…)`, its answer converted.
std::expected<LoadedPolicy, BridgeError> load_policy(const InitArgs& args);

// `init(policy, check=True)`; success means that it did not raise. Its answer, converted,
// when it is a policy (a module may answer anything to `check`).
std::expected<std::optional<LoadedPolicy>, BridgeError> check_policy(const std::string& policy_path);

// `evaluate(info)`. Never fails: any error is logged and becomes a refusal, recorded.
Verdict evaluate(const ExecInfo& info);

// `audit_exec(record)`: a launch decided without `evaluate` (the supervisor's own refusals,
// or evaluate's failure), with its action, rule_id and reason. Errors are dropped.
void record_launch(const ExecInfo& info, const Verdict& verdict);

// What the network audit callback knows besides each event.
struct AuditContext {
  struct KernelPin {
    std::vector<std::uint16_t> allowed_local_ports;
    std::uint16_t proxy_port = 0;
    bool filesystem_require_enforced = false;
  };
  std::optional<KernelPin> kernel_pin;
};

// `audit_network_event` or, for syscall "startup", `audit_sandbox_config`. Errors are dropped.
void audit_network(const AuditContext& context, const std::string& syscall, const std::string& action,
                   const std::string& dst_addr, std::uint16_t dst_port, const std::string& rule_id);

}  // namespace quorvin::policy
