/*
 * Copies an agent's socket call arguments out of its memory through a MemoryReader, each part
 * bounded by the kMax limits, and hands them back as owned strings with the address already
 * decoded. read_into reads up to a length and shrinks the string to what came, and read_all turns
 * any short read into EFAULT. capture_msghdr reads the raw header at fixed offsets, captures its
 * name with capture_address, then gathers the iovecs and the control bytes. Every failure comes
 * back as text, the errno's description or a fixed message.
 */
#include "sandbox/captured_call.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/sys_error.hpp"

namespace quorvin::sandbox {
namespace {

std::string sys_text(int err) { return common::SysError::of("", err).description(); }

// Sizing `out` first lets the reader write straight into the string; a short read shrinks it, and
// the min keeps a count above `length` from growing it. A zero length returns 0 without reading.
std::expected<std::size_t, std::string> read_into(const MemoryReader& mem, std::uint64_t address, std::string& out,
                                                  std::size_t length) {
  out.resize(length);
  if (length == 0) return 0;
  auto n = mem.read(address, std::span(reinterpret_cast<std::byte*>(out.data()), length));
  if (!n) return std::unexpected(sys_text(n.error()));
  out.resize(std::min(*n, length));
  return out.size();
}

// Payload bytes must all be there: a datagram cut short by an unmapped page is not sent.
std::expected<void, std::string> read_all(const MemoryReader& mem, std::uint64_t address, std::string& out,
                                          std::size_t length) {
  auto n = read_into(mem, address, out, length);
  if (!n) return std::unexpected(n.error());
  // A read of 100 bytes out of 300 asked fails as a bad buffer would in the kernel.
  if (*n < length) return std::unexpected(sys_text(EFAULT));
  return {};
}

// memcpy reads the field whatever the alignment of the array, in host byte order.
std::uint64_t load_u64(const std::array<std::byte, kMsghdrSize>& raw, std::size_t offset) {
  std::uint64_t v = 0;
  std::memcpy(&v, raw.data() + offset, sizeof v);
  return v;
}

}  // namespace

std::expected<CapturedAddress, std::string> capture_address(const MemoryReader& mem, std::uint64_t address,
                                                            std::uint64_t declared_len) {
  // Two bytes are the family field; a declared length of 1 cannot name a family.
  if (declared_len < 2) return std::unexpected(std::string("sockaddr too small to contain sa_family"));
  CapturedAddress captured;
  // The declared length is kept as given (clamped to 32 bits), but only up to kMaxCapturedAddress
  // bytes are read: a declared 4096 reads sizeof(sockaddr_storage).
  captured.declared_len = static_cast<std::uint32_t>(std::min<std::uint64_t>(declared_len, UINT32_MAX));
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(declared_len, kMaxCapturedAddress));
  auto n = read_into(mem, address, captured.bytes, want);
  if (!n) return std::unexpected(n.error());
  // Judged on the same leading bytes the plain decoder reads.
  const std::size_t judged = std::min(captured.bytes.size(), kMaxSockaddrRead);
  // The decoder gets the agent's declared length, not the captured size.
  auto decoded = decode_sockaddr(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(captured.bytes.data()), judged), declared_len);
  if (!decoded) return std::unexpected(decoded.error());
  captured.decoded = *decoded;
  return captured;
}

std::expected<std::string, std::string> capture_data(const MemoryReader& mem, std::uint64_t address,
                                                     std::uint64_t length) {
  std::string data;
  auto r = read_all(mem, address, data, static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxCapturedData)));
  if (!r) return std::unexpected(r.error());
  return data;
}

std::expected<CapturedMessage, std::string> capture_msghdr(const MemoryReader& mem, std::uint64_t address) {
  std::array<std::byte, kMsghdrSize> raw{};
  auto n = mem.read(address, raw);
  if (!n) return std::unexpected(sys_text(n.error()));
  if (*n < kMsghdrSize) return std::unexpected(std::string("short read for msghdr"));
  // Offsets of the 64-bit msghdr: name 0, 32-bit namelen 8, iov 16, iovlen 24, control 32,
  // controllen 40.
  const std::uint64_t name = load_u64(raw, 0);
  std::uint32_t namelen = 0;
  std::memcpy(&namelen, raw.data() + 8, sizeof namelen);
  const std::uint64_t iov = load_u64(raw, 16);
  const std::uint64_t iovlen = load_u64(raw, 24);
  const std::uint64_t control = load_u64(raw, 32);
  const std::uint64_t controllen = load_u64(raw, 40);

  CapturedMessage message;
  // A null name or a zero length means no address is given; `name` stays empty.
  if (name != 0 && namelen != 0) {
    auto captured = capture_address(mem, name, namelen);
    if (!captured) return std::unexpected(captured.error());
    message.name = std::move(*captured);
  }
  // Checked before reading, so the iovec array read is at most 1024 × 16 bytes; each iovec is a
  // base then a length, 8 bytes each.
  if (iovlen > kMaxIovecs) return std::unexpected(sys_text(EMSGSIZE));
  std::string vec;
  if (auto r = read_all(mem, iov, vec, static_cast<std::size_t>(iovlen) * 16); !r) return std::unexpected(r.error());
  for (std::uint64_t i = 0; i < iovlen; ++i) {
    std::uint64_t base = 0;
    std::uint64_t len = 0;
    std::memcpy(&base, vec.data() + i * 16, 8);
    std::memcpy(&len, vec.data() + i * 16 + 8, 8);
    // The kernel refuses a total past the largest signed size; so do we, before it wraps.
    if (len > static_cast<std::uint64_t>(SSIZE_MAX) - message.data_len) return std::unexpected(sys_text(EINVAL));
    message.data_len += len;
    // data_len counts every length, but data stops at kMaxCapturedData: iovecs of 200 KiB and 100
    // KiB read 200 KiB and 56 KiB, and data_len is 300 KiB.
    const std::size_t room = kMaxCapturedData - message.data.size();
    // Skipping the read still leaves later lengths checked against the overflow limit above.
    if (room == 0 || len == 0) continue;
    std::string part;
    auto r = read_all(mem, base, part, static_cast<std::size_t>(std::min<std::uint64_t>(len, room)));
    if (!r) return std::unexpected(r.error());
    message.data += part;
  }
  // Control past 64 KiB is refused before any read; a null pointer or zero length leaves `control`
  // empty.
  if (controllen > kMaxCapturedControl) return std::unexpected(sys_text(ENOBUFS));
  if (control != 0 && controllen != 0) {
    if (auto r = read_all(mem, control, message.control, static_cast<std::size_t>(controllen)); !r) {
      return std::unexpected(r.error());
    }
  }
  return message;
}


}  // namespace quorvin::sandbox
