#pragma once

// Reading a token endpoint's answer: pure, so that it can be tested and fuzzed without a
// server.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace quorvin::proxy {

struct TokenResponse {
  common::Secret token;
  std::uint64_t lifetime = 0;  // seconds; 3600 when the answer gives none
};

// The access token and its lifetime from the whole HTTP answer (head and JSON body) of a
// client-credentials exchange. Fails with the text to report: a non-UTF-8 answer, no end
// of the head, a status outside 200-299 (with the start of the body), a body that is not
// JSON, or no string "access_token".
std::expected<TokenResponse, std::string> parse_token_response(std::string_view response);

}  // namespace quorvin::proxy
