#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/error.hpp"

namespace quorvin::proxy {

struct ConnectTarget {
  std::string host;  // in canonical_host form
  std::uint16_t port = 443;
  std::string written;  // the host as written
};

// "CONNECT host:port HTTP/1.1" -> target; HttpParse "malformed CONNECT line: {}" or
// "invalid port in CONNECT: {}"; InvalidHost when the host is no host at all (a NUL,
// control bytes, characters no host name holds).
std::expected<ConnectTarget, ProxyError> parse_connect_line(std::string_view line);

// A decimal port 0-65535 with an optional leading "+"; nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace quorvin::proxy
