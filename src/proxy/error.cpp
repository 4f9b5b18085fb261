#include "proxy/error.hpp"

#include <fmt/format.h>

namespace quorvin::proxy {

std::string ProxyError::message() const {
  switch (kind) {
    case Kind::BindFailed: return fmt::format("Proxy bind failed on {}: {}", a, b);
    case Kind::HostDenied: return fmt::format("Host denied by filter: {}: {}", a, b);
    case Kind::InvalidToken: return "Invalid session token";
    case Kind::InvalidRouteToken: return "Missing or invalid route token";
    case Kind::UnknownService: return fmt::format("Unknown service prefix: {}", a);
    case Kind::UpstreamConnect: return fmt::format("Upstream connection failed to {}: {}", a, b);
    case Kind::ExternalProxy: return fmt::format("External proxy error: {}", a);
    case Kind::CredentialLoad: return fmt::format("Credential loading error: {}", a);
    case Kind::SecretNotFound: return fmt::format("Secret not found: {}", a);
    case Kind::Configuration: return fmt::format("Configuration error: {}", a);
    case Kind::HttpParse: return fmt::format("HTTP parse error: {}", a);
    case Kind::InvalidHost: return fmt::format("Invalid host {}: {}", a, b);
    case Kind::OAuth2: return fmt::format("OAuth2 token exchange error: {}", a);
    case Kind::Shutdown: return "Proxy shutdown";
    case Kind::Io: return fmt::format("I/O error: {}", a);
  }
  return a;
}

}  // namespace quorvin::proxy
