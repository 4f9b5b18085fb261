#pragma once

// The credential store: each route's static credential (with the phantom token the agent
// presents in its place) or OAuth2 token client, built once at proxy start.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/secret.hpp"
#include "proxy/error.hpp"
#include "proxy/routes/oauth2.hpp"
#include "proxy/tls/upstream_tls.hpp"
#include "records/records.hpp"

namespace quorvin::proxy {

// The outcome of reading one credential source ("env://NAME", "file://PATH" or a plain key
// naming the upper-cased environment variable).
struct ResolvedCredential {
  enum class Outcome { Value, NotFound, Error };
  Outcome outcome = Outcome::NotFound;
  common::Secret value;  // Outcome::Value only
  std::string message;   // NotFound and Error: why (never the value)
};

ResolvedCredential resolve_credential(std::string_view source);

// The environment variable a source reads, if it reads one ("env://" with an empty name: none).
std::optional<std::string> credential_source_variable(std::string_view source);

// "Header", "UrlPath", "QueryParam", "BasicAuth".
std::string_view inject_mode_name(policy::InjectMode mode);

// One route's static credential. `value` is the real credential and goes only upstream;
// `phantom_token` (64 lowercase hex characters, fresh per route and per start) is what the
// agent is given and must present.
struct LoadedCredential {
  common::Secret value;
  common::Secret phantom_token;
  std::string inject_header;
  std::string phantom_header;
  common::Secret header_value;  // Header and BasicAuth modes; empty in the URL modes
  std::optional<std::string> path_pattern;
  std::optional<std::string> phantom_path_pattern;
  std::optional<std::string> path_replacement;
  std::optional<std::string> query_param_name;
  std::optional<std::string> phantom_query_param;
  policy::InjectMode inject_mode = policy::InjectMode::Header;
  policy::InjectMode phantom_mode = policy::InjectMode::Header;
};

// The injected header value for a credential under the route's settings: `credential_format`
// with each "{}" replaced (a custom header with the default "Bearer {}" carries the bare
// credential), "Basic " and the Base64 form in BasicAuth mode, empty in the URL modes.
common::Secret credential_header_value(const policy::RouteConfig& route, std::string_view credential);

// Built once at start, read-only afterwards. Keys are route keys.
struct CredentialStore {
  std::map<std::string, LoadedCredential, std::less<>> statics;
  std::map<std::string, std::shared_ptr<OAuth2Client>, std::less<>> oauth2;
  // The stand-in of every route without a static credential (an OAuth2 route, or one that
  // sends none): no `value`, only the token the agent presents and where it goes. It admits
  // a request to the route's base URL as a static credential's phantom token does.
  std::map<std::string, LoadedCredential, std::less<>> stand_ins;
  // Every environment variable the store read a credential, client id or client secret from,
  // in the order first read; `run` removes them from the agent's environment.
  std::vector<std::string> consumed_variables;

  [[nodiscard]] const LoadedCredential* find_static(std::string_view key) const;
  [[nodiscard]] std::shared_ptr<OAuth2Client> find_oauth2(std::string_view key) const;
  // What the agent presents for the route: the static credential's phantom token, or the stand-in.
  [[nodiscard]] const LoadedCredential* find_stand_in(std::string_view key) const;
  // Every key of either map.
  [[nodiscard]] std::set<std::string> credential_keys() const;
  // Route key to phantom token or stand-in, for every route. Never the credential itself.
  [[nodiscard]] std::map<std::string, std::string> credential_values() const;
};

// Reads every route's credential source, in configuration order. A missing credential only
// leaves its route without one (logged); a faulty source, and a credential that would break
// a header line, fail with CredentialLoad "keystore error: ...". OAuth2 routes run their
// first token exchange on `executor` (names looked up on `pool`), blocking the calling thread (not one of its own).
std::expected<CredentialStore, ProxyError> load_credentials(const std::vector<policy::RouteConfig>& routes,
                                                            const TlsClientConfig& default_tls,
                                                            boost::asio::any_io_executor executor,
                                                            boost::asio::thread_pool& pool);

// "Proxy-Authorization: Basic ...\r\n" for the external proxy, from its credential source
// ("user:password"); empty without one. Its variable joins `consumed`. A source that is not
// set, or a value that is not user:password or holds a line break, stops the start.
std::expected<common::Secret, ProxyError> external_proxy_authorization(const policy::ExternalProxySettings& settings,
                                                                       std::vector<std::string>& consumed);

}  // namespace quorvin::proxy
