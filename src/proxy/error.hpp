#pragma once

#include <string>
#include <utility>

namespace quorvin::proxy {

// The error of the whole proxy, with one fixed text per kind.
struct ProxyError {
  enum class Kind {
    BindFailed,       // a = address, b = cause
    HostDenied,       // a = host, b = reason
    InvalidToken,     //
    InvalidRouteToken,  // a route's phantom token missing or wrong
    UnknownService,   // a = route key
    UpstreamConnect,  // a = target, b = reason
    ExternalProxy,    // a = message
    CredentialLoad,   // a = message
    SecretNotFound,   // a = message
    Configuration,    // a = message
    HttpParse,        // a = message
    InvalidHost,      // a = the host as written (escaped), b = why
    OAuth2,           // a = message
    Shutdown,         //
    Io,               // a = the I/O error's text
  };
  Kind kind;
  std::string a;
  std::string b;

  static ProxyError of(Kind kind, std::string a = {}, std::string b = {}) {
    return ProxyError{kind, std::move(a), std::move(b)};
  }
  [[nodiscard]] std::string message() const;
};

}  // namespace quorvin::proxy
