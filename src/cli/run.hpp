#pragma once

#include <expected>
#include <optional>
#include <string>

#include "cli/command_line.hpp"
#include "records/records.hpp"

namespace quorvin::cli {

// The program the agent's first word names, found the way the exec's PATH search finds it
// (regular files only; the execute bit is left to the exec). `path_env` is PATH, if set.
std::string resolve_bootstrap_path(const std::string& word, const std::optional<std::string>& path_env);

// The network policy the run enforces: the policy's own section merged with the command
// line's options, or none when neither asks for networking. Endpoint entries are attached
// to their routes; with block_all, every list and route is emptied.
std::expected<std::optional<policy::NetworkPolicy>, std::string> effective_network(
    const std::optional<policy::NetworkPolicy>& from_policy, const RunArgs& args);

// `run`: returns the agent's exit code, or the error text to report.
std::expected<int, std::string> run_command(const RunArgs& args);

}  // namespace quorvin::cli
