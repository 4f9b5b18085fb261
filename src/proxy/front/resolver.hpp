#pragma once

// The agent's name lookups under transparent egress, answered here from the host rules: DNS
// over UDP (for resolvers that read a connected socket without asking who answered) and the
// C library's name-service cache protocol (which glibc asks first, on a socket path the
// supervisor sends here). A name the rules refuse is never looked up; one they allow is
// looked up with the system's resolver, outside the sandbox, and its addresses remembered, so
// that a connection to one of them can be judged under the name.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace quorvin::proxy {

struct ProxyState;

// Every name each address was given out for in this run (the most recent first; the oldest
// addresses go first when there are too many), and each name's addresses for as long as the
// answer says they hold.
class NameMemory {
 public:
  // Const: a cache the lookups fill, whoever holds the state.
  void remember(const std::string& name, const std::vector<boost::asio::ip::address>& addresses) const;
  // The names `address` was given out for, the most recent first; empty when none.
  [[nodiscard]] std::vector<std::string> names_of(const boost::asio::ip::address& address) const;
  [[nodiscard]] std::optional<std::vector<boost::asio::ip::address>> addresses_of(const std::string& name) const;

  static constexpr auto kLifetime = std::chrono::seconds(30);
  // Names kept per address: past it the oldest is forgotten, and a connection that only it
  // would have allowed is refused.
  static constexpr std::size_t kNamesPerAddress = 64;

 private:
  static constexpr std::size_t kCapacity = 4096;
  struct Answer {
    std::vector<boost::asio::ip::address> addresses;
    std::chrono::steady_clock::time_point until;
  };
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::vector<std::string>> names_;  // address text -> names, oldest first
  mutable std::deque<std::string> order_;
  mutable std::unordered_map<std::string, Answer> answers_;  // name -> addresses
};

// The answer to one lookup: the addresses, or why there are none (refused by the rules, or
// not found).
struct Lookup {
  bool refused = false;
  std::vector<boost::asio::ip::address> addresses;
};
boost::asio::awaitable<Lookup> lookup_for_agent(const ProxyState& state, std::string_view name);

// A DNS reply to `query` (a wire-format message), or nothing when it does not deserve one.
// Over UDP (`datagram`) a reply longer than 512 bytes is cut to its header, flagged truncated.
boost::asio::awaitable<std::optional<std::string>> answer_dns(const ProxyState& state, std::string_view query,
                                                             bool datagram = true);

// The name-service cache protocol: one request read from `request` bytes; the reply to write,
// or nothing (close the connection) for a request it does not serve.
boost::asio::awaitable<std::optional<std::string>> answer_name_service(const ProxyState& state, std::string_view key);

}  // namespace quorvin::proxy
