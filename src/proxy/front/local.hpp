#pragma once

// What is on this machine, and how many names went out under each wildcard: the two limits
// the proxy keeps for an agent whose other ways out the kernel pin has closed.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace quorvin::proxy {

// This machine's own addresses, as its interfaces have them now (an IPv4-mapped address as
// the IPv4 one); the errno when they cannot be read.
std::expected<std::vector<boost::asio::ip::address>, int> own_addresses();

// Whether a connection to `address` stays on this machine: loopback (127/8, ::1), the
// unspecified address (0/8, ::, which the kernel takes for loopback), an IPv4-mapped or
// IPv4-compatible form of either, or one of `own`.
bool is_local_address(const boost::asio::ip::address& address, const std::vector<boost::asio::ip::address>& own);

// The first of `resolved` that is on this machine; `own_addresses` is read only when an
// address is not local by its range alone. When they cannot be read, every such address is
// taken for this machine's (refused rather than let through unjudged).
std::optional<boost::asio::ip::address> first_local(const std::vector<boost::asio::ip::address>& resolved);

// Distinct names looked up under each allowed wildcard in a run, up to a limit per wildcard:
// every name under it is a message to whoever answers for the domain, so their number is
// bounded. A name once admitted stays admitted.
class NameBudget {
 public:
  explicit NameBudget(std::uint32_t limit) : limit_(limit) {}
  struct Admission {
    bool admitted = true;
    bool new_name = false;    // counted now for the first time
    std::size_t count = 0;    // names under the wildcard, this one included when admitted
  };
  // Const: a tally the lookups keep, whoever holds the state.
  Admission admit(const std::string& wildcard, const std::string& name) const;
  [[nodiscard]] std::map<std::string, std::size_t> counts() const;
  [[nodiscard]] std::uint32_t limit() const { return limit_; }

 private:
  std::uint32_t limit_;  // 0: none
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::unordered_set<std::string>> names_;
};

}  // namespace quorvin::proxy
