#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvin::common {

// Strict RFC 4648 Base64 (standard alphabet, padding required); nullopt on any deviation.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);
// Lowercase hex, high nibble first.
std::string hex_encode(std::span<const unsigned char> bytes);

}  // namespace quorvin::common
