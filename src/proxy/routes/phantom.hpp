#pragma once

// The request-time operations on a route's static credential: checking the phantom token
// the agent presents, removing it from the URL, and putting the real credential where the
// upstream expects it. Pure functions; only the check logs.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/error.hpp"
#include "proxy/routes/credential.hpp"

namespace quorvin::proxy {

// Checks the phantom token at the place the route's phantom settings name, against
// `credential.phantom_token` in constant time. InvalidRouteToken when missing or different (with a
// warning); HttpParse when the route's phantom URL settings are unusable.
// `header_block` is the request head as received; `path` the path and query.
std::expected<void, ProxyError> validate_phantom(const LoadedCredential& credential, std::string_view header_block,
                                                 std::string_view path);

// The path without the phantom token, when it was presented in the URL but the credential
// goes elsewhere; otherwise the path unchanged.
std::string strip_phantom(const LoadedCredential& credential, std::string_view path);

// The path with the real credential in it (UrlPath and QueryParam injection); HttpParse when
// the injection settings are unusable or the path does not match the pattern.
std::expected<std::string, ProxyError> inject_into_url(const LoadedCredential& credential, std::string_view path);

// "Name: value\r\n" carrying the real credential (Header and BasicAuth injection); nothing in
// the URL modes.
std::optional<std::string> credential_header_line(const LoadedCredential& credential);

// Percent-encodes every byte except ASCII letters, digits and "-", ".", "_", "~".
std::string percent_encode_component(std::string_view bytes);

}  // namespace quorvin::proxy
