/*
 * Turns the raw HTTP reply of a token endpoint into a token and its lifetime. parse_token_response
 * checks the reply is UTF-8, finds the blank line that ends the head, and reads the status code
 * from the first line with status_of. A 2xx reply has its body parsed as JSON for "access_token"
 * and "expires_in"; any other status is reported with its code and an excerpt of the body cut by
 * first_chars on character boundaries.
 */
#include "proxy/routes/oauth2_response.hpp"

#include <cstddef>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"

namespace quorvin::proxy {
namespace {

constexpr std::uint64_t kDefaultLifetime = 3600;
constexpr std::size_t kErrorExcerpt = 200;

// Counts characters, not bytes: each step passes one byte and then any continuation bytes
// (10xxxxxx). Example: "é" (0xC3 0xA9) with a count of 1 gives i = 2, so no character is split.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// The second word of the first line as an unsigned 16-bit number ("+" allowed); 0 otherwise.
std::uint16_t status_of(std::string_view response) {
  // Example: "HTTP/1.1 201 Created\r\n" gives the word "201", so 201; a first line without a
  // second word gives 0.
  std::string_view line = response.substr(0, response.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kBlank = " \t\r\v\f";
  std::size_t start = line.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return 0;
  start = line.find_first_of(kBlank, start);
  if (start == std::string_view::npos) return 0;
  start = line.find_first_not_of(kBlank, start);
  if (start == std::string_view::npos) return 0;
  std::string_view word = line.substr(start, line.find_first_of(kBlank, start) - start);
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return 0;
  std::uint32_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The check after each digit stops overflow: "70000" returns 0 at its fifth digit.
    if (value > 65535) return 0;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<TokenResponse, std::string> parse_token_response(std::string_view response) {
  if (!common::is_utf8(response)) return std::unexpected("token endpoint returned non-UTF-8 response");
  // The CRLF blank line is searched first; a bare LF blank line is accepted only when there is
  // none.
  std::size_t split = response.find("\r\n\r\n");
  std::size_t skip = 4;
  if (split == std::string_view::npos) {
    split = response.find("\n\n");
    skip = 2;
  }
  if (split == std::string_view::npos) return std::unexpected("malformed HTTP response: no header/body separator");
  const std::string_view body = response.substr(split + skip);
  // An unreadable status is 0, which falls outside 200-299 and is reported as HTTP 0.
  const std::uint16_t status = status_of(response);
  if (status < 200 || status > 299)
    return std::unexpected(
        fmt::format("token endpoint returned HTTP {}: {}", status, first_chars(body, kErrorExcerpt)));
  const auto doc = common::json::parse(body);
  if (!doc) return std::unexpected(fmt::format("invalid JSON from token endpoint: {}", doc.error().message()));
  const auto* object = doc->get<common::json::Object>();
  TokenResponse out;
  out.lifetime = kDefaultLifetime;
  bool found = false;
  // A JSON body that is not an object leaves found false, so it fails as a missing access_token.
  if (object) {
    // Members are read in order, so a repeated key takes its last valid value; an "expires_in"
    // that is not an unsigned integer keeps the 3600 default.
    for (const auto& m : *object) {
      if (m.key == "access_token") {
        if (const auto* s = m.value.get<std::string>()) {
          out.token = common::Secret(*s);
          found = true;
        }
      } else if (m.key == "expires_in") {
        if (const auto* n = m.value.get<common::json::Uint>()) out.lifetime = n->value;
      }
    }
  }
  if (!found) return std::unexpected("token response missing 'access_token' field");
  return out;
}

}  // namespace quorvin::proxy
