#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace quorvin::proxy {

// Exact names and "*.domain" suffixes, lowercased; "*." alone is dropped.
class HostPatterns {
 public:
  HostPatterns() = default;
  explicit HostPatterns(const std::vector<std::string>& entries);
  [[nodiscard]] bool matches(std::string_view host) const;  // host is lowercased here
  // The same match for a host already in normalize_host form.
  [[nodiscard]] bool matches_normalized(std::string_view host) const;
  [[nodiscard]] bool empty() const { return exact_.empty() && suffixes_.empty(); }

 private:
  std::vector<std::string> exact_;
  std::vector<std::string> suffixes_;  // each begins with "."
};

struct FilterDecision {
  enum class Kind { Allowed, Denied, LinkLocal, NotAllowed };
  Kind kind = Kind::Allowed;
  std::string subject;  // the host as passed (Denied, NotAllowed) or the address (LinkLocal)

  [[nodiscard]] bool allowed() const { return kind == Kind::Allowed; }
  // "allowed by host filter", "host {} is in the deny list", ...
  [[nodiscard]] std::string reason() const;
};

bool is_link_local(const boost::asio::ip::address& address);

// Host lowercase and one trailing dot removed, the form every list is compared in.
std::string normalize_host(std::string_view host);

class HostFilter {
 public:
  HostFilter(const std::vector<std::string>& allowed, const std::vector<std::string>& denied);
  // The pure decision over a host and the addresses it resolved to, in resolver order.
  [[nodiscard]] FilterDecision decide(std::string_view host,
                                      const std::vector<boost::asio::ip::address>& resolved) const;

 private:
  HostPatterns allowed_;
  HostPatterns denied_;
};

}  // namespace quorvin::proxy
