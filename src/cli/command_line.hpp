#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quorvin::cli {

struct RunArgs {
  std::string policy;
  std::optional<std::string> audit;
  bool audit_required = false;  // an unwritable trail stops the agent
  bool allow_writable_policy = false;  // a policy file inside a write grant is accepted
  std::vector<std::string> read;
  std::vector<std::string> write;
  std::vector<std::string> allow;
  bool block_net = false;
  std::vector<std::string> allow_domain;
  std::vector<std::string> deny_domain;
  std::vector<std::string> allow_endpoint;
  bool lenient_connect_auth = false;
  bool quiet_refusals = false;     // no line on a refused process's standard error
  bool record_calls = false;       // calls outside the filter's list are recorded before they are refused
  std::vector<int> pass_fds;        // descriptors handed to the agent besides 0, 1 and 2
  std::vector<std::string> agent;  // raw bytes, exactly as given
  // `learn`: the run observes instead of confining, and writes the policy it learned here.
  std::optional<std::string> learn_output;
  bool force = false;  // replace an existing output
};

struct CheckArgs {
  std::string policy;
};

struct ConvertArgs {
  std::string input;
  std::string output;
  bool force = false;
};

struct AuditArgs {
  std::string trail;
};

using Command = std::variant<RunArgs, CheckArgs, ConvertArgs, AuditArgs>;

// What parsing decided: a command to run, or an exit status with texts to print
// (help and version on standard output, usage errors on standard error).
struct ParseOutcome {
  std::optional<Command> command;
  int exit_code = 0;
  std::string out;
  std::string err;
};

// `args` are the words after the program name.
ParseOutcome parse_command_line(std::span<const std::string> args);

}  // namespace quorvin::cli
