#pragma once

// Bounded reads out of a stopped target's memory: launch paths and argument vectors,
// socket addresses, message headers and vectors.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sandbox/sockaddr.hpp"

namespace quorvin::sandbox {

// One read of remote memory: bytes read (possibly fewer than asked, 0 at the end of a
// mapping), or the errno of the failure.
class MemoryReader {
 public:
  virtual ~MemoryReader() = default;
  virtual std::expected<std::size_t, int> read(std::uint64_t address, std::span<std::byte> into) const = 0;
};

// Reads another process's memory with process_vm_readv.
class ProcessMemory final : public MemoryReader {
 public:
  explicit ProcessMemory(pid_t pid) : pid_(pid) {}
  std::expected<std::size_t, int> read(std::uint64_t address, std::span<std::byte> into) const override;

 private:
  pid_t pid_;
};

// Serves a read out of what an earlier read through it already brought over, where that
// covers the start of the range: a launch's path is often its argv[0] itself, and argument
// strings often lie side by side, so most of a launch takes one copy instead of one per
// string. A copy taken a moment earlier is as good as a fresh one: the target's other threads
// may change its memory either way, and the kernel reads it again when the call goes on.
class RecentReads final : public MemoryReader {
 public:
  explicit RecentReads(const MemoryReader& inner) : inner_(inner) {}
  std::expected<std::size_t, int> read(std::uint64_t address, std::span<std::byte> into) const override;

 private:
  struct Chunk {
    std::uint64_t address = 0;
    std::vector<std::byte> bytes;
  };
  const MemoryReader& inner_;
  mutable std::array<Chunk, 4> chunks_;
  mutable std::size_t next_ = 0;
};

inline constexpr std::size_t kPageSize = 4096;
inline constexpr std::size_t kStringChunk = 4096;
// What the kernel takes of a launch: a path shorter than PATH_MAX, argument strings of at
// most MAX_ARG_STRLEN bytes (their NUL included), and never more than 6 MiB of strings and
// pointers together (a quarter of the stack limit, capped there).
inline constexpr std::size_t kPathMax = 4096;
inline constexpr std::size_t kMaxArgStrlen = 32 * kPageSize;
inline constexpr std::size_t kMaxArgBytes = 6 * 1024 * 1024;
inline constexpr std::size_t kMsghdrSize = 56;
inline constexpr std::size_t kMmsgStride = 64;
inline constexpr std::size_t kMaxMmsgEntries = 1024;

// Where a link (in /proc: a working directory, a descriptor, a program) points; nullopt when
// it cannot be read.
std::optional<std::string> read_link(const std::string& path);

// A NUL-terminated string of fewer than `limit` bytes, as the bytes it holds. Fails with the
// read's errno, or with `too_long` when no NUL lies within `limit` bytes.
std::expected<std::string, int> read_string(const MemoryReader& mem, std::uint64_t address, std::size_t limit,
                                            int too_long);
// A null-terminated array of strings, every one the kernel would take: E2BIG where the kernel
// would refuse the launch for its size, or the errno of a failed read.
std::expected<std::vector<std::string>, int> read_string_array(const MemoryReader& mem, std::uint64_t address);
std::expected<DecodedSockaddr, std::string> read_sockaddr(const MemoryReader& mem, std::uint64_t address,
                                                          std::uint64_t declared_len);
// The destination of a message header; nullopt when it carries none.
std::expected<std::optional<DecodedSockaddr>, std::string> read_msghdr_name(const MemoryReader& mem,
                                                                            std::uint64_t address);
std::expected<std::vector<std::optional<DecodedSockaddr>>, std::string> read_mmsg_names(const MemoryReader& mem,
                                                                                       std::uint64_t address,
                                                                                       std::uint64_t count);

}  // namespace quorvin::sandbox
