#pragma once

// The /proc files the supervisor reads about the agent's processes (status, command line,
// stat), read in bounded pieces and parsed here, in one place.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin::sandbox {

// More than any command line the kernel hands over for a launch would need.
inline constexpr std::size_t kProcFileLimit = 256 * 1024;

// The first `limit` bytes of a /proc file; nullopt when it cannot be opened or read.
std::optional<std::string> read_bounded(const std::string& path, std::size_t limit);

// What a process's status file says of it; all zero when the file cannot be read or parsed.
struct Status {
  pid_t tgid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};
Status read_status(pid_t pid);

// The leading decimal number after a "Name:" label, if the line starts with one.
std::optional<std::uint32_t> status_number(std::string_view text, std::string_view label);

// The thread group of a thread (what /proc/self names for it).
std::optional<pid_t> thread_group(pid_t tid);

// A command line's words (the file holds them NUL-terminated); empty words are dropped.
std::vector<std::string> split_cmdline(std::string_view raw);

// Our children: the processes whose parent we are.
std::vector<pid_t> own_children();

}  // namespace quorvin::sandbox
