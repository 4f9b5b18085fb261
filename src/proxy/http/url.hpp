#pragma once

// A URL parser that follows the WHATWG URL Standard for the special schemes (http, https,
// ws, wss, ftp, file) and reads enough of other schemes to report them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvin::proxy::url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;   // serialised: lower-case domain, dotted IPv4, [IPv6]
  std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
  std::string path;                   // serialised path ("/a/b"), or the opaque path
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;  // without "#"

  [[nodiscard]] bool special() const;
  // No host and a path that is not a list of segments ("mailto:x"); such a URL only accepts
  // a fragment as a relative reference.
  [[nodiscard]] bool has_opaque_path() const;
  // The explicit port, else the scheme's default (80 http/ws, 443 https/wss, 21 ftp).
  [[nodiscard]] std::optional<std::uint16_t> port_or_default() const;
  // The full serialisation ("href").
  [[nodiscard]] std::string href() const;
  // host, ":" and port when a port is set ("host" of the standard).
  [[nodiscard]] std::string host_and_port() const;
};

struct UrlError {
  std::string message;  // e.g. "invalid IPv4 address", "empty host"
};

// A host as the standard's host parser reads it for a special scheme (`special`: IDNA,
// IPv4 number forms, "[IPv6]") or for another scheme (opaque), serialised.
std::expected<std::string, UrlError> parse_host(std::string_view in, bool special);

// Parses `input` (leading and trailing C0 control and space removed, tabs and newlines
// dropped, as the standard does), optionally against a base URL.
std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

}  // namespace quorvin::proxy::url
