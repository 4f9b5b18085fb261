#include "proxy/http/connect_line.hpp"

#include <array>

#include "common/text.hpp"
#include "proxy/http/host.hpp"
#include "proxy/http/http.hpp"

namespace quorvin::proxy {
namespace {

std::unexpected<ProxyError> parse_error(std::string message) {
  return std::unexpected(ProxyError::of(ProxyError::Kind::HttpParse, std::move(message)));
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;  // also keeps long digit runs from overflowing
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<ConnectTarget, ProxyError> parse_connect_line(std::string_view line) {
  std::array<std::string_view, 2> pieces;
  if (http::first_words(line, pieces) < 2 || pieces[0] != "CONNECT") return parse_error("malformed CONNECT line: " + std::string(line));
  const std::string_view authority = pieces[1];
  const auto colon = authority.rfind(':');
  std::string_view written = authority;
  std::uint16_t port = 443;
  if (colon != std::string_view::npos) {
    // The last colon: for a bracketed IPv6 literal without a port it lies inside the brackets,
    // and the text after it is not a port.
    const auto parsed = parse_port(authority.substr(colon + 1));
    if (!parsed) return parse_error("invalid port in CONNECT: " + std::string(authority));
    written = authority.substr(0, colon);
    port = *parsed;
  }
  // Everything after this looks at the host the resolver will be given, never at the text.
  auto host = canonical_host(written);
  if (!host) {
    return std::unexpected(ProxyError::of(ProxyError::Kind::InvalidHost, common::escape_bytes(written), host.error()));
  }
  return ConnectTarget{std::move(*host), port, std::string(written)};
}

}  // namespace quorvin::proxy
