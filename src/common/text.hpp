#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvin::common {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes) noexcept;

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Valid UTF-8 text without its leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

// An ASCII capital letter in lower case; every other byte as it is.
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII letters compared without regard to case, every other byte exactly (header names).
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
bool ascii_istarts_with(std::string_view text, std::string_view prefix) noexcept;

// Bytes for a terminal: valid UTF-8 passes, a backslash is doubled, and every control
// byte or byte of an invalid sequence becomes \xNN, so that different bytes never read alike.
std::string escape_bytes(std::string_view bytes);

// The text with its control bytes (C0, DEL, C1) and bytes that are not UTF-8 written as
// "\xNN", everything else (backslashes included) as it is: a line that may carry bytes of the
// agent or the network can be written to a terminal without acting on it.
std::string escape_controls(std::string_view text);

// Quote a text for a log field: double quotes, with backslash, quote and control bytes escaped.
std::string quote_field(std::string_view text);

}  // namespace quorvin::common
