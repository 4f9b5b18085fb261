#include "common/json.hpp"

#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include "common/text.hpp"

namespace quorvin::common::json {
namespace {

// RapidJSON copies streams it considers cheap to copy and only writes the position back
// after a token, so the handler would see a stale Tell(). This stream is deliberately not
// one of those: the reader works on it by reference and Tell() is exact at every event.
class OffsetStream {
 public:
  using Ch = char;
  explicit OffsetStream(std::string_view text) noexcept : text_(text) {}
  [[nodiscard]] Ch Peek() const noexcept { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  Ch Take() noexcept { return pos_ < text_.size() ? text_[pos_++] : '\0'; }
  [[nodiscard]] std::size_t Tell() const noexcept { return pos_; }
  // Output half of the stream concept; only in-situ parsing writes, and we never ask for it.
  Ch* PutBegin() noexcept { return nullptr; }
  void Put(Ch) noexcept {}
  void Flush() noexcept {}
  std::size_t PutEnd(Ch*) noexcept { return 0; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_separator(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':';
}

// Builds the document from the reader's events. Between the end of one token and the start
// of the next there is only white space, ',' and ':', so each token's start is found by
// skipping those from where the previous one ended. A scalar's event comes once the reader
// has consumed it (Tell() is its end); a bracket's event comes before the reader takes the
// bracket, so its end is one past its start.
class Builder {
 public:
  Builder(std::string_view text, const OffsetStream& stream, const Limits& limits) noexcept
      : text_(text), stream_(stream), limits_(limits) {}

  bool Null() { return scalar(json::Null{}); }
  bool Bool(bool b) { return scalar(b); }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(std::int64_t i) {
    if (i < 0) return scalar(json::Int{i});
    return scalar(json::Uint{static_cast<std::uint64_t>(i)});
  }
  bool Uint64(std::uint64_t u) { return scalar(json::Uint{u}); }
  bool Double(double d) { return scalar(json::Float{d}); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }  // not requested
  bool String(const char* s, rapidjson::SizeType n, bool) {
    const std::size_t start = begin_scalar();
    std::string text(s, n);
    if (!valid_text(text, start)) return false;
    return add(Value{std::move(text), start});
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    const std::size_t start = begin_scalar();
    if (!count()) return false;
    std::string key(s, n);
    if (!valid_text(key, start)) return false;
    Frame& top = stack_.back();
    if (!top.keys.insert(key).second) {
      fail(ParseError::Kind::DuplicateKey, start, fmt::format("duplicate key {}", quote_field(key)));
      return false;
    }
    top.key = std::move(key);
    top.key_offset = start;
    return true;
  }
  bool StartObject() { return open(Object{}); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Array{}); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  std::optional<ParseError>& error() noexcept { return error_; }
  std::optional<Value>& root() noexcept { return root_; }

 private:
  struct Frame {
    Value value;
    std::string key;
    std::size_t key_offset = 0;
    std::unordered_set<std::string> keys;
  };

  std::size_t token_start() const noexcept {
    std::size_t p = last_end_;
    while (p < text_.size() && is_separator(text_[p])) ++p;
    return p;
  }
  std::size_t begin_scalar() noexcept {
    const std::size_t start = token_start();
    last_end_ = stream_.Tell();
    return start;
  }
  std::size_t begin_bracket() noexcept {
    const std::size_t start = token_start();
    last_end_ = start + 1;
    return start;
  }

  void fail(ParseError::Kind kind, std::size_t offset, std::string detail) {
    error_ = ParseError{kind, offset, 0, 0, std::move(detail)};
  }

  bool count() {
    if (++values_ <= limits_.max_values) return true;
    fail(ParseError::Kind::TooLarge, last_end_, fmt::format("document holds more than {} values", limits_.max_values));
    return false;
  }

  // The reader builds UTF-8 from \u escapes without rejecting a lone low surrogate, which
  // would leave bytes no UTF-8 consumer accepts; validated input must stay valid text.
  bool valid_text(std::string_view text, std::size_t start) {
    if (is_utf8(text)) return true;
    fail(ParseError::Kind::Syntax, start, "string escape is not a valid Unicode scalar value (lone surrogate)");
    return false;
  }

  bool scalar(decltype(Value::data) data) {
    const std::size_t start = begin_scalar();
    return add(Value{std::move(data), start});
  }

  bool add(Value value) {
    if (!count()) return false;
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (auto* array = std::get_if<Array>(&top.value.data)) {
      array->push_back(std::move(value));
    } else {
      std::get<Object>(top.value.data).push_back(Member{std::move(top.key), top.key_offset, std::move(value)});
    }
    return true;
  }

  bool open(decltype(Value::data) empty) {
    const std::size_t start = begin_bracket();
    if (stack_.size() >= limits_.max_depth) {
      fail(ParseError::Kind::TooDeep, start, fmt::format("nesting deeper than {} levels", limits_.max_depth));
      return false;
    }
    stack_.push_back(Frame{Value{std::move(empty), start}, {}, 0, {}});
    return true;
  }

  bool close() {
    begin_bracket();
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(done));
  }

  std::string_view text_;
  const OffsetStream& stream_;
  Limits limits_;
  std::size_t last_end_ = 0;
  std::size_t values_ = 0;
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  std::optional<ParseError> error_;
};

std::string syntax_detail(rapidjson::ParseErrorCode code, std::string_view text, std::size_t offset) {
  using enum rapidjson::ParseErrorCode;
  switch (code) {
    case kParseErrorDocumentEmpty: return "expected a value, found the end of the input";
    case kParseErrorDocumentRootNotSingular: return "unexpected text after the document";
    case kParseErrorValueInvalid: return "expected a value";
    case kParseErrorObjectMissName: return "expected a quoted key";
    case kParseErrorObjectMissColon: return "expected `:` after a key";
    case kParseErrorObjectMissCommaOrCurlyBracket: return "expected `,` or `}` after an object member";
    case kParseErrorArrayMissCommaOrSquareBracket: return "expected `,` or `]` after an array element";
    case kParseErrorStringUnicodeEscapeInvalidHex: return "invalid \\u escape: expected four hex digits";
    case kParseErrorStringUnicodeSurrogateInvalid: return "invalid UTF-16 surrogate pair in a \\u escape";
    case kParseErrorStringEscapeInvalid:
    case kParseErrorStringInvalidEncoding:
      // Depending on its version the reader files an unescaped control character under one
      // of these two codes; the byte itself tells them apart.
      if (offset < text.size() && static_cast<unsigned char>(text[offset]) < 0x20) {
        return "control character in a string (it must be escaped)";
      }
      return code == kParseErrorStringEscapeInvalid ? "invalid escape in a string" : "invalid UTF-8 in a string";
    case kParseErrorStringMissQuotationMark: return "unterminated string";
    case kParseErrorNumberTooBig: return "number out of range";
    case kParseErrorNumberMissFraction: return "expected digits after the decimal point";
    case kParseErrorNumberMissExponent: return "expected digits in the exponent";
    default: return "syntax error";
  }
}

}  // namespace

Position position_of(std::string_view text, std::size_t offset) noexcept {
  if (offset > text.size()) offset = text.size();
  Position pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  for (std::size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++pos.column;
  }
  return pos;
}

std::string ParseError::message() const {
  return fmt::format("{} at line {} column {}", detail, line, column);
}

std::expected<Value, ParseError> parse(std::string_view text, const Limits& limits) {
  auto located = [&](ParseError e) {
    const Position p = position_of(text, e.offset);
    e.line = p.line;
    e.column = p.column;
    return std::unexpected(std::move(e));
  };

  // The reader treats a NUL byte as the end of the input, which would let text after it
  // pass unseen; JSON allows no raw NUL anywhere, so refuse it up front.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return located(ParseError{ParseError::Kind::Syntax, nul, 0, 0, "unexpected NUL byte"});
  }

  OffsetStream stream(text);
  Builder builder(text, stream, limits);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (builder.error()) return located(std::move(*builder.error()));
  if (result.IsError()) {
    return located(ParseError{ParseError::Kind::Syntax, result.Offset(), 0, 0,
                              syntax_detail(result.Code(), text, result.Offset())});
  }
  if (!builder.root() || stream.Tell() != text.size()) {
    return located(ParseError{ParseError::Kind::Syntax, stream.Tell(), 0, 0, "unexpected text after the document"});
  }
  return std::move(*builder.root());
}

std::string describe(const Value& value) {
  struct Describe {
    std::string operator()(const Null&) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(const Int& i) const { return fmt::format("integer `{}`", i.value); }
    std::string operator()(const Uint& u) const { return fmt::format("integer `{}`", u.value); }
    std::string operator()(const Float& f) const {
      // Keep a whole-valued float recognisable as one: `80.0`, not `80`.
      std::string text = fmt::format("{}", f.value);
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    std::string operator()(const std::string& s) const {
      constexpr std::size_t kMax = 60;
      if (s.size() <= kMax) return fmt::format("string {}", quote_field(s));
      std::size_t cut = kMax;
      while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
      return fmt::format("string {}...", quote_field(std::string_view(s).substr(0, cut)));
    }
    std::string operator()(const Array&) const { return "array"; }
    std::string operator()(const Object&) const { return "object"; }
  };
  return std::visit(Describe{}, value.data);
}

}  // namespace quorvin::common::json
