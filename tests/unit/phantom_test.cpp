/*
 * Tests how a route's phantom token is checked, stripped and swapped for the real credential.
 * validate_phantom looks for the phantom in the request head or URL according to phantom_mode.
 * strip_phantom takes it out of the URL only when inject_mode places the real credential
 * elsewhere. inject_into_url and credential_header_line then put the real credential into the URL
 * or a header line. Settings hold the fields that cases vary, and credential() turns them into a
 * LoadedCredential.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "common/encoding.hpp"
#include "log_capture.hpp"
#include "proxy/routes/phantom.hpp"

namespace quorvin::proxy {
namespace {

using policy::InjectMode;
using Kind = ProxyError::Kind;

constexpr std::string_view kPhantom = "ph4nt0m";
// Holds a / and a +, so tests can see both percent-encoded in query values.
constexpr std::string_view kReal = "real/se+cret";

// Defaults to Header mode on both sides with the Authorization header. The helpers below set both
// modes together, and tests that need them apart change one afterwards.
struct Settings {
  InjectMode phantom_mode = InjectMode::Header;
  InjectMode inject_mode = InjectMode::Header;
  std::string phantom_header = "Authorization";
  std::optional<std::string> phantom_pattern;
  std::optional<std::string> phantom_param;
  std::optional<std::string> pattern;
  std::optional<std::string> replacement;
  std::optional<std::string> param;
  std::string_view phantom = kPhantom;
};

// header_value always holds a Bearer line for the real value whatever the mode;
// CredentialHeaderLine overrides it to test BasicAuth.
LoadedCredential credential(const Settings& s) {
  LoadedCredential c;
  c.value = common::Secret(std::string(kReal));
  c.phantom_token = common::Secret(std::string(s.phantom));
  c.inject_header = "Authorization";
  c.phantom_header = s.phantom_header;
  c.header_value = common::Secret("Bearer " + std::string(kReal));
  c.path_pattern = s.pattern;
  c.phantom_path_pattern = s.phantom_pattern;
  c.path_replacement = s.replacement;
  c.query_param_name = s.param;
  c.phantom_query_param = s.phantom_param;
  c.inject_mode = s.inject_mode;
  c.phantom_mode = s.phantom_mode;
  return c;
}

Settings header_mode(std::string name = "Authorization") {
  Settings s;
  s.phantom_header = std::move(name);
  return s;
}
Settings basic_mode() {
  Settings s;
  s.phantom_mode = s.inject_mode = InjectMode::BasicAuth;
  return s;
}
Settings path_mode(std::optional<std::string> pattern) {
  Settings s;
  s.phantom_mode = s.inject_mode = InjectMode::UrlPath;
  s.phantom_pattern = s.pattern = std::move(pattern);
  return s;
}
// The phantom can differ per case so the query tests can compare values holding + and %.
Settings query_mode(std::optional<std::string> name, std::string_view phantom = kPhantom) {
  Settings s;
  s.phantom_mode = s.inject_mode = InjectMode::QueryParam;
  s.phantom_param = s.param = std::move(name);
  s.phantom = phantom;
  return s;
}

std::string b64(std::string_view s) { return common::base64_encode(s); }

TEST(ValidatePhantom, EveryModeAndMessage) {
  // head carries header lines for Header and BasicAuth modes, and path carries the request target
  // for UrlPath and QueryParam.
  struct Case {
    const char* what;
    Settings settings;
    std::string head;
    std::string path;
    std::optional<Kind> error;  // nullopt: accepted
    std::string text;           // the warning logged, or the HttpParse message
  };
  // Header mode matches the name case-insensitively, as the Kelvin case shows, and the Bearer word
  // is optional and case-free. Only the first line with the name is read, and a blank before the
  // colon hides the header. BasicAuth takes the decoded value whole, after a colon, or before an
  // empty password, but refuses a non-empty password after the phantom. Unpadded base64 is
  // refused.
  const std::string ok = std::string(kPhantom);
  // UrlPath finds the pattern anywhere in the path, and an empty suffix lets the token end at /, ?
  // or the end. QueryParam percent-decodes the value, keeps + as +, compares malformed escapes and
  // non-UTF-8 results raw, lets the first pair decide, matches names case-sensitively, and treats
  // a pair without = as absent.
  const Case cases[] = {
      // Header
      {"bearer", header_mode(), "GET / HTTP/1.1\r\nAuthorization: Bearer " + ok + "\r\n\r\n", "/", {}, ""},
      {"bearer any case, extra blanks", header_mode(), "authorization:   bEaReR   " + ok + "  \r\n", "/", {}, ""},
      {"bare token", header_mode(), "Authorization: " + ok + "\r\n", "/", {}, ""},
      {"bare line feeds", header_mode(), "Host: a\nAuthorization: Bearer " + ok + "\n", "/", {}, ""},
      {"custom header", header_mode("X-Api-Key"), "x-api-key: " + ok + "\r\n", "/", {}, ""},
      {"Kelvin sign lowercases to k", header_mode("X-Api-Key"), "X-Api-\xE2\x84\xAA" "ey: " + ok + "\r\n", "/", {}, ""},
      {"wrong token", header_mode(), "Authorization: Bearer nope\r\n", "/", Kind::InvalidRouteToken,
       "Invalid phantom token in Authorization header"},
      {"only the first line counts", header_mode(),
       "Authorization: Bearer nope\r\nAuthorization: Bearer " + ok + "\r\n", "/", Kind::InvalidRouteToken,
       "Invalid phantom token in Authorization header"},
      {"blank before the colon", header_mode(), "Authorization : Bearer " + ok + "\r\n", "/", Kind::InvalidRouteToken,
       "Missing Authorization header for phantom token validation"},
      {"absent", header_mode("X-Api-Key"), "Host: a\r\n", "/", Kind::InvalidRouteToken,
       "Missing X-Api-Key header for phantom token validation"},
      {"longer name only", header_mode(), "Authorization-X: " + ok + "\r\n", "/", Kind::InvalidRouteToken,
       "Missing Authorization header for phantom token validation"},
      {"not UTF-8", header_mode(), "Authorization: Bearer " + ok + "\r\nX: \xff\r\n", "/", Kind::InvalidRouteToken, ""},
      {"prefix of the token", header_mode(), "Authorization: Bearer ph4nt0\r\n", "/", Kind::InvalidRouteToken,
       "Invalid phantom token in Authorization header"},
      {"Basic is not Bearer", header_mode(), "Authorization: Basic " + b64(ok) + "\r\n", "/", Kind::InvalidRouteToken,
       "Invalid phantom token in Authorization header"},
      // BasicAuth
      {"basic base64", basic_mode(), "Authorization: Basic " + b64(ok) + "\r\n", "/", {}, ""},
      {"basic any case", basic_mode(), "authorization: bAsIc   " + b64(ok) + " \r\n", "/", {}, ""},
      {"basic bare token", basic_mode(), "Authorization: " + ok + "\r\n", "/", {}, ""},
      // What clients send for user:password credentials.
      {"basic as the password", basic_mode(), "Authorization: Basic " + b64("agent:" + ok) + "\r\n", "/", {}, ""},
      {"basic as the password, no user", basic_mode(), "Authorization: Basic " + b64(":" + ok) + "\r\n", "/", {}, ""},
      {"basic as the user", basic_mode(), "Authorization: Basic " + b64(ok + ":") + "\r\n", "/", {}, ""},
      {"basic as the user with a password", basic_mode(), "Authorization: Basic " + b64(ok + ":x") + "\r\n", "/",
       Kind::InvalidRouteToken, "Invalid phantom token in Authorization header (BasicAuth)"},
      {"basic wrong", basic_mode(), "Authorization: Basic " + b64("user:wrong") + "\r\n", "/", Kind::InvalidRouteToken,
       "Invalid phantom token in Authorization header (BasicAuth)"},
      {"basic unpadded", basic_mode(), "Authorization: Basic cGg0bnQwbQ\r\n", "/", Kind::InvalidRouteToken,
       "Invalid phantom token in Authorization header (BasicAuth)"},
      {"basic decodes to non-UTF-8", basic_mode(), "Authorization: Basic " + b64("\xff\xfe") + "\r\n", "/",
       Kind::InvalidRouteToken, "Invalid phantom token in Authorization header (BasicAuth)"},
      {"basic missing", basic_mode(), "Host: a\r\n", "/", Kind::InvalidRouteToken,
       "Missing Authorization header for phantom token validation"},
      // UrlPath
      {"path", path_mode("/bot{}/"), "", "/bot" + ok + "/getMe", {}, ""},
      {"path after a base", path_mode("/bot{}/"), "", "/api/bot" + ok + "/getMe?x=1", {}, ""},
      {"path empty suffix to slash", path_mode("/key/{}"), "", "/key/" + ok + "/items", {}, ""},
      {"path empty suffix to query", path_mode("/key/{}"), "", "/key/" + ok + "?a=b", {}, ""},
      {"path empty suffix to end", path_mode("/key/{}"), "", "/key/" + ok, {}, ""},
      {"path wrong", path_mode("/bot{}/"), "", "/botnope/getMe", Kind::InvalidRouteToken, "Invalid phantom token in URL path"},
      {"path without prefix", path_mode("/bot{}/"), "", "/getMe", Kind::InvalidRouteToken,
       "Missing phantom token in URL path (pattern: /bot{}/)"},
      {"path without suffix", path_mode("/bot{}/"), "", "/bot" + ok, Kind::InvalidRouteToken,
       "Missing phantom token in URL path (pattern: /bot{}/)"},
      {"path pattern absent", path_mode(std::nullopt), "", "/x", Kind::HttpParse,
       "url_path mode requires path_pattern"},
      {"path pattern with two holes", path_mode("/a/{}/{}"), "", "/x", Kind::HttpParse,
       "invalid path_pattern '/a/{}/{}': must contain exactly one {}"},
      {"path pattern without a hole", path_mode("/a/"), "", "/a/", Kind::HttpParse,
       "invalid path_pattern '/a/': must contain exactly one {}"},
      // QueryParam
      {"query", query_mode("key"), "", "/x?key=" + ok, {}, ""},
      {"query among others", query_mode("key"), "", "/x?a=1&flag&key=" + ok + "&key=nope", {}, ""},
      {"query percent-encoded", query_mode("key"), "", "/x?key=%70h4nt%30m", {}, ""},
      {"query plus stays plus", query_mode("key", "a+b"), "", "/x?key=a+b", {}, ""},
      {"query %2B is plus", query_mode("key", "a+b"), "", "/x?key=a%2Bb", {}, ""},
      {"query plus is no blank", query_mode("key", "a b"), "", "/x?key=a+b", Kind::InvalidRouteToken,
       "Invalid phantom token in query parameter 'key'"},
      {"query stray percent", query_mode("key", "a%zz%"), "", "/x?key=a%zz%", {}, ""},
      {"query non-UTF-8 compares raw", query_mode("key", "%FF"), "", "/x?key=%FF", {}, ""},
      {"query wrong", query_mode("key"), "", "/x?key=nope", Kind::InvalidRouteToken,
       "Invalid phantom token in query parameter 'key'"},
      {"query first pair decides", query_mode("key"), "", "/x?key=nope&key=" + ok, Kind::InvalidRouteToken,
       "Invalid phantom token in query parameter 'key'"},
      {"query name case counts", query_mode("key"), "", "/x?KEY=" + ok, Kind::InvalidRouteToken,
       "Missing phantom token in query parameter 'key'"},
      {"query pair without =", query_mode("key"), "", "/x?key", Kind::InvalidRouteToken,
       "Missing phantom token in query parameter 'key'"},
      {"query absent", query_mode("key"), "", "/x", Kind::InvalidRouteToken, "Missing phantom token in query parameter 'key'"},
      {"query name absent", query_mode(std::nullopt), "", "/x?key=1", Kind::HttpParse,
       "query_param mode requires query_param_name"},
  };
  // A refusal's line is written once and then folded: a process knocking on a route's door
  // again and again does not flood the log.
  std::set<std::string> written;
  // HttpParse errors come from bad settings and log nothing. The not-UTF-8 case is refused
  // silently. written mirrors the log's folding: a warning text already seen must yield no output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cred = credential(c.settings);
    std::expected<void, ProxyError> result;
    const std::string out = test::captured_log([&] { result = validate_phantom(cred, c.head, c.path); });
    if (!c.error) {
      EXPECT_TRUE(result) << result.error().message();
      EXPECT_EQ(out, "");
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, *c.error);
    if (*c.error == Kind::HttpParse) {
      EXPECT_EQ(result.error().subject, c.text);
      EXPECT_EQ(out, "");
    } else if (c.text.empty()) {
      EXPECT_EQ(out, "");
    } else if (!written.insert(c.text).second) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find("WARN quorvin_proxy::reverse: " + c.text + "\n"), std::string::npos) << out;
    }
  }
}

TEST(StripPhantom, RemovesTheTokenOnlyWhereTheCredentialGoesElsewhere) {
  // Path cases: the matched pattern and token are cut out and the pieces around them joined with a
  // single slash, while the query stays. For example, /x/v1/TOKEN?a=1 becomes /x/?a=1 but
  // /x/v1/TOKEN becomes /x. A pattern without a leading slash still matches after one. An
  // unmatched path or a two-hole pattern passes unchanged.
  const auto path_to_header = [](std::string pattern) {
    Settings s = path_mode(std::move(pattern));
    s.inject_mode = InjectMode::Header;
    return s;
  };
  // Query cases drop every key=... pair but keep a bare key and names like keyx. The ? goes too
  // when nothing is left.
  const auto query_to_header = [](std::optional<std::string> name) {
    Settings s = query_mode(std::move(name));
    s.inject_mode = InjectMode::Header;
    return s;
  };
  struct Case {
    Settings settings;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {path_to_header("/bot{}/"), "/botTOKEN/getMe", "/getMe"},
      {path_to_header("/bot{}/"), "/api/botTOKEN/getMe", "/api/getMe"},
      {path_to_header("/bot{}/"), "/botTOKEN/", "/"},
      {path_to_header("/v1/{}"), "/v1/TOKEN/items", "/items"},
      {path_to_header("/v1/{}"), "/x/v1/TOKEN", "/x"},
      {path_to_header("/v1/{}"), "/x/v1/TOKEN?a=1", "/x/?a=1"},
      {path_to_header("tok-{}-x"), "/a/tok-TOKEN-x/b", "/a/b"},
      {path_to_header("K{}-"), "/a/KTOKEN-b", "/a/b"},
      {path_to_header("bot{}/"), "botTOKEN/getMe", "/getMe"},
      {path_to_header("/bot{}/"), "/other", "/other"},
      {path_to_header("/bot{}/"), "/botTOKEN", "/botTOKEN"},
      {path_to_header("/a/{}/{}"), "/a/b/c", "/a/b/c"},
      {path_mode("/bot{}/"), "/botTOKEN/getMe", "/botTOKEN/getMe"},  // same mode: left for injection
      {query_to_header("key"), "/x?key=TOKEN&a=1", "/x?a=1"},
      {query_to_header("key"), "/x?a=1&key=TOKEN&key=again&keyx=1&key", "/x?a=1&keyx=1&key"},
      {query_to_header("key"), "/x?key=TOKEN", "/x"},  // no empty query left behind
      {query_to_header("key"), "/x", "/x"},
      {query_to_header(std::nullopt), "/x?key=TOKEN", "/x?key=TOKEN"},
      {query_mode("key"), "/x?key=TOKEN", "/x?key=TOKEN"},
      {header_mode(), "/x?key=TOKEN", "/x?key=TOKEN"},
      {basic_mode(), "/botTOKEN/", "/botTOKEN/"},
  };
  // Same-mode, Header and BasicAuth credentials leave the path as it came.
  for (const auto& c : cases) EXPECT_EQ(strip_phantom(credential(c.settings), c.path), c.expected) << c.path;
}

TEST(InjectIntoUrl, PutsTheRealCredentialInPlace) {
  // Phantom in a header, credential in the path. The pattern's hole, or the replacement's when one
  // is set, is filled with the real value, and that text takes the pattern's place. For example,
  // /api/botTOKEN/getMe?x=1 with /v2/bot{}/ gives /api/v2/bot<real>/getMe?x=1. The value goes in
  // unencoded.
  const auto path_settings = [](std::optional<std::string> pattern, std::optional<std::string> replacement) {
    Settings s = path_mode(std::move(pattern));
    s.phantom_mode = InjectMode::Header;
    s.replacement = std::move(replacement);
    return s;
  };
  const std::string real(kReal);
  // kReal as a query value: / becomes %2F and + becomes %2B.
  const std::string encoded = "real%2Fse%2Bcret";
  struct Case {
    Settings settings;
    std::string path;
    std::string expected;  // the new path, or the HttpParse message
    bool ok = true;
  };
  // Every key=... pair has its value replaced. A bare key stays as it is and a new pair is
  // appended. A trailing ? leaves an empty pair before the new one.
  const Case cases[] = {
      {path_settings("/bot{}/", std::nullopt), "/botTOKEN/getMe", "/bot" + real + "/getMe"},
      {path_settings("/bot{}/", "/v2/bot{}/"), "/api/botTOKEN/getMe?x=1", "/api/v2/bot" + real + "/getMe?x=1"},
      {path_settings("/key/{}", "/k={};"), "/key/TOKEN/rest", "/k=" + real + ";/rest"},
      {path_settings(std::nullopt, std::nullopt), "/x", "url_path mode requires path_pattern", false},
      {path_settings("/a{}{}", std::nullopt), "/x", "invalid path_pattern '/a{}{}': must contain exactly one {}", false},
      {path_settings("/bot{}/", "/x"), "/botT/", "invalid path_replacement '/x': must contain exactly one {}", false},
      {path_settings("/bot{}/", std::nullopt), "/getMe", "path '/getMe' does not match pattern '/bot{}/'", false},
      {path_settings("/bot{}/", std::nullopt), "/botTOKEN", "path '/botTOKEN' does not match pattern '/bot{}/'",
       false},
      {query_mode("key"), "/x", "/x?key=" + encoded},
      {query_mode("key"), "/x?a=1", "/x?a=1&key=" + encoded},
      {query_mode("key"), "/x?key=TOKEN&a=1&key=again", "/x?key=" + encoded + "&a=1&key=" + encoded},
      {query_mode("key"), "/x?key&a=1", "/x?key&a=1&key=" + encoded},
      {query_mode("key"), "/x?", "/x?&key=" + encoded},
      {query_mode(std::nullopt), "/x", "query_param mode requires query_param_name", false},
      {header_mode(), "/botTOKEN/getMe?key=1", "/botTOKEN/getMe?key=1"},
      {basic_mode(), "/x", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = inject_into_url(credential(c.settings), c.path);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, Kind::HttpParse);
      EXPECT_EQ(got.error().subject, c.expected);
    }
  }
}

TEST(InjectIntoUrl, CheckStripAndInjectTogether) {
  // Phantom token in the path, credential in a header: the upstream never sees the token.
  Settings s = path_mode("/bot{}/");
  s.inject_mode = InjectMode::Header;
  // With Header injection the credential needs no path pattern of its own; only the phantom
  // pattern is used.
  s.pattern = std::nullopt;
  const auto cred = credential(s);
  const std::string path = "/bot" + std::string(kPhantom) + "/getMe";
  ASSERT_TRUE(validate_phantom(cred, "", path));
  const std::string stripped = strip_phantom(cred, path);
  EXPECT_EQ(stripped, "/getMe");
  // A Header credential leaves the stripped path untouched.
  EXPECT_EQ(inject_into_url(cred, stripped), "/getMe");
  EXPECT_EQ(credential_header_line(cred), "Authorization: Bearer " + std::string(kReal) + "\r\n");

  // Phantom and credential in the same query parameter: replaced in place.
  const auto q = credential(query_mode("key"));
  const std::string qpath = "/x?key=" + std::string(kPhantom);
  ASSERT_TRUE(validate_phantom(q, "", qpath));
  EXPECT_EQ(inject_into_url(q, strip_phantom(q, qpath)), "/x?key=real%2Fse%2Bcret");
}

TEST(CredentialHeaderLine, HeaderModesOnly) {
  Settings basic = basic_mode();
  auto b = credential(basic);
  b.inject_header = "X-Auth";
  b.header_value = common::Secret("Basic " + b64(kReal));
  // The line is written from inject_header and header_value as stored, for both header modes; URL
  // modes yield no line.
  EXPECT_EQ(credential_header_line(b), "X-Auth: Basic " + b64(kReal) + "\r\n");
  EXPECT_EQ(credential_header_line(credential(header_mode())), "Authorization: Bearer " + std::string(kReal) + "\r\n");
  EXPECT_EQ(credential_header_line(credential(path_mode("/{}/"))), std::nullopt);
  EXPECT_EQ(credential_header_line(credential(query_mode("key"))), std::nullopt);
}

// Everything outside A-Z, a-z, 0-9 and -._~ becomes %XX with upper-case hex, a blank and each byte
// above 0x7F included. The NUL case shows the input is taken by length.
TEST(PercentEncode, UnreservedStay) {
  EXPECT_EQ(percent_encode_component("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode_component("a/b+c d=&?%\xC3\xA9"), "a%2Fb%2Bc%20d%3D%26%3F%25%C3%A9");
  EXPECT_EQ(percent_encode_component(std::string("\0", 1)), "%00");
}

}  // namespace
}  // namespace quorvin::proxy
