#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace quorvin::proxy {

// Why an allow or deny entry can match no host at all, or nullopt when it can. The one rule
// for every place an entry comes from (a policy, the command line, the proxy's own
// configuration): an entry this refuses is refused at start-up, never dropped later, since a
// list that lost its entries would say less than its author meant (an allow list left
// empty, or a deny list one name shorter).
std::optional<std::string> host_entry_problem(std::string_view entry);

// Exact names and "*.domain" suffixes, lowercased. An entry may name a port: "host:443",
// "[::1]:8080", "host:*" (any port, as an entry without one); a bare IPv6 literal ("::1")
// has none.
class HostPatterns {
 public:
  HostPatterns() = default;
  // Entries host_entry_problem refuses are left out (with a warning): callers whose lists
  // decide access check them first (see HostFilter).
  explicit HostPatterns(const std::vector<std::string>& entries);
  // Without a port, only entries that name none (or "*") can match.
  [[nodiscard]] bool matches(std::string_view host, std::optional<std::uint16_t> port = std::nullopt) const;
  // The same match for a host already in canonical_host form.
  [[nodiscard]] bool matches_normalized(std::string_view host, std::optional<std::uint16_t> port = std::nullopt) const;
  [[nodiscard]] bool empty() const { return exact_.empty() && suffixes_.empty(); }
  // Whether an entry matches, whatever port it names (a host already in canonical form).
  [[nodiscard]] bool matches_on_some_port(std::string_view host) const;
  // Whether an entry that names this very port matches (a host already in canonical form).
  [[nodiscard]] bool names_port(std::string_view host, std::uint16_t port) const;
  // The same with exact entries only: a wildcard never counts (a host in canonical form).
  [[nodiscard]] bool names_port_exactly(std::string_view host, std::uint16_t port) const;
  // The wildcard ("*.domain") a host in canonical form comes under: the longest suffix entry
  // that covers it, on any port. Nullopt when none does, or an exact entry names the host.
  [[nodiscard]] std::optional<std::string> wildcard_of(std::string_view host) const;

 private:
  struct Entry {
    std::string host;                   // exact: the name; suffix: ".domain"
    std::optional<std::uint16_t> port;  // nullopt: any port
  };
  std::vector<Entry> exact_;
  std::vector<Entry> suffixes_;
};

// An entry split into its host and port ("*" or nothing: any). Nullopt when the port is
// not a number from 1 to 65535 or "*".
struct HostEntry {
  std::string host;
  std::optional<std::uint16_t> port;
};
std::optional<HostEntry> parse_host_entry(std::string_view entry);

struct FilterDecision {
  enum class Kind { Allowed, Denied, LinkLocal, NotAllowed, Metadata, Invalid, Local, NameLimit };
  Kind kind = Kind::Allowed;
  // The host as passed (Denied, NotAllowed, Invalid), the address (LinkLocal, Metadata,
  // Local) or the wildcard whose names are used up (NameLimit).
  std::string subject;

  [[nodiscard]] bool allowed() const { return kind == Kind::Allowed; }
  // "allowed by host filter", "host {} is in the deny list", ...
  [[nodiscard]] std::string reason() const;
};

bool is_link_local(const boost::asio::ip::address& address);

// The allow step has three states: no allow list (nullopt: every host passes it), a list
// (only its entries pass; an empty list, or the run's block-all setting, passes none).
class HostFilter {
 public:
  // The first entry of either list that can match no host, as "key 'allowed_hosts': entry
  // '...' can match no host: why"; nullopt when both lists are usable.
  static std::optional<std::string> problem(const std::optional<std::vector<std::string>>& allowed,
                                            const std::vector<std::string>& denied);
  // Lists with a problem make a filter that refuses every host: callers check `problem`
  // first and refuse to start, so this is only the floor under a caller that did not.
  HostFilter(const std::optional<std::vector<std::string>>& allowed, const std::vector<std::string>& denied);
  // The decision on the name alone, made before anything is resolved (a name the rules
  // refuse is never looked up: a resolver is a channel out). Nullopt: resolve it, and let
  // the addresses decide.
  [[nodiscard]] std::optional<FilterDecision> decide_name(std::string_view host, std::uint16_t port) const;
  // The same for a host already in canonical_host form (`canonical`; `host` is named in reasons).
  [[nodiscard]] std::optional<FilterDecision> decide_name(std::string_view host, std::string_view canonical,
                                                          std::uint16_t port) const;
  // The decision on the addresses an admitted name resolved to, in resolver order.
  [[nodiscard]] FilterDecision decide_addresses(std::string_view host, std::uint16_t port,
                                                const std::vector<boost::asio::ip::address>& resolved) const;
  // The decision on a name to be looked up for the agent (no port yet): refused when the
  // metadata block or a deny entry without a port covers it, or no allow entry names it on
  // any port. Nullopt: look it up.
  [[nodiscard]] std::optional<FilterDecision> decide_lookup(std::string_view host, std::string_view canonical) const;
  // Whether an allowed entry names this port for the host (not merely any port).
  [[nodiscard]] bool allows_port_by_name(std::string_view host, std::uint16_t port) const;
  // Whether an exact allowed entry names this host (canonical form) with this very port.
  [[nodiscard]] bool names_exactly(std::string_view canonical, std::uint16_t port) const {
    return allowed_.names_port_exactly(canonical, port);
  }
  // The allowed wildcard a name (canonical form) is allowed under, if only a wildcard allows it.
  [[nodiscard]] std::optional<std::string> wildcard_of(std::string_view canonical) const {
    return allowed_.wildcard_of(canonical);
  }
  // Both steps, for a host and the addresses it resolved to.
  [[nodiscard]] FilterDecision decide(std::string_view host, std::uint16_t port,
                                      const std::vector<boost::asio::ip::address>& resolved) const;

 private:
  // Whether the allow step is taken at all (a list was given, even an empty one).
  bool allow_listed_ = false;
  HostPatterns allowed_;
  HostPatterns denied_;
};

}  // namespace quorvin::proxy
