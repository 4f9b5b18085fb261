/*
 * Feeds raw token endpoint responses to parse_token_response. For each case it checks either the
 * token and lifetime read, or the start of the refusal message. A status outside success yields
 * the status and body. A missing separator, bad JSON, a non-text token or non-UTF-8 bytes each get
 * their own message.
 */
#include "proxy/routes/oauth2_response.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvin::proxy {
namespace {

struct Case {
  std::string_view response;
  std::optional<std::string_view> token;  // nullopt: refused
  std::uint64_t lifetime = 0;             // when accepted
  std::string_view error = {};            // when refused: the start of the message
};

// A missing or negative expires_in yields 3600. A bare newline works as a separator. A + before
// the status still reads as 201 or 200. An unreadable status line reports HTTP 0 together with the
// body.
const Case kCases[] = {
    {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"access_token\":\"t1\",\"expires_in\":120}", "t1", 120},
    {"HTTP/1.0 201 Created\n\n{\"access_token\":\"t2\"}", "t2", 3600},
    {"HTTP/1.1 +200 OK\r\n\r\n{\"expires_in\":-5,\"access_token\":\"t3\"}", "t3", 3600},
    {"HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"invalid_client\"}", std::nullopt, 0,
     "token endpoint returned HTTP 401: {\"error\":\"invalid_client\"}"},
    {"HTTP/1.1 200 OK\r\n{}", std::nullopt, 0, "malformed HTTP response: no header/body separator"},
    {"HTTP/1.1 200 OK\r\n\r\n<html>", std::nullopt, 0, "invalid JSON from token endpoint: "},
    {"HTTP/1.1 200 OK\r\n\r\n{\"access_token\":7}", std::nullopt, 0, "token response missing 'access_token' field"},
    {"HTTP/1.1 200 OK\r\n\r\n[\"access_token\"]", std::nullopt, 0, "token response missing 'access_token' field"},
    {"HTTP/1.1 200 OK\r\n\r\n{\"access_token\":\"\xff\"}", std::nullopt, 0,
     "token endpoint returned non-UTF-8 response"},
    {"garbage\r\n\r\n{}", std::nullopt, 0, "token endpoint returned HTTP 0: {}"},
};

TEST(TokenResponse, ReadsTokenAndLifetimeOrSaysWhy) {
  for (const auto& c : kCases) {
    const auto r = parse_token_response(c.response);
    if (c.token) {
      ASSERT_TRUE(r) << c.response << ": " << r.error();
      EXPECT_EQ(r->token.view(), *c.token) << c.response;
      EXPECT_EQ(r->lifetime, c.lifetime) << c.response;
    } else {
      ASSERT_FALSE(r) << c.response;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.response << ": " << r.error();
    }
  }
}

// The error keeps only the first 200 of the body's 300 characters, right after the status.
TEST(TokenResponse, ErrorBodyIsCutAfter200Characters) {
  const std::string body(300, 'x');
  const auto r = parse_token_response("HTTP/1.1 500 Oops\r\n\r\n" + body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "token endpoint returned HTTP 500: " + std::string(200, 'x'));
}

}  // namespace
}  // namespace quorvin::proxy
