#pragma once

// Who may use the proxy's doors. Any local process can reach a loopback port, so every request
// is admitted here, before the host filter, a route or an upstream sees it: the run's proxy
// token (the agent has it in its proxy URL) admits any request, a route's stand-in admits a
// request to that route, and the doors the supervisor opens for the agent (the transparent
// listener, the resolver, the name-service socket) admit only what the supervisor registered.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/unique_fd.hpp"
#include "proxy/audit.hpp"

namespace quorvin::proxy {

struct ProxyState;

// The kinds of request that carry credentials: a CONNECT, a plain request to forward, and a
// request for a route (at its base URL, or inside an intercepted connection to its upstream).
enum class Door : std::uint8_t { Connect, Forward, Route };

struct Admission {
  enum class Outcome : std::uint8_t {
    Admitted,
    // No credentials at all on a proxy request: the client's first try, before it was asked.
    // Answered 407 like a refusal, but recorded as a challenge.
    Challenged,
    Refused,
  };
  Outcome outcome = Outcome::Refused;
  // Route: admitted by the route's stand-in, which is then taken out of the request.
  bool by_stand_in = false;
  std::string reason;  // why not admitted
  [[nodiscard]] bool admitted() const { return outcome == Outcome::Admitted; }
};

// The one admission of a request. `service` and `path` (path and query) only for Door::Route.
// A lenient run waives the token on proxy requests only, never a route's.
Admission admit(const ProxyState& state, Door door, std::string_view headers, std::string_view service = {},
                std::string_view path = {});

// Records a request that was not admitted: a challenge at DEBUG with action "challenge", a
// refusal as every refusal is.
void record_not_admitted(const ProxyState& state, const Admission& admission, AuditMode mode, std::string_view host,
                         std::uint16_t port, std::string_view method = {}, std::string_view path = {});

// The transparent listener's door: where the connection from `peer` was meant to go, when
// the supervisor registered it; otherwise it is counted and logged (folded).
std::optional<boost::asio::ip::tcp::endpoint> admit_transparent(ProxyState& state,
                                                                const std::optional<boost::asio::ip::tcp::endpoint>& peer);

// The local endpoints of the agent's sockets that the supervisor connected to the resolver.
// Each entry holds a copy of the socket, so its address cannot pass to another process while
// it is registered; entries expire (a lookup lasts seconds) and the oldest give way past the bound.
class ResolverClients {
 public:
  static constexpr std::size_t kMaxEntries = 128;
  static constexpr std::chrono::seconds kLifetime{30};
  // Takes a copy of `fd` (a UDP socket already connected to the resolver). False, and nothing
  // kept, for a socket whose address others may share (SO_REUSEADDR, SO_REUSEPORT) or that
  // has none.
  bool expect(int fd);
  [[nodiscard]] bool admits(const boost::asio::ip::udp::endpoint& from);
  [[nodiscard]] std::size_t size();

 private:
  struct Entry {
    common::UniqueFd socket;
    std::chrono::steady_clock::time_point until;
  };
  void expire(std::chrono::steady_clock::time_point now);
  std::mutex mutex_;
  std::map<boost::asio::ip::udp::endpoint, Entry> entries_;
};

// What another process sent to one of the run's own doors: dropped, counted, and logged once
// per kind and then folded.
struct DoorCounters {
  std::atomic<std::uint64_t> transparent{0};
  std::atomic<std::uint64_t> resolver{0};
  std::atomic<std::uint64_t> name_service{0};
};
enum class OwnDoor : std::uint8_t { Transparent, Resolver, NameService };
// Counts it, writes a trail record (a refusal, reason "not the agent's") and a WARN line
// that repeats fold into.
void note_stranger(ProxyState& state, OwnDoor door, std::string_view from);

// The name-service socket's peer: the supervisor makes every Unix connect of the agent itself,
// so the only peer that may be served is this very process.
bool name_service_peer_is_ours(int fd);

}  // namespace quorvin::proxy
