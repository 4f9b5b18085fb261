#include "proxy/http/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "common/json.hpp"

namespace quorvin::proxy::url {
namespace {

// ---- our own cases ---------------------------------------------------------------------

struct Case {
  std::string_view input;
  std::string_view base;  // empty: none
  std::string_view href;  // empty: parsing fails
  std::string_view host;  // host_and_port()
  int port;               // port_or_default(), -1 for none
  std::string_view path;
};

constexpr Case kCases[] = {
    {"https://api.example.test:8443/v1/x?y=1", "", "https://api.example.test:8443/v1/x?y=1",
     "api.example.test:8443", 8443, "/v1/x"},
    {"http://[::1]:8080/", "", "http://[::1]:8080/", "[::1]:8080", 8080, "/"},
    {"HTTPS://API.Example.TEST/Path", "", "https://api.example.test/Path", "api.example.test", 443, "/Path"},
    {"https://h.test/a/./b/../../c/%2e%2E/d", "", "https://h.test/d", "h.test", 443, "/d"},
    {"https://h.test/a b?c d#e f", "", "https://h.test/a%20b?c%20d#e%20f", "h.test", 443, "/a%20b"},
    {"https://h.test:443/", "", "https://h.test/", "h.test", 443, "/"},
    {"http://h.test:80", "", "http://h.test/", "h.test", 80, "/"},
    {"http://h.test:0080/", "", "http://h.test/", "h.test", 80, "/"},
    {"ftp://h.test:21/f", "", "ftp://h.test/f", "h.test", 21, "/f"},
    {"ws://h.test:80/s", "", "ws://h.test/s", "h.test", 80, "/s"},
    {"wss://h.test:443/s", "", "wss://h.test/s", "h.test", 443, "/s"},
    {"wss://h.test:80/s", "", "wss://h.test:80/s", "h.test:80", 80, "/s"},
    {"https://h.test:65536/", "", "", "", 0, ""},
    {"https://h.test:99999999999999999999/", "", "", "", 0, ""},
    {"https://h.test:8a/", "", "", "", 0, ""},
    {"https://h.test:-1/", "", "", "", 0, ""},
    {"https://h.test:65535", "", "https://h.test:65535/", "h.test:65535", 65535, "/"},
    {"https://:443/", "", "", "", 0, ""},
    {"https:///x", "", "https://x/", "x", 443, "/"},
    {"  \t https://h.\nte\rst/a \x01", "", "https://h.test/a", "h.test", 443, "/a"},
    {"https://h.test/a b ", "", "https://h.test/a%20b", "h.test", 443, "/a%20b"},
    {"https:\\\\h.test\\a\\b", "", "https://h.test/a/b", "h.test", 443, "/a/b"},
    {"https://user:pa ss@h.test/", "", "https://user:pa%20ss@h.test/", "h.test", 443, "/"},
    {"http://0x7f.1/", "", "http://127.0.0.1/", "127.0.0.1", 80, "/"},
    {"http://2130706433/", "", "http://127.0.0.1/", "127.0.0.1", 80, "/"},
    {"http://0177.0.0.01/", "", "http://127.0.0.1/", "127.0.0.1", 80, "/"},
    {"http://1.2.3.4.5/", "", "", "", 0, ""},
    {"http://256.0.0.1/", "", "", "", 0, ""},
    {"http://4294967296/", "", "", "", 0, ""},
    {"http://foo.0x/", "", "", "", 0, ""},
    {"http://[0:0:0:0:0:ffff:7f00:1]/", "", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", 80, "/"},
    {"http://[::ffff:127.0.0.1]/", "", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", 80, "/"},
    {"http://[1:0:0:2:0:0:0:3]/", "", "http://[1:0:0:2::3]/", "[1:0:0:2::3]", 80, "/"},
    {"http://[::1/", "", "", "", 0, ""},
    {"http://h%2Etest/", "", "http://h.test/", "h.test", 80, "/"},
    {"http://h%00.test/", "", "", "", 0, ""},
    {"http://a<b/", "", "", "", 0, ""},
    {"http://bücher.example/", "", "http://xn--bcher-kva.example/", "xn--bcher-kva.example", 80, "/"},
    {"https://h.test/q?a='b'", "", "https://h.test/q?a=%27b%27", "h.test", 443, "/q"},
    {"v2/y?z", "https://h.test/v1/x", "https://h.test/v1/v2/y?z", "h.test", 443, "/v1/v2/y"},
    {"/root", "https://h.test:8443/v1/x", "https://h.test:8443/root", "h.test:8443", 8443, "/root"},
    {"//other.test/p", "https://h.test/v1/x", "https://other.test/p", "other.test", 443, "/p"},
    {"../../..", "https://h.test/a/b/c", "https://h.test/", "h.test", 443, "/"},
    {"#frag", "https://h.test/a?q", "https://h.test/a?q#frag", "h.test", 443, "/a"},
    {"relative", "", "", "", 0, ""},
    {"file:///C|/x", "", "file:///C:/x", "", -1, "/C:/x"},
    {"file://localhost/etc", "", "file:///etc", "", -1, "/etc"},
    {"mailto:someone@h.test", "", "mailto:someone@h.test", "", -1, "someone@h.test"},
    {"data:text/plain,a b", "", "data:text/plain,a b", "", -1, "text/plain,a b"},
    {"foo://Host.Test/p", "", "foo://Host.Test/p", "Host.Test", -1, "/p"},
    {"x", "mailto:a", "", "", 0, ""},
};

TEST(Url, Cases) {
  for (const auto& c : kCases) {
    std::optional<Url> base;
    if (!c.base.empty()) {
      auto b = parse(c.base);
      ASSERT_TRUE(b) << c.base;
      base = *b;
    }
    const auto u = parse(c.input, base ? &*base : nullptr);
    if (c.href.empty()) {
      EXPECT_FALSE(u) << c.input << " parsed as " << u->href();
      continue;
    }
    ASSERT_TRUE(u) << c.input << ": " << u.error().message;
    EXPECT_EQ(u->href(), c.href) << c.input;
    EXPECT_EQ(u->host_and_port(), c.host) << c.input;
    EXPECT_EQ(u->port_or_default() ? int{*u->port_or_default()} : -1, c.port) << c.input;
    EXPECT_EQ(u->path, c.path) << c.input;
  }
}

TEST(Url, ErrorsNameTheProblem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"https://h.test:70000/", "port out of range"},
      {"https://h.test:7a/", "invalid port"},
      {"http:///", "empty host"},
      {"x/y", "relative URL without a base"},
  };
  for (const auto& [input, message] : cases) {
    const auto u = parse(input);
    ASSERT_FALSE(u) << input;
    EXPECT_EQ(u.error().message, message) << input;
  }
}

// Hostile sizes stay linear and never recurse: long paths, many dot segments, long hosts,
// long ports, a long run of "@" and of IPv4 parts.
TEST(Url, LargeInputs) {
  const std::string many_dots = "https://h.test/" + [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "a/../";
    return s;
  }();
  auto u = parse(many_dots);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/");
  EXPECT_TRUE(parse("https://" + std::string(200000, 'a') + "/"));
  EXPECT_FALSE(parse("https://h.test:" + std::string(200000, '9') + "/"));
  EXPECT_FALSE(parse("https://" + std::string(200000, '@')));
  EXPECT_FALSE(parse("http://" + [] {
                 std::string s;
                 for (int i = 0; i < 50000; ++i) s += "1.";
                 return s + "1";
               }()));
  EXPECT_TRUE(parse(std::string(100000, 'a') + ":" + std::string(100000, '/')));
  EXPECT_TRUE(parse("https://h.test/\xff\xfe" + std::string(1000, '\x80')));
}

// ---- the Web Platform Tests data -------------------------------------------------------

// Inputs that still fail, each with the reason.
const std::set<std::string> kKnownFailures = {
    // U+2603 is valid under the UTS #46 mapping the web uses, but disallowed by IDNA2008,
    // which libidn2 also applies in its non-transitional mode.
    "ftp://%e2%98%83",
    "https://%e2%98%83",
};

// The data spells some inputs with lone UTF-16 surrogates, which a browser turns into U+FFFD
// before its URL parser runs; our JSON reader rejects them, so they are replaced up front.
std::string replace_lone_surrogates(const std::string& text) {
  auto hex4 = [&](std::size_t at, unsigned& value) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    value = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const char ch = text[k];
      unsigned d;
      if (ch >= '0' && ch <= '9') d = static_cast<unsigned>(ch - '0');
      else if (ch >= 'a' && ch <= 'f') d = static_cast<unsigned>(ch - 'a' + 10);
      else if (ch >= 'A' && ch <= 'F') d = static_cast<unsigned>(ch - 'A' + 10);
      else return false;
      value = value * 16 + d;
    }
    return true;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    unsigned v = 0;
    if (hex4(i, v) && v >= 0xD800 && v <= 0xDFFF) {
      unsigned low = 0;
      if (v <= 0xDBFF && hex4(i + 6, low) && low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
      } else {
        out += "\\uFFFD";
        i += 6;
      }
      continue;
    }
    out += text[i++];
  }
  return out;
}

const std::string* member(const common::json::Object& o, std::string_view key) {
  for (const auto& m : o)
    if (m.key == key) return m.value.get<std::string>();
  return nullptr;
}

std::string prefixed(char mark, const std::optional<std::string>& part) {
  return part && !part->empty() ? mark + *part : std::string();
}

// The mismatch, or empty when the parse matches the expectation.
std::string check(const common::json::Object& t) {
  const std::string* input = member(t, "input");
  const std::string* base_text = member(t, "base");
  std::optional<Url> base;
  if (base_text) {
    auto b = parse(*base_text);
    if (!b) return "base does not parse: " + b.error().message;
    base = *b;
  }
  const auto u = parse(*input, base ? &*base : nullptr);
  bool expect_failure = false;
  for (const auto& m : t)
    if (m.key == "failure") expect_failure = m.value.get<bool>() && *m.value.get<bool>();
  if (expect_failure) return u ? "parsed as " + u->href() + " but should fail" : "";
  if (!u) return "failed: " + u.error().message;
  const std::pair<std::string_view, std::string> actual[] = {
      {"href", u->href()},
      {"protocol", u->scheme + ":"},
      {"username", u->username},
      {"password", u->password},
      {"host", u->host_and_port()},
      {"hostname", u->host.value_or("")},
      {"port", u->port ? std::to_string(*u->port) : ""},
      {"pathname", u->path},
      {"search", prefixed('?', u->query)},
      {"hash", prefixed('#', u->fragment)},
  };
  std::string diff;
  for (const auto& [key, value] : actual) {
    const std::string* want = member(t, key);
    if (want && *want != value) diff += std::string(key) + " is '" + value + "', want '" + *want + "'; ";
  }
  return diff;
}

TEST(Url, WebPlatformTests) {
  const std::string path = QUORVIN_SOURCE_DIR "/../shared/testdata/url/urltestdata.json";
  std::ifstream file(path, std::ios::binary);
  if (!file) GTEST_SKIP() << "URL conformance data not found at " << path;
  std::stringstream text;
  text << file.rdbuf();
  const auto doc = common::json::parse(replace_lone_surrogates(text.str()));
  ASSERT_TRUE(doc) << doc.error().message();
  const auto* cases = doc->get<common::json::Array>();
  ASSERT_NE(cases, nullptr);

  std::map<std::string, std::string> failing;  // input -> first mismatch
  std::set<std::string> seen;
  std::size_t run = 0;
  for (const auto& v : *cases) {
    const auto* t = v.get<common::json::Object>();
    if (!t) continue;  // a comment
    const std::string* input = member(*t, "input");
    ASSERT_NE(input, nullptr);
    ++run;
    seen.insert(*input);
    if (auto diff = check(*t); !diff.empty() && !failing.contains(*input)) failing.emplace(*input, diff);
  }
  for (const auto& [input, diff] : failing)
    EXPECT_TRUE(kKnownFailures.contains(input)) << "'" << input << "': " << diff;
  for (const auto& input : kKnownFailures) {
    EXPECT_TRUE(seen.contains(input)) << "'" << input << "' is not in the data";
    EXPECT_TRUE(!seen.contains(input) || failing.contains(input)) << "'" << input << "' passes now; unlist it";
  }
  std::cout << "[ WPT URL ] " << run << " cases, " << failing.size() << " inputs failing\n";
}

}  // namespace
}  // namespace quorvin::proxy::url
