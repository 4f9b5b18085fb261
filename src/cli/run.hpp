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

// The first entry of the policy's host lists that the proxy's filter could not use, worded
// as the policy module words its own refusals; nullopt when every entry can match a host.
std::optional<std::string> host_list_problem(const std::string& policy_path, const policy::LoadedPolicy& loaded);

// The start-up line for a network section whose allow step lets every host pass (no
// allowed_hosts, no --allow-domain, no block-all); nullopt when there is a list.
std::optional<std::string> every_host_notice(const std::string& policy_path,
                                             const std::optional<policy::NetworkPolicy>& network);

// `run`: returns the agent's exit code, or the error text to report.
std::expected<int, std::string> run_command(const RunArgs& args);

}  // namespace quorvin::cli
