/*
 * Tests the conversion of a JSON policy document into TOML network policy text.
 * convert_policy_text takes the JSON text and a name lookup for upstream placeholders, and returns
 * either the full TOML string or a ConvertError with a kind and a message. convert_policy_file
 * reads the JSON from a path and writes the TOML to another path, and it can be told to refuse
 * existing output or to run a check callback first. The helpers build JSON pieces (route, policy)
 * and the matching expected TOML pieces (head, table), so each case compares the entire output
 * string. File tests each get a fresh temporary directory from the fixture.
 */
#include "cli/policy_convert.hpp"

#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvin::cli {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// The map is moved into the lambda, so the lookup owns its data and outlives the argument. Because
// Vars uses std::less<>, find accepts the string_view name directly without building a
// std::string.
EnvLookup env_of(Vars vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

// One route as JSON, with dull defaults for the fields a case does not care about.
std::string route(std::string_view prefix, std::string_view upstream = "https://api.example.test",
                  std::string_view rules = "[]", std::string_view hosts = "[]") {
  // Doubled braces are fmt escapes, so "Bearer {{}}" reaches the JSON as "Bearer {}". rules and
  // hosts are pasted in raw, so callers must pass JSON array text.
  return fmt::format(
      R"({{"route_prefix": "{}", "upstream": "{}", "credential_key": "k", "env_var": "E", "inject_mode": "header",)"
      R"( "inject_header": "Authorization", "credential_format": "Bearer {{}}", "endpoint_rules": {},)"
      R"( "allowed_hosts": {}}})",
      prefix, upstream, rules, hosts);
}

// routes is pasted between the brackets as is, so several route() results must already be joined
// with ", ".
std::string policy(std::string_view routes, std::string_view hosts = "[]") {
  return fmt::format(R"({{"id": "p", "provider": "prov", "name": "n", "routes": [{}], "allowed_hosts": {}}})", routes,
                     hosts);
}

// The text every document produces before its route tables.
std::string head(std::string_view hosts, std::string_view kernel_pin = "true", std::string_view ports = "") {
  // The defaults, kernel_pin true and an empty port list, are what the converter writes when the
  // JSON leaves those fields out, as the "no policies" case shows. hosts must already be quoted
  // and comma-joined.
  return fmt::format(
      "[meta]\nversion = 1\ndefault_action = \"allow\"\n\n[network]\nallowed_hosts = [{}]\nkernel_pin = {}\n"
      "allowed_local_ports = [{}]\n",
      hosts, kernel_pin, ports);
}

std::string table(std::string_view key, std::string_view upstream = "https://api.example.test",
                  std::string_view rules = "endpoint_rules = []\n") {
  // Each table begins with a blank line, so head() followed by tables concatenates into the exact
  // file. key must already be in its TOML form, either bare or quoted.
  return fmt::format(
      "\n[network.routes.{}]\nupstream = \"{}\"\ncredential_key = \"k\"\nenv_var = \"E\"\ninject_mode = \"header\"\n"
      "inject_header = \"Authorization\"\ncredential_format = \"Bearer {{}}\"\n{}",
      key, upstream, rules);
}

// One case covers several behaviours. Hosts merge from baseline_hosts, policy and route lists, and
// github.test appears once. Tables are sorted by key, so llm comes before tracker. {{HOST}} is
// filled from the lookup, an unknown field is ignored, and the ports keep their given order,
// including 0.
TEST(PolicyConvert, WritesTheWholeFile) {
  const std::string json = R"({
  "policies": [
    {"id": "gh", "provider": "github", "name": "GitHub", "allowed_hosts": ["github.test", "api.github.test"],
     "routes": [{"route_prefix": "tracker", "upstream": "https://{{HOST}}/api", "credential_key": "gh-token",
                 "env_var": "GH_TOKEN", "inject_mode": "header", "inject_header": "Authorization",
                 "credential_format": "token {}", "allowed_hosts": ["uploads.github.test"],
                 "endpoint_rules": [{"method": "GET", "path": "/repos/**"}, {"method": "POST", "path": "/graphql"}]}]},
    {"id": "ll", "provider": "llm", "name": "LLM", "unknown": {"ignored": [1, 2]},
     "routes": [{"route_prefix": "llm", "upstream": "https://llm.test", "credential_key": "llm-key",
                 "env_var": "", "inject_mode": "header", "inject_header": "x-api-key",
                 "credential_format": "{}", "allowed_hosts": [], "endpoint_rules": []}]}
  ],
  "baseline_hosts": ["pypi.test", "github.test"],
  "kernel_pin": false,
  "allowed_local_ports": [8080, 0, 65535]
}
)";
  constexpr std::string_view kToml = R"([meta]
version = 1
default_action = "allow"

[network]
allowed_hosts = ["api.github.test", "github.test", "pypi.test", "uploads.github.test"]
kernel_pin = false
allowed_local_ports = [8080, 0, 65535]

[network.routes.llm]
upstream = "https://llm.test"
credential_key = "llm-key"
env_var = ""
inject_mode = "header"
inject_header = "x-api-key"
credential_format = "{}"
endpoint_rules = []

[network.routes.tracker]
upstream = "https://git.example.test/api"
credential_key = "gh-token"
env_var = "GH_TOKEN"
inject_mode = "header"
inject_header = "Authorization"
credential_format = "token {}"
endpoint_rules = [
    { method = "GET", path = "/repos/**" },
    { method = "POST", path = "/graphql" }
]
)";
  // count starts at 99, so the final check proves the call overwrites it rather than leaving it
  // alone.
  std::size_t count = 99;
  auto toml = convert_policy_text(json, env_of({{"HOST", "git.example.test"}}), &count);
  ASSERT_TRUE(toml) << toml.error().message();
  EXPECT_EQ(*toml, kToml);
  EXPECT_EQ(count, 2u);
}

struct OutputCase {
  std::string_view what;
  std::string json;
  std::string toml;
};

TEST(PolicyConvert, BuildsHostsAndRoutes) {
  const OutputCase cases[] = {
      {"no policies", R"({"policies": [], "baseline_hosts": ["b.test", "a.test"]})", head(R"("a.test", "b.test")")},
      {"kernel_pin may be turned off", R"({"policies": [], "kernel_pin": false})", head("", "false")},
      {"hosts are merged once and sorted by bytes",
       fmt::format(R"({{"policies": [{}], "baseline_hosts": ["b.test", "Z.test"]}})",
                   policy(route("r", "https://api.example.test", "[]", R"(["b.test", "a.test"])"),
                          R"(["b.test", "\u00e9.test"])")),
       head("\"Z.test\", \"a.test\", \"b.test\", \"\xC3\xA9.test\"") + table("r")},
      {"a single rule has no trailing comma",
       fmt::format(R"({{"policies": [{}]}})",
                   policy(route("r", "https://x.test", R"([{"method": "GET", "path": "/"}])"))),
       head("") + table("r", "https://x.test", "endpoint_rules = [\n    { method = \"GET\", path = \"/\" }\n]\n")},
      {"records given by position",
       R"([[["id", "prov", "n", [["r", "https://p.test", "k", "E", "header", "Authorization", "Bearer {}",)"
       R"( [["GET", "/x"]], ["h.test"]]]]], ["b.test"], true, [22]])",
       head(R"("b.test", "h.test")", "true", "22") +
           table("r", "https://p.test", "endpoint_rules = [\n    { method = \"GET\", path = \"/x\" }\n]\n")},
      {"prefixes that are not bare keys are quoted",
       fmt::format(R"({{"policies": [{}]}})", policy(route("a.b") + ", " + route("") + ", " + route("sp ace") + ", " +
                                                     route("q\\\"") + ", " + route("\u00fc") + ", " + route("A-z_9"))),
       head("") + table("\"\"") + table("A-z_9") + table("\"a.b\"") + table("\"q\\\"\"") + table("\"sp ace\"") +
           table("\"\xC3\xBC\"")},
  };
  // Every output case runs with an empty lookup, so none of them may contain a {{NAME}}
  // placeholder.
  for (const auto& c : cases) {
    auto toml = convert_policy_text(c.json, env_of({}));
    ASSERT_TRUE(toml) << c.what << ": " << toml.error().message();
    EXPECT_EQ(*toml, c.toml) << c.what;
  }
}

TEST(PolicyConvert, QuotesAwkwardTextAsBasicStrings) {
  struct Case {
    std::string_view json;  // as written inside a JSON string
    std::string_view toml;
  };
  const Case cases[] = {
      {R"(plain 'single' {} \u00e9)", "\"plain 'single' {} \xC3\xA9\""},
      {R"(say \"hi\")", R"("say \"hi\"")"},
      {R"(C:\\dir\\)", R"("C:\\dir\\")"},
      {R"(\b\t\n\f\r)", R"("\b\t\n\f\r")"},
      {R"(\u0000\u0001\u001f\u007f)", R"("\u0000\u0001\u001F\u007F")"},
  };
  for (const auto& c : cases) {
    // c.json lands inside a JSON string literal, so its backslash sequences are JSON escapes that
    // the converter decodes before re-quoting.
    const std::string json = fmt::format(
        R"({{"policies": [{{"id": "p", "provider": "v", "name": "n", "routes": [{{"route_prefix": "r",)"
        R"( "upstream": "u", "credential_key": "k", "env_var": "E", "inject_mode": "header", "inject_header": "h",)"
        R"( "credential_format": "{}", "endpoint_rules": [], "allowed_hosts": []}}]}}]}})",
        c.json);
    auto toml = convert_policy_text(json, env_of({}));
    ASSERT_TRUE(toml) << c.json << ": " << toml.error().message();
    // Wrapping the expected line in newlines pins the whole line, so a partial match inside
    // another field cannot pass.
    EXPECT_NE(toml->find(fmt::format("\ncredential_format = {}\n", c.toml)), std::string::npos) << *toml;
  }
}

// Only {{NAME}} with a name of uppercase letters, digits or underscores, not starting with a
// digit, is a placeholder. "{{host}}" and "{{9X}}" stay as written because, if they were
// placeholders, they would have been unset and failed. In "{{{HOST}}}" only the inner pair is
// replaced, which gives "{h}". An empty value is accepted, but a value that is not valid UTF-8
// counts as unset. Unset names are listed in order of appearance, with repeats and joined by ", ".
TEST(PolicyConvert, ResolvesUpstreamPlaceholders) {
  struct Case {
    std::string_view upstream;
    Vars vars;
    std::string_view result;  // the upstream as written, or the unset names
    bool ok;
  };
  const Case cases[] = {
      {"https://{{HOST}}/{{VER}}", {{"HOST", "h.test"}, {"VER", "v2"}}, "https://h.test/v2", true},
      {"https://{{HOST}}/{{VER}}", {{"HOST", "h.test"}}, "VER", false},
      {"https://{{HOST}}/{{VER}}", {}, "HOST, VER", false},
      {"{{A}}-{{A}}", {}, "A, A", false},
      {"{{host}} {{ HOST }} {HOST} {{HOST} {{9X}} {{}}",
       {{"HOST", "h"}},
       "{{host}} {{ HOST }} {HOST} {{HOST} {{9X}} {{}}",
       true},
      {"{{{HOST}}}", {{"HOST", "h"}}, "{h}", true},
      {"{{_X9}}|{{EMPTY}}", {{"_X9", "ok"}, {"EMPTY", ""}}, "ok|", true},
      {"{{BAD}}", {{"BAD", "\xFF"}}, "BAD", false},
      {"{{Q}}", {{"Q", "a\"b"}}, R"(a\"b)", true},
  };
  for (const auto& c : cases) {
    const std::string json = fmt::format(R"({{"policies": [{}]}})", policy(route("r", c.upstream)));
    auto toml = convert_policy_text(json, env_of(c.vars));
    if (c.ok) {
      ASSERT_TRUE(toml) << c.upstream << ": " << toml.error().message();
      // result holds the upstream as it appears in TOML, so a value containing a quote is expected
      // with its backslash escape.
      EXPECT_NE(toml->find(fmt::format("\nupstream = \"{}\"\n", c.result)), std::string::npos) << *toml;
    } else {
      ASSERT_FALSE(toml) << c.upstream;
      EXPECT_EQ(toml.error().kind, ConvertError::Kind::UnsetVariables);
      EXPECT_EQ(toml.error().message(),
                fmt::format("upstream template references unset environment variable(s): {}", c.result));
    }
  }
}

// Route "z" comes before "a" in the input, and only FIRST is reported. So placeholders are
// resolved in input order, not in sorted table order, and the first failing route ends the
// conversion.
TEST(PolicyConvert, StopsAtTheFirstRouteWithUnsetNames) {
  const std::string json =
      fmt::format(R"({{"policies": [{}]}})", policy(route("z", "{{FIRST}}") + ", " + route("a", "{{SECOND}}")));
  auto toml = convert_policy_text(json, env_of({}));
  ASSERT_FALSE(toml);
  EXPECT_EQ(toml.error().detail, "FIRST");
}

// Columns point at the start of the offending value. In the port case, the 6 of 65536 is at column
// 46. For nesting, the first bracket is at column 23 inside the outer object, so column 86 is
// bracket 64, which would open level 65. The 100,000 brackets make the depth limit, not the stack,
// end the parse. The null case also lacks later fields, which shows that a bad value is reported
// before any missing field.
TEST(PolicyConvert, RejectsMalformedDocuments) {
  struct Case {
    std::string json;
    std::string_view detail;
  };
  const std::string missing_env_var = R"({"policies": [{"id": "p", "provider": "v", "name": "n", "routes": [
  {"route_prefix": "r", "upstream": "u", "credential_key": "k", "inject_mode": "m", "inject_header": "h",
   "credential_format": "f", "endpoint_rules": [], "allowed_hosts": []}]}]})";
  const Case cases[] = {
      {missing_env_var, "missing field `env_var` at line 2 column 3"},
      {R"({"policies": [{"id": "p", "provider": "v", "name": "n", "routes": [
  {"route_prefix": "r", "upstream": "u", "credential_key": "k", "env_var": null}]}]})",
       "invalid type: null, expected a string at line 2 column 76"},
      {R"({"baseline_hosts": []})", "missing field `policies` at line 1 column 1"},
      {R"({"policies": [{"id": "a",
  "id": "b"}]})",
       "duplicate key \"id\" at line 2 column 3"},
      {R"({"policies": [], "kernel_pin": "yes"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 32)"},
      {R"({"policies": [], "allowed_local_ports": [80, 65536]})",
       "invalid value: integer `65536`, expected a port number 0 to 65535 at line 1 column 46"},
      {R"({"policies": [], "allowed_local_ports": [-1]})",
       "invalid value: integer `-1`, expected a port number 0 to 65535 at line 1 column 42"},
      {R"({"policies": [], "allowed_local_ports": [80.0]})",
       "invalid type: floating point `80.0`, expected a port number 0 to 65535 at line 1 column 42"},
      {R"({"policies": [], "baseline_hosts": [1]})",
       "invalid type: integer `1`, expected a string at line 1 column 37"},
      {R"({"policies": {}})", "invalid type: object, expected an array at line 1 column 14"},
      {R"("policies")", R"(invalid type: string "policies", expected struct PolicyJson at line 1 column 1)"},
      {"[]",
       "an array of 0 values where PolicyJson needs an object with the fields `policies`, `baseline_hosts`, "
       "`kernel_pin`, `allowed_local_ports` (or an array of at least the required ones, in that order) at line 1 "
       "column 1"},
      {R"([[], [], true, [], 5])",
       "an array of 5 values where PolicyJson needs an object with the fields `policies`, `baseline_hosts`, "
       "`kernel_pin`, `allowed_local_ports` (or an array of at least the required ones, in that order) at line 1 "
       "column 1"},
      {R"({"policies": [["p", "v", "n"]]})",
       "an array of 3 values where PolicyRecord needs an object with the fields `id`, `provider`, `name`, `routes`, "
       "`allowed_hosts` (or an array of at least the required ones, in that order) at line 1 column 15"},
      {R"({"policies": [], "x": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "nesting deeper than 64 levels at line 1 column 86"},
      {"{\"policies\": [], \"baseline_hosts\": [\"\xC3\"]}", "invalid UTF-8 in a string at line 1 column 38"},
      {R"({"policies": [],})", "expected a quoted key at line 1 column 17"},
  };
  // Every malformed document must fail with kind Parse, and the detail must be prefixed exactly by
  // the shared message text.
  for (const auto& c : cases) {
    auto toml = convert_policy_text(c.json, env_of({}));
    ASSERT_FALSE(toml) << c.json.substr(0, 200);
    EXPECT_EQ(toml.error().kind, ConvertError::Kind::Parse);
    EXPECT_EQ(toml.error().message(), fmt::format("failed to parse policy JSON: {}", c.detail));
  }
}

class PolicyConvertFile : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place and creates a unique directory, so tests never share
  // output files.
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "policy_convert_XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string path(std::string_view name) const { return fmt::format("{}/{}", dir_, name); }
  // Binary mode avoids newline translation, and opening without append truncates any earlier
  // contents.
  static void put(const std::string& file, std::string_view text) { std::ofstream(file, std::ios::binary) << text; }
  static std::string get(const std::string& file) {
    std::ostringstream out;
    out << std::ifstream(file, std::ios::binary).rdbuf();
    return out.str();
  }
  static bool exists(const std::string& file) { return ::access(file.c_str(), F_OK) == 0; }

  std::string dir_;
};

// The old output is longer than the new text, so the exact comparison also proves that the file
// was truncated and not overwritten in place.
TEST_F(PolicyConvertFile, WritesTheTextAndCountsPolicies) {
  const std::string in = path("in.json");
  const std::string out = path("out.toml");
  put(in, fmt::format(R"({{"policies": [{}, {}]}})", policy(route("a")), policy(route("b"))));
  put(out, "old contents that are longer than nothing at all, to be truncated\n");
  auto count = convert_policy_file(in, out);
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(get(out), head("") + table("a") + table("b"));
}

TEST_F(PolicyConvertFile, ReportsUnreadableInput) {
  struct Case {
    std::string input;
    std::string contents;  // written first unless empty
    std::string detail;
  };
  const Case cases[] = {
      {path("missing.json"), "", "No such file or directory (os error 2)"},
      {dir_, "", "not a regular file"},
      {path("latin1.json"), "{\"policies\": [],\n\"baseline_hosts\": [\"caf\xE9\"]}",
       "the file is not valid UTF-8 (line 2)"},
  };
  for (const auto& c : cases) {
    // An empty contents field means nothing is written, so missing.json stays absent and dir_
    // stays a directory.
    if (!c.contents.empty()) put(c.input, c.contents);
    auto count = convert_policy_file(c.input, path("out.toml"));
    ASSERT_FALSE(count) << c.input;
    EXPECT_EQ(count.error().kind, ConvertError::Kind::ReadInput);
    EXPECT_EQ(count.error().message(), fmt::format("failed to read policy JSON {}: {}", c.input, c.detail));
    EXPECT_FALSE(exists(path("out.toml")));
  }
}

TEST_F(PolicyConvertFile, RefusesOversizedInput) {
  const std::string in = path("big.json");
  {
    std::ofstream f(in, std::ios::binary);
    f << std::string(kMaxPolicyJsonBytes + 1, ' ');
  }
  auto count = convert_policy_file(in, path("out.toml"));
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), fmt::format("failed to read policy JSON {}: the file is larger than 64 MiB", in));
}

// Both failures, a JSON syntax error and an unset upstream placeholder, must leave the existing
// output byte for byte as it was.
TEST_F(PolicyConvertFile, FailedConversionLeavesOutputUntouched) {
  const std::string in = path("in.json");
  const std::string out = path("out.toml");
  put(out, "keep me\n");
  const std::string_view inputs[] = {
      R"({"policies": [}])",
      R"({"policies": [{"id": "p", "provider": "v", "name": "n", "routes": [{"route_prefix": "r", "upstream":)"
      R"( "{{QUORVIN_TEST_SURELY_UNSET}}", "credential_key": "k", "env_var": "E", "inject_mode": "m",)"
      R"( "inject_header": "h", "credential_format": "f", "endpoint_rules": [], "allowed_hosts": []}]}]})",
  };
  for (const auto input : inputs) {
    put(in, input);
    ASSERT_FALSE(convert_policy_file(in, out)) << input;
    EXPECT_EQ(get(out), "keep me\n") << input;
  }
}

// A prefix repeated across policies is rejected, and the error names the policy of the second use.
// inject_mode must be one of the four listed values.
TEST(PolicyConvert, StopsAtWhatThePolicyCannotCarry) {
  const std::string twice =
      fmt::format(R"({{"policies": [{}, {}]}})", policy(route("r", "https://old.test")), policy(route("r", "https://new.test")));
  auto toml = convert_policy_text(twice, env_of({}));
  ASSERT_FALSE(toml);
  EXPECT_EQ(toml.error().message(), "failed to parse policy JSON: two routes have the prefix 'r' (the second in policy 'p')");
  std::string bearer = fmt::format(R"({{"policies": [{}]}})", policy(route("r")));
  // find matches the quoted "header" value exactly. The key "inject_header" does not match because
  // a '_' precedes its header text, so the eight-character replace changes only inject_mode.
  bearer.replace(bearer.find("\"header\""), 8, "\"bearer\"");
  toml = convert_policy_text(bearer, env_of({}));
  ASSERT_FALSE(toml);
  EXPECT_EQ(toml.error().message(), "failed to parse policy JSON: route 'r': inject_mode 'bearer' is not one of header, "
                                    "url_path, query_param, basic_auth");
}

// With false as the third argument, an existing output is refused. With true, the check callback
// sees the converted text before any write, and a returned message blocks the write. Returning
// nullopt lets the file be replaced.
TEST_F(PolicyConvertFile, ReplacesOnlyWhenAskedAndOnlyWhatPassesTheCheck) {
  const std::string in = path("in.json");
  const std::string out = path("out.toml");
  put(in, fmt::format(R"({{"policies": [{}]}})", policy(route("a"))));
  put(out, "keep me\n");
  auto refused = convert_policy_file(in, out, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), out + " already exists; pass --force to replace it");
  const PolicyCheck rejects = [](const std::string&) { return std::optional<std::string>("bad policy"); };
  auto rejected = convert_policy_file(in, out, true, rejects);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "the converted policy does not pass check, so " + out + " was not written: bad policy");
  EXPECT_EQ(get(out), "keep me\n");
  // Nothing is left beside it either.
  std::size_t entries = 0;
  // starts_with yields a bool that adds as 0 or 1, so any leftover file whose name begins with
  // out.toml would raise the count above one.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) entries += e.path().filename().string().starts_with("out.toml");
  EXPECT_EQ(entries, 1u);
  ASSERT_TRUE(convert_policy_file(in, out, true, [](const std::string&) { return std::optional<std::string>(); }));
  EXPECT_EQ(get(out), head("") + table("a"));
}

// A missing parent directory fails with kind WriteOutput, and nothing is created at the target
// path.
TEST_F(PolicyConvertFile, ReportsUnwritableOutputAndCreatesNothing) {
  const std::string in = path("in.json");
  put(in, R"({"policies": []})");
  const std::string out = path("no-such-dir/out.toml");
  auto count = convert_policy_file(in, out);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().kind, ConvertError::Kind::WriteOutput);
  EXPECT_EQ(count.error().message(),
            fmt::format("failed to write TOML {}: No such file or directory (os error 2)", out));
  EXPECT_FALSE(exists(out));
}

}  // namespace
}  // namespace quorvin::cli
