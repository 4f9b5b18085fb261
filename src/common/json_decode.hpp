#pragma once

// The pieces every mapping of a JSON document onto our own records shares: a record is
// described by a table of its fields, and a decoder class of the caller's supplies one
// `read(const Value&, T&) const` per member type and the wording of its errors.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quorvin::common::json {

// The error is the decoder's whole message.
using Status = std::expected<void, std::string>;

template <typename Decoder, typename Record>
struct Field {
  std::string_view name;
  bool required;
  std::function<Status(const Decoder&, const Value&, Record&)> read;
};

// A field read into a member by the decoder's `read` for the member's type. It becomes a
// Field of whichever decoder's table it is written into, so tables need not name it.
template <typename Record, typename T>
struct MemberField {
  std::string_view name;
  bool required;
  T Record::*member;

  template <typename Decoder>
  // Implicit, so that a table is written as a plain list of required(...) and defaulted(...).
  operator Field<Decoder, Record>() const {
    return {name, required, [m = member](const Decoder& d, const Value& v, Record& r) { return d.read(v, r.*m); }};
  }
};

template <typename Record, typename T>
constexpr MemberField<Record, T> required(std::string_view name, T Record::*member) {
  return {name, true, member};
}

// Absent, the member keeps the value it had.
template <typename Record, typename T>
constexpr MemberField<Record, T> defaulted(std::string_view name, T Record::*member) {
  return {name, false, member};
}

// The same, read by one of the decoder's other readers (a member type with two meanings).
template <typename Decoder, typename Record, typename T>
Field<Decoder, Record> required(std::string_view name, T Record::*member,
                                Status (Decoder::*read)(const Value&, T&) const) {
  return {name, true, [member, read](const Decoder& d, const Value& v, Record& r) { return (d.*read)(v, r.*member); }};
}

template <typename Decoder, typename Record, typename T>
Field<Decoder, Record> defaulted(std::string_view name, T Record::*member,
                                 Status (Decoder::*read)(const Value&, T&) const) {
  Field<Decoder, Record> f = required(name, member, read);
  f.required = false;
  return f;
}

// The value of `key`, or nullptr.
inline const Value* find(const Object& object, std::string_view key) noexcept {
  for (const Member& m : object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

}  // namespace quorvin::common::json
