#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "proxy/error.hpp"

namespace quorvin::proxy {

// The per-run session token: 64 lowercase hex characters from 32 random bytes. Wiped on release.
using SessionToken = common::Secret;

// A fresh token; Configuration "RNG failure: {}" when the system's random source fails.
std::expected<SessionToken, ProxyError> generate_session_token();

// Checks the first Bearer or Basic `Proxy-Authorization` line of a raw header block
// against the token. Logs why it failed (never the token); the caller decides what a
// failure means.
std::expected<void, ProxyError> check_proxy_auth(std::string_view header_block, std::string_view expected);

// The same check without a log line: Missing when no Bearer or Basic `Proxy-Authorization`
// line is there at all (a client's first try, before it was challenged), Invalid when one is
// and does not carry the token (or the block is not UTF-8).
enum class ProxyAuth : std::uint8_t { Valid, Missing, Invalid };
ProxyAuth classify_proxy_auth(std::string_view header_block, std::string_view expected);

}  // namespace quorvin::proxy
