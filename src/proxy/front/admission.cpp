#include "proxy/front/admission.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "proxy/routes/phantom.hpp"
#include "proxy/state.hpp"
#include "proxy/token.hpp"

namespace quorvin::proxy {
namespace {

namespace log = common::log;
constexpr std::string_view kServerTarget = "quorvin_proxy::server";

Admission admitted(bool by_stand_in = false) { return Admission{Admission::Outcome::Admitted, by_stand_in, {}}; }

// A lenient run admits without reading the headers. Missing gives Challenged so the client may
// retry with credentials, and Invalid falls out of the switch into a refusal.
Admission proxy_request(const ProxyState& state, std::string_view headers) {
  if (state.config.lenient_connect_auth) return admitted();
  switch (classify_proxy_auth(headers, state.token.view())) {
    case ProxyAuth::Valid: return admitted();
    case ProxyAuth::Missing: return Admission{Admission::Outcome::Challenged, false, "no proxy credentials"};
    case ProxyAuth::Invalid: break;
  }
  return Admission{Admission::Outcome::Refused, false, "missing or invalid proxy credentials"};
}

Admission route_request(const ProxyState& state, std::string_view service, std::string_view headers,
                        std::string_view path) {
  // The run's token first, quietly: an agent that sends it need not carry the stand-in.
  if (classify_proxy_auth(headers, state.token.view()) == ProxyAuth::Valid) return admitted();
  // A service that is no route has no stand-in: only the token admits a request for it, so
  // a stranger does not learn which services there are.
  const LoadedCredential* stand_in = state.credentials.find_stand_in(service);
  if (stand_in != nullptr && validate_phantom(*stand_in, headers, path)) return admitted(true);
  // A request for an unknown service gets the same reason as a plain proxy refusal.
  return Admission{Admission::Outcome::Refused, false,
                   stand_in != nullptr ? "missing or invalid route token" : "missing or invalid proxy credentials"};
}

}  // namespace

Admission admit(const ProxyState& state, Door door, std::string_view headers, std::string_view service,
                std::string_view path) {
  // Connect and Forward both go to proxy_request; only Route reads `service` and `path`.
  if (door == Door::Route) return route_request(state, service, headers, path);
  return proxy_request(state, headers);
}

void record_not_admitted(const ProxyState& state, const Admission& admission, AuditMode mode, std::string_view host,
                         std::uint16_t port, std::string_view method, std::string_view path) {
  // A challenge goes to record_challenge; any other outcome goes to record_denied with the
  // admission's reason.
  if (admission.outcome == Admission::Outcome::Challenged) {
    record_challenge(state.audit.get(), mode, host, port, method, path);
  } else {
    record_denied(state.audit.get(), mode, host, port, admission.reason, method, path);
  }
}

std::optional<boost::asio::ip::tcp::endpoint> admit_transparent(ProxyState& state,
                                                                const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
  // The lookup uses only the peer's source port. Without a peer endpoint the connection is always
  // a stranger, reported as "?".
  if (peer) {
    if (auto destination = state.transparent.take(peer->port())) return destination;
  }
  // It carries no token: only a connection the supervisor made for the agent may use it.
  note_stranger(state, OwnDoor::Transparent, peer ? endpoint_text(*peer) : std::string("?"));
  return std::nullopt;
}

void note_stranger(ProxyState& state, OwnDoor door, std::string_view from) {
  // This function-local static is shared by all three kinds, every caller and every thread, so
  // folding follows the `what` text for the life of the process.
  static log::Repeats repeats;
  DoorCounters& counters = state.strangers;
  std::string_view what;
  std::uint64_t count = 0;
  // Resolver and NameService keep this Dns default; only Transparent sets its own mode.
  AuditMode mode = AuditMode::Dns;
  switch (door) {
    case OwnDoor::Transparent:
      what = "Unregistered connection to the transparent listener";
      // fetch_add returns the value before the increment, so the first stranger counts as 1.
      count = counters.transparent.fetch_add(1) + 1;
      mode = AuditMode::Transparent;
      break;
    case OwnDoor::Resolver:
      what = "Query to the resolver from a socket the supervisor did not connect";
      count = counters.resolver.fetch_add(1) + 1;
      break;
    case OwnDoor::NameService:
      what = "Name-service connection from another process";
      count = counters.name_service.fetch_add(1) + 1;
      break;
  }
  // One line per kind, then a count: a flood of them is a line every few seconds.
  if (auto note = repeats.admit(what)) {
    log::warn(kServerTarget, "{} from {} dropped ({} so far){}", what, common::escape_bytes(from), count, *note);
  }
  // The record is appended whether or not the WARN was folded, so the trail keeps every stranger.
  // `allow` stays false and `host` holds the peer text.
  AuditRecord record;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  record.timestamp_ms = audit_timestamp_ms(now.tv_sec, now.tv_nsec);
  record.mode = mode;
  record.host = std::string(from);
  record.reason = std::string("not the agent's: ") + std::string(what);
  state.audit->append(std::move(record));
}

// SO_PEERCRED reports the process that connected the Unix socket. A failing call or a short length
// counts as not ours, so only an exact pid match is served.
bool name_service_peer_is_ours(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) return false;
  return peer.pid == ::getpid();
}

namespace {

// The socket's local endpoint as the resolver sees a datagram's source: a mapped IPv4 address
// as the IPv4 one.
std::optional<boost::asio::ip::udp::endpoint> local_endpoint(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  if (local.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&local);
    // Socket addresses hold address and port in network byte order, hence ntohl and ntohs.
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), ntohs(sin->sin_port));
  }
  if (local.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&local);
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
    const boost::asio::ip::address_v6 v6(bytes);
    const boost::asio::ip::address address =
        v6.is_v4_mapped() ? boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6))
                          : boost::asio::ip::address(v6);
    return boost::asio::ip::udp::endpoint(address, ntohs(sin6->sin6_port));
  }
  return std::nullopt;
}

bool option_set(int fd, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  // A failing getsockopt counts as set, so expect refuses a socket whose options cannot be read.
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0 || value != 0;
}

}  // namespace

bool ResolverClients::expect(int fd) {
  // Another socket may share an address only when both ask to: then the port does not name
  // the agent's socket alone.
  if (option_set(fd, SO_REUSEADDR) || option_set(fd, SO_REUSEPORT)) return false;
  const auto endpoint = local_endpoint(fd);
  // Port 0 means no local port is bound yet, so it could not tell this socket's datagrams apart.
  if (!endpoint || endpoint->port() == 0) return false;
  // The duplicate holds the socket open while it is registered; CLOEXEC keeps it out of programs
  // this process executes.
  common::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return false;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // Expiring first lets stale entries make room before a live one is evicted.
  expire(now);
  // Eviction happens only when the map is full and the endpoint is new. The scan finds the
  // earliest `until`, which with a fixed kLifetime is the oldest registration.
  if (entries_.size() >= kMaxEntries && !entries_.contains(*endpoint)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.until < oldest->second.until) oldest = it;
    }
    entries_.erase(oldest);
  }
  // Registering an endpoint again replaces its entry and renews its expiry to now + kLifetime.
  entries_.insert_or_assign(*endpoint, Entry{std::move(copy), now + kLifetime});
  return true;
}

bool ResolverClients::admits(const boost::asio::ip::udp::endpoint& from) {
  // A mapped source is normalised as local_endpoint normalises the registered side, so both key
  // IPv4 alike.
  boost::asio::ip::udp::endpoint key = from;
  if (from.address().is_v6() && from.address().to_v6().is_v4_mapped()) {
    key = boost::asio::ip::udp::endpoint(
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, from.address().to_v6()), from.port());
  }
  std::lock_guard lock(mutex_);
  // An entry whose deadline equals now is already gone, because expire removes `until <= now`.
  expire(std::chrono::steady_clock::now());
  return entries_.contains(key);
}

// No expire here, so the count may include entries past their deadline.
std::size_t ResolverClients::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ResolverClients::expire(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.until <= now; });
}

}  // namespace quorvin::proxy
