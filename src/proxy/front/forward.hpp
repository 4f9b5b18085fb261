#pragma once

// Plain HTTP through the proxy: absolute-form requests ("GET http://host/path HTTP/1.1") for
// hosts the filter allows, forwarded as an HTTP/1.1 forward proxy does, bodies and answers
// streamed, the client's connection kept alive between requests.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/error.hpp"

namespace quorvin::proxy {

struct ProxyState;

struct ForwardTarget {
  std::string host;      // canonical (see canonical_host)
  std::uint16_t port = 80;
  std::string host_header;  // what the upstream is told: the canonical host, and the port unless 80
  std::string path;         // origin form: "/" and the rest, as written
};

// The target of an absolute-form request line: "http://" (any case), a host and an optional
// port, then the path and query as written (a fragment dropped). A target with user
// information, or a host that is no host, is refused (InvalidHost for the latter).
std::expected<ForwardTarget, ProxyError> parse_forward_target(std::string_view target);

// Whether a request target is in absolute form for plain HTTP.
bool is_plain_http_target(std::string_view target);

// The upstream connection a client connection keeps between its requests.
struct ForwardUpstream {
  std::string key;  // "host:port" it is connected to
  std::optional<boost::asio::ip::tcp::socket> socket;
  bool client_tuned = false;  // the client's socket set up for small answers
};

// Answers one absolute-form request; true when the client's connection may carry the next
// one (its head not yet read).
boost::asio::awaitable<std::expected<bool, ProxyError>> handle_forward(const ProxyState& state,
                                                                       boost::asio::ip::tcp::socket& client,
                                                                       std::string_view request_line,
                                                                       std::string_view headers, std::string buffered,
                                                                       ForwardUpstream& upstream);

}  // namespace quorvin::proxy
