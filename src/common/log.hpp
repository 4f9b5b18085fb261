#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvin::common::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One `key=value` after the message; texts are quoted, numbers and booleans are not.
struct Field {
  std::string_view name;
  std::string value;
  bool quoted = false;
};

inline Field field(std::string_view name, std::string_view text) { return {name, std::string(text), true}; }
inline Field field(std::string_view name, const char* text) { return {name, std::string(text), true}; }
inline Field field(std::string_view name, const std::string& text) { return {name, text, true}; }
inline Field field(std::string_view name, bool b) { return {name, b ? "true" : "false", false}; }
template <typename N>
  requires std::is_arithmetic_v<N>
Field field(std::string_view name, N n) {
  return {name, fmt::format("{}", n), false};
}

// A parsed filter: directives `target=level` and an optional bare default level.
class Filter {
 public:
  // Parses `QUORVIN_LOG`-style text; an empty or malformed text yields nothing.
  static std::optional<Filter> parse(std::string_view text);
  static Filter info();
  [[nodiscard]] bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> directives_;  // most specific first
  Level fallback_ = Level::Off;
};

// Installs the process-wide filter and writer settings from QUORVIN_LOG and NO_COLOR; lines
// go to standard error. A QUORVIN_LOG that does not parse is an error, not silence.
std::expected<void, std::string> init_from_env();
// Installs an explicit configuration (tests).
void init(Filter filter, bool colour);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

// Folds repeats of one kind of line (a refusal an agent retries in a loop): the first of a
// kind is written, then at most one per `every`, which says how many were folded since.
class Repeats {
 public:
  explicit Repeats(std::chrono::steady_clock::duration every = std::chrono::seconds(10)) : every_(every) {}
  // The note to end a line with ("" for the first of its kind), or nothing when the line is
  // to be folded.
  std::optional<std::string> admit(std::string_view key);

 private:
  struct Seen {
    std::chrono::steady_clock::time_point written;
    std::uint64_t folded = 0;
  };
  std::chrono::steady_clock::duration every_;
  std::mutex mutex_;
  std::unordered_map<std::string, Seen> seen_;
};

// Renders one line without the trailing newline; exposed for tests.
std::string render(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                   std::span<const Field> fields, bool colour);

template <typename... Args>
void write(Level level, std::string_view target, std::initializer_list<Field> fields,
           fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(format, std::forward<Args>(args)...), std::span(fields.begin(), fields.size()));
}

#define QUORVIN_LOG_FN(fn, lvl)                                                                   \
  template <typename... Args>                                                                     \
  void fn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {          \
    if (!enabled(lvl, target)) return;                                                            \
    emit(lvl, target, fmt::format(format, std::forward<Args>(args)...));                          \
  }
QUORVIN_LOG_FN(error, Level::Error)
QUORVIN_LOG_FN(warn, Level::Warn)
QUORVIN_LOG_FN(info, Level::Info)
QUORVIN_LOG_FN(debug, Level::Debug)
QUORVIN_LOG_FN(trace, Level::Trace)
#undef QUORVIN_LOG_FN

}  // namespace quorvin::common::log
