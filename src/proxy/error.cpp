/*
 * Turns a ProxyError into readable text with one fixed wording per kind, filling in `subject` and,
 * for kinds whose wording has room for it, `cause`.
 */
#include "proxy/error.hpp"

#include <fmt/format.h>

namespace quorvin::proxy {

// A kind whose wording has no place for `cause` ignores it even when set, and the two token kinds
// ignore `subject` too. For example, UpstreamConnect with subject "example.test:443" and cause
// "timed out" gives "Upstream connection failed to example.test:443: timed out".
std::string ProxyError::message() const {
  switch (kind) {
    case Kind::BindFailed: return fmt::format("Proxy bind failed on {}: {}", subject, cause);
    case Kind::HostDenied: return fmt::format("Host denied by filter: {}: {}", subject, cause);
    case Kind::InvalidToken: return "Invalid session token";
    case Kind::InvalidRouteToken: return "Missing or invalid route token";
    case Kind::UnknownService: return fmt::format("Unknown service prefix: {}", subject);
    case Kind::UpstreamConnect: return fmt::format("Upstream connection failed to {}: {}", subject, cause);
    case Kind::ExternalProxy: return fmt::format("External proxy error: {}", subject);
    case Kind::CredentialLoad: return fmt::format("Credential loading error: {}", subject);
    case Kind::Configuration: return fmt::format("Configuration error: {}", subject);
    case Kind::HttpParse: return fmt::format("HTTP parse error: {}", subject);
    case Kind::InvalidHost: return fmt::format("Invalid host {}: {}", subject, cause);
    case Kind::OAuth2: return fmt::format("OAuth2 token exchange error: {}", subject);
    case Kind::Io: return fmt::format("I/O error: {}", subject);
  }
  // Reached only for a Kind value outside the listed enumerators, such as one made by a cast; the
  // subject alone is then the message.
  return subject;
}

}  // namespace quorvin::proxy
