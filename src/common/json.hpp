#pragma once

// A small JSON document model that remembers where each value started, so that the code
// mapping a document onto its own records can name the line and column of whatever it
// rejects. Reading is iterative and bounded: hostile input gets an error, never a stack
// overflow or an unbounded allocation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvin::common::json {

struct Member;
struct Value;

using Array = std::vector<Value>;
using Object = std::vector<Member>;  // in document order; keys are unique

// Integers keep their exact value: negative ones as Int, the others as Uint. Every other
// number (a fraction, an exponent, or an integer beyond 64 bits) is a Float.
struct Null {};
struct Int {
  std::int64_t value;
};
struct Uint {
  std::uint64_t value;
};
struct Float {
  double value;
};

struct Value {
  std::variant<Null, bool, Int, Uint, Float, std::string, Array, Object> data;
  std::size_t offset = 0;  // byte offset of the value's first character

  template <typename T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<T>(data);
  }
  template <typename T>
  [[nodiscard]] const T* get() const noexcept {
    return std::get_if<T>(&data);
  }
};

struct Member {
  std::string key;
  std::size_t key_offset = 0;  // byte offset of the key's opening quote
  Value value;
};

struct Limits {
  std::size_t max_depth = 64;         // arrays and objects open at once
  std::size_t max_values = 1u << 22;  // values and keys in the whole document
};

struct ParseError {
  enum class Kind { Syntax, DuplicateKey, TooDeep, TooLarge };
  Kind kind;
  std::size_t offset = 0;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string detail;  // the problem, without its position
  // "{detail} at line {line} column {column}"
  [[nodiscard]] std::string message() const;
};

// One-based line and column of a byte offset; columns count characters, not bytes.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};
Position position_of(std::string_view text, std::size_t offset) noexcept;

// Parses one UTF-8 JSON document (RFC 8259, no extensions). A key given twice in the same
// object is an error rather than a silent choice between the two values.
std::expected<Value, ParseError> parse(std::string_view text, const Limits& limits = {});

// A short description of a value for "invalid type" messages, e.g. null, boolean `true`,
// integer `7`, floating point `1.5`, string "x", array, object. Long strings are cut.
std::string describe(const Value& value);

}  // namespace quorvin::common::json
