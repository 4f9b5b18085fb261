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
inline constexpr std::size_t kStringChunks = 16;
inline constexpr std::size_t kPointerArrayBytes = 8192;
inline constexpr std::size_t kMaxPointers = 1024;
inline constexpr std::size_t kMsghdrSize = 56;
inline constexpr std::size_t kMmsgStride = 64;
inline constexpr std::size_t kMaxMmsgEntries = 1024;

// A NUL-terminated string of at most 64 KiB, as UTF-8 (invalid bytes replaced).
std::expected<std::string, std::string> read_string(const MemoryReader& mem, std::uint64_t address);
// A null-terminated pointer array of at most 1024 strings.
std::expected<std::vector<std::string>, std::string> read_string_array(const MemoryReader& mem, std::uint64_t address);
std::expected<DecodedSockaddr, std::string> read_sockaddr(const MemoryReader& mem, std::uint64_t address,
                                                          std::uint64_t declared_len);
// The destination of a message header; nullopt when it carries none.
std::expected<std::optional<DecodedSockaddr>, std::string> read_msghdr_name(const MemoryReader& mem,
                                                                            std::uint64_t address);
std::expected<std::vector<std::optional<DecodedSockaddr>>, std::string> read_mmsg_names(const MemoryReader& mem,
                                                                                       std::uint64_t address,
                                                                                       std::uint64_t count);

}  // namespace quorvin::sandbox
