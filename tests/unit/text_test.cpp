#include <gtest/gtest.h>

#include "common/text.hpp"

namespace quorvin::common {
namespace {

TEST(Utf8, LossyReplacesEachMaximalInvalidRun) {
  struct Case {
    std::string_view in;
    std::string_view out;
    bool valid;
  };
  const Case cases[] = {
      {"plain", "plain", true},
      {"caf\xc3\xa9", "caf\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},
      {"a\xff" "b", "a\xef\xbf\xbd" "b", false},
      // A truncated sequence is one replacement, not one per byte.
      {"\xe2\x82", "\xef\xbf\xbd", false},
      {"\xf0\x9f\x98" "x", "\xef\xbf\xbd" "x", false},
      // Overlong forms and surrogates are invalid from their first byte.
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", false},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
      {std::string_view("nul\0ok", 6), std::string_view("nul\0ok", 6), true},
      // Longer text is looked at a word at a time: faults just past, across and at the end of a word.
      {"abcdefgh\xff", "abcdefgh\xef\xbf\xbd", false},
      {"abcdefg\xc3\xa9xyzuvw12", "abcdefg\xc3\xa9xyzuvw12", true},
      {"abcdefg\xc3" "abcdefgh", "abcdefg\xef\xbf\xbd" "abcdefgh", false},
      {"0123456789abcdef\xe2\x82", "0123456789abcdef\xef\xbf\xbd", false},
      {"0123456789abcdef0123456\x80", "0123456789abcdef0123456\xef\xbf\xbd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_utf8(c.in), c.valid) << c.in;
  }
}

}  // namespace
}  // namespace quorvin::common
