#pragma once

// The reverse-proxy path: a request for a route is checked, rewritten, sent upstream over a
// fresh connection with the real credential, and the answer relayed back byte for byte.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/error.hpp"

namespace quorvin::proxy {

struct ProxyState;

// A request sent to the proxy's own port whose path starts with a route's service name.
boost::asio::awaitable<std::expected<void, ProxyError>> handle_reverse_request(const ProxyState& state,
                                                                               boost::asio::ip::tcp::socket& client,
                                                                               std::string_view request_line,
                                                                               std::string headers,
                                                                               std::string buffered);

// A CONNECT to a route's upstream: answered, TLS ended with our own leaf, and the request
// inside handed to the reverse path.
boost::asio::awaitable<std::expected<void, ProxyError>> handle_intercepted_connect(const ProxyState& state,
                                                                                   boost::asio::ip::tcp::socket& client,
                                                                                   std::string_view request_line,
                                                                                   std::string early);
// The same once the connection is the agent's TLS to host:port (after a CONNECT's answer, or a
// transparent connection); `early`: bytes of it already read.
boost::asio::awaitable<std::expected<void, ProxyError>> intercept_tls(const ProxyState& state,
                                                                      boost::asio::ip::tcp::socket& client,
                                                                      const std::string& host, std::uint16_t port,
                                                                      std::string early);

}  // namespace quorvin::proxy
