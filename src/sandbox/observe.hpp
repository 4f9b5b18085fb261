#pragma once

#include <linux/seccomp.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace quorvin::sandbox {

// What a process did with a file, as Landlock would have to grant it.
enum FileAccess : std::uint8_t { kRead = 1, kWrite = 2, kExecute = 4 };

// The files a learning run's processes reached, by absolute name (as the process named it,
// made absolute against its working directory or descriptor; links are not followed), with
// every access seen. Bounded: past the bound, new names are counted, not kept.
class ObservedFiles {
 public:
  static constexpr std::size_t kMaxNames = 200'000;
  void add(std::string path, std::uint8_t access);
  [[nodiscard]] const std::map<std::string, std::uint8_t>& names() const { return names_; }
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }

 private:
  std::map<std::string, std::uint8_t> names_;
  std::uint64_t dropped_ = 0;
};

// The system calls through which a process opens, creates, removes, renames or links files:
// trapped in a learning run, so that the files can be granted.
std::span<const int> observed_calls();
bool is_observed_call(int nr);

// Records the files of one trapped call (the caller answers it "continue": nothing is decided).
void observe_call(const seccomp_notif& notif, ObservedFiles& files);

// "a/./b/../c" as "a/c", without looking at the filesystem.
std::string lexically_normal(std::string_view path);

}  // namespace quorvin::sandbox
