#pragma once

// The only door to the policy module `quorvin._bridge`, run in an embedded interpreter.
// Every call takes the interpreter lock for its own duration only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "records/records.hpp"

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
  bool audit_required = false;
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

// One record for the trail, as fields: texts, numbers, truth values and lists of texts or
// numbers, written as JSON. Errors are dropped.
using AuditValue = std::variant<std::string, std::uint64_t, bool, std::vector<std::string>, std::vector<std::uint64_t>>;
using AuditFields = std::vector<std::pair<std::string, AuditValue>>;
// `audit_proxy_event(fields)`: one decision of the proxy.
void audit_proxy_event(const AuditFields& fields);
// `audit_sandbox_config(fields)`: what the sandbox put in force, once at the start.
void audit_sandbox_config(const AuditFields& fields);

// `audit_file_event(fields)`: one file a learning run's processes reached.
void audit_file_event(const AuditFields& fields);
// `audit_syscall_event(fields)`: one system call refused as unlisted, in a recording run.
void audit_syscall_event(const AuditFields& fields);
// `audit_metadata_event(fields)`: one metadata change the supervisor refused.
void audit_metadata_event(const AuditFields& fields);

// `learn(trail, output, base, workdir, force)`: writes the policy learned from a learning
// run's trail; its summary for the person, or the reason it wrote nothing.
std::expected<std::string, std::string> learn_policy(const std::string& trail, const std::string& output,
                                                     const std::optional<std::string>& base, const std::string& workdir,
                                                     bool force);
// `summarize_trail(trail)`: a trail's refusals for a person, with the lines that would allow them.
std::expected<std::string, std::string> summarize_trail(const std::string& trail);

// `audit_network_event`: one network decision of the supervisor. Errors are dropped.
void audit_network(const std::string& syscall, const std::string& action, const std::string& dst_addr,
                   std::uint16_t dst_port, const std::string& rule_id);

}  // namespace quorvin::policy
