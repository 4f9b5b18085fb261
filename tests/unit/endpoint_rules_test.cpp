/*
 * Exercises the proxy's endpoint allow-list from end to end. Glob path patterns are turned into
 * anchor-free RE2 text by glob_to_regex, and compile_rules wraps each rule with a compiled
 * matcher. Named presets expand into rule lists. is_endpoint_allowed then checks a request method
 * and path against the compiled rules, using method_matches and normalize_endpoint_path. The
 * helpers that guard against path and method tricks, has_dot_segments and override_methods, are
 * tested on their own. Every test builds its own rules, so no state is shared and the tests can
 * run in any order.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

#include "proxy/routes/endpoint_rules.hpp"

namespace quorvin::proxy {
namespace {

using namespace std::string_view_literals;

// Compiles a single rule. On failure it records the error text through EXPECT_TRUE and returns an
// empty vector, so the caller's size assertion fails cleanly instead of dereferencing an empty
// result.
std::vector<CompiledRule> compile_one(std::string_view method, std::string_view pattern) {
  auto rules = compile_rules({{std::string(method), std::string(pattern)}});
  EXPECT_TRUE(rules.has_value()) << pattern << ": " << (rules ? "" : rules.error());
  return rules ? *rules : std::vector<CompiledRule>{};
}

// Each pattern is compiled under the "*" method so that only the path side is tested. The cases
// pin down that "*" and "?" never cross "/", while "**" spans components only as a whole
// component.
TEST(GlobPattern, MatchesWholeNormalisedPaths) {
  struct Case {
    std::string_view pattern;
    std::string_view path;
    bool matches;
  };
  // Case order does not matter. Each row compiles its own pattern, so a new row can go anywhere
  // within its group.
  const Case cases[] = {
      // literals, letter case significant, regex metacharacters are plain
      {"/api/items", "/api/items", true},
      {"/api/Items/*", "/api/items/1", false},
      {"/api/items", "/api/items/1", false},
      {"/a.b", "/a.b", true},
      {"/a.b", "/axb", false},
      {"/a+b(c)|$^", "/a+b(c)|$^", true},
      {"/a,b", "/a,b", true},
      // *
      {"/api/*", "/api/1", true},
      {"/api/*", "/api/", true},
      {"/api/*", "/api", false},
      {"/api/*", "/api/1/2", false},
      {"/a*c", "/ac", true},
      {"/a*c", "/abbc", true},
      {"/a*c", "/a/c", false},
      {"/api/*", "/api/x\ny", true},
      // ?
      {"/a?c", "/abc", true},
      {"/a?c", "/ac", false},
      {"/a?c", "/a/c", false},
      {"/a?c", "/a\xC3\xA9" "c", true},  // one character, two bytes
      // ** alone
      {"**", "/", true},
      {"**", "/a/b/c", true},
      {"**", "/a\nb", true},
      // trailing /**: one or more components below, not the part itself
      {"/a/**", "/a", false},
      {"/a/**", "/a/b", true},
      {"/a/**", "/a/b/c", true},
      {"/a/**", "/ab", false},
      {"/**", "/", false},
      {"/**", "/x", true},
      {"/a/*/**", "/a/b", false},
      {"/a/*/**", "/a/b/c", true},
      // /**/ in the middle: zero or more components
      {"/a/**/b", "/a/b", true},
      {"/a/**/b", "/a/x/b", true},
      {"/a/**/b", "/a/x/y/b", true},
      {"/a/**/b", "/a/xb", false},
      {"/a/**/b", "/ab", false},
      {"/a/**/**", "/a/b", true},
      {"/a/**/**", "/a", false},
      // leading **/: any leading components
      {"**/b", "/b", true},
      {"**/b", "/x/y/b", true},
      {"**/b", "/x/yb", false},
      {"**/**/c", "/c", true},
      {"**/**/c", "/a/b/c", true},
      // classes
      {"/v[0-9]", "/v1", true},
      {"/v[0-9]", "/vx", false},
      {"/v[0-9]", "/v10", false},
      {"/v[!0-9]", "/vx", true},
      {"/v[!0-9]", "/v1", false},
      {"/a[!x]b", "/a/b", false},
      {"/a[!x]b", "/a\nb", true},
      {"/[abc]", "/b", true},
      {"/[abc]", "/d", false},
      {"/[]a]", "/]", true},
      {"/[!]a]", "/b", true},
      {"/[!]a]", "/]", false},
      {"/[a-]", "/-", true},
      {"/[-a]", "/-", true},
      {"/[\\]x]", "/]", true},
      {"/[\\-]", "/-", true},
      {"/[*?{]", "/*", true},
      {"/[*?{]", "/x", false},
      {"/[\xC3\xA0-\xC3\xBC]", "/\xC3\xB6", true},
      {"/[\xC3\xA0-\xC3\xBC]", "/o", false},
      {"/[^x]", "/^", true},
      // braces
      {"/{a,b}", "/a", true},
      {"/{a,b}", "/b", true},
      {"/{a,b}", "/c", false},
      {"/{a,b}", "/ab", false},
      {"/x{,y}", "/xy", true},
      {"/x{,y}", "/x", false},
      {"/x{a,,b}", "/xb", true},
      {"/x{}", "/x", true},
      {"/x{,}", "/x", true},
      {"/{a,{b,c}d}", "/cd", true},
      {"/{a,{b,c}d}", "/c", false},
      {"/{issue,project}/*", "/project/1", true},
      {"/{a/*,b}", "/a/x", true},
      {"/{a*,b}", "/a/x", false},
      // escapes
      {"/a\\*", "/a*", true},
      {"/a\\*", "/ab", false},
      {"/a\\?", "/a?", true},
      {"/a\\?", "/ab", false},
      {"/\\{a\\}", "/{a}", true},
      {"/\\[a]", "/[a]", true},
      {"/a\\\\b", "/a\\b", true},
      {"/\\a", "/a", true},
      {"/a\\**", "/a*bc", true},
  };
  // FullMatch anchors the expression at both ends, so a pattern must cover the whole path. This is
  // why "/api/items" rejects "/api/items/1" even though the translated text carries no anchors.
  for (const auto& c : cases) {
    const auto rules = compile_one("*", c.pattern);
    ASSERT_EQ(rules.size(), 1u) << c.pattern;
    EXPECT_EQ(RE2::FullMatch(c.path, *rules[0].matcher), c.matches) << c.pattern << " on " << c.path;
  }
}

// Every rejection must give an error of the form "invalid endpoint path pattern '<pattern>':
// <reason>", where the reason is non-empty. Both malformed glob syntax and invalid UTF-8 bytes in
// the pattern are included.
TEST(GlobPattern, MalformedPatternsAreRejected) {
  constexpr std::string_view cases[] = {
      "/a**",   "/**a",  "/a/**b", "***",    "/a/***", "a/**/**b", "/[abc", "/[!", "[]",    "/[a-",
      "/{a,b",  "/{a",   "/a}",    "/a\\",   "/[z-a]", "/{a,**}",  "/{**}", "/[a\\", "\xFF", "/\xC3",
  };
  // Each pattern is compiled under GET alone. Since the method is irrelevant to pattern checking,
  // any failure here comes from the path.
  for (const auto pattern : cases) {
    const auto rules = compile_rules({{"GET", std::string(pattern)}});
    ASSERT_FALSE(rules.has_value()) << pattern;
    const std::string prefix = "invalid endpoint path pattern '" + std::string(pattern) + "': ";
    EXPECT_TRUE(rules.error().starts_with(prefix)) << rules.error();
    EXPECT_GT(rules.error().size(), prefix.size()) << rules.error();
  }
}

// The depth limit is 32. A depth-32 pattern still translates, and one more level fails.
TEST(GlobPattern, BraceNestingIsBounded) {
  const auto nested = [](std::size_t depth) { return "/" + std::string(depth, '{') + "a" + std::string(depth, '}'); };
  // nested(32) gives "/", 32 opening braces, "a" and 32 closing braces. This sits exactly at the
  // limit.
  EXPECT_TRUE(glob_to_regex(nested(32)).has_value());
  const auto deep = glob_to_regex(nested(33));
  ASSERT_FALSE(deep.has_value());
  // The offset counts bytes from the start of the pattern. The slash is at offset 0, so the 33rd
  // opening brace lands at offset 33.
  EXPECT_EQ(deep.error(), "braces nested more than 32 deep at offset 33");
  // Deep enough to have exhausted the stack when nesting was unbounded.
  EXPECT_FALSE(compile_rules({{"GET", nested(100'000)}}).has_value());
  // Siblings are not nesting.
  std::string siblings = "/";
  // One hundred brace groups side by side never exceed depth one, so the nesting limit must not
  // count them.
  for (int i = 0; i < 100; ++i) siblings += "{a,b}";
  EXPECT_TRUE(glob_to_regex(siblings).has_value());
}

TEST(GlobPattern, TranslationIsAnchorFreeRe2) {
  struct Case {
    std::string_view pattern;
    std::string_view regex;
  };
  // "/{a,,b}" becoming "(?:a|b)" shows that empty alternatives are dropped. That explains why
  // "/x{,y}" does not match "/x" in the matching test.
  constexpr Case cases[] = {
      {"/a/*", "/a/[^/]*"},
      {"/a?", "/a[^/]"},
      {"**", ".*"},
      {"/a/**", "/a(?:/[^/]+)+"},
      {"/a/**/b", "/a(?:/[^/]+)*/b"},
      {"**/b", "(?:/[^/]+)*/b"},
      {"/{a,,b}", "/(?:a|b)"},
      {"/[!a-c]", "/[^/\\x{61}-\\x{63}]"},
      {"/a.b", "/a\\.b"},
  };
  for (const auto& c : cases) {
    const auto regex = glob_to_regex(c.pattern);
    ASSERT_TRUE(regex.has_value()) << c.pattern;
    EXPECT_EQ(*regex, c.regex) << c.pattern;
  }
}

// Methods are stored exactly as written, with no case folding and no check on the method text.
TEST(CompileRules, KeepsOrderAndMethodsAsGivenAndStopsAtFirstBadPattern) {
  const auto rules = compile_rules({{"get", "/a"}, {"*", "/b/**"}, {"Patch!", "/c"}});
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].method, "get");
  EXPECT_EQ((*rules)[1].method, "*");
  EXPECT_EQ((*rules)[1].pattern, "/b/**");
  EXPECT_EQ((*rules)[2].method, "Patch!");

  // Both the second and third patterns are malformed, but only the first bad one, "/x**", is
  // reported. The rules that follow it are never reached.
  const auto bad = compile_rules({{"GET", "/ok"}, {"GET", "/x**"}, {"GET", "/[y"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid endpoint path pattern '/x**': '**' at offset 2 is not a whole path component");
  // Compiling "/[y" alone shows it has its own distinct error. This proves the combined call
  // stopped at the earlier pattern.
  EXPECT_EQ(compile_rules({{"GET", "/[y"}}).error(),
            "invalid endpoint path pattern '/[y': unclosed character class at offset 1");
  // An empty list compiles to an empty rule vector, not an error. As the EndpointCheck test shows,
  // an empty vector allows every request.
  EXPECT_TRUE(compile_rules({})->empty());
}

// Each preset must expand to the listed number of rules, and every one of them must compile.
// Preset names are matched exactly: a change of case, a trailing space or an empty name is
// unknown.
TEST(Presets, RuleListsAndUnknownNames) {
  struct Case {
    std::string_view name;
    std::size_t count;
  };
  constexpr Case cases[] = {
      {"jira-read-only", 9},        {"jira-no-delete", 15},        {"jira-read-write", 17},
      {"bitbucket-read-only", 5},   {"bitbucket-read-write", 11},  {"bitbucket-no-webhooks", 29},
  };
  for (const auto& c : cases) {
    const auto rules = expand_preset(c.name);
    ASSERT_TRUE(rules.has_value()) << c.name;
    EXPECT_EQ(rules->size(), c.count) << c.name;
    EXPECT_TRUE(compile_rules(*rules).has_value()) << c.name;
  }
  for (const auto name : {"Jira-Read-Only"sv, "jira-read-only "sv, ""sv, "github"sv}) {
    ASSERT_FALSE(expand_preset(name).has_value()) << name;
    EXPECT_EQ(expand_preset(name).error(), "unknown preset '" + std::string(name) + "'");
  }

  // jira-read-write is jira-no-delete with two DELETE rules, each right after its PUT.
  auto expected = *expand_preset("jira-no-delete");
  expected.insert(expected.begin() + 2, {"DELETE", "/rest/api/3/issue/*"});
  expected.insert(expected.begin() + 9, {"DELETE", "/rest/api/3/issue/*/comment/*"});
  ASSERT_EQ(expected[8], (policy::EndpointRule{"PUT", "/rest/api/3/issue/*/comment/*"}));
  EXPECT_EQ(*expand_preset("jira-read-write"), expected);

  const std::vector<policy::EndpointRule> read_only = {
      {"GET", "/2.0/repositories/*"},   {"GET", "/2.0/repositories/*/*"}, {"GET", "/2.0/repositories/*/*/**"},
      {"GET", "/2.0/workspaces/*"},     {"GET", "/2.0/workspaces/*/**"},
  };
  EXPECT_EQ(*expand_preset("bitbucket-read-only"), read_only);
  const auto read_write = *expand_preset("bitbucket-read-write");
  const std::vector<std::string> four = {"GET", "POST", "PUT", "DELETE"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(read_write[3 + i], (policy::EndpointRule{four[i], "/2.0/repositories/*/*"}));
    EXPECT_EQ(read_write[7 + i], (policy::EndpointRule{four[i], "/2.0/repositories/*/*/**"}));
  }
}

// Each row runs one request through a preset compiled from scratch. This checks pattern
// translation, method matching and path normalisation together against realistic paths.
TEST(Presets, AllowedAndDeniedSamples) {
  struct Case {
    std::string_view preset;
    std::string_view method;
    std::string_view path;
    bool allowed;
  };
  constexpr std::string_view jr = "jira-read-only", jn = "jira-no-delete", jw = "jira-read-write";
  constexpr std::string_view br = "bitbucket-read-only", bw = "bitbucket-read-write", bn = "bitbucket-no-webhooks";
  // Some rows cover normalisation rather than the rules themselves. A query after "?" is ignored,
  // and doubled or trailing slashes collapse. "%2F" decodes into a real separator, so "A%2FB"
  // becomes two components that a single "*" cannot cover. Method case is ignored.
  constexpr Case cases[] = {
      {jr, "GET", "/rest/api/3/issue/PROJ-1", true},
      {jr, "GET", "/rest/api/3/issue/PROJ-1/comment", true},
      {jr, "GET", "/rest/api/3/issue/PROJ-1/comment/10", true},
      {jr, "GET", "/rest/api/3/issue/PROJ-1/transitions", true},
      {jr, "GET", "/rest/api/3/issue", false},
      {jr, "POST", "/rest/api/3/issue/PROJ-1/comment", false},
      {jr, "DELETE", "/rest/api/3/issue/PROJ-1", false},
      {jr, "GET", "/rest/api/3/search?jql=x", true},
      {jr, "GET", "/rest/api/3/search/", true},
      {jr, "GET", "/rest/api/3/search/jql/x", true},
      {jr, "GET", "/rest/api/3/project", true},
      {jr, "GET", "/rest/api/3/project/KEY", true},
      {jr, "GET", "/rest/api/3/project/KEY/versions", true},
      {jr, "get", "/rest/api/3/issue/PROJ-1", true},
      {jr, "GET", "//rest//api/3/issue//PROJ-1/", true},
      {jr, "GET", "/rest/api/3/issue/A%2FB", false},
      {jr, "GET", "/rest/api/3/myself", false},
      {jr, "GET", "/REST/api/3/issue/PROJ-1", false},
      {jn, "PUT", "/rest/api/3/issue/PROJ-1", true},
      {jn, "POST", "/rest/api/3/issue", true},
      {jn, "POST", "/rest/api/3/issue/bulk", true},
      {jn, "POST", "/rest/api/3/issue/PROJ-1/comment", true},
      {jn, "PUT", "/rest/api/3/issue/PROJ-1/comment/10", true},
      {jn, "POST", "/rest/api/3/issue/PROJ-1/transitions", true},
      {jn, "DELETE", "/rest/api/3/issue/PROJ-1", false},
      {jn, "DELETE", "/rest/api/3/issue/PROJ-1/comment/10", false},
      {jn, "POST", "/rest/api/3/search", false},
      {jw, "DELETE", "/rest/api/3/issue/PROJ-1", true},
      {jw, "DELETE", "/rest/api/3/issue/PROJ-1/comment/10", true},
      {jw, "DELETE", "/rest/api/3/project/KEY", false},
      {br, "GET", "/2.0/repositories/ws", true},
      {br, "GET", "/2.0/repositories/ws/repo", true},
      {br, "GET", "/2.0/repositories/ws/repo/hooks", true},
      {br, "GET", "/2.0/workspaces/ws", true},
      {br, "GET", "/2.0/workspaces/ws/members", true},
      {br, "GET", "/2.0/repositories", false},
      {br, "GET", "/2.0/user", false},
      {br, "POST", "/2.0/repositories/ws/repo", false},
      {bw, "POST", "/2.0/repositories/ws/repo/hooks", true},
      {bw, "DELETE", "/2.0/repositories/ws/repo", true},
      {bw, "PUT", "/2.0/repositories/ws/repo/src/main/x", true},
      {bw, "POST", "/2.0/repositories/ws", false},
      {bw, "POST", "/2.0/workspaces/ws/x", false},
      {bw, "PATCH", "/2.0/repositories/ws/repo", false},
      {bn, "POST", "/2.0/repositories/ws/repo/hooks", false},
      {bn, "GET", "/2.0/repositories/ws/repo/hooks", false},
      {bn, "DELETE", "/2.0/repositories/ws/repo/hooks/1", false},
      {bn, "GET", "/2.0/repositories/ws/repo/permissions-config/users", false},
      {bn, "GET", "/2.0/workspaces/ws/hooks", true},
      {bn, "DELETE", "/2.0/repositories/ws/repo", true},
      {bn, "GET", "/2.0/repositories/ws/repo/refs", false},
      {bn, "GET", "/2.0/repositories/ws/repo/refs/branches", true},
      {bn, "POST", "/2.0/repositories/ws/repo/refs/branches", true},
      {bn, "DELETE", "/2.0/repositories/ws/repo/refs/branches/main", true},
      {bn, "GET", "/2.0/repositories/ws/repo/pullrequests", true},
      {bn, "POST", "/2.0/repositories/ws/repo/pullrequests", true},
      {bn, "GET", "/2.0/repositories/ws/repo/pullrequests/1", true},
      {bn, "PUT", "/2.0/repositories/ws/repo/pullrequests/1", true},
      {bn, "DELETE", "/2.0/repositories/ws/repo/pullrequests/1", true},
      {bn, "POST", "/2.0/repositories/ws/repo/pullrequests/1/merge", true},
      {bn, "POST", "/2.0/repositories/ws/repo/pullrequests/1/decline", true},
      {bn, "POST", "/2.0/repositories/ws/repo/pullrequests/1/approve", false},
      {bn, "GET", "/2.0/repositories/ws/repo/pullrequests/1/comments", true},
      {bn, "POST", "/2.0/repositories/ws/repo/pullrequests/1/comments", true},
      {bn, "GET", "/2.0/repositories/ws/repo/pullrequests/1/comments/2", true},
      {bn, "PUT", "/2.0/repositories/ws/repo/pullrequests/1/comments/2", true},
      {bn, "DELETE", "/2.0/repositories/ws/repo/pullrequests/1/comments/2", true},
      {bn, "GET", "/2.0/repositories/ws/repo/diff", true},
      {bn, "GET", "/2.0/repositories/ws/repo/diffstat", true},
      {bn, "GET", "/2.0/repositories/ws/repo/commit/abc", true},
      {bn, "GET", "/2.0/repositories/ws/repo/commits", false},
      {bn, "GET", "/2.0/repositories/ws/repo/src/main/README.md", true},
      {bn, "POST", "/2.0/repositories/ws/repo/src/main/README.md", false},
      {bn, "POST", "/2.0/repositories/ws/repo/pipelines/", false},
      {bn, "POST", "/2.0/repositories/ws/repo/pipelines/x", true},
      // URL parsing turns a raw "\" into "/", so this would reach the hooks upstream.
      {bn, "DELETE", "/2.0/repositories/ws/repo\\hooks\\1", false},
      {bn, "GET", "/2.0/repositories/ws/repo\\pullrequests", true},
      // The rules see ".." as a plain segment; has_dot_segments is what stops this one.
      {bn, "POST", "/2.0/repositories/ws/repo/refs/../hooks", true},
  };
  // The preset is expanded and dereferenced without a check. That is fine because the Presets test
  // above already asserts these six names exist.
  for (const auto& c : cases) {
    const auto rules = compile_rules(*expand_preset(c.preset));
    ASSERT_TRUE(rules.has_value());
    EXPECT_EQ(is_endpoint_allowed(*rules, c.method, c.path), c.allowed) << c.preset << ' ' << c.method << ' '
                                                                         << c.path;
  }
}

// With no rules at all, every method and path is allowed.
TEST(EndpointCheck, NoRulesAllowsEverythingAndStarAllowsEveryMethod) {
  for (const auto method : {"GET"sv, "DELETE"sv, "BREW"sv}) {
    EXPECT_TRUE(is_endpoint_allowed({}, method, "/anything/at/all?x=1")) << method;
  }
  const auto star = compile_one("*", "/items/*");
  EXPECT_TRUE(is_endpoint_allowed(star, "DELETE", "/items/1"));
  EXPECT_FALSE(is_endpoint_allowed(star, "DELETE", "/other/1"));
  // A later rule still gets its turn after an earlier one fails on method or path.
  const auto rules = *compile_rules({{"GET", "/a"}, {"POST", "/b"}});
  EXPECT_TRUE(is_endpoint_allowed(rules, "post", "/b"));
  EXPECT_FALSE(is_endpoint_allowed(rules, "POST", "/a"));
  // What follows a "#" never reaches the upstream, so it cannot help a request match.
  const auto readme = compile_one("GET", "/repos/*/readme");
  EXPECT_TRUE(is_endpoint_allowed(readme, "GET", "/repos/x/readme"));
  EXPECT_FALSE(is_endpoint_allowed(readme, "GET", "/repos/x#/readme"));
}

TEST(EndpointCheck, MethodMatching) {
  struct Case {
    std::string_view rule;
    std::string_view request;
    bool matches;
  };
  // Matching ignores case but otherwise requires equality, so trailing spaces or extra letters
  // fail. "*" is a wildcard only on the rule side. A request method of "*" matches only a rule of
  // "*", and an empty rule method matches nothing.
  constexpr Case cases[] = {
      {"GET", "GET", true},    {"GET", "get", true},     {"get", "GET", true},      {"Get", "gEt", true},
      {"*", "DELETE", true},   {"*", "anything", true},  {"*", "", true},           {"GET", "POST", false},
      {"GET", "GETS", false},  {"POST", "POST ", false}, {"GET", "*", false},       {"", "GET", false},
  };
  for (const auto& c : cases) EXPECT_EQ(method_matches(c.rule, c.request), c.matches) << c.rule << " vs " << c.request;
}

// Normalisation first cuts off the query and fragment, then percent-decodes in a single pass. As a
// result, "%3F" and "%23" survive as literal "?" and "#", and "%252F" decodes only once, to "%2F".
// Malformed escapes are kept as written, and dot segments are left alone.
TEST(EndpointCheck, PathNormalisation) {
  struct Case {
    std::string_view input;
    std::string_view normalised;
  };
  // Decoding runs before slashes are collapsed. That is why "/a%2fb%2F" loses the trailing slash
  // it gained from decoding. Backslashes become "/", but a decoded "%5C" stays a backslash.
  // Invalid UTF-8, whether raw or decoded, is replaced by the same three-byte sequence.
  const Case cases[] = {
      {"/", "/"},
      {"", "/"},
      {"//", "/"},
      {"?x=1", "/"},
      {"/a/b/", "/a/b"},
      {"a/b", "/a/b"},
      {"//rest//api/3/issue//PROJ-1/", "/rest/api/3/issue/PROJ-1"},
      {"/a?x=/b", "/a"},
      {"/a?b?c", "/a"},
      {"/a%2Fb", "/a/b"},
      {"/a%2fb%2F", "/a/b"},
      {"/%41%62", "/Ab"},
      {"/a%3Fb", "/a?b"},
      {"/a%25", "/a%"},
      {"/a%252F", "/a%2F"},
      {"/a%", "/a%"},
      {"/a%4", "/a%4"},
      {"/a%zz%4g", "/a%zz%4g"},
      {"/%C3%A9", "/\xC3\xA9"},
      {"/%FF", "/\xEF\xBF\xBD"},
      {"/a\xC3", "/a\xEF\xBF\xBD"},
      {"/a%00b", "/a\0b"sv},
      {"/a/./b/../c", "/a/./b/../c"},
      {"/a/%2e%2e/b", "/a/../b"},
      {"/a\\b\\", "/a/b"},
      {"/a%5Cb", "/a\\b"},
      {"/a?x=\\y", "/a"},
      {"/a#/b", "/a"},
      {"/a?x#/b", "/a"},
      {"/a%23/b", "/a#/b"},
  };
  // The NUL row uses a "sv" literal so its expected length includes "b". A plain const char* would
  // end the string_view at the NUL.
  for (const auto& c : cases) EXPECT_EQ(normalize_endpoint_path(c.input), c.normalised) << c.input;
}

// A dot segment counts whether it is written directly or only appears after decoding. Separators
// include "/", "\\", "?", "#" and ";". Tabs and line breaks inside a segment are ignored, and
// percent-decoding is repeated, so "%25252e" still reads as a dot. Text inside the query or
// fragment is not examined.
TEST(DotSegments, DetectsWhatUrlParsingWouldResolve) {
  struct Case {
    std::string_view path;
    bool has;
  };
  // The negative rows mark the boundaries. Three dots, or a dot joined to other characters as in
  // ".b", "..b" or "%2E%2Ex", is an ordinary segment. A lone "%2" with no second hex digit does
  // not decode to anything.
  constexpr Case cases[] = {
      {"/a/./b", true},
      {"/a/../b", true},
      {"/.", true},
      {"/..", true},
      {"/a/..", true},
      {"./a", true},
      {"/a/%2e/b", true},
      {"/a/%2E/b", true},
      {"/a/%2e%2e/b", true},
      {"/a/%2E%2e", true},
      {"/a/.%2E/b", true},
      {"/a/%2e./b", true},
      {"/a/..?x", true},
      {"/a/..#frag", true},
      {"/a\\..\\b", true},
      {"/a/.\t./b", true},
      {"/a/%2\ne/b", true},
      {"/2.0/repositories/w/r/refs/../hooks", true},
      {"/a/b?x=/../", false},
      {"/a/b#/../", false},
      {"/a/.../b", false},
      {"/a/.b", false},
      {"/a/b.", false},
      {"/a/..b", false},
      {"/a/%2e%2e%2e", false},
      // Whatever an upstream may decode, split at or read as a dot.
      {"/api/..%2Fadmin", true},
      {"/api/%2e%2e%2fadmin", true},
      {"/api/x%2F..%2F..%2Fadmin", true},
      {"/api/..;/admin", true},
      {"/api/..%3b/admin", true},
      {"/api/..%5cadmin", true},
      {"/proj/..%2F..%2Fadmin", true},
      {"/a/%2e%2f", true},
      {"/a/%252e", true},
      {"/a/%25252e%25252e/b", true},
      {"/a/%c0%ae%c0%ae/b", true},
      {"/a/\xEF\xBC\x8E/b", true},
      {"/a/%2", false},
      {"/a/b;v=1/c", false},
      {"/a/%2e%2e%2e%2fb", false},
      {"/a/%2E%2Ex", false},
      {"/2.0/repositories", false},
      {"/a/b", false},
      {"/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_dot_segments(c.path), c.has) << c.path;
}

// Three header names are recognised, matched without regard to case and with their values trimmed.
// The "_method" query parameter is also recognised, including its percent-encoded name
// "%5fmethod". Results come back with headers first, then parameters, each in the order they
// appear. Unrelated headers, other parameter names and anything after "#" are ignored.
TEST(OverrideMethods, HeadersAndTheQueryParameterInEveryForm) {
  const std::string headers =
      "Host: x\r\nX-HTTP-Method-Override: DELETE\r\nx-http-method:  PUT \r\nX-Method-Override: PATCH\r\n"
      "X-Other: GET\r\n";
  EXPECT_EQ(override_methods(headers, "/a?_method=POST&%5fmethod=DELETE&x_method=GET#_method=TRACE"),
            (std::vector<std::string>{"DELETE", "PUT", "PATCH", "POST", "DELETE"}));
  // A parameter named just "method" is not an override, so the result is empty.
  EXPECT_TRUE(override_methods("Host: x\r\n", "/a?method=DELETE").empty());
}

}  // namespace
}  // namespace quorvin::proxy
