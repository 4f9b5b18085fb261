#include "cli/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "cli/command_line.hpp"
#include "cli/policy_convert.hpp"
#include "cli/run.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "policy/bridge.hpp"
#include "proxy/routes/route.hpp"

namespace quorvin::cli {
namespace {

// What the proxy would refuse when it builds its routes: endpoint patterns, presets, and the
// upstream TLS files (read and parsed as `run` reads them).
std::optional<std::string> route_problem(const std::string& policy_path, const policy::LoadedPolicy& loaded) {
  if (!loaded.network) return std::nullopt;
  for (const auto& route : loaded.network->routes) {
    auto table = proxy::build_route_table({route});
    if (table) continue;
    const auto& error = table.error();
    std::string message = error.kind == proxy::ProxyError::Kind::Configuration ? error.subject : error.message();
    const std::string named = fmt::format("route '{}'", proxy::route_key(route.prefix));
    if (!message.starts_with(named)) message = named + ": " + message;
    return fmt::format("policy load failed: {}: [network.routes] {}", common::escape_bytes(policy_path), message);
  }
  return std::nullopt;
}

std::expected<int, std::string> check_command(const CheckArgs& args) {
  auto checked = policy::check_policy(args.policy);
  if (!checked) return std::unexpected(checked.error().message());
  if (*checked) {
    if (auto problem = host_list_problem(args.policy, **checked)) return std::unexpected(*problem);
    if (auto problem = route_problem(args.policy, **checked)) return std::unexpected(*problem);
    if (auto notice = every_host_notice(args.policy, (*checked)->network)) {
      common::log::warn("quorvin", "{}", *notice);
    }
  }
  fmt::print("policy ok: {}\n", common::escape_bytes(args.policy));
  return 0;
}

std::expected<int, std::string> audit_command(const AuditArgs& args) {
  auto summary = policy::summarize_trail(args.trail);
  if (!summary) return std::unexpected(fmt::format("audit {}: {}", common::escape_bytes(args.trail), summary.error()));
  std::fputs(summary->c_str(), stdout);
  return 0;
}

std::expected<int, std::string> convert_command(const ConvertArgs& args) {
  // The written policy must pass `check` before it replaces anything.
  const PolicyCheck check = [](const std::string& path) -> std::optional<std::string> {
    auto checked = policy::check_policy(path);
    if (!checked) return checked.error().message();
    if (!*checked) return std::nullopt;
    if (auto problem = host_list_problem(path, **checked)) return problem;
    return route_problem(path, **checked);
  };
  auto count = convert_policy_file(args.input, args.output, args.force, check);
  if (!count) return std::unexpected(count.error().message());
  fmt::print("converted {} policies to {}\n", *count, common::utf8_lossy(args.output));
  return 0;
}

}  // namespace

int main_entry(std::span<const std::string> args) {
  ParseOutcome parsed = parse_command_line(args);
  std::fputs(parsed.out.c_str(), stdout);
  std::fputs(parsed.err.c_str(), stderr);
  if (!parsed.command) return parsed.exit_code;

  if (auto logging = common::log::init_from_env(); !logging) {
    fmt::print(stderr, "Error: {}\n", logging.error());
    return 2;
  }
  const auto result = std::visit(
      [](const auto& command) -> std::expected<int, std::string> {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, RunArgs>) {
          return run_command(command);
        } else if constexpr (std::is_same_v<T, CheckArgs>) {
          return check_command(command);
        } else if constexpr (std::is_same_v<T, AuditArgs>) {
          return audit_command(command);
        } else {
          return convert_command(command);
        }
      },
      *parsed.command);
  std::fflush(stdout);
  if (!result) {
    fmt::print(stderr, "Error: {}\n", common::escape_controls(result.error()));
    return 1;
  }
  return *result;
}

}  // namespace quorvin::cli
