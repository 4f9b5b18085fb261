/*
 * Tests parse_command_line, which turns argument words into a ParseOutcome. The outcome holds
 * either a parsed command (RunArgs, CheckArgs or ConvertArgs in a variant) or text for standard
 * output or standard error with an exit code. The cases fix where the run's own options end and
 * the agent's words begin, and how repeatable options add up. They also check that usage mistakes
 * exit with code 2 on standard error, while help and version go to standard output with code 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/command_line.hpp"

namespace quorvin::cli {
namespace {

// Takes the vector by value so that a braced list in a test converts directly.
ParseOutcome parse(std::vector<std::string> words) { return parse_command_line(words); }

// If the words did not parse, this fails the current test and returns an empty RunArgs, so callers
// can compare fields without checking first.
RunArgs parse_run(std::vector<std::string> words) {
  auto outcome = parse(std::move(words));
  EXPECT_TRUE(outcome.command) << outcome.err;
  if (!outcome.command) return {};
  // std::get throws if the command is not a run. A learning run also yields RunArgs, as the test
  // below shows.
  return std::get<RunArgs>(*outcome.command);
}

using Words = std::vector<std::string>;

TEST(CommandLine, AgentWordsAreTakenLiterally) {
  struct Case {
    Words words;
    Words agent;
  };
  // The agent's command line starts at the first word that is not a run option, or at the word
  // after the first --. Every later word is kept verbatim, even --, a subcommand name, a run
  // option or arbitrary bytes.
  const Case cases[] = {
      {{"run", "--policy", "p.toml", "--", "agent", "--read", "x"}, {"agent", "--read", "x"}},
      {{"run", "--policy", "p.toml", "agent", "-v"}, {"agent", "-v"}},
      {{"run", "--policy=p.toml", "agent", "--", "-x"}, {"agent", "--", "-x"}},
      {{"run", "--policy", "p.toml", "--", "-dash-first"}, {"-dash-first"}},
      {{"run", "-r", "a", "--policy", "p", "sh", "-c", "--policy q"}, {"sh", "-c", "--policy q"}},
      {{"run", "--policy", "p", "--", "--"}, {"--"}},
      {{"run", "--policy", "p", "bad\xff\xfename", "\xc3("}, {"bad\xff\xfename", "\xc3("}},
      // A word that names a subcommand or an option of the run is still the agent's.
      {{"run", "--policy", "p", "check", "--policy", "q", "--read", "x"}, {"check", "--policy", "q", "--read", "x"}},
      {{"run", "--policy", "p", "-r", "a", "--", "learn", "--output", "o"}, {"learn", "--output", "o"}},
      // Words in brackets and with commas reach the agent as they are, not as lists.
      {{"run", "--policy", "p", "--", "python3", "-c", "X", "[[\"a\", \"b\"]]", "[1]", "[]", "[,]", "", "a,b"},
       {"python3", "-c", "X", "[[\"a\", \"b\"]]", "[1]", "[]", "[,]", "", "a,b"}},
      {{"run", "--policy", "p", "[x,y]", "[z]"}, {"[x,y]", "[z]"}},
  };
  for (const auto& c : cases) {
    const RunArgs run = parse_run(c.words);
    EXPECT_EQ(run.agent, c.agent) << c.words.back();
    // Each case that passes -r passes it exactly once, so one read entry is expected there and
    // none elsewhere. This shows that run options placed before the agent were still taken.
    EXPECT_EQ(run.read.size(), std::ranges::count(c.words, std::string("-r")) > 0 ? 1U : 0U) << c.words.back();
  }
  // The same for a learning run, whose options are its own.
  const auto learn = parse({"learn", "--output", "o.toml", "--", "agent", "--output", "x", "--force"});
  ASSERT_TRUE(learn.command) << learn.err;
  const auto& args = std::get<RunArgs>(*learn.command);
  EXPECT_EQ(args.learn_output, "o.toml");
  // --force comes after the agent's first word, so it belongs to the agent and the learning option
  // stays false.
  EXPECT_FALSE(args.force);
  EXPECT_EQ(args.agent, (Words{"agent", "--output", "x", "--force"}));
}

TEST(CommandLine, RepeatableOptionsKeepOrderAndForms) {
  // -rb joins the value to the short flag, and --read=d,e keeps the comma inside one value. -a and
  // --allow fill the same list in the order given.
  const RunArgs run = parse_run({"run", "-r", "a", "-rb", "--read", "c", "--read=d,e", "-w", "w1", "--allow", "x",
                                 "-a", "y", "--allow-domain", "api.test", "--deny-domain=*.evil.test",
                                 "--allow-endpoint", "svc:GET:/a:b", "--block-net", "--lenient-connect-auth",
                                 "--audit", "/tmp/a.jsonl", "--policy", "p.toml", "--", "true"});
  EXPECT_EQ(run.read, (Words{"a", "b", "c", "d,e"}));
  EXPECT_EQ(run.write, (Words{"w1"}));
  EXPECT_EQ(run.allow, (Words{"x", "y"}));
  EXPECT_EQ(run.allow_domain, (Words{"api.test"}));
  EXPECT_EQ(run.deny_domain, (Words{"*.evil.test"}));
  EXPECT_EQ(run.allow_endpoint, (Words{"svc:GET:/a:b"}));
  EXPECT_TRUE(run.block_net);
  EXPECT_TRUE(run.lenient_connect_auth);
  EXPECT_EQ(run.audit, "/tmp/a.jsonl");
  EXPECT_EQ(run.policy, "p.toml");
}

TEST(CommandLine, UsageErrorsExitTwoOnStandardError) {
  // Each row is a usage error. The rows cover a missing agent, a missing policy, an unknown option
  // where the agent's first word would be, an option without its value, a --read value holding a
  // raw high byte, an unknown option, and a subcommand missing its required option. The rest are
  // an unknown subcommand and an option with no subcommand.
  const Words cases[] = {
      {"run", "--policy", "p.toml"},
      {"run", "--policy", "p.toml", "-v"},
      {"run", "--", "agent"},
      {"run", "--policy", "p", "--read"},
      {"run", "--policy", "p", "--read", "bad\xff", "--", "a"},
      {"run", "--policy", "p", "--bogus", "--", "a"},
      {"check"},
      {"policy", "convert", "--input", "in.json"},
      {"bogus"},
      {"-v"},
  };
  for (const auto& words : cases) {
    const auto outcome = parse(words);
    EXPECT_FALSE(outcome.command) << words.back();
    EXPECT_EQ(outcome.exit_code, 2) << words.back();
    // On error nothing goes to standard output; the usage text goes to err.
    EXPECT_TRUE(outcome.out.empty()) << words.back();
    EXPECT_NE(outcome.err.find("Usage:"), std::string::npos) << outcome.err;
  }
}

TEST(CommandLine, MissingSubcommandShowsHelpAsError) {
  // No words at all, or the policy group without its subcommand, prints the subcommand help to
  // standard error with code 2 rather than 0.
  for (const Words& words : {Words{}, Words{"policy"}}) {
    const auto outcome = parse(words);
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_NE(outcome.err.find("Subcommands:"), std::string::npos) << outcome.err;
  }
  EXPECT_NE(parse({}).err.find("execve gating for any subprocess tree"), std::string::npos);
  EXPECT_NE(parse({"policy"}).err.find("convert"), std::string::npos);
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
  const auto version = parse({"-V"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "quorvin 0.1.0\n");
  // -V and --version print the same line.
  EXPECT_EQ(parse({"--version"}).out, "quorvin 0.1.0\n");
  // The version belongs to the root only.
  EXPECT_EQ(parse({"run", "-V"}).exit_code, 2);

  // -h gives the short help and --help the long one. The deny-domain summary appears in both, but
  // the sentence about being checked before the allow list appears only in the long form.
  const auto short_help = parse({"run", "-h"});
  const auto long_help = parse({"run", "--help"});
  EXPECT_EQ(short_help.exit_code, 0);
  EXPECT_EQ(long_help.exit_code, 0);
  EXPECT_NE(short_help.out.find("Deny domain for CONNECT tunneling (repeatable)"), std::string::npos);
  EXPECT_EQ(short_help.out.find("Checked before the allow list"), std::string::npos);
  EXPECT_NE(long_help.out.find("Checked before the allow list"), std::string::npos);
  for (const char* text : {"--policy <POLICY>", "TOML policy file", "-r,--read <READ>", "--lenient-connect-auth",
                           "Run an agent under the policy: every program its process tree starts is judged first"}) {
    EXPECT_NE(long_help.out.find(text), std::string::npos) << text;
  }
  // Help after the agent's first word belongs to the agent.
  const auto agent_help = parse({"run", "--policy", "p", "--", "tool", "--help"});
  // --help after the agent's first word prints no help; it yields a command.
  ASSERT_TRUE(agent_help.command);
  EXPECT_EQ(std::get<RunArgs>(*agent_help.command).agent, (Words{"tool", "--help"}));
}

TEST(CommandLine, CheckAndConvert) {
  const auto check = parse({"check", "--policy", "p.toml"});
  ASSERT_TRUE(check.command);
  EXPECT_EQ(std::get<CheckArgs>(*check.command).policy, "p.toml");
  // Convert also takes the joined --output=value form.
  const auto convert = parse({"policy", "convert", "--input", "in.json", "--output=out.toml"});
  ASSERT_TRUE(convert.command);
  EXPECT_EQ(std::get<ConvertArgs>(*convert.command).input, "in.json");
  EXPECT_EQ(std::get<ConvertArgs>(*convert.command).output, "out.toml");
}

}  // namespace
}  // namespace quorvin::cli
