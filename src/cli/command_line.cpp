/*
 * Turns the words after the program name into a ParseOutcome. A first pass catches a mistyped
 * subcommand and suggests the nearest known one. A CLI11 app with the run, learn, audit, check and
 * policy convert subcommands then parses the words into the argument structs. Help and version end
 * with status 0 and their text; any parse error ends with status 2 and a usage line chosen for the
 * deepest subcommand parsed. For run and learn, the agent's words are then taken back verbatim
 * from the original words, since the parser's list handling may have rewritten them.
 */
#include "cli/command_line.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include "common/text.hpp"

namespace quorvin::cli {
namespace {

constexpr std::string_view kRootAbout = "Policy-driven sandbox for AI coding agents: Landlock, egress proxy and "
                                        "execve gating for any subprocess tree";
constexpr std::string_view kRunAbout =
    "Run an agent under the policy: every program its process tree starts is judged first, files and network as "
    "the policy grants";
constexpr std::string_view kDenyDomainShort = "Deny domain for CONNECT tunneling (repeatable)";
constexpr std::string_view kDenyDomainLong =
    "Deny domain for CONNECT tunneling (repeatable).\n\nChecked before the allow list, so a denied host is blocked "
    "even if it would otherwise be permitted by `--allow-domain` or `[network] allowed_hosts`. Supports `*.suffix` "
    "wildcards. The hardcoded cloud-metadata deny list is separate and is always on.";
constexpr std::string_view kLenientHelp =
    "Accept proxy requests without the run's token, for clients that cannot send proxy credentials. By default "
    "every CONNECT and plain HTTP request must carry it (the proxy URLs in the agent's environment do); with this "
    "flag any local process can use the proxy";
constexpr std::string_view kAgentHelp = "Agent command line. Pass after `--`, e.g. `quorvin run --policy p.toml -- claude`";

constexpr std::string_view kRunUsage = "quorvin run [OPTIONS] --policy <POLICY> -- <AGENT>...";
constexpr std::string_view kLearnUsage = "quorvin learn --output <OUTPUT> [--policy <BASE>] [OPTIONS] -- <AGENT>...";
constexpr std::string_view kAuditUsage = "quorvin audit <TRAIL>";
constexpr std::string_view kCheckUsage = "quorvin check --policy <POLICY>";
constexpr std::string_view kConvertUsage = "quorvin policy convert --input <INPUT> --output <OUTPUT> [--force]";

// A CLI11 check that passes a value (empty message) only when it is valid UTF-8; the empty
// description keeps a validator note out of the help text.
CLI::Validator utf8_text() {
  return CLI::Validator(
      [](std::string& value) -> std::string { return common::is_utf8(value) ? "" : "invalid UTF-8 was detected"; },
      std::string());
}

// Builds the shared error text: message "x" with usage "u" gives "error: x", a blank line, "Usage:
// u", a blank line and the hint to try --help, ending in a newline.
std::string usage_error(std::string_view message, std::string_view usage) {
  std::string text = "error: ";
  text += message;
  text += "\n\nUsage: ";
  text += usage;
  text += "\n\nFor more information, try '--help'.\n";
  return text;
}

// Edits (insert, delete, substitute, swap of neighbours) between two short words.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] holds the distance between the first i characters of a and the first j of b; row and
  // column zero count pure inserts or deletes.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap of two neighbouring characters counts as one edit, so "rnu" is 1 from "run" rather
      // than 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The subcommand a mistyped word most likely meant, if any is close enough.
std::optional<std::string_view> closest(std::string_view word, std::span<const std::string_view> known) {
  std::optional<std::string_view> best;
  // Starting at 3 admits only names within two edits; on a tie the earlier name in known stays,
  // since only a strictly smaller distance replaces it.
  std::size_t best_distance = 3;
  for (const std::string_view name : known) {
    const std::size_t distance = edit_distance(word, name);
    // A word of two or more characters that begins a name is taken when nothing was found yet:
    // "po" is four edits from "policy" but still suggests it, and best_distance stays 3, so a
    // later name within two edits still wins.
    if (distance < best_distance || (word.size() >= 2 && name.starts_with(word) && !best)) {
      best = name;
      best_distance = std::min(distance, best_distance);
    }
  }
  return best;
}

// A word in the place of a subcommand that names none: an error that offers the nearest one.
std::optional<std::string> unknown_subcommand(std::string_view word, std::span<const std::string_view> known,
                                              std::string_view usage) {
  // Options and known names are left to the parser; only a bare word that names nothing becomes an
  // error here.
  if (word.starts_with("-") || std::ranges::find(known, word) != known.end()) return std::nullopt;
  std::string message = fmt::format("unrecognized subcommand '{}'", common::escape_bytes(word));
  if (auto near = closest(word, known)) message += fmt::format("\n\n  tip: a similar subcommand exists: '{}'", *near);
  return usage_error(message, usage);
}

// The values the parser makes of one word: a word in brackets becomes the list of its
// comma-separated non-empty parts (as the parser reads a list), any other word itself.
std::vector<std::string> parsed_values(const std::string& word) {
  // Words shorter than two characters or not wrapped in brackets stand for themselves, e.g. "["
  // and "a]" stay as they are.
  if (word.size() < 2 || word.front() != '[' || word.back() != ']') return {word};
  std::vector<std::string> values;
  // Parts are read again, so "[a,,[b]]" gives "a" and "b": empty parts are dropped and a nested
  // bracketed part is split too.
  for (const std::string& part : CLI::detail::split(word.substr(1, word.size() - 2), ',')) {
    if (part.empty()) continue;
    for (auto& value : parsed_values(part)) values.push_back(std::move(value));
  }
  return values;
}

// The agent's words as they were given: the parser splits a word in brackets into a list,
// which would change the agent's command line ("[1]" would reach it as "1"). They are the
// words at the end of the command line whose values make up what the parser collected.
std::vector<std::string> verbatim_agent(std::span<const std::string> words, const std::vector<std::string>& parsed) {
  // Walks the original words backwards, matching each word's values against the still unmatched
  // tail of parsed. Example: words run, --policy, p.toml, --, echo, [1] with parsed echo, 1: "[1]"
  // accounts for "1", then "echo" for "echo"; left reaches 0 with first at 4, and the result is
  // echo, [1].
  std::size_t left = parsed.size();
  std::size_t first = words.size();
  while (left > 0 && first > 0) {
    const std::vector<std::string> values = parsed_values(words[first - 1]);
    if (values.size() > left ||
        !std::equal(values.begin(), values.end(), parsed.begin() + static_cast<long>(left - values.size()))) {
      return parsed;  // not the shape expected: keep what the parser made
    }
    left -= values.size();
    --first;
  }
  // Running out of words before every parsed value is accounted for also falls back to the
  // parser's list.
  if (left != 0) return parsed;
  // The words from first to the end, with brackets and commas exactly as typed.
  return {words.begin() + static_cast<long>(first), words.end()};
}

}  // namespace

ParseOutcome parse_command_line(std::span<const std::string> args) {
  ParseOutcome outcome;

  const std::span<const std::string> words = args;
  // The root has only dash options, so the first word without a leading dash is where a subcommand
  // must stand.
  const auto first_word = std::ranges::find_if(words, [](const std::string& w) { return !w.starts_with("-"); });
  // Subcommands are looked at before the parser, which would only say the word was "not expected".
  static constexpr std::array<std::string_view, 5> kCommands = {"run", "learn", "check", "audit", "policy"};
  static constexpr std::array<std::string_view, 1> kPolicyCommands = {"convert"};
  if (first_word != words.end()) {
    std::optional<std::string> error = unknown_subcommand(*first_word, kCommands, "quorvin <COMMAND>");
    // Under policy the next bare word must be convert; words starting with a dash before it are
    // skipped.
    if (!error && *first_word == "policy") {
      const auto second = std::find_if(first_word + 1, words.end(), [](const std::string& w) { return !w.starts_with("-"); });
      if (second != words.end()) error = unknown_subcommand(*second, kPolicyCommands, "quorvin policy <COMMAND>");
    }
    if (error) {
      outcome.err = std::move(*error);
      // Status 2 is also what the parser's own usage errors get below.
      outcome.exit_code = 2;
      return outcome;
    }
  }

  // Only the long help shows the long texts; a "--help" among the agent's words changes no
  // outcome, since the agent's words are never parsed as options.
  const bool wants_long_help = std::ranges::find(words, "--help") != words.end();

  // Each call builds a fresh app; the structs declared below are the targets the parser writes
  // into, so they must outlive app.parse.
  CLI::App app{std::string(kRootAbout), "quorvin"};
  app.set_version_flag("-V,--version", "quorvin " QUORVIN_VERSION);
  app.set_help_flag("-h,--help", "Print help");
  // Zero or one subcommand: none parses without error and ends in the help-as-error branch at the
  // bottom.
  app.require_subcommand(0, 1);

  RunArgs run;
  CLI::App* run_cmd = app.add_subcommand("run", std::string(kRunAbout));
  // From the agent's first word (or after "--") every word is the agent's, an option's name
  // included: the parser stops reading options there.
  run_cmd->positionals_at_end();
  run_cmd->set_help_flag("-h,--help", "Print help");
  run_cmd->add_option("--policy", run.policy, "TOML policy file")->required()->type_name("<POLICY>");
  CLI::Option* audit =
      run_cmd->add_option("--audit", run.audit, "JSONL audit log destination (optional)")->type_name("<AUDIT>");
  // --audit-required without --audit is a parse error, since the flag needs the --audit option.
  run_cmd
      ->add_flag("--audit-required", run.audit_required,
                 "Stop the agent when the audit trail cannot be written (a full disk, say) instead of going on with "
                 "a gap in it")
      ->needs(audit);
  // Registers an option that takes exactly one value per occurrence and keeps every occurrence in
  // order, each checked as UTF-8; e.g. -r a -r b fills into with a, b.
  const auto repeatable = [&](const char* names, std::vector<std::string>& into, std::string_view help,
                              const char* value_name) {
    run_cmd->add_option(names, into, std::string(help))
        ->type_name(value_name)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(utf8_text());
  };
  repeatable("-r,--read", run.read, "Let the agent read these files or directory trees (glob; repeatable)", "<READ>");
  repeatable("-w,--write", run.write, "Let the agent write (but not read) these files or directory trees (glob; repeatable)", "<WRITE>");
  repeatable("-a,--allow", run.allow, "Let the agent read and write these files or directory trees (glob; repeatable)", "<ALLOW>");
  run_cmd->add_flag("--allow-writable-policy", run.allow_writable_policy,
                    "Run even though the policy file lies where the agent may write (inside a write grant, or "
                    "looked up through a directory there): the agent could change the policy of the next run");
  run_cmd->add_flag("--block-net", run.block_net, "Block all network access");
  repeatable("--allow-domain", run.allow_domain, "Allow domain for CONNECT tunneling (repeatable)", "<ALLOW_DOMAIN>");
  // The deny-domain help switches to the long text when --help appears anywhere in the words.
  repeatable("--deny-domain", run.deny_domain, wants_long_help ? kDenyDomainLong : kDenyDomainShort,
             "<DENY_DOMAIN>");
  repeatable("--allow-endpoint", run.allow_endpoint, "Allow endpoint: SERVICE:METHOD:PATH pattern (repeatable)",
             "<ALLOW_ENDPOINT>");
  run_cmd->add_flag("--lenient-connect-auth", run.lenient_connect_auth, std::string(kLenientHelp));
  run_cmd->add_flag("--quiet-refusals", run.quiet_refusals,
                    "Do not write a line about a refused launch or connection to the standard error of the process "
                    "that tried it (for agents whose standard error is a protocol channel)");
  run_cmd->add_flag("--record-calls", run.record_calls,
                    "Record every system call the sandbox refuses as unlisted (program and call, in the log and the "
                    "audit trail) before it fails with its error; slower, for finding out why a tool fails");
  // Values below 3 are refused, since the agent gets 0 to 2 in any case; the upper end is 1 << 30.
  run_cmd
      ->add_option("--pass-fd", run.pass_fds,
                   "Hand this open descriptor to the agent too (repeatable); it gets only 0, 1 and 2 otherwise")
      ->type_name("<FD>")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(CLI::Range(3, 1 << 30));
  // The empty type name keeps a value placeholder out of this positional's help line.
  run_cmd->add_option("AGENT", run.agent, std::string(kAgentHelp))->required()->type_name("");

  // learn fills a RunArgs too, and is the only subcommand that sets its learn_output and force.
  RunArgs learn;
  CLI::App* learn_cmd = app.add_subcommand(
      "learn", "Run an agent with every launch, file and destination allowed and recorded, then write the policy "
               "that lets the same run through");
  learn_cmd->set_help_flag("-h,--help", "Print help");
  learn_cmd->positionals_at_end();
  learn_cmd->add_option("--output", learn.learn_output, "Where to write the learned policy (TOML)")
      ->required()
      ->type_name("<OUTPUT>");
  learn_cmd->add_option("--policy", learn.policy, "A base policy: its rules are kept, the learned ones follow")
      ->type_name("<BASE>");
  learn_cmd->add_option("--audit", learn.audit, "Keep the run's audit trail in this file too")->type_name("<AUDIT>");
  learn_cmd->add_flag("--force", learn.force, "Replace the output file if it exists");
  learn_cmd->add_flag("--lenient-connect-auth", learn.lenient_connect_auth, std::string(kLenientHelp));
  learn_cmd->add_option("AGENT", learn.agent, std::string(kAgentHelp))->required()->type_name("");

  AuditArgs audit_args;
  CLI::App* audit_cmd = app.add_subcommand(
      "audit", "Summarize an audit trail for a person: its refusals, with the policy lines that would allow each");
  audit_cmd->set_help_flag("-h,--help", "Print help");
  audit_cmd->add_option("TRAIL", audit_args.trail, "The --audit file of a run")->required()->type_name("<TRAIL>");

  CheckArgs check;
  CLI::App* check_cmd = app.add_subcommand("check", "Validate a policy file without launching anything");
  check_cmd->set_help_flag("-h,--help", "Print help");
  check_cmd->add_option("--policy", check.policy, "TOML policy file to validate")->required()->type_name("<POLICY>");

  ConvertArgs convert;
  CLI::App* policy_cmd = app.add_subcommand(
      "policy", "Policy files: convert the policies that pradix-svc, the job orchestration service, serves for a job (JSON) "
      "into one TOML policy file");
  policy_cmd->set_help_flag("-h,--help", "Print help");
  // policy also accepts no subcommand; that case is reported at the bottom with the policy help.
  policy_cmd->require_subcommand(0, 1);
  CLI::App* convert_cmd = policy_cmd->add_subcommand("convert", "Convert a job's policies from pradix-svc (JSON) into a TOML policy file for run and check");
  convert_cmd->set_help_flag("-h,--help", "Print help");
  convert_cmd->add_option("--input", convert.input, "The JSON document pradix-svc serves as a job's policies (its /job/v1/quorvin/policies response)")
      ->required()
      ->type_name("<INPUT>");
  convert_cmd->add_option("--output", convert.output, "Output TOML file")->required()->type_name("<OUTPUT>");
  convert_cmd->add_flag("--force", convert.force, "Replace the output file if it exists");

  // CLI11's vector overload of parse reads its arguments from the back, so the words are handed
  // over in reverse order.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    // Help and version arrive as parse errors carrying the success code; app.exit writes their
    // text into the two streams, which go back in the outcome with status 0.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app.exit(e, out, err);
      outcome.out = out.str();
      outcome.err = err.str();
      outcome.exit_code = 0;
      return outcome;
    }
    // The deepest parsed subcommand picks the usage line: convert is tested before policy, because
    // policy counts as parsed whenever convert is.
    std::string_view usage = "quorvin <COMMAND>";
    if (convert_cmd->parsed()) {
      usage = kConvertUsage;
    } else if (policy_cmd->parsed()) {
      usage = "quorvin policy <COMMAND>";
    } else if (check_cmd->parsed()) {
      usage = kCheckUsage;
    } else if (learn_cmd->parsed()) {
      usage = kLearnUsage;
    } else if (audit_cmd->parsed()) {
      usage = kAuditUsage;
    } else if (run_cmd->parsed()) {
      usage = kRunUsage;
    }
    outcome.err = usage_error(e.what(), usage);
    outcome.exit_code = 2;
    return outcome;
  }

  // Only run and learn carry agent words, so only their agent lists are replaced with the words as
  // typed.
  if (run_cmd->parsed()) {
    run.agent = verbatim_agent(words, run.agent);
    outcome.command = std::move(run);
  } else if (learn_cmd->parsed()) {
    learn.agent = verbatim_agent(words, learn.agent);
    outcome.command = std::move(learn);
  } else if (audit_cmd->parsed()) {
    outcome.command = std::move(audit_args);
  } else if (check_cmd->parsed()) {
    outcome.command = std::move(check);
  } else if (convert_cmd->parsed()) {
    outcome.command = std::move(convert);
  } else {
    // A missing subcommand shows the help of the command that needs one, as an error.
    outcome.err = policy_cmd->parsed() ? policy_cmd->help() : app.help();
    outcome.exit_code = 2;
  }
  return outcome;
}

}  // namespace quorvin::cli
