#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin::proxy {

enum class AuditMode : std::uint8_t { Connect = 0, Reverse = 1, External = 2, Forward = 3, Transparent = 4, Dns = 5, Name = 6 };
// "connect", "reverse", "external", "forward", "transparent", "dns", "name"
std::string_view mode_name(AuditMode mode);

struct AuditRecord {
  std::uint64_t timestamp_ms = 0;
  AuditMode mode = AuditMode::Connect;
  bool allow = false;
  std::string host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::uint16_t> status;
  std::optional<std::string> reason;
  std::uint64_t credential_replaced = 0;  // occurrences of a route's credential taken out of the answer
  // Not allowed, and not a refusal either: the client was asked for the proxy's credentials
  // (its first try carried none) and may come back with them.
  bool challenge = false;
  // Name: the allowed wildcard a name was counted under, and the names counted under it so far.
  std::optional<std::string> wildcard;
  std::uint64_t wildcard_names = 0;
};

// The proxy's record of its decisions: handed to a sink (the run's audit trail) once one is
// set, kept in a bounded buffer until then (and in tests, which read it).
class AuditLog {
 public:
  static constexpr std::size_t kCapacity = 4096;
  using Sink = std::function<void(AuditRecord)>;
  void append(AuditRecord record);
  // What was kept goes to the sink first, in order; everything after goes straight to it.
  void set_sink(Sink sink);
  [[nodiscard]] std::vector<AuditRecord> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<AuditRecord> records_;
  Sink sink_;
  std::atomic<std::uint64_t> dropped_{0};
};

// Each emits an INFO event (target "brox_proxy::audit") and appends a record when `log` is set.
void record_denied(AuditLog* log, AuditMode mode, std::string_view host, std::uint16_t port, std::string_view reason,
                   std::string_view method = {}, std::string_view path = {});
// A 407 challenge to a request that carried no credentials: DEBUG, recorded as "challenge".
void record_challenge(AuditLog* log, AuditMode mode, std::string_view host, std::uint16_t port,
                      std::string_view method = {}, std::string_view path = {});
void record_allowed(AuditLog* log, AuditMode mode, std::string_view host, std::uint16_t port, std::string_view method,
                    std::string_view path = {}, std::string_view reason = {});
// As record_denied, but its WARN is folded on `fold` (a refusal that holds alike for many hosts,
// such as a wildcard whose names are used up) instead of on the host.
void record_denied_folded(AuditLog* log, AuditMode mode, std::string_view host, std::uint16_t port,
                          std::string_view reason, std::string_view fold, std::string_view method = {},
                          std::string_view path = {});
// A name counted for the first time under an allowed wildcard (mode "name"): `count` names so far.
void record_name_counted(AuditLog* log, std::string_view name, std::string_view wildcard, std::uint64_t count);
// `replaced`: how many occurrences of the route's credential were taken out of the answer.
void record_reverse_response(AuditLog* log, std::string_view service, std::string_view method, std::string_view path,
                             std::uint16_t status, std::uint64_t replaced = 0);

// Milliseconds since the epoch of a clock reading given as seconds and nanoseconds since it;
// a reading before the epoch gives 0 (with a warning).
std::uint64_t audit_timestamp_ms(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace quorvin::proxy
