#pragma once

#include <string>
#include <utility>

namespace quorvin::proxy {

// The error of the whole proxy, with one fixed text per kind.
struct ProxyError {
  enum class Kind {
    BindFailed,         // subject = address, cause
    HostDenied,         // subject = host, cause = reason
    InvalidToken,       //
    InvalidRouteToken,  // a route's phantom token missing or wrong
    UnknownService,     // subject = route key
    UpstreamConnect,    // subject = target, cause = reason
    ExternalProxy,      // subject = message
    CredentialLoad,     // subject = message
    Configuration,      // subject = message
    HttpParse,          // subject = message
    InvalidHost,        // subject = the host as written (escaped), cause = why
    OAuth2,             // subject = message
    Io,                 // subject = the I/O error's text
  };
  Kind kind;
  std::string subject;  // what failed, or the whole message
  std::string cause;    // why, where the kind has a separate reason

  static ProxyError of(Kind kind, std::string subject = {}, std::string cause = {}) {
    return ProxyError{kind, std::move(subject), std::move(cause)};
  }
  [[nodiscard]] std::string message() const;
};

}  // namespace quorvin::proxy
