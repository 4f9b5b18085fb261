/*
 * Reads bounded pieces of another process's memory through the MemoryReader interface, so
 * RecentReads can sit in front of ProcessMemory and serve repeated ranges from four cached chunks.
 * read_string walks page-bounded chunks until it finds a NUL. read_string_array first gathers the
 * pointer array up to its null entry, then reads each string, counting pointers and string bytes
 * against kMaxArgBytes. The socket readers fetch a fixed-size header, follow its name pointer and
 * pass the bytes to decode_sockaddr along with the declared length.
 */
#include "sandbox/proc_read.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/sys_error.hpp"
#include "common/text.hpp"

namespace quorvin::sandbox {
namespace {

constexpr std::uint64_t kAddressMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kPointerSize = sizeof(std::uint64_t);
// On 64-bit Linux, struct msghdr begins with the msg_name pointer, followed by the 32-bit
// msg_namelen.
constexpr std::size_t kMsgNameOffset = 0;
constexpr std::size_t kMsgNamelenOffset = 8;

std::string sys_text(int err) { return common::SysError::of("", err).description(); }

// A remote range that would wrap past the top of the address space is reported as the kernel
// reports any other unreachable range, so a wrapped read can never alias low memory.
bool range_wraps(std::uint64_t address, std::size_t size) {
  // The last byte read lies at address + size - 1; for example, address = kAddressMax - 3 allows
  // size 4 but not size 5. A size of 0 never wraps.
  return size > 0 && static_cast<std::uint64_t>(size - 1) > kAddressMax - address;
}

// One bounded read; the count is clamped so that a reader claiming more than it was given
// cannot make a caller look past its buffer.
std::expected<std::size_t, std::string> read_once(const MemoryReader& mem, std::uint64_t address,
                                                  std::span<std::byte> into) {
  if (range_wraps(address, into.size())) return std::unexpected(sys_text(EFAULT));
  // A single read, so a short count is handed back as it is, and the caller must cope with fewer
  // bytes than it asked for.
  auto n = mem.read(address, into);
  if (!n) return std::unexpected(sys_text(n.error()));
  return std::min(*n, into.size());
}

std::uint64_t load_u64(std::span<const std::byte> bytes, std::size_t offset) {
  std::uint64_t v = 0;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

std::uint32_t load_u32(std::span<const std::byte> bytes, std::size_t offset) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

}  // namespace

std::expected<std::size_t, int> ProcessMemory::read(std::uint64_t address, std::span<std::byte> into) const {
  if (into.empty()) return 0;
  if (range_wraps(address, into.size())) return std::unexpected(EFAULT);
  iovec local{.iov_base = into.data(), .iov_len = into.size()};
  iovec remote{.iov_base = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), .iov_len = into.size()};
  // process_vm_readv can stop at the first unreadable page and report only the bytes before it, so
  // short counts reach callers.
  const ssize_t n = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, int> RecentReads::read(std::uint64_t address, std::span<std::byte> into) const {
  if (into.empty()) return 0;
  for (const Chunk& c : chunks_) {
    // The test is written as a subtraction so that c.address + size cannot overflow. Only the
    // start of the range has to fall inside a chunk.
    if (address < c.address || address - c.address >= c.bytes.size()) continue;
    const auto offset = static_cast<std::size_t>(address - c.address);
    // The answer may come back short when the chunk ends inside the range; read_string and
    // read_string_array then read on from there, and that next read may reach the inner reader.
    const std::size_t n = std::min(into.size(), c.bytes.size() - offset);
    std::memcpy(into.data(), c.bytes.data() + offset, n);
    return n;
  }
  auto n = inner_.read(address, into);
  if (n && *n > 0) {
    // The four chunks form a ring: next_ points at the oldest, which is overwritten. Failed reads
    // and empty reads are never cached.
    Chunk& c = chunks_[next_];
    next_ = (next_ + 1) % chunks_.size();
    c.address = address;
    c.bytes.assign(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(std::min(*n, into.size())));
  }
  return n;
}

std::optional<std::string> read_link(const std::string& path) {
  std::array<char, kPathMax> buf{};
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  // readlink does not add a NUL, and a result that fills the whole buffer may have been cut off,
  // so it is rejected.
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::expected<std::string, int> read_string(const MemoryReader& mem, std::uint64_t address, std::size_t limit,
                                            int too_long) {
  std::string gathered;
  std::uint64_t offset = 0;
  std::array<std::byte, kStringChunk> chunk{};
  // Reads end at page boundaries: most strings lie within one page, and the kernel then pins
  // one page of the target instead of two.
  while (offset < limit) {
    // Guards address + offset against overflow before the sum is formed.
    if (offset > kAddressMax - address) return std::unexpected(EFAULT);
    const std::uint64_t at = address + offset;
    // Each read stops at the next page boundary. For example, at = 0x1ff0 gives 4096 - 4080 = 16
    // bytes, and every read after that starts page-aligned.
    const std::size_t want = std::min<std::size_t>(kPageSize - at % kPageSize, limit - offset);
    const std::span<std::byte> into = std::span(chunk).first(std::min(want, chunk.size()));
    if (range_wraps(at, into.size())) return std::unexpected(EFAULT);
    auto n = mem.read(at, into);
    if (!n) return std::unexpected(n.error());
    // The end of readable memory before a NUL is what the kernel would fault on.
    if (*n == 0) return std::unexpected(EFAULT);
    const std::size_t got = std::min(*n, into.size());
    const auto* begin = reinterpret_cast<const char*>(chunk.data());
    if (const auto* nul = static_cast<const char*>(std::memchr(begin, 0, got)); nul != nullptr) {
      gathered.append(begin, nul);
      return gathered;
    }
    gathered.append(begin, got);
    offset += got;
  }
  // If limit bytes hold no NUL, the read fails with too_long, so a string of exactly limit bytes
  // without its NUL is refused.
  return std::unexpected(too_long);
}

std::expected<std::vector<std::string>, int> read_string_array(const MemoryReader& mem, std::uint64_t address) {
  std::vector<std::uint64_t> pointers;
  std::array<std::byte, kPageSize> raw{};
  std::uint64_t at = address;
  // Pointer bytes count against the kernel's total as the strings do.
  std::size_t total = 0;
  bool ended = false;
  std::size_t carried = 0;  // bytes of a pointer split across two reads
  while (!ended) {
    if (range_wraps(at, 1)) return std::unexpected(EFAULT);
    // The read fills the space left after the carried bytes. For example, starting at 0x1005 the
    // first read takes 4091 bytes, of which 4088 form whole pointers and 3 are carried; the next
    // read, at 0x2000, asks for min(4096, 4093) = 4093 bytes.
    const std::size_t want = std::min<std::size_t>(kPageSize - at % kPageSize, raw.size() - carried);
    auto n = mem.read(at, std::span(raw).subspan(carried, want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(EFAULT);
    const std::size_t got = std::min(*n, want);
    const std::size_t have = carried + got;
    std::size_t used = 0;
    for (; used + kPointerSize <= have; used += kPointerSize) {
      const std::uint64_t p = load_u64(raw, used);
      if (p == 0) {
        ended = true;
        break;
      }
      total += kPointerSize;
      if (total > kMaxArgBytes) return std::unexpected(E2BIG);
      pointers.push_back(p);
    }
    if (ended) break;
    // The tail of a pointer split across two reads is moved to the front of raw, so the next read
    // completes it.
    carried = have - used;
    std::memmove(raw.data(), raw.data() + used, carried);
    if (got > kAddressMax - at) return std::unexpected(EFAULT);
    at += got;
  }

  std::vector<std::string> out;
  out.reserve(pointers.size());
  for (const std::uint64_t p : pointers) {
    auto s = read_string(mem, p, kMaxArgStrlen, E2BIG);
    if (!s) return std::unexpected(s.error());
    // The + 1 counts the string's NUL, as the kernel does.
    total += s->size() + 1;
    if (total > kMaxArgBytes) return std::unexpected(E2BIG);
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<DecodedSockaddr, std::string> read_sockaddr(const MemoryReader& mem, std::uint64_t address,
                                                          std::uint64_t declared_len) {
  if (declared_len < 2) return std::unexpected(std::string("sockaddr too small to contain sa_family"));
  std::array<std::byte, kMaxSockaddrRead> raw{};
  // At most kMaxSockaddrRead bytes are read, but decode_sockaddr still receives the length the
  // caller declared.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(declared_len, kMaxSockaddrRead));
  auto n = read_once(mem, address, std::span(raw).first(want));
  if (!n) return std::unexpected(std::move(n.error()));
  return decode_sockaddr(std::span<const std::byte>(raw.data(), *n), declared_len);
}

std::expected<std::optional<DecodedSockaddr>, std::string> read_msghdr_name(const MemoryReader& mem,
                                                                            std::uint64_t address) {
  std::array<std::byte, kMsghdrSize> raw{};
  auto n = read_once(mem, address, raw);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n < kMsghdrSize) return std::unexpected(std::string("short read for msghdr"));

  const std::uint64_t name = load_u64(raw, kMsgNameOffset);
  const std::uint32_t namelen = load_u32(raw, kMsgNamelenOffset);
  // A null name pointer or a zero length means the header carries no destination, which is
  // reported as an empty optional rather than an error.
  if (name == 0 || namelen == 0) return std::optional<DecodedSockaddr>{};
  auto addr = read_sockaddr(mem, name, namelen);
  if (!addr) return std::unexpected(std::move(addr.error()));
  return std::optional<DecodedSockaddr>(*addr);
}

std::expected<std::vector<std::optional<DecodedSockaddr>>, std::string> read_mmsg_names(const MemoryReader& mem,
                                                                                       std::uint64_t address,
                                                                                       std::uint64_t count) {
  // Checked before anything is read, so a huge count costs nothing.
  if (count > kMaxMmsgEntries) return std::unexpected(std::string("sendmmsg vector too large"));
  std::vector<std::optional<DecodedSockaddr>> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t entry = address + kMmsgStride * i;
    // Since count is at most kMaxMmsgEntries, kMmsgStride * i cannot overflow, and only the
    // addition can wrap; a sum below address reveals the wrap.
    if (entry < address) return std::unexpected(std::string("sendmmsg pointer overflow"));
    auto name = read_msghdr_name(mem, entry);
    if (!name) return std::unexpected(std::move(name.error()));
    out.push_back(*name);
  }
  return out;
}

}  // namespace quorvin::sandbox
