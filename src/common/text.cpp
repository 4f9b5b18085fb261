/*
 * Byte-oriented text helpers: ASCII case-insensitive comparison, Unicode whitespace trimming,
 * UTF-8 validation and lossy repair, and escaping of control bytes. sequence_length is the shared
 * core: it measures the well-formed sequence at a position, or the invalid prefix to skip, and
 * is_utf8, utf8_lossy and escape all walk their input by its answers. quote_field instead works on
 * single bytes and leaves non-ASCII bytes as they are.
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace quorvin::common {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or the length of its maximal
// invalid prefix as a negative number (at least -1), following Unicode's table of
// well-formed byte sequences so that replacement matches the "maximal subpart" practice.
int sequence_length(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  int need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // E0 needs a second byte of at least A0 to rule out overlong forms, and ED stops at 9F to rule
    // out surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // F0 needs a second byte of at least 90 to rule out overlong forms, and F4 stops at 8F so
    // nothing goes past U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 through FF never start a sequence: each is one invalid
    // byte.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // Example: E2 82 at the end of the text gives -2, so both bytes become a single replacement.
    if (i + k >= s.size()) return -k;
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    // Only the second byte has the narrowed range; later bytes may be any continuation byte.
    const std::uint8_t l = (k == 1) ? lo : 0x80;
    const std::uint8_t h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) return -k;
  }
  return need + 1;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point of valid UTF-8 starting at `at`, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
  // Reads without checks, so the text must be valid UTF-8 with a whole sequence starting at `at`.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xe0) return {static_cast<char32_t>((lead & 0x1f) << 6 | (b(1) & 0x3f)), 2};
  if (lead < 0xf0) return {static_cast<char32_t>((lead & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f)), 3};
  return {static_cast<char32_t>((lead & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f)), 4};
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    const auto [c, n] = decode_at(s, 0);
    if (!is_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (!is_space(decode_at(s, start).first)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}


bool is_utf8(std::string_view bytes) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::size_t i = 0; i < bytes.size();) {
    // Request heads are ASCII: checked eight bytes at a time (several times per request).
    if (i + 8 <= bytes.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // If none of the eight bytes has its high bit set, all are ASCII; otherwise only the
      // sequence at i is checked, and the fast test resumes after it.
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    const int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      // One U+FFFD per maximal invalid subpart, so a broken sequence yields one replacement, not
      // one per byte.
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

namespace {

// Control bytes (C0, DEL, C1) and bytes of invalid sequences as \xNN; with `backslashes`,
// a backslash doubled too.
std::string escape(std::string_view text, bool backslashes) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const int n = sequence_length(text, i);
    const auto u = static_cast<unsigned char>(text[i]);
    // C1 controls (U+0080..U+009F) act on some terminals like their escape sequences.
    const bool control = n == 1 ? (u < 0x20 || u == 0x7F) : (n == 2 && u == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
    const std::size_t span = n > 0 ? static_cast<std::size_t>(n) : static_cast<std::size_t>(-n);
    if (n > 0 && !control && !(backslashes && u == '\\')) {
      out.append(text.substr(i, span));
    } else {
      // Escaped byte by byte; a backslash reaches this branch only when doubling is on, since it
      // is neither a control nor part of an invalid sequence.
      for (std::size_t k = 0; k < span; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if (b == '\\') {
          out += "\\\\";
        } else {
          out += fmt::format("\\x{:02x}", b);
        }
      }
    }
    i += span;
  }
  return out;
}

}  // namespace

std::string escape_controls(std::string_view text) { return escape(text, false); }

std::string escape_bytes(std::string_view bytes) { return escape(bytes, true); }

std::string quote_field(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quorvin::common
