/*
 * Checks the phantom token a request presents on a route and rewrites the request to carry the
 * route's real credential. validate_phantom chooses a check by the phantom mode: a header, a Basic
 * header, a "{}" slot in the URL path, or a query parameter, each compared with
 * constant_time_equal and each refusal logged through a folding warner. strip_phantom takes a
 * phantom out of the path or query when the real credential is placed by a different mode,
 * inject_into_url puts the real value into the path or query, and credential_header_line produces
 * the header for the header modes. Shared helpers split a "{}" pattern and locate it in the path,
 * and split, filter and rejoin "&" query pairs.
 */
#include "proxy/routes/phantom.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"

namespace quorvin::proxy {
namespace {

namespace log = common::log;
using policy::InjectMode;

constexpr std::string_view kTarget = "quorvin_proxy::reverse";
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";  // U+212A, whose lowercase is the ASCII "k"

// A refused token is a line per request: another local process trying the route's door over and
// over must not flood the log, so repeats are folded.
template <typename... Args>
void warn_folded(fmt::format_string<Args...> format, Args&&... args) {
  // A static local in a function template: each distinct set of argument types gets its own
  // Repeats. A line is logged only when admit returns a note, which is appended to it.
  static log::Repeats repeats;
  const std::string text = fmt::format(format, std::forward<Args>(args)...);
  if (auto note = repeats.admit(text)) log::warn(kTarget, "{}{}", text, *note);
}

std::unexpected<ProxyError> invalid_token() {
  return std::unexpected(ProxyError::of(ProxyError::Kind::InvalidRouteToken));
}
std::unexpected<ProxyError> parse_error(std::string message) {
  return std::unexpected(ProxyError::of(ProxyError::Kind::HttpParse, std::move(message)));
}

using common::ascii_lower;

// Valid UTF-8 text without its leading and trailing Unicode white space.
std::string_view trim(std::string_view s) { return common::trim_unicode_space(s); }

// Whether the lowercased `line` begins with the lowercased `name` and a ":". Header names are
// ASCII; the one non-ASCII character that lowercases to a lone ASCII letter is the Kelvin sign.
bool line_names(std::string_view line, std::string_view name) {
  // Example: for the name "x-key", "X-KEY: abc" matches with at = 5 on the colon, while "X-Keys:
  // abc" fails because "s" is not ":".
  std::size_t at = 0;
  for (const char want : name) {
    const char w = ascii_lower(want);
    if (at < line.size() && ascii_lower(line[at]) == w) {
      ++at;
    } else if (w == 'k' && line.substr(at).starts_with(kKelvinSign)) {
      at += kKelvinSign.size();
    } else {
      return false;
    }
  }
  // The colon must follow the name directly, so "X-Key : v" does not count as that header.
  return at < line.size() && line[at] == ':';
}

// Whether `value` begins with `lower_prefix` (ASCII) in any letter case.
bool starts_nocase(std::string_view value, std::string_view lower_prefix) {
  if (value.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (ascii_lower(value[i]) != lower_prefix[i]) return false;
  }
  return true;
}

// The trimmed value of the first header line named `name`, if there is one.
std::optional<std::string_view> first_header_value(std::string_view block, std::string_view name) {
  // Lines are split on LF with a trailing CR dropped; the first line that names the header wins
  // and later repeats are ignored.
  std::string_view rest = block;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line_names(line, name)) return trim(line.substr(line.find(':') + 1));
  }
  return std::nullopt;
}

// A pattern with exactly one "{}": the text before it and the text after it.
std::optional<std::pair<std::string_view, std::string_view>> split_pattern(std::string_view pattern) {
  // Example: "/v1/{}/x" gives "/v1/" and "/x"; "{}{}" and a pattern without "{}" give nullopt.
  const auto hole = pattern.find("{}");
  if (hole == std::string_view::npos) return std::nullopt;
  if (pattern.find("{}", hole + 2) != std::string_view::npos) return std::nullopt;
  return std::pair{pattern.substr(0, hole), pattern.substr(hole + 2)};
}

// Where the token of a split pattern sits in the path: the start of the prefix, the token's
// start and end, and the end of the suffix.
struct PatternMatch {
  std::size_t prefix_start;
  std::size_t token_start;
  std::size_t token_end;
  std::size_t after;
};

// Only the first occurrence of the prefix is tried. Example: "/v1/abc/x?y" with "/v1/" and "/x"
// gives 0, 4, 7 and 9; with an empty suffix the token runs to the next "/" or "?", or to the end.
std::optional<PatternMatch> match_pattern(std::string_view path, std::string_view prefix, std::string_view suffix) {
  const auto p = path.find(prefix);
  if (p == std::string_view::npos) return std::nullopt;
  const std::size_t start = p + prefix.size();
  if (suffix.empty()) {
    const auto end = path.find_first_of("/?", start);
    const std::size_t token_end = end == std::string_view::npos ? path.size() : end;
    return PatternMatch{p, start, token_end, token_end};
  }
  const auto s = path.find(suffix, start);
  if (s == std::string_view::npos) return std::nullopt;
  return PatternMatch{p, start, s, s + suffix.size()};
}

std::string invalid_pattern(std::string_view pattern) {
  return fmt::format("invalid path_pattern '{}': must contain exactly one {{}}", pattern);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hex digits become that byte; everything else, "+" included, stays.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The query's "&"-separated pairs, in order.
std::vector<std::string_view> split_pairs(std::string_view query) {
  // Always yields at least one element: an empty query gives one empty pair, and "a&&b" gives "a",
  // "" and "b".
  std::vector<std::string_view> pairs;
  for (std::size_t at = 0;;) {
    const auto amp = query.find('&', at);
    pairs.push_back(query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at));
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  return pairs;
}

// Whether the pair has a "=" and the text before the first one is `name`.
bool pair_named(std::string_view pair, std::string_view name) {
  // A bare "name" without "=" does not count as that parameter.
  const auto eq = pair.find('=');
  return eq != std::string_view::npos && pair.substr(0, eq) == name;
}

std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('&');
    out.append(parts[i]);
  }
  return out;
}

std::expected<void, ProxyError> check_header(const LoadedCredential& c, std::string_view block, bool basic) {
  // A header block that is not UTF-8 is refused before any header is looked up.
  if (!common::is_utf8(block)) return invalid_token();
  const auto value = first_header_value(block, c.phantom_header);
  if (!value) {
    warn_folded("Missing {} header for phantom token validation", c.phantom_header);
    return invalid_token();
  }
  bool ok = false;
  if (basic) {
    std::string_view token = *value;
    // The decoded text is wiped when this scope ends, whatever the outcome.
    common::Secret decoded;
    // The scheme word is matched in any case and the rest is trimmed before decoding; if decoding
    // fails or the result is not UTF-8, token stays the whole header value, so a phantom sent as
    // is also matches.
    if (starts_nocase(*value, "basic ")) {
      if (auto bytes = common::base64_decode(trim(value->substr(6)))) {
        decoded = common::Secret(std::move(*bytes));
        if (common::is_utf8(decoded.view())) token = decoded.view();
      }
    }
    const std::string_view phantom = c.phantom_token.view();
    ok = common::constant_time_equal(token, phantom);
    // What clients send for "user:password" (curl -u, git's URL credentials): the token as
    // the password under any user name, or as the user name with an empty password.
    if (const auto colon = token.find(':'); !ok && !decoded.view().empty() && colon != std::string_view::npos) {
      const std::string_view user = token.substr(0, colon);
      const std::string_view password = token.substr(colon + 1);
      ok = common::constant_time_equal(password, phantom) ||
           (password.empty() && common::constant_time_equal(user, phantom));
    }
  } else {
    // The "Bearer " prefix is optional and matched in any case. Example: "bearer  PH " trims to
    // "PH".
    const std::string_view token = starts_nocase(*value, "bearer ") ? trim(value->substr(7)) : *value;
    ok = common::constant_time_equal(token, c.phantom_token.view());
  }
  if (ok) return {};
  if (basic) {
    warn_folded("Invalid phantom token in {} header (BasicAuth)", c.phantom_header);
  } else {
    warn_folded("Invalid phantom token in {} header", c.phantom_header);
  }
  return invalid_token();
}

std::expected<void, ProxyError> check_url_path(const LoadedCredential& c, std::string_view path) {
  // A missing or malformed pattern is a configuration problem, so it is reported as a parse error
  // rather than as a refused token.
  if (!c.phantom_path_pattern) return parse_error("url_path mode requires path_pattern");
  const std::string& pattern = *c.phantom_path_pattern;
  const auto parts = split_pattern(pattern);
  if (!parts) return parse_error(invalid_pattern(pattern));
  const auto match = match_pattern(path, parts->first, parts->second);
  if (!match) {
    warn_folded("Missing phantom token in URL path (pattern: {})", pattern);
    return invalid_token();
  }
  const auto token = path.substr(match->token_start, match->token_end - match->token_start);
  if (common::constant_time_equal(token, c.phantom_token.view())) return {};
  warn_folded("Invalid phantom token in URL path");
  return invalid_token();
}

std::expected<void, ProxyError> check_query(const LoadedCredential& c, std::string_view path) {
  if (!c.phantom_query_param) return parse_error("query_param mode requires query_param_name");
  const std::string& name = *c.phantom_query_param;
  const auto q = path.find('?');
  if (q != std::string_view::npos) {
    // Only the first pair with the parameter's name decides; any later pair with that name is
    // never compared.
    for (const auto pair : split_pairs(path.substr(q + 1))) {
      if (!pair_named(pair, name)) continue;
      const std::string_view raw = pair.substr(pair.find('=') + 1);
      const common::Secret decoded(percent_decode(raw));
      // The percent-decoded value is compared when it is UTF-8; otherwise the raw text is.
      const std::string_view token = common::is_utf8(decoded.view()) ? decoded.view() : raw;
      if (common::constant_time_equal(token, c.phantom_token.view())) return {};
      warn_folded("Invalid phantom token in query parameter '{}'", name);
      return invalid_token();
    }
  }
  warn_folded("Missing phantom token in query parameter '{}'", name);
  return invalid_token();
}

// Removes prefix, token and suffix together, then joins the two sides with one "/". Example:
// pattern "/t/{}" on "/api/t/abc/v1" leaves "/api" and "/v1", giving "/api/v1". Without a pattern
// or a match, the path is returned unchanged.
std::string strip_url_path(const LoadedCredential& c, std::string_view path) {
  if (!c.phantom_path_pattern) return std::string(path);
  const auto parts = split_pattern(*c.phantom_path_pattern);
  if (!parts) return std::string(path);
  const auto match = match_pattern(path, parts->first, parts->second);
  if (!match) return std::string(path);
  const std::string_view before = path.substr(0, match->prefix_start);
  const std::string_view after = path.substr(match->after);
  std::string out;
  if (before.empty() || after.empty()) {
    out = fmt::format("{}{}", before, after);
  } else if (before.ends_with('/') && after.starts_with('/')) {
    out = fmt::format("{}{}", before, after.substr(1));
  } else if (!before.ends_with('/') && !after.starts_with('/')) {
    out = fmt::format("{}/{}", before, after);
  } else {
    out = fmt::format("{}{}", before, after);
  }
  // The result starts with "/", so a path that held only the pattern becomes "/".
  if (!out.starts_with('/')) out.insert(out.begin(), '/');
  return out;
}

std::string strip_query(const LoadedCredential& c, std::string_view path) {
  if (!c.phantom_query_param) return std::string(path);
  const auto q = path.find('?');
  if (q == std::string_view::npos) return std::string(path);
  std::vector<std::string_view> kept;
  for (const auto pair : split_pairs(path.substr(q + 1))) {
    // Every pair with the name is removed and the others keep their order: "/x?a=1&tok=P&b=2"
    // becomes "/x?a=1&b=2".
    if (!pair_named(pair, *c.phantom_query_param)) kept.push_back(pair);
  }
  // A query that held only the token goes with it: "/x?" is not the path the client meant.
  if (kept.empty()) return std::string(path.substr(0, q));
  return fmt::format("{}?{}", path.substr(0, q), join(kept));
}

// The matched prefix, token and suffix are replaced by the replacement's two halves around the
// credential value. Example: pattern "/bot{}/" on "/botX/send" with no replacement gives "/bot" +
// value + "/send".
std::expected<std::string, ProxyError> inject_url_path(const LoadedCredential& c, std::string_view path) {
  if (!c.path_pattern) return parse_error("url_path mode requires path_pattern");
  const std::string& pattern = *c.path_pattern;
  const std::string& replacement = c.path_replacement ? *c.path_replacement : pattern;
  const auto parts = split_pattern(pattern);
  if (!parts) return parse_error(invalid_pattern(pattern));
  const auto rparts = split_pattern(replacement);
  if (!rparts) {
    return parse_error(fmt::format("invalid path_replacement '{}': must contain exactly one {{}}", replacement));
  }
  const auto match = match_pattern(path, parts->first, parts->second);
  // A path that does not match is an error here, whereas stripping leaves such a path unchanged.
  if (!match) return parse_error(fmt::format("path '{}' does not match pattern '{}'", path, pattern));
  return fmt::format("{}{}{}{}{}", path.substr(0, match->prefix_start), rparts->first, c.value.view(), rparts->second,
                     path.substr(match->after));
}

std::expected<std::string, ProxyError> inject_query(const LoadedCredential& c, std::string_view path) {
  if (!c.query_param_name) return parse_error("query_param mode requires query_param_name");
  const std::string& name = *c.query_param_name;
  // The value is percent-encoded; every existing pair with the name is replaced, otherwise the
  // pair is appended. Example: "/x?a=1" becomes "/x?a=1&key=V".
  const std::string encoded = percent_encode_component(c.value.view());
  const auto q = path.find('?');
  if (q == std::string_view::npos) return fmt::format("{}?{}={}", path, name, encoded);
  const std::string_view query = path.substr(q + 1);
  const std::string replaced_pair = fmt::format("{}={}", name, encoded);
  std::vector<std::string_view> pairs = split_pairs(query);
  bool replaced = false;
  for (auto& pair : pairs) {
    if (pair_named(pair, name)) {
      // The view points into replaced_pair, which lives until join has copied it.
      pair = replaced_pair;
      replaced = true;
    }
  }
  if (replaced) return fmt::format("{}?{}", path.substr(0, q), join(pairs));
  return fmt::format("{}?{}&{}", path.substr(0, q), query, replaced_pair);
}

}  // namespace

// RFC 3986 unreserved characters stay and every other byte becomes %XX, a space included: "a b"
// becomes "a%20b", unlike form_encode's "+".
std::string percent_encode_component(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

std::expected<void, ProxyError> validate_phantom(const LoadedCredential& credential, std::string_view header_block,
                                                 std::string_view path) {
  switch (credential.phantom_mode) {
    case InjectMode::Header: return check_header(credential, header_block, false);
    case InjectMode::BasicAuth: return check_header(credential, header_block, true);
    case InjectMode::UrlPath: return check_url_path(credential, path);
    case InjectMode::QueryParam: return check_query(credential, path);
  }
  // A mode outside the four handled values is refused.
  return invalid_token();
}

std::string strip_phantom(const LoadedCredential& credential, std::string_view path) {
  if (credential.phantom_mode == credential.inject_mode) return std::string(path);
  switch (credential.phantom_mode) {
    case InjectMode::UrlPath: return strip_url_path(credential, path);
    case InjectMode::QueryParam: return strip_query(credential, path);
    case InjectMode::Header:
    case InjectMode::BasicAuth: break;
  }
  return std::string(path);
}

std::expected<std::string, ProxyError> inject_into_url(const LoadedCredential& credential, std::string_view path) {
  switch (credential.inject_mode) {
    case InjectMode::UrlPath: return inject_url_path(credential, path);
    case InjectMode::QueryParam: return inject_query(credential, path);
    case InjectMode::Header:
    case InjectMode::BasicAuth: break;
  }
  return std::string(path);
}

std::optional<std::string> credential_header_line(const LoadedCredential& credential) {
  if (credential.inject_mode != InjectMode::Header && credential.inject_mode != InjectMode::BasicAuth) {
    return std::nullopt;
  }
  // Used only for the Header and BasicAuth modes; the stored header value is written as is,
  // followed by CRLF.
  return fmt::format("{}: {}\r\n", credential.inject_header, credential.header_value.view());
}

}  // namespace quorvin::proxy
