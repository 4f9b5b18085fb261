#pragma once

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

}  // namespace quorvin::proxy
