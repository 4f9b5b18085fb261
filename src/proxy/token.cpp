#include "proxy/token.hpp"

#include <array>
#include <cstdint>

#include <openssl/crypto.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace quorvin::proxy {
namespace {

namespace log = common::log;

constexpr std::string_view kTarget = "quorvin_proxy::token";
constexpr std::string_view kBearer = "proxy-authorization: bearer ";
constexpr std::string_view kBasic = "proxy-authorization: basic ";

// Both prefixes are ASCII, and no non-ASCII character lowercases to one of their characters
// without also adding a combining mark, so comparing the line's first bytes ASCII-case-insensitively
// decides exactly as lowercasing the whole line would, without copying the token.
bool starts_with_ascii_nocase(std::string_view line, std::string_view lower_prefix) {
  if (line.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// Unicode White_Space, for trimming a value that is known to be valid UTF-8.
// Valid UTF-8 text without its leading and trailing Unicode white space.
std::string_view trim(std::string_view s) { return common::trim_unicode_space(s); }

ProxyAuth check_basic(std::string_view value, std::string_view expected, bool loud) {
  auto decoded = common::base64_decode(value);
  if (!decoded) return ProxyAuth::Invalid;
  // The decoded text carries the password; it is wiped when this scope ends.
  const common::Secret credentials(std::move(*decoded));
  const std::string_view text = credentials.view();
  const auto colon = text.find(':');
  if (!common::is_utf8(text) || colon == std::string_view::npos) {
    if (loud) log::warn(kTarget, "Malformed Basic auth (no colon separator)");
    return ProxyAuth::Invalid;
  }
  if (!common::constant_time_equal(text.substr(colon + 1), expected)) {
    if (loud) log::warn(kTarget, "Invalid proxy authorization token (Basic)");
    return ProxyAuth::Invalid;
  }
  return ProxyAuth::Valid;
}

ProxyAuth classify(std::string_view header_block, std::string_view expected, bool loud) {
  if (!common::is_utf8(header_block)) return ProxyAuth::Invalid;
  std::string_view rest = header_block;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    // Only the first Bearer or Basic line decides; any other form of the header is passed over.
    if (starts_with_ascii_nocase(line, kBearer)) {
      if (!common::constant_time_equal(trim(line.substr(kBearer.size())), expected)) {
        if (loud) log::warn(kTarget, "Invalid proxy authorization token (Bearer)");
        return ProxyAuth::Invalid;
      }
      return ProxyAuth::Valid;
    }
    if (starts_with_ascii_nocase(line, kBasic)) return check_basic(trim(line.substr(kBasic.size())), expected, loud);
  }
  if (loud) log::debug(kTarget, "Missing Proxy-Authorization header");
  return ProxyAuth::Missing;
}

}  // namespace

std::expected<SessionToken, ProxyError> generate_session_token() {
  std::array<unsigned char, 32> bytes{};
  auto filled = common::fill_random(bytes);
  if (!filled) {
    return std::unexpected(
        ProxyError::of(ProxyError::Kind::Configuration, "RNG failure: " + filled.error().description()));
  }
  SessionToken token(common::hex_encode(bytes));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::expected<void, ProxyError> check_proxy_auth(std::string_view header_block, std::string_view expected) {
  if (classify(header_block, expected, true) == ProxyAuth::Valid) return {};
  return std::unexpected(ProxyError::of(ProxyError::Kind::InvalidToken));
}

ProxyAuth classify_proxy_auth(std::string_view header_block, std::string_view expected) {
  return classify(header_block, expected, false);
}

}  // namespace quorvin::proxy
