/*
 * Converts between bytes and text: strict Base64 decoding, padded Base64 encoding and lowercase
 * hex. Both Base64 directions share one alphabet, and the decoder looks characters up in a table
 * derived from it at compile time. The decoder works in four-character groups and accepts padding
 * only at the end, so each byte string has exactly one accepted encoding.
 */
#include "common/encoding.hpp"

#include <array>
#include <cstdint>

namespace quorvin::common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

// Maps each alphabet character to its 6-bit value and every other byte to kInvalid, so one lookup
// both decodes and rejects.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  // Empty input passes this check and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::size_t padding = 0;
    if (last) {
      if (text[at + 3] == '=') ++padding;
      // A second '=' counts only when the fourth character is already '=', so "AB=C" is rejected
      // at the '=' by the table.
      if (padding == 1 && text[at + 2] == '=') ++padding;
    }
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4 - padding; ++i) {
      const std::uint8_t v = kDecode[static_cast<unsigned char>(text[at + i])];
      if (v == kInvalid) return std::nullopt;  // also rejects '=' anywhere but the final padding
      group = group << 6 | v;
    }
    // Left-aligns the group to 24 bits: "QQ==" gives 16<<6|16 = 0x410, shifted by 12 to 0x410000,
    // which yields the single byte 0x41.
    group <<= 6 * padding;
    // Bits that the padding leaves unused must be zero: each byte string has exactly one encoding.
    if (padding == 1 && (group & 0xff) != 0) return std::nullopt;
    if (padding == 2 && (group & 0xffff) != 0) return std::nullopt;
    out.push_back(static_cast<char>(group >> 16 & 0xff));
    if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 input bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
                                static_cast<unsigned char>(bytes[at + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[group >> shift & 0x3f]);
  }
  // Holds 0, 1 or 2 leftover bytes; one leftover byte encodes as two characters plus "==".
  const std::size_t rest = bytes.size() - at;
  if (rest > 0) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 16;
    if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    out.push_back(kAlphabet[group >> 18 & 0x3f]);
    out.push_back(kAlphabet[group >> 12 & 0x3f]);
    out.push_back(rest == 2 ? kAlphabet[group >> 6 & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

std::string hex_encode(std::span<const unsigned char> bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace quorvin::common
