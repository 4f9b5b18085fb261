/*
 * Tests three parts of the run command's setup. resolve_bootstrap_path searches a colon-separated
 * path list. effective_network merges a policy's network section with --allow-domain,
 * --deny-domain, --allow-endpoint and --block-net. sandbox::build_environment lays pairs over
 * inherited entries. effective_network returns an expected whose value is itself an optional
 * policy, so each test checks both layers before reading any field.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/run.hpp"
#include "sandbox/supervisor.hpp"

namespace quorvin::cli {
namespace {

namespace fs = std::filesystem;

TEST(BootstrapPath, FollowsThePathSearch) {
  // The process id keeps this directory apart from other runs at the same time.
  const fs::path dir = fs::temp_directory_path() / ("quorvin-bootstrap-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "sub" / "tool");  // a directory is not a match
  // A regular file, unlike sub/tool, so the bin piece of the search matches where the sub piece
  // does not.
  std::ofstream(dir / "bin" / "tool").put('x');
  std::ofstream(dir / "ls").put('x');
  // The empty-piece case resolves against the working directory, so it is moved into dir, where ls
  // exists. The old one is put back at the end.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir);

  struct Case {
    std::string word;
    std::optional<std::string> path;
    std::string expected;
  };
  const std::string bin = (dir / "bin").string();
  // Traced: "tool" with "sub:bin" skips sub, because sub/tool is a directory, and returns
  // bin/tool. A trailing slash on the piece still yields bin + "/tool". With no path list, or no
  // match, the word comes back as given. A word holding a slash is not searched.
  const Case cases[] = {
      {"./tool", bin, "./tool"},
      {"tool", (dir / "sub").string() + ":" + bin, bin + "/tool"},
      {"tool", bin + "/", bin + "/tool"},
      {"tool", std::nullopt, "tool"},
      {"missing", bin, "missing"},
      // An empty piece stands for the current directory.
      {"ls", "/nonexistent::/bin", "ls"},
      {"ls", "/nonexistent:/bin", "/bin/ls"},
      {"tool", std::string("\xff:") + bin, "tool"},
  };
  // The word goes into each failure message so a broken case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(resolve_bootstrap_path(c.word, c.path), c.expected) << c.word;
  // EXPECT failures do not end the test, so the directory is still restored and removed when a
  // case fails.
  fs::current_path(old_cwd);
  fs::remove_all(dir);
}

// Builds a route that differs only in its prefix, which is the service name that endpoint entries
// refer to. The upstream is fixed.
policy::RouteConfig route(std::string prefix) {
  policy::RouteConfig r;
  r.prefix = std::move(prefix);
  r.upstream = "https://api.example.test";
  return r;
}

TEST(EffectiveNetwork, MergesCommandLineAfterPolicy) {
  RunArgs args;
  // With neither a policy nor flags the call succeeds but gives no network policy at all.
  EXPECT_FALSE(*effective_network(std::nullopt, args));

  // One --allow-domain is enough to create a policy, with proxy port 0 and kernel_pin off.
  args.allow_domain = {"api.test"};
  auto only_cli = effective_network(std::nullopt, args);
  ASSERT_TRUE(only_cli && *only_cli);
  EXPECT_EQ((*only_cli)->allowed_hosts, std::vector<std::string>{"api.test"});
  EXPECT_EQ((*only_cli)->proxy_port, 0);
  EXPECT_FALSE((*only_cli)->kernel_pin);

  policy::NetworkPolicy net;
  net.allowed_hosts = {"policy.test"};
  net.denied_hosts = {"bad.test"};
  net.routes = {route("svc"), route("other")};
  net.allowed_endpoints = {"svc:POST:/v1/*"};
  args.deny_domain = {"worse.test"};
  args.allow_endpoint = {"svc:GET:/a:b"};
  // Policy entries come first, command-line entries after them. "svc:GET:/a:b" is split at its
  // first two colons only, so the path keeps ":b". Both rules land on the route whose prefix is
  // "svc", and "other" gets none.
  auto merged = effective_network(net, args);
  ASSERT_TRUE(merged && *merged);
  EXPECT_EQ((*merged)->allowed_hosts, (std::vector<std::string>{"policy.test", "api.test"}));
  EXPECT_EQ((*merged)->denied_hosts, (std::vector<std::string>{"bad.test", "worse.test"}));
  EXPECT_EQ((*merged)->routes[0].endpoint_rules,
            (std::vector<policy::EndpointRule>{{"POST", "/v1/*"}, {"GET", "/a:b"}}));
  EXPECT_TRUE((*merged)->routes[1].endpoint_rules.empty());
}

TEST(EffectiveNetwork, BlockAllEmptiesEverything) {
  policy::NetworkPolicy net;
  net.allowed_hosts = {"a.test"};
  net.routes = {route("svc")};
  net.allowed_endpoints = {"svc:GET:/x"};
  net.kernel_pin = true;
  RunArgs args;
  args.block_net = true;
  args.allow_endpoint = {"nonsense"};  // not even checked once everything is blocked
  // Block-all keeps the policy's kernel_pin but drops its routes and endpoint rules.
  auto blocked = effective_network(net, args);
  ASSERT_TRUE(blocked && *blocked);
  EXPECT_TRUE((*blocked)->block_all);
  // A list of nothing (the filter's "refuse every host"), never a missing list.
  EXPECT_EQ((*blocked)->allowed_hosts, std::optional(std::vector<std::string>{}));
  EXPECT_TRUE((*blocked)->routes.empty());
  EXPECT_TRUE((*blocked)->allowed_endpoints.empty());
  EXPECT_TRUE((*blocked)->kernel_pin);
}

// Left out, the allow list lets every host pass; empty, none. The command line adds to a
// list, and its first --allow-domain makes one where there was none.
TEST(EffectiveNetwork, AbsentAndEmptyAllowListsStayApart) {
  using List = std::vector<std::string>;
  // The policy's list as written (absent or present), the --allow-domain flags, and the merged
  // list expected from them.
  struct Case {
    std::optional<List> policy;
    List allow_domain;
    std::optional<List> effective;
  };
  const Case cases[] = {
      {std::nullopt, {}, std::nullopt},
      {List{}, {}, List{}},
      {std::nullopt, {"a.test"}, List{"a.test"}},
      {List{}, {"a.test"}, List{"a.test"}},
      {List{"p.test"}, {"a.test"}, List{"p.test", "a.test"}},
  };
  for (const auto& c : cases) {
    policy::NetworkPolicy net;
    net.allowed_hosts = c.policy;
    RunArgs args;
    args.allow_domain = c.allow_domain;
    auto effective = effective_network(net, args);
    ASSERT_TRUE(effective && *effective);
    EXPECT_EQ((*effective)->allowed_hosts, c.effective) << c.allow_domain.size();
  }
  // A --deny-domain alone does not create an allow list, so hosts not denied still pass.
  RunArgs deny_only;
  deny_only.deny_domain = {"bad.test"};
  auto from_cli = effective_network(std::nullopt, deny_only);
  ASSERT_TRUE(from_cli && *from_cli);
  EXPECT_FALSE((*from_cli)->allowed_hosts);
}

TEST(EffectiveNetwork, CommandLineEntriesThatCanMatchNoHostAreRefused) {
  struct Case {
    bool allow;
    std::string entry;
    std::string_view message;
  };
  const Case cases[] = {
      {true, "*.*.test", "--allow-domain '*.*.test' can match no host: '*' may stand only as the whole first label"},
      {true, "*", "--allow-domain '*' can match no host: '*' may stand only"},
      {true, "", "--allow-domain '' can match no host: an empty entry names no host"},
      {true, "a.test:0", "--allow-domain 'a.test:0' can match no host: the port must be a number from 1 to 65535"},
      {false, "127.0.0.1 ", "--deny-domain '127.0.0.1 ' can match no host: not a host name or address"},
      {false, "*.*.0.0.1", "--deny-domain '*.*.0.0.1' can match no host: '*' may stand only"},
  };
  // "ok.test" comes before the bad entry, so the check must cover every entry, not just the first.
  // Only the start of the message is compared, which leaves its tail free.
  for (const auto& c : cases) {
    RunArgs args;
    (c.allow ? args.allow_domain : args.deny_domain) = {"ok.test", c.entry};
    // Refused even where block-all would empty the lists: a typo is a typo.
    args.block_net = true;
    auto effective = effective_network(std::nullopt, args);
    ASSERT_FALSE(effective) << c.entry;
    EXPECT_TRUE(effective.error().starts_with(c.message)) << effective.error();
  }
}

TEST(EffectiveNetwork, EndpointEntryErrors) {
  struct Case {
    const char* entry;
    const char* message;
  };
  // The first four cases lack one of service, method or path, or leave it empty. The last is well
  // formed but names a service with no route.
  const Case cases[] = {
      {"svc:GET", "invalid --allow-endpoint 'svc:GET' (expected SERVICE:METHOD:PATH)"},
      {"svc::/x", "invalid --allow-endpoint 'svc::/x' (expected SERVICE:METHOD:PATH)"},
      {":GET:/x", "invalid --allow-endpoint ':GET:/x' (expected SERVICE:METHOD:PATH)"},
      {"svc:GET:", "invalid --allow-endpoint 'svc:GET:' (expected SERVICE:METHOD:PATH)"},
      {"other:GET:/x",
       "--allow-endpoint references undefined service 'other' \u2014 add a [network.routes.other] section"},
  };
  policy::NetworkPolicy net;
  net.routes = {route("svc")};
  for (const auto& c : cases) {
    RunArgs args;
    args.allow_endpoint = {c.entry};
    auto r = effective_network(net, args);
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(AgentEnvironment, OverlayReplacesAndLaterPairsWin) {
  // A null-terminated array in the shape of the process environment, hence the const_cast for the
  // char** parameter.
  const char* own_entries[] = {"HOME=/root", "PATH=/bin", "ODD=\xff", nullptr};
  auto env = sandbox::build_environment(const_cast<char**>(own_entries),
                                        {{"PATH", "/usr/bin"}, {"NEW", "1"}, {"NEW", "2"}});
  ASSERT_TRUE(env);
  // Traced: PATH leaves its place among the inherited entries and the overlaid pairs follow in the
  // order given. The later NEW replaces the earlier one, giving HOME, ODD, PATH=/usr/bin, NEW=2.
  // The entry holding the 0xff byte is kept byte for byte.
  EXPECT_EQ(*env, (std::vector<std::string>{"HOME=/root", "ODD=\xff", "PATH=/usr/bin", "NEW=2"}));
  // A null inherited array is accepted. The value is built with an explicit length of 3 so its
  // embedded NUL survives, and that NUL makes the build fail.
  auto bad = sandbox::build_environment(nullptr, {{"X", std::string("a\0b", 3)}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "os error: env var contains NUL");
}

}  // namespace
}  // namespace quorvin::cli
