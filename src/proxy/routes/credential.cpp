#include "proxy/routes/credential.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "common/text.hpp"
#include "proxy/routes/route.hpp"

namespace quorvin::proxy {
namespace {

namespace log = common::log;
using policy::InjectMode;
using Outcome = ResolvedCredential::Outcome;

constexpr std::string_view kTarget = "quorvin_proxy::credential";
constexpr std::string_view kEnvPrefix = "env://";
constexpr std::string_view kFilePrefix = "file://";

// Builders for the three outcomes: only found carries a value, held in a Secret, and only the two
// failures carry a message.
ResolvedCredential found(std::string value) { return {Outcome::Value, common::Secret(std::move(value)), {}}; }
ResolvedCredential not_found(std::string message) { return {Outcome::NotFound, {}, std::move(message)}; }
ResolvedCredential failed(std::string message) { return {Outcome::Error, {}, std::move(message)}; }

// ASCII only, so a bare source such as "api_key" is looked up as API_KEY; non-ASCII bytes pass
// through unchanged.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The variable's value when it is set and valid UTF-8. A name that no variable can have
// (empty, or holding "=" or a NUL) is simply not set.
std::optional<std::string> read_env(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(std::string(name).c_str());
  // A value that is not valid UTF-8 counts as unset, so resolve_credential reports it as NotFound
  // rather than Error.
  if (value == nullptr || !common::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point of valid UTF-8 that starts at `at`.
char32_t decode_at(std::string_view s, std::size_t at) {
  // Relies on the caller's valid UTF-8: the lead byte alone picks the length (below 0x80 one byte,
  // below 0xE0 two, below 0xF0 three, else four), and continuation bytes are read without checks.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return lead;
  if (lead < 0xe0) return static_cast<char32_t>((lead & 0x1f) << 6 | (b(1) & 0x3f));
  if (lead < 0xf0) return static_cast<char32_t>((lead & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f));
  return static_cast<char32_t>((lead & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f));
}

// Length of valid UTF-8 text without its trailing white space.
std::size_t trimmed_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last code point, so a
    // multi-byte space such as U+3000 is removed whole; "abc\n " trims to length 3.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (!is_space(decode_at(s, start))) break;
    end = start;
  }
  return end;
}

ResolvedCredential resolve_file(const std::string& path) {
  struct stat st {};
  // A path that cannot be stat'ed is NotFound, which load_credentials treats as an unset
  // credential; a file that exists but cannot be read, or is not UTF-8, is an Error.
  if (::stat(path.c_str(), &st) != 0) return not_found(fmt::format("credential file not found: {}", path));
  auto content = common::read_secret_file(path);
  if (!content) {
    return failed(fmt::format("failed to read credential file '{}': {}", path,
                              common::SysError::of("", content.error()).description()));
  }
  if (!common::is_utf8(content->view())) {
    return failed(fmt::format("failed to read credential file '{}': stream did not contain valid UTF-8", path));
  }
  const std::string_view text = content->view();
  // Only trailing white space is dropped, so a file ending in a newline yields the credential
  // without it, while leading white space stays.
  return found(std::string(text.substr(0, trimmed_end(text))));
}

// Draws 32 random bytes and hex-encodes them to 64 characters; the raw bytes are cleansed once
// encoded, and a failing random source stops loading with a CredentialLoad error.
std::expected<common::Secret, ProxyError> new_phantom_token() {
  std::array<unsigned char, 32> bytes{};
  if (auto filled = common::fill_random(bytes); !filled) {
    return std::unexpected(ProxyError::of(ProxyError::Kind::CredentialLoad,
                                          "keystore error: random source failed: " + filled.error().description()));
  }
  common::Secret token(common::hex_encode(bytes));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

// Returns std::unexpected so functions returning std::expected can return it as is; load_oauth2
// takes .error() from it instead.
std::unexpected<ProxyError> keystore_error(std::string_view message) {
  return std::unexpected(ProxyError::of(ProxyError::Kind::CredentialLoad, fmt::format("keystore error: {}", message)));
}

void note_variable(std::vector<std::string>& consumed, std::string_view source) {
  auto name = credential_source_variable(source);
  if (name && std::ranges::find(consumed, *name) == consumed.end()) consumed.push_back(std::move(*name));
}

// Copies the route's injection settings beside the value; header_value is built from the value
// before it is moved, and is empty for UrlPath and QueryParam routes.
LoadedCredential make_loaded(const policy::RouteConfig& route, common::Secret value, common::Secret phantom_token) {
  LoadedCredential c;
  c.header_value = credential_header_value(route, value.view());
  c.value = std::move(value);
  c.phantom_token = std::move(phantom_token);
  c.inject_header = route.inject_header;
  c.path_pattern = route.path_pattern;
  c.path_replacement = route.path_replacement;
  c.query_param_name = route.query_param_name;
  c.inject_mode = route.inject_mode;
  // Each phantom setting falls back to its injection counterpart on its own.
  const auto& ph = route.phantom;
  // A phantom block that sets only header keeps the route's path pattern, query parameter and
  // mode.
  c.phantom_header = ph && ph->header ? *ph->header : route.inject_header;
  c.phantom_path_pattern = ph && ph->path_pattern ? ph->path_pattern : route.path_pattern;
  c.phantom_query_param = ph && ph->query_param_name ? ph->query_param_name : route.query_param_name;
  c.phantom_mode = ph && ph->mode ? *ph->mode : route.inject_mode;
  return c;
}

// Returns an error to stop loading, or nothing (the route is done, with or without a client).
std::optional<ProxyError> load_oauth2(const std::string& key, const policy::OAuth2Settings& settings,
                                      const TlsClientConfig& default_tls, const boost::asio::any_io_executor& executor,
                                      boost::asio::thread_pool& pool,
                                      CredentialStore& store) {
  log::debug(kTarget, "Loading OAuth2 credential for route prefix: {}", key);
  // The variable is noted before resolving, so it is recorded even when loading then fails.
  note_variable(store.consumed_variables, settings.client_id);
  auto id = resolve_credential(settings.client_id);
  if (id.outcome == Outcome::Error) return keystore_error(id.message).error();
  // As with a static credential, a route that would reach its upstream without one does not start.
  const auto unset = [&key](std::string_view what, std::string_view source) {
    return ProxyError::of(ProxyError::Kind::CredentialLoad,
                          fmt::format("route '{}': its OAuth2 {} '{}' is not set", key, what, source));
  };
  if (id.outcome == Outcome::NotFound) return unset("client_id", settings.client_id);
  note_variable(store.consumed_variables, settings.client_secret);
  auto secret = resolve_credential(settings.client_secret);
  // `id.value` is a Secret: it is wiped when it goes out of scope on the paths below.
  if (secret.outcome == Outcome::Error) return keystore_error(secret.message).error();
  if (secret.outcome == Outcome::NotFound) return unset("client_secret", settings.client_secret);
  // A failure from OAuth2Client::create stops loading with the route key and the client's own
  // message.
  OAuth2Config config{settings.token_url, std::move(id.value), std::move(secret.value), settings.scope};
  auto client = OAuth2Client::create(executor, pool, std::move(config), default_tls);
  if (!client) {
    return ProxyError::of(ProxyError::Kind::CredentialLoad,
                          fmt::format("route '{}': the first OAuth2 token exchange failed: {}", key, client.error().message()));
  }
  // insert_or_assign: a later route with the same key replaces the earlier client.
  store.oauth2.insert_or_assign(key, std::move(*client));
  return std::nullopt;
}

}  // namespace

ResolvedCredential resolve_credential(std::string_view source) {
  if (source.starts_with(kEnvPrefix)) {
    const std::string_view name = source.substr(kEnvPrefix.size());
    // An empty name after the prefix is a configuration error (Error), unlike a variable that is
    // simply unset (NotFound).
    if (name.empty()) return failed("empty env:// variable name");
    auto value = read_env(name);
    if (!value) return not_found(fmt::format("environment variable '{}' not set", name));
    return found(std::move(*value));
  }
  if (source.starts_with(kFilePrefix)) {
    const std::string_view path = source.substr(kFilePrefix.size());
    if (path.empty()) return failed("empty file:// path");
    return resolve_file(std::string(path));
  }
  const std::string upper = ascii_upper(source);
  auto value = read_env(upper);
  if (!value) return not_found(fmt::format("credential '{}' not found (tried env var '{}')", source, upper));
  return found(std::move(*value));
}

std::optional<std::string> credential_source_variable(std::string_view source) {
  if (source.starts_with(kFilePrefix)) return std::nullopt;
  if (source.starts_with(kEnvPrefix)) {
    const std::string_view name = source.substr(kEnvPrefix.size());
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }
  return ascii_upper(source);
}

std::string_view inject_mode_name(InjectMode mode) {
  switch (mode) {
    case InjectMode::Header: return "Header";
    case InjectMode::UrlPath: return "UrlPath";
    case InjectMode::QueryParam: return "QueryParam";
    case InjectMode::BasicAuth: return "BasicAuth";
  }
  // Reached only for a value outside the four listed enumerators, which is then named Header.
  return "Header";
}

// UrlPath and QueryParam routes get no header value; BasicAuth base64-encodes the whole credential
// after "Basic ".
common::Secret credential_header_value(const policy::RouteConfig& route, std::string_view credential) {
  switch (route.inject_mode) {
    case InjectMode::UrlPath:
    case InjectMode::QueryParam: return {};
    case InjectMode::BasicAuth: return common::Secret("Basic " + common::base64_encode(credential));
    case InjectMode::Header: break;
  }
  // A custom header carries the bare credential unless the route gives its own format.
  std::string_view format = route.credential_format;
  // Only the default "Bearer {}" is dropped for a header other than Authorization; another format
  // is kept, so "token {}" with credential "abc" gives "token abc".
  if (route.inject_header != "Authorization" && format == "Bearer {}") format = "{}";
  std::string out;
  out.reserve(format.size() + credential.size() * 2);
  // Every "{}" receives the credential, not only the first: "{}:{}" with "abc" gives "abc:abc"; a
  // format with no "{}" yields the format alone.
  for (std::size_t at = 0;;) {
    const auto hole = format.find("{}", at);
    if (hole == std::string_view::npos) {
      out.append(format.substr(at));
      break;
    }
    out.append(format.substr(at, hole - at));
    out.append(credential);
    at = hole + 2;
  }
  return common::Secret(std::move(out));
}

const LoadedCredential* CredentialStore::find_static(std::string_view key) const {
  const auto it = statics.find(key);
  return it == statics.end() ? nullptr : &it->second;
}

std::shared_ptr<OAuth2Client> CredentialStore::find_oauth2(std::string_view key) const {
  const auto it = oauth2.find(key);
  return it == oauth2.end() ? nullptr : it->second;
}

// statics is searched first, so a key present in both maps returns its statics entry.
const LoadedCredential* CredentialStore::find_stand_in(std::string_view key) const {
  if (const auto* credential = find_static(key)) return credential;
  const auto it = stand_ins.find(key);
  return it == stand_ins.end() ? nullptr : &it->second;
}

// Keys of routes that carry a real credential, static or OAuth2; stand_ins keys are not included.
std::set<std::string> CredentialStore::credential_keys() const {
  std::set<std::string> keys;
  for (const auto& [key, _] : statics) keys.insert(key);
  for (const auto& [key, _] : oauth2) keys.insert(key);
  return keys;
}

// Maps each key to its phantom token; statics are added first and emplace does not overwrite, so
// on a shared key the static token wins. OAuth2 routes appear here through their stand_ins entry.
std::map<std::string, std::string> CredentialStore::credential_values() const {
  std::map<std::string, std::string> values;
  for (const auto& [key, credential] : statics) values.emplace(key, std::string(credential.phantom_token.view()));
  for (const auto& [key, stand_in] : stand_ins) values.emplace(key, std::string(stand_in.phantom_token.view()));
  return values;
}

// The first failure on any route aborts the whole load and no store is returned.
std::expected<CredentialStore, ProxyError> load_credentials(const std::vector<policy::RouteConfig>& routes,
                                                            const TlsClientConfig& default_tls,
                                                            boost::asio::any_io_executor executor,
                                                            boost::asio::thread_pool& pool) {
  CredentialStore store;
  for (const auto& route : routes) {
    // A later route whose prefix gives the same key replaces the earlier entry in each map through
    // insert_or_assign.
    const std::string key = route_key(route.prefix);
    if (route.credential_key) {
      const std::string& source = *route.credential_key;
      log::debug(kTarget, "Loading credential for route prefix: {} (mode: {})", key,
                 inject_mode_name(route.inject_mode));
      note_variable(store.consumed_variables, source);
      auto resolved = resolve_credential(source);
      if (resolved.outcome == Outcome::Error) return keystore_error(resolved.message);
      // A route without its credential would hand the upstream an empty one (and the agent
      // no token): the run does not start. A route meant to go without one has no
      // credential_key.
      if (resolved.outcome == Outcome::NotFound) {
        return std::unexpected(ProxyError::of(
            ProxyError::Kind::CredentialLoad,
            fmt::format("route '{}': its credential '{}' is not set (a route meant to run without a credential has no "
                        "credential_key)",
                        key, source)));
      }
      // In the header modes the credential becomes part of a header line; a line break or
      // NUL in it would end the line early and let it forge the rest of the request head.
      const bool header_mode = route.inject_mode == InjectMode::Header || route.inject_mode == InjectMode::BasicAuth;
      // The view is built with length 3 so it includes the NUL; a plain string literal would end
      // at it.
      if (header_mode && resolved.value.view().find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return keystore_error(fmt::format("credential for route '{}' contains a line break or NUL", key));
      }
      // In the path mode it goes into the request line as it is: white space or a control
      // character there would end the line or the path early.
      if (route.inject_mode == InjectMode::UrlPath &&
          std::ranges::any_of(resolved.value.view(), [](unsigned char c) { return c < 0x21 || c == 0x7F; })) {
        // Bytes below 0x21 cover space and every C0 control, and 0x7F is DEL.
        return keystore_error(fmt::format(
            "credential for route '{}' contains white space or a control character and cannot go into a URL path", key));
      }
      auto phantom = new_phantom_token();
      if (!phantom) return std::unexpected(phantom.error());
      // The phantom token is drawn only after every check passes; continue skips the OAuth2 and
      // stand_ins steps, so such a route never gets a stand_ins entry.
      store.statics.insert_or_assign(key, make_loaded(route, std::move(resolved.value), std::move(*phantom)));
      continue;
    }
    // An OAuth2 route falls through afterwards and also gets a stand_ins entry, whose phantom
    // token credential_values hands out for it.
    if (route.oauth2) {
      if (auto stop = load_oauth2(key, *route.oauth2, default_tls, executor, pool, store)) return std::unexpected(*stop);
    }
    // The base URL is open to whoever holds this, and the agent is given it: no other local
    // process may use the route (and its token) in the agent's name.
    auto stand_in = new_phantom_token();
    if (!stand_in) return std::unexpected(stand_in.error());
    // The value is an empty Secret, so header_value is built from an empty credential.
    store.stand_ins.insert_or_assign(key, make_loaded(route, common::Secret(), std::move(*stand_in)));
  }
  return store;
}

std::expected<common::Secret, ProxyError> external_proxy_authorization(const policy::ExternalProxySettings& settings,
                                                                       std::vector<std::string>& consumed) {
  // No credential_key means no header line: an empty Secret, not an error.
  if (!settings.credential_key) return common::Secret();
  const std::string& source = *settings.credential_key;
  note_variable(consumed, source);
  auto resolved = resolve_credential(source);
  if (resolved.outcome == Outcome::Error) return keystore_error(resolved.message);
  if (resolved.outcome == Outcome::NotFound) {
    return std::unexpected(ProxyError::of(ProxyError::Kind::CredentialLoad,
                                          fmt::format("external proxy: its credential '{}' is not set", source)));
  }
  const std::string_view value = resolved.value.view();
  // The value is base64-encoded whole into a Basic header line, so it needs a colon and no line
  // break or NUL; "u:p" gives "Proxy-Authorization: Basic dTpw\r\n".
  if (value.find(':') == std::string_view::npos ||
      value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return keystore_error(fmt::format("the external proxy's credential '{}' is not user:password on one line", source));
  }
  std::string encoded = common::base64_encode(value);
  common::Secret line(fmt::format("Proxy-Authorization: Basic {}\r\n", encoded));
  // The separate base64 copy is moved into a Secret and wiped once the line is built.
  common::Secret(std::move(encoded)).wipe();
  return line;
}

}  // namespace quorvin::proxy
