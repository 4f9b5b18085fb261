/*
 * Tests the JSON reader. parse builds a tree in which every value keeps the byte offset where it
 * starts, object members keep their order and their key's offset, and integers split into Int and
 * Uint. position_of turns a byte offset into a line and a character column. Bad input yields a
 * ParseError whose kind and message end with that position. Limits bound depth and value count,
 * and describe renders a value for messages.
 */
#include "common/json.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorvin::common::json {
namespace {

// 18446744073709551615 is the largest 64-bit unsigned value and must land in Uint. 7 also reads as
// Uint and -3 as Int. Key offsets point at the opening quote, so "a" is at 1.
TEST(Json, ReadsValuesWithTheirStartOffsets) {
  constexpr std::string_view kText =
      "{\"a\" : [null, true, -3, 7, 1.5, \"x\\u00e9\", {}],\n \"b\":18446744073709551615}";
  auto doc = parse(kText);
  ASSERT_TRUE(doc) << doc.error().message();
  const auto& root = *doc->get<Object>();
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root[0].key, "a");
  EXPECT_EQ(root[0].key_offset, 1u);
  const auto& items = *root[0].value.get<Array>();
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(root[0].value.offset, kText.find('['));
  EXPECT_TRUE(items[0].is<Null>());
  EXPECT_EQ(*items[1].get<bool>(), true);
  EXPECT_EQ(items[2].get<Int>()->value, -3);
  EXPECT_EQ(items[3].get<Uint>()->value, 7u);
  EXPECT_EQ(items[4].get<Float>()->value, 1.5);
  EXPECT_EQ(*items[5].get<std::string>(), "x\xC3\xA9");
  EXPECT_TRUE(items[6].get<Object>()->empty());
  EXPECT_EQ(items[3].offset, kText.find('7'));
  EXPECT_EQ(items[5].offset, kText.find("\"x"));
  EXPECT_EQ(items[6].offset, kText.find("{}"));
  EXPECT_EQ(root[1].value.get<Uint>()->value, 18446744073709551615u);
  EXPECT_EQ(root[1].key_offset, kText.find("\"b\""));
}

TEST(Json, PositionsCountLinesAndCharacters) {
  constexpr std::string_view kText = "{\n  \"\xC3\xA9\xC3\xA9\": x}";
  EXPECT_EQ(position_of(kText, 0).line, 1u);
  const Position p = position_of(kText, kText.find('x'));
  EXPECT_EQ(p.line, 2u);
  EXPECT_EQ(p.column, 9u);  // two blanks, two quotes, two characters of two bytes each, ':', ' '
}

struct BadCase {
  std::string text;
  ParseError::Kind kind;
  std::string message;
};

TEST(Json, RejectsBadDocumentsWithTheirPosition) {
  const BadCase cases[] = {
      {"", ParseError::Kind::Syntax, "expected a value, found the end of the input at line 1 column 1"},
      {"{\"a\": 1,}", ParseError::Kind::Syntax, "expected a quoted key at line 1 column 9"},
      {"[1 2]", ParseError::Kind::Syntax, "expected `,` or `]` after an array element at line 1 column 4"},
      {"{} {}", ParseError::Kind::Syntax, "unexpected text after the document at line 1 column 4"},
      {std::string("{}\0{", 4), ParseError::Kind::Syntax, "unexpected NUL byte at line 1 column 3"},
      {"[\"a\tb\"]", ParseError::Kind::Syntax, "control character in a string (it must be escaped) at line 1 column 4"},
      {"[\"\xC3(\"]", ParseError::Kind::Syntax, "invalid UTF-8 in a string at line 1 column 3"},
      {"[\"\\udc00\"]", ParseError::Kind::Syntax,
       "string escape is not a valid Unicode scalar value (lone surrogate) at line 1 column 2"},
      {"[NaN]", ParseError::Kind::Syntax, "expected a value at line 1 column 2"},
      {"{\"a\": {\"k\": 1,\n  \"k\": 2}}", ParseError::Kind::DuplicateKey, "duplicate key \"k\" at line 2 column 3"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().kind, c.kind) << c.text;
    EXPECT_EQ(doc.error().message(), c.message) << c.text;
  }
}

// Duplicate keys are checked within one object only, so the same key in sibling or nested objects
// is accepted.
TEST(Json, SameKeyInSiblingObjectsIsFine) {
  EXPECT_TRUE(parse(R"([{"k": 1}, {"k": 2}, {"k": {"k": 3}}])"));
}

// The default depth limit is 64. Sixty-four nested arrays parse, and with 65 the error points at
// column 65, the 65th '['. Ten million '[' must end in TooDeep rather than a crash.
TEST(Json, BoundsNestingAndSizeWithoutRecursing) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(64)));
  auto too_deep = parse(nested(65));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "nesting deeper than 64 levels at line 1 column 65");
  // Far beyond what a recursive reader's stack would survive.
  auto hostile = parse(std::string(10'000'000, '['));
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().kind, ParseError::Kind::TooDeep);

  // Limits is passed in whole, so max_depth is restated at 64 beside the smaller max_values.
  auto too_many = parse("[1, 2, 3]", Limits{.max_depth = 64, .max_values = 3});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, ParseError::Kind::TooLarge);
}

// describe names the type, puts scalar text in backticks and shows strings with JSON escapes. A
// long string is cut to its first 60 characters, followed by '...'.
TEST(Json, DescribesValuesForMessages) {
  struct Case {
    std::string_view text;
    std::string_view description;
  };
  const Case cases[] = {
      {"null", "null"},
      {"false", "boolean `false`"},
      {"-12", "integer `-12`"},
      {"0.25", "floating point `0.25`"},
      {R"("a\"b")", R"(string "a\"b")"},
      {"[]", "array"},
      {"{}", "object"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(describe(*doc), c.description);
  }
  auto long_text = parse("\"" + std::string(100, 'x') + "\"");
  ASSERT_TRUE(long_text);
  EXPECT_EQ(describe(*long_text), "string \"" + std::string(60, 'x') + "\"...");
}

}  // namespace
}  // namespace quorvin::common::json
