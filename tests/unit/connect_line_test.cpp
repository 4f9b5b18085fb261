#include <gtest/gtest.h>

#include "proxy/front/forward.hpp"
#include "proxy/http/connect_line.hpp"

namespace quorvin::proxy {
namespace {

TEST(ConnectLine, ParsesHostAndPort) {
  struct Case {
    std::string_view line;
    std::string_view host;
    std::uint16_t port;
  };
  // Without a port, 443 is used. The method must be uppercase CONNECT, and any run of spaces or
  // tabs separates words. Leading white space is skipped, the version may be missing, and words
  // after it are ignored. A bracketed IPv6 literal keeps its brackets.
  constexpr Case cases[] = {
      {"CONNECT example.test:443 HTTP/1.1", "example.test", 443},
      {"CONNECT example.test HTTP/1.1", "example.test", 443},
      {"CONNECT Example.Test.:8080 HTTP/1.1", "example.test", 8080},
      {"CONNECT 127.1:80 HTTP/1.1", "127.0.0.1", 80},
      {"CONNECT example.test:+443 HTTP/1.1", "example.test", 443},
      {"CONNECT example.test:0 HTTP/1.1", "example.test", 0},
      {"CONNECT example.test:65535 HTTP/1.1", "example.test", 65535},
      {"CONNECT example.test:000443 HTTP/1.1", "example.test", 443},
      {"CONNECT [::1]:8443 HTTP/1.1", "[::1]", 8443},
      {"CONNECT\texample.test:443\tHTTP/1.1", "example.test", 443},
      {"CONNECT   example.test:443   HTTP/1.1  extra", "example.test", 443},
      {"CONNECT example.test:443", "example.test", 443},
      {"  CONNECT example.test:443 HTTP/1.1", "example.test", 443},
  };
  for (const auto& c : cases) {
    const auto t = parse_connect_line(c.line);
    // ASSERT ends the case before t-> is used on an error.
    ASSERT_TRUE(t) << c.line << ": " << t.error().message();
    EXPECT_EQ(t->host, c.host) << c.line;
    EXPECT_EQ(t->port, c.port) << c.line;
  }
}

TEST(ConnectLine, RefusesWithTheFixedTexts) {
  struct Case {
    std::string_view line;
    std::string_view message;
  };
  // A malformed line echoes the whole line, while a port error echoes only the host:port word.
  // Invalid ports include a minus sign, more than one plus, a trailing letter, an empty port and
  // any value above 65535.
  constexpr Case cases[] = {
      {"CONNECT", "HTTP parse error: malformed CONNECT line: CONNECT"},
      {"", "HTTP parse error: malformed CONNECT line: "},
      {"connect example.test:443 HTTP/1.1",
       "HTTP parse error: malformed CONNECT line: connect example.test:443 HTTP/1.1"},
      {"GET example.test:443 HTTP/1.1", "HTTP parse error: malformed CONNECT line: GET example.test:443 HTTP/1.1"},
      {"CONNECT example.test:-1 HTTP/1.1", "HTTP parse error: invalid port in CONNECT: example.test:-1"},
      {"CONNECT example.test:65536 HTTP/1.1", "HTTP parse error: invalid port in CONNECT: example.test:65536"},
      {"CONNECT example.test: HTTP/1.1", "HTTP parse error: invalid port in CONNECT: example.test:"},
      {"CONNECT example.test:443x HTTP/1.1", "HTTP parse error: invalid port in CONNECT: example.test:443x"},
      {"CONNECT example.test:+ HTTP/1.1", "HTTP parse error: invalid port in CONNECT: example.test:+"},
      {"CONNECT example.test:++443 HTTP/1.1", "HTTP parse error: invalid port in CONNECT: example.test:++443"},
      // The last colon of a bracketed literal without a port lies inside the brackets.
      {"CONNECT [::1] HTTP/1.1", "HTTP parse error: invalid port in CONNECT: [::1]"},
  };
  for (const auto& c : cases) {
    const auto t = parse_connect_line(c.line);
    ASSERT_FALSE(t) << c.line;
    EXPECT_EQ(t.error().kind, ProxyError::Kind::HttpParse) << c.line;
    EXPECT_EQ(t.error().message(), c.message) << c.line;
  }
}

TEST(ConnectLine, ATextThatIsNoHostIsRefusedAsSuch) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after an embedded NUL in the view; a plain literal would end at
  // the NUL. A NUL, an escape byte or percent escapes in the host make the line InvalidHost. The
  // message must echo neither the NUL nor the escape byte.
  for (const auto line : {"CONNECT 127.0.0.1\0.allowed.test:443 HTTP/1.1"sv, "CONNECT localhost\0:80 HTTP/1.1"sv,
                          "CONNECT a\x1b[2Jb:443 HTTP/1.1"sv, "CONNECT %6c%6fcalhost:443 HTTP/1.1"sv}) {
    const auto t = parse_connect_line(line);
    ASSERT_FALSE(t) << line;
    EXPECT_EQ(t.error().kind, ProxyError::Kind::InvalidHost) << line;
    EXPECT_EQ(t.error().message().find('\0'), std::string::npos);
    EXPECT_EQ(t.error().message().find('\x1b'), std::string::npos);
  }
}

TEST(Port, DecimalWithOptionalPlus) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
  // Only ASCII digits after at most one plus sign are accepted, and leading zeros are allowed. Any
  // value above 65535, including one too long for 64 bits, gives nullopt. White space, an
  // underscore or a hex prefix also gives nullopt.
  const Case cases[] = {
      {"443", 443},          {"+443", 443},          {"0", 0},
      {"65535", 65535},      {"0000000000080", 80},  {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt},        {"", std::nullopt},
      {"+", std::nullopt},   {"-1", std::nullopt},   {" 443", std::nullopt},
      {"443 ", std::nullopt}, {"4_43", std::nullopt}, {"0x1f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
}

TEST(ForwardTarget, HostPortAndPathAsTheUpstreamWillSeeThem) {
  struct Case {
    std::string_view target;
    std::string_view host;
    std::uint16_t port;
    std::string_view host_header;
    std::string_view path;
  };
  // Without a port the target gets 80, and an empty port after the colon also means 80. The Host
  // header carries the port only when it is not 80: compare the 8080 and 8443 rows with the :80
  // row. An empty path becomes /, a query with no path gets / in front, and a fragment is dropped.
  // The scheme matches in any case.
  constexpr Case cases[] = {
      {"http://example.test/a/b?c=d", "example.test", 80, "example.test", "/a/b?c=d"},
      {"HTTP://Example.Test.:8080", "example.test", 8080, "example.test:8080", "/"},
      {"http://example.test?q", "example.test", 80, "example.test", "/?q"},
      {"http://example.test:/x#frag", "example.test", 80, "example.test", "/x"},
      // The path goes as written: the upstream decides what its escapes mean.
      {"http://example.test/a/..%2F/b", "example.test", 80, "example.test", "/a/..%2F/b"},
      {"http://2130706433:80/", "127.0.0.1", 80, "127.0.0.1", "/"},
      {"http://[0:0::1]:8443/", "[::1]", 8443, "[::1]:8443", "/"},
  };
  for (const auto& c : cases) {
    const auto t = parse_forward_target(c.target);
    ASSERT_TRUE(t) << c.target << ": " << t.error().message();
    EXPECT_EQ(t->host, c.host) << c.target;
    EXPECT_EQ(t->port, c.port) << c.target;
    EXPECT_EQ(t->host_header, c.host_header) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
  }
}

TEST(ForwardTarget, RefusesWhatCouldBeReadTwoWays) {
  struct Case {
    std::string_view target;
    ProxyError::Kind kind;
  };
  using enum ProxyError::Kind;
  // Unlike CONNECT, a forward target refuses port 0. The https scheme, user info, a port of 0 or
  // above 65535, and a control byte in the path are syntax errors. A NUL or space in the host, or
  // an empty host, is InvalidHost.
  const Case cases[] = {
      {"https://example.test/", HttpParse},  // TLS goes through CONNECT
      {"http://user:pw@example.test/", HttpParse},
      {"http://example.test:0/", HttpParse},
      {"http://example.test:99999/", HttpParse},
      {"http://example.test/a\x01b", HttpParse},
      {std::string_view("http://127.0.0.1\0.allowed.test/", 31), InvalidHost},
      {"http://a b/", InvalidHost},
      {"http:///", InvalidHost},
  };
  for (const auto& c : cases) {
    const auto t = parse_forward_target(c.target);
    ASSERT_FALSE(t) << c.target;
    EXPECT_EQ(t.error().kind, c.kind) << c.target;
  }
}

}  // namespace
}  // namespace quorvin::proxy
