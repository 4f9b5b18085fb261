#include <gtest/gtest.h>

#include <type_traits>

#include <algorithm>
#include <string>

#include "common/encoding.hpp"
#include "common/secret.hpp"
#include "log_capture.hpp"
#include "proxy/token.hpp"

namespace quorvin::proxy {
namespace {

constexpr std::string_view kToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";

std::string upper(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string basic(std::string_view credentials) {
  return "Proxy-Authorization: Basic " + common::base64_encode(credentials) + "\r\n";
}

TEST(SessionToken, IsFreshLowercaseHex) {
  const auto a = generate_session_token();
  const auto b = generate_session_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64U);
  EXPECT_TRUE(std::ranges::all_of(a->view(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_NE(a->view(), b->view());
}

TEST(Secret, WipeAndMoveLeaveNothingBehind) {
  common::Secret s{std::string(kToken)};
  common::Secret moved(std::move(s));
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): the source is defined to be empty
  EXPECT_EQ(moved.view(), kToken);
  static_assert(!std::is_copy_constructible_v<common::Secret> && !std::is_copy_assignable_v<common::Secret>);
  common::Secret copy = moved.clone();
  copy.wipe();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved.view(), kToken);
}

TEST(Secret, ConstantTimeEqualNeedsSameLengthAndBytes) {
  EXPECT_TRUE(common::constant_time_equal("", ""));
  EXPECT_TRUE(common::constant_time_equal(kToken, std::string(kToken)));
  EXPECT_FALSE(common::constant_time_equal(kToken, kToken.substr(1)));
  EXPECT_FALSE(common::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(common::constant_time_equal("abc", "ABC"));
}

TEST(ProxyAuth, HeaderTable) {
  constexpr std::string_view kBearerWarn = "Invalid proxy authorization token (Bearer)";
  constexpr std::string_view kBasicWarn = "Invalid proxy authorization token (Basic)";
  constexpr std::string_view kMalformed = "Malformed Basic auth (no colon separator)";
  constexpr std::string_view kMissing = "Missing Proxy-Authorization header";
  const std::string t(kToken);
  struct Case {
    std::string block;
    std::string expected;
    bool ok;
    std::string_view log;  // the one token line expected, or empty for none
  };
  const Case cases[] = {
      {"Host: x\r\nProxy-Authorization: Bearer " + t + "\r\n", t, true, {}},
      {"PROXY-AUTHORIZATION: BEARER " + t + "\r\n", t, true, {}},
      {"Proxy-Authorization: Bearer " + upper(t) + "\r\n", t, false, kBearerWarn},
      {"Proxy-Authorization: Bearer  " + t + "  \r\n", t, true, {}},
      {"Proxy-Authorization: Bearer " + t, t, true, {}},
      {"Proxy-Authorization: Bearer " + t + "\n", t, true, {}},
      {"Proxy-Authorization: Bearer \r\n", t, false, kBearerWarn},
      {"Proxy-Authorization: Bearer " + t.substr(1) + "\r\n", t, false, kBearerWarn},
      // Not the recognised form: no space or two spaces after the colon, another scheme.
      {"Proxy-Authorization:Bearer " + t + "\r\n", t, false, kMissing},
      {"Proxy-Authorization:  Bearer " + t + "\r\n", t, false, kMissing},
      {"Proxy-Authorization: Bearer" + t + "\r\n", t, false, kMissing},
      {"Proxy-Authorization: Digest " + t + "\r\n", t, false, kMissing},
      {"", t, false, kMissing},
      {basic("agent:" + t), t, true, {}},
      {basic(":" + t), t, true, {}},
      {"proxy-authorization: BASIC " + common::base64_encode("u:" + t) + "\r\n", t, true, {}},
      {basic("agent:" + upper(t)), t, false, kBasicWarn},
      {basic(t), t, false, kMalformed},
      {basic("\xff:" + t), t, false, kMalformed},
      // Only the first colon separates the user name.
      {basic("u:pass:word"), "pass:word", true, {}},
      {basic("u:pass:word"), "pass", false, kBasicWarn},
      // Not strict Base64: refused without a log line.
      {"Proxy-Authorization: Basic dTp0b2tlbg\r\n", "token", false, {}},
      {"Proxy-Authorization: Basic ***\r\n", t, false, {}},
      // The first recognised line decides, even when a later one is right.
      {"Proxy-Authorization: Bearer wrong\r\nProxy-Authorization: Bearer " + t + "\r\n", t, false, kBearerWarn},
      {"Proxy-Authorization: Digest x\r\nProxy-Authorization: Bearer " + t + "\r\n", t, true, {}},
      {basic("u:wrong") + "Proxy-Authorization: Bearer " + t + "\r\n", t, false, kBasicWarn},
      // A block that is not UTF-8 is refused before any line is looked at.
      {"X-Junk: \xc3\x28\r\nProxy-Authorization: Bearer " + t + "\r\n", t, false, {}},
  };
  for (const auto& c : cases) {
    std::expected<void, ProxyError> result;
    const std::string out = test::captured_log([&] { result = check_proxy_auth(c.block, c.expected); });
    EXPECT_EQ(result.has_value(), c.ok) << c.block;
    if (!result) {
      EXPECT_EQ(result.error().message(), "Invalid session token");
    }
    if (c.log.empty()) {
      EXPECT_EQ(out.find("quorvin_proxy::token"), std::string::npos) << c.block << out;
    } else {
      EXPECT_NE(out.find(c.log), std::string::npos) << c.block << out;
      EXPECT_EQ(std::ranges::count(out, '\n'), 1) << c.block << out;
    }
    EXPECT_EQ(out.find(t), std::string::npos) << "token logged: " << out;
    EXPECT_EQ(out.find(upper(t)), std::string::npos) << "token logged: " << out;
  }
}

TEST(ProxyAuth, LogLevels) {
  const std::string out = test::captured_log([] {
    (void)check_proxy_auth("", kToken);
    (void)check_proxy_auth("Proxy-Authorization: Bearer x\r\n", kToken);
  });
  EXPECT_NE(out.find("DEBUG quorvin_proxy::token: Missing Proxy-Authorization header\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" WARN quorvin_proxy::token: Invalid proxy authorization token (Bearer)\n"), std::string::npos)
      << out;
}

// A challenge is only for a request that carried no credentials of either form; anything
// that tried and failed is a refusal.
TEST(ProxyAuth, ToldApartWithoutALogLine) {
  struct Case {
    std::string head;
    ProxyAuth want;
  };
  const Case cases[] = {
      {"Host: x\r\n", ProxyAuth::Missing},
      {"", ProxyAuth::Missing},
      {"Proxy-Authorization: Digest abc\r\n", ProxyAuth::Missing},
      {"Proxy-Authorization:Bearer " + std::string(kToken) + "\r\n", ProxyAuth::Missing},
      {"Proxy-Authorization: Bearer " + std::string(kToken) + "\r\n", ProxyAuth::Valid},
      {basic("quorvin:" + std::string(kToken)), ProxyAuth::Valid},
      {"Proxy-Authorization: Bearer " + upper(kToken) + "\r\n", ProxyAuth::Invalid},
      {basic("quorvin:wrong"), ProxyAuth::Invalid},
      {basic(kToken), ProxyAuth::Invalid},
      {"Proxy-Authorization: Basic !!!\r\n", ProxyAuth::Invalid},
      {"X: \xff\r\n", ProxyAuth::Invalid},
  };
  for (const auto& c : cases) {
    ProxyAuth got{};
    const std::string out = test::captured_log([&] { got = classify_proxy_auth(c.head, kToken); });
    EXPECT_EQ(got, c.want) << c.head;
    EXPECT_EQ(out, "") << c.head;
  }
}

}  // namespace
}  // namespace quorvin::proxy
