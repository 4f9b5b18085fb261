/*
 * Process-wide logging to standard error. A Filter parsed from QUORVIN_LOG decides, for each level
 * and target, whether a line is built. render lays out the timestamp, level, target, message and
 * fields, escaping bytes that could act on a terminal. The settings live in one heap State
 * published through an atomic pointer, so readers take no lock, and all writes share one mutex so
 * lines from different threads stay whole. Repeats is a separate, self-locking helper that callers
 * use to fold lines that recur.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "common/text.hpp"

namespace quorvin::common::log {
namespace {

// Case-insensitive: "WARN" and "Warn" both give Warn, while anything else, "warning" included, is
// no level.
std::optional<Level> parse_level(std::string_view word) {
  std::string lower(word);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A target may hold only letters, digits, '_', ':' and '-', so a space or '=' inside one rejects
// the whole filter.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::ranges::all_of(t, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

// A directive's target matches itself and its `::` children.
bool target_matches(std::string_view directive, std::string_view target) {
  // For the directive quorvin::net, the targets quorvin::net and quorvin::net::tcp match but
  // quorvin::network does not, because the remainder must begin with ::.
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct State {
  Filter filter = Filter::info();
  bool colour = false;
};

std::mutex g_write_mutex;
// init publishes it with release and state() reads it with acquire, so a reader always sees a
// fully built State.
std::atomic<const State*> g_state{nullptr};

const State& state() {
  // Before init runs, lines pass the info-level filter and are written without colour.
  static const State fallback{};
  const State* s = g_state.load(std::memory_order_acquire);
  return s ? *s : fallback;
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "  OFF";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

std::string now_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Whole seconds go to gmtime_r for the UTC date and time, and the remainder becomes the
  // six-digit fraction.
  const std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1'000'000);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or full standard error must not take the program down
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  // Tracks whether any non-empty item appeared, so text such as "" or " , " is rejected.
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      any = true;
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(item)) {
          // A bare level sets the default for targets no directive matches; if one is given twice,
          // the last counts.
          f.fallback_ = *level;
        } else if (valid_target(item) && (item.starts_with("quorvin") || item.find("::") != std::string_view::npos)) {
          // A bare word is a target (all its levels) only when it looks like one: "verbose"
          // or "warning" is a mistyped level, not a target nothing logs under.
          f.directives_.push_back({std::string(item), Level::Trace});
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        const auto level = parse_level(trim(item.substr(eq + 1)));
        // An unknown level, or a malformed target on either side of '=', rejects the whole text.
        if (!level || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Longest target first, so the most specific directive decides; later duplicates win.
  std::ranges::reverse(f.directives_);
  // Example: quorvin=debug,quorvin::net=warn,quorvin=trace reverses to trace, warn, debug and then
  // sorts to quorvin::net=warn, quorvin=trace, quorvin=debug, so quorvin::db logs at trace.
  std::ranges::stable_sort(f.directives_, [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::info() {
  Filter f;
  f.fallback_ = Level::Info;
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The first matching directive decides, even when it is stricter than the fallback; the
    // fallback covers only targets that no directive matches.
    if (target_matches(d.target, target)) return level <= d.level;
  }
  return level <= fallback_;
}

void init(Filter filter, bool colour) {
  // Installed once per process and never freed: log calls may race with exit.
  const State* fresh = new State{std::move(filter), colour};
  // A later init replaces the pointer, but the earlier State is not deleted, so a reference
  // already obtained from state() stays valid.
  g_state.store(fresh, std::memory_order_release);
}

std::expected<void, std::string> init_from_env() {
  Filter filter = Filter::info();
  if (const char* raw = std::getenv("QUORVIN_LOG"); raw != nullptr && *raw != '\0') {
    // Bytes that are not UTF-8 count as a parse failure, and the message shows them with
    // replacement characters.
    auto parsed = is_utf8(raw) ? Filter::parse(raw) : std::nullopt;
    if (!parsed) {
      return std::unexpected(fmt::format(
          "QUORVIN_LOG: cannot read {}: expected a level (off, error, warn, info, debug, trace) or target=level "
          "items separated by commas",
          quote_field(utf8_lossy(raw))));
    }
    filter = std::move(*parsed);
  }
  // Colour only for a person reading a terminal, and never against their wish.
  const char* no_colour = std::getenv("NO_COLOR");
  init(std::move(filter), !(no_colour && *no_colour) && ::isatty(STDERR_FILENO) == 1);
  return {};
}

// Off would pass any filter because it is the lowest level, so it is excluded here.
bool enabled(Level level, std::string_view target) { return level != Level::Off && state().filter.enabled(level, target); }

std::optional<std::string> Repeats::admit(std::string_view key) {
  // Bounded: kinds past this many start over (and are written again) rather than grow.
  constexpr std::size_t kMaxKinds = 4096;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  auto it = seen_.find(std::string(key));
  if (it == seen_.end()) {
    // When the map is full, every kind is forgotten at once, so the next line of each kind is
    // written as a first.
    if (seen_.size() >= kMaxKinds) seen_.clear();
    seen_.emplace(std::string(key), Seen{now, 0});
    return std::string();
  }
  // The window runs from the last line written, not from the first: within every_ of it, a line is
  // folded and counted.
  if (now - it->second.written < every_) {
    ++it->second.folded;
    return std::nullopt;
  }
  const std::uint64_t folded = it->second.folded;
  it->second = Seen{now, 0};
  // With the ten-second default: the first line gets "", three more within ten seconds get
  // nothing, and the next one after that gets " (3 more like this folded)" and restarts the
  // window.
  return folded == 0 ? std::string() : fmt::format(" ({} more like this folded)", folded);
}

std::string render(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                   std::span<const Field> fields, bool colour) {
  std::string line;
  line.reserve(64 + target.size() + message.size());
  const std::string_view dim = colour ? "\x1b[2m" : "";
  const std::string_view reset = colour ? "\x1b[0m" : "";
  // Messages and fields may hold the agent's or the network's bytes: no control byte of
  // theirs reaches the terminal (or splits the line).
  fmt::format_to(std::back_inserter(line), "{}{}{} {}{}{} {}{}:{} {}", dim, timestamp, reset,
                 colour ? level_colour(level) : "", level_text(level), reset, dim, target, reset,
                 escape_controls(message));
  for (const auto& f : fields) {
    fmt::format_to(std::back_inserter(line), " {}{}{}={}", colour ? "\x1b[3m" : "", f.name, reset,
                   f.quoted ? quote_field(f.value) : escape_controls(f.value));
  }
  return line;
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  const State& s = state();
  // The timestamp and rendering are done before the lock, which then covers only the write, so
  // lines from concurrent threads do not interleave.
  std::string line = render(now_timestamp(), level, target, message, fields, s.colour);
  line.push_back('\n');
  std::lock_guard lock(g_write_mutex);
  write_all(STDERR_FILENO, line);
}

}  // namespace quorvin::common::log
