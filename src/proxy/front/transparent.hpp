#pragma once

// The transparent listener: connections the supervisor redirected there from a pinned agent's
// own connect, judged on the name they carry (TLS server name, HTTP Host) as a CONNECT is.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/error.hpp"

namespace quorvin::proxy {

struct ProxyState;

// Where each redirected connection was meant to go, keyed by its source port. Filled by the
// supervisor before it connects, taken by the listener when it accepts: a connection that
// was not registered is not the agent's redirected one and is closed at once.
class TransparentRegistry {
 public:
  void expect(std::uint16_t source_port, const boost::asio::ip::tcp::endpoint& destination);
  void forget(std::uint16_t source_port);
  std::optional<boost::asio::ip::tcp::endpoint> take(std::uint16_t source_port);

 private:
  struct Entry {
    boost::asio::ip::tcp::endpoint destination;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex_;
  std::unordered_map<std::uint16_t, Entry> entries_;
};

// What the first bytes of a connection say it is for.
struct PeekedName {
  enum class Kind { Tls, Http, Other };
  Kind kind = Kind::Other;
  std::optional<std::string> name;  // the server name or Host, when one was found
};
// Reads the TLS ClientHello's server name, or an HTTP request's Host (its port dropped), from
// the first bytes of a connection. `complete` is false while more bytes could still change
// the answer.
PeekedName name_in(std::string_view first, bool& complete);

boost::asio::awaitable<std::expected<void, ProxyError>> handle_transparent(const ProxyState& state,
                                                                           boost::asio::ip::tcp::socket& client,
                                                                           boost::asio::ip::tcp::endpoint destination);

}  // namespace quorvin::proxy
