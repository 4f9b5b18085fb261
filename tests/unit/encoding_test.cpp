#include <gtest/gtest.h>

#include <array>

#include "common/encoding.hpp"

namespace quorvin::common {
namespace {

TEST(Base64, RoundTripsTheStandardVectors) {
  struct Case {
    std::string_view plain;
    std::string_view encoded;
  };
  constexpr Case cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string_view("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    const auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(*decoded, c.plain) << c.encoded;
  }
}

TEST(Base64, DecodingIsStrict) {
  for (const char* text : {
           "Zg",        // padding left out
           "Zg=",       // padding cut short
           "Zg===",     // too much padding
           "Z===",      // a lone character cannot hold a byte
           "====",      //
           "Zm=v",      // padding in the middle
           "Zg==Zm9v",  // padding before the end
           "Zh==",      // bits under the padding not zero
           "Zm9=",      //
           "-_8=",      // URL-safe alphabet
           " Zm9v",     // no white space anywhere
           "Zm9v\n",    //
           "Zm9v\r\n",  //
       }) {
    EXPECT_FALSE(base64_decode(text)) << text;
  }
}

TEST(Hex, LowercaseHighNibbleFirst) {
  constexpr std::array<unsigned char, 5> bytes = {0x00, 0x0f, 0xa5, 0xf0, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5f0ff");
  EXPECT_EQ(hex_encode({}), "");
}

}  // namespace
}  // namespace quorvin::common
