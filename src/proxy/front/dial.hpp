#pragma once

// Reaching an upstream: the one way every part of the proxy (tunnels, forwarding, routes,
// the external proxy, token endpoints) turns a name into addresses and an address into a
// connected socket.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "proxy/error.hpp"

namespace quorvin::proxy {

// "1.2.3.4:80", "[::1]:80".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& e);

// The system resolver's answer, in its order; an empty list on failure (logged). The lookup
// runs on `pool` (it blocks); an address is answered at once. Cancelling the wait (a deadline)
// ends it at once: a late answer is dropped.
boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> resolve(boost::asio::thread_pool& pool,
                                                                          std::string host, std::uint16_t port);

// A caller's whole request when it is one small write. It leaves Nagle's algorithm on (Linux
// holds back a small segment only while another one is unacknowledged, so that write never
// waits) and goes out as soon as the connection is up: the write itself tells that it is,
// with no look of its own. `sent` says how much of it went; the caller writes the rest.
struct OneWrite {
  std::string_view bytes;
  std::size_t sent = 0;
};

// Tries each address in turn, 30 s each, and stops when the wait is cancelled;
// UpstreamConnect (host, last error) when all fail.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, ProxyError>> connect_upstream(
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints, std::string_view host,
    OneWrite* one_write = nullptr);

}  // namespace quorvin::proxy
