/*
 * Reports each proxy decision twice: as a log line at a level set per kind of event, and as an
 * AuditRecord handed to an AuditLog. The AuditLog buffers records up to kCapacity until a sink is
 * set, then passes the buffered ones to the sink in order and sends later ones straight to it.
 * Past capacity, records are dropped with a warning on each power-of-two count. Each record_*
 * function writes its log line only when its level is enabled, then builds and appends a record
 * only when it is given an AuditLog.
 */
#include "proxy/audit.hpp"

#include <time.h>

#include <limits>
#include <utility>

#include "common/log.hpp"

namespace quorvin::proxy {
namespace {

namespace log = common::log;

// Decision lines go under this target; warnings about the buffer and the clock go under kTarget.
constexpr std::string_view kEventTarget = "brox_proxy::audit";
constexpr std::string_view kTarget = "quorvin_proxy::audit";

// Wide enough that any int64 seconds value times 1e9, plus nanoseconds, cannot overflow.
__extension__ typedef __int128 int128;

// Milliseconds since the epoch from the realtime clock, with the range handling of
// audit_timestamp_ms.
std::uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return audit_timestamp_ms(ts.tv_sec, ts.tv_nsec);
}

}  // namespace

std::string_view mode_name(AuditMode mode) {
  switch (mode) {
    case AuditMode::Connect: return "connect";
    case AuditMode::Reverse: return "reverse";
    case AuditMode::External: return "external";
    case AuditMode::Forward: return "forward";
    case AuditMode::Transparent: return "transparent";
    case AuditMode::Dns: return "dns";
    case AuditMode::Name: return "name";
  }
  // Reached only by a value that is none of the enumerators listed above.
  return "connect";
}

// The buffer is taken whole, so records_ stays empty while the sink holds a function, and
// snapshot() then returns nothing.
void AuditLog::set_sink(Sink sink) {
  std::vector<AuditRecord> kept;
  {
    std::lock_guard lock(mutex_);
    kept.swap(records_);
    sink_ = std::move(sink);
    // Under the lock: a record appended meanwhile waits, and so comes after these.
    for (auto& record : kept) sink_(std::move(record));
  }
}

// While a sink is set, the record goes straight to it under the lock; with no sink, it is kept
// only while the buffer holds fewer than kCapacity records.
void AuditLog::append(AuditRecord record) {
  {
    std::lock_guard lock(mutex_);
    if (sink_) {
      sink_(std::move(record));
      return;
    }
    if (records_.size() < kCapacity) {
      records_.push_back(std::move(record));
      return;
    }
  }
  // Warned outside the lock: the mutex guards only the length check and the append. Only
  // the 1st, 2nd, 4th, 8th... dropped record warns: a long run would otherwise log one
  // warning per request for ever (and stall if nobody reads its output).
  const std::uint64_t dropped = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  // True only when dropped is a power of two: 1, 2 and 4 warn, while 3, 5, 6 and 7 clear no bit
  // and stay silent.
  if ((dropped & (dropped - 1)) == 0) {
    log::warn(kTarget, "Network audit buffer full ({} events); dropping event", kCapacity);
  }
}

// A copy of the records buffered so far, taken under the lock.
std::vector<AuditRecord> AuditLog::snapshot() const {
  std::lock_guard lock(mutex_);
  return records_;
}

namespace {

// A decision on a request, with what of it was seen.
AuditRecord request_record(AuditMode mode, bool allow, std::string_view host, std::uint16_t port,
                           std::string_view method, std::string_view path) {
  AuditRecord record;
  record.timestamp_ms = now_ms();
  record.mode = mode;
  record.allow = allow;
  record.host = host;
  record.port = port;
  if (!method.empty()) record.method = std::string(method);
  if (!path.empty()) record.path = std::string(path);
  return record;
}

}  // namespace

void record_denied(AuditLog* audit, AuditMode mode, std::string_view host, std::uint16_t port,
                   std::string_view reason, std::string_view method, std::string_view path) {
  // With no separate fold key, the host itself is what repeated refusals are folded on.
  record_denied_folded(audit, mode, host, port, reason, host, method, path);
}

void record_denied_folded(AuditLog* audit, AuditMode mode, std::string_view host, std::uint16_t port,
                          std::string_view reason, std::string_view fold, std::string_view method,
                          std::string_view path) {
  // Visible at the default level, a retried refusal folded; the fields are built only for a
  // line that is written.
  static log::Repeats repeats;
  if (log::enabled(log::Level::Warn, kEventTarget)) {
    // The key joins mode, fold, port and reason, so refusals that differ only outside fold share a
    // key. A line is written only when admit returns a note, and the note ends the message. The
    // static `repeats` is shared by every call, from every thread.
    if (auto note = repeats.admit(fmt::format("{} {} {} {}", mode_name(mode), fold, port, reason))) {
      log::write(log::Level::Warn, kEventTarget,
                 {log::field("mode", mode_name(mode)), log::field("host", host), log::field("port", port),
                  log::field("decision", "deny"), log::field("reason", reason)},
                 "proxy request denied{}", *note);
    }
  }
  if (audit == nullptr) return;
  // The record keeps the full host even when the log key used fold instead.
  AuditRecord record = request_record(mode, false, host, port, method, path);
  record.reason = std::string(reason);
  audit->append(std::move(record));
}

void record_challenge(AuditLog* audit, AuditMode mode, std::string_view host, std::uint16_t port,
                      std::string_view method, std::string_view path) {
  // A client's ordinary first try (git asks the proxy before it sends credentials): nothing a
  // person must act on, so not at the default level.
  if (log::enabled(log::Level::Debug, kEventTarget)) {
    log::write(log::Level::Debug, kEventTarget,
               {log::field("mode", mode_name(mode)), log::field("host", host), log::field("port", port),
                log::field("decision", "challenge")},
               "proxy credentials requested");
  }
  if (audit == nullptr) return;
  // A challenge counts as not allowed and is told apart from a real refusal only by `challenge`.
  AuditRecord record = request_record(mode, false, host, port, method, path);
  record.challenge = true;
  record.reason = std::string("no proxy credentials");
  audit->append(std::move(record));
}

void record_name_counted(AuditLog* audit, std::string_view name, std::string_view wildcard, std::uint64_t count) {
  if (log::enabled(log::Level::Debug, kEventTarget)) {
    log::write(log::Level::Debug, kEventTarget,
               {log::field("mode", mode_name(AuditMode::Name)), log::field("host", name),
                log::field("wildcard", wildcard), log::field("names", count)},
               "name counted under a wildcard");
  }
  if (audit == nullptr) return;
  // A name record carries no port, method or path, only the name, the wildcard and its count of
  // names.
  AuditRecord record;
  record.timestamp_ms = now_ms();
  record.mode = AuditMode::Name;
  record.allow = true;
  record.host = name;
  record.wildcard = std::string(wildcard);
  record.wildcard_names = count;
  audit->append(std::move(record));
}

void record_allowed(AuditLog* audit, AuditMode mode, std::string_view host, std::uint16_t port,
                    std::string_view method, std::string_view path, std::string_view reason) {
  // The fields are built only for a line that is written.
  if (log::enabled(log::Level::Info, kEventTarget)) {
    log::write(log::Level::Info, kEventTarget,
               {log::field("mode", mode_name(mode)), log::field("host", host), log::field("port", port),
                log::field("method", method), log::field("decision", "allow")},
               "proxy request allowed");
  }
  if (audit == nullptr) return;
  AuditRecord record = request_record(mode, true, host, port, method, path);
  // An empty reason leaves the field unset rather than holding an empty string.
  if (!reason.empty()) record.reason = std::string(reason);
  audit->append(std::move(record));
}

void record_reverse_response(AuditLog* audit, std::string_view service, std::string_view method, std::string_view path,
                             std::uint16_t status, std::uint64_t replaced) {
  // The fields are built only for a line that is written.
  if (log::enabled(log::Level::Info, kEventTarget)) {
    // The two lines differ only in the credential_replaced field, which is left out when nothing
    // was replaced.
    if (replaced > 0) {
      log::write(log::Level::Info, kEventTarget,
                 {log::field("mode", mode_name(AuditMode::Reverse)), log::field("service", service),
                  log::field("method", method), log::field("path", path), log::field("status", status),
                  log::field("credential_replaced", replaced)},
                 "reverse proxy response");
    } else {
      log::write(log::Level::Info, kEventTarget,
                 {log::field("mode", mode_name(AuditMode::Reverse)), log::field("service", service),
                  log::field("method", method), log::field("path", path), log::field("status", status)},
                 "reverse proxy response");
    }
  }
  if (audit == nullptr) return;
  AuditRecord record;
  record.timestamp_ms = now_ms();
  record.mode = AuditMode::Reverse;
  record.allow = true;
  record.host = service;
  // Unlike request_record, method and path are set here even when they are empty.
  record.method = std::string(method);
  record.path = std::string(path);
  record.status = status;
  record.credential_replaced = replaced;
  audit->append(std::move(record));
}

std::uint64_t audit_timestamp_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  // For example, seconds 1 and nanoseconds 500000000 give 1500000000 ns, which is 1500 ms.
  const int128 total_ns = static_cast<int128>(seconds) * 1'000'000'000 + nanoseconds;
  // Seconds -2 with nanoseconds 250000000 is -1750000000 ns: the warning reads 1.750000000s
  // behind, and 0 is returned.
  if (total_ns < 0) {
    const int128 behind = -total_ns;
    log::warn(kTarget, "System clock before UNIX_EPOCH while generating audit timestamp: {}",
              fmt::format("clock is {}.{:09}s behind the epoch", static_cast<std::uint64_t>(behind / 1'000'000'000),
                          static_cast<std::uint64_t>(behind % 1'000'000'000)));
    return 0;
  }
  const int128 ms = total_ns / 1'000'000;
  // Reachable, because int64 seconds reach about 9.2e21 ms, above the uint64 maximum of about
  // 1.8e19.
  if (ms > static_cast<int128>(std::numeric_limits<std::uint64_t>::max())) {
    log::warn(kTarget, "System clock millis exceeded u64::MAX; clamping audit timestamp");
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(ms);
}

}  // namespace quorvin::proxy
