/*
 * Turns the raw bytes of a socket address, read from the traced process, into the few facts the
 * egress rules judge (`decode_sockaddr`) and into the text the audit trail shows (`describe`).
 * Both read the two-byte family in host order, check that enough bytes were read for that family,
 * and only then pick fields out at fixed offsets.
 */
#include "sandbox/sockaddr.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "common/text.hpp"

namespace quorvin::sandbox {
namespace {

// Offsets of the Linux socket-address layouts; the bytes come from the target, so they are
// picked out one by one instead of being cast to the C structures.
constexpr std::size_t kFamilySize = 2;
// The bytes needed up to the end of the address, not the full C structure: 2 family + 2 port + 4
// address is 8; 2 + 2 + 4 + 16 is 24 for IPv6, with the scope id never read.
constexpr std::size_t kInetSize = 8;      // family, port, address
constexpr std::size_t kInet6Size = 24;    // family, port, flow information, address
constexpr std::size_t kPortOffset = 2;
constexpr std::size_t kInetAddrOffset = 4;
constexpr std::size_t kInet6AddrOffset = 8;
constexpr std::size_t kUnixPathOffset = 2;

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

// No bounds check here: each caller has already checked that `offset + N` bytes were read.
template <std::size_t N>
std::array<std::uint8_t, N> bytes_at(std::span<const std::byte> bytes, std::size_t offset) {
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), bytes.data() + offset, N);
  return out;
}

// The port is big-endian on the wire: bytes 0x01 0xBB give 443.
std::uint16_t network_port(std::span<const std::byte> bytes) {
  const auto be = bytes_at<2>(bytes, kPortOffset);
  return static_cast<std::uint16_t>((be[0] << 8) | be[1]);
}

// Only these two exact addresses set the resolver exception.
bool is_dns_exception(const Ipv4& a) { return a == Ipv4{1, 1, 1, 1} || a == Ipv4{1, 1, 1, 2}; }

DecodedSockaddr decode_inet(std::span<const std::byte> bytes) {
  const auto a = bytes_at<4>(bytes, kInetAddrOffset);
  DecodedSockaddr out{.family = AF_INET, .port = network_port(bytes)};
  out.is_loopback = a[0] == 127;
  out.is_unspecified = a == Ipv4{};
  out.is_dns_exception = is_dns_exception(a);
  return out;
}

DecodedSockaddr decode_inet6(std::span<const std::byte> bytes) {
  const auto a = bytes_at<16>(bytes, kInet6AddrOffset);
  constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool mapped = std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.begin());
  Ipv6 v6_loopback{};
  v6_loopback[15] = 1;
  DecodedSockaddr out{.family = AF_INET6, .port = network_port(bytes)};
  out.is_loopback = a == v6_loopback || (mapped && a[12] == 127);
  out.is_unspecified = a == Ipv6{};
  // The resolver exception is deliberately IPv4-only: mapped forms do not qualify.
  out.is_dns_exception = false;
  return out;
}

DecodedSockaddr decode_unix(std::span<const std::byte> bytes, std::uint64_t declared_len) {
  DecodedSockaddr out{.family = AF_UNIX};
  // Unnamed when no path byte was read or declared. For example, a `declared_len` of 2 covers only
  // the family.
  if (bytes.size() == kFamilySize || declared_len <= kUnixPathOffset) {
    out.unix_kind = UnixAddrKind::Unnamed;
  } else if (bytes[kUnixPathOffset] == std::byte{0}) {
    out.unix_kind = UnixAddrKind::Abstract;
  } else {
    out.unix_kind = UnixAddrKind::Pathname;
  }
  // A Unix socket never leaves the machine.
  out.is_loopback = true;
  return out;
}

}  // namespace

std::expected<DecodedSockaddr, std::string> decode_sockaddr(std::span<const std::byte> bytes,
                                                            std::uint64_t declared_len) {
  // The family is in host order, as the kernel lays it out.
  if (bytes.size() < kFamilySize) return std::unexpected(std::string("short read for sa_family"));
  std::uint16_t family = 0;
  std::memcpy(&family, bytes.data(), sizeof family);
  switch (family) {
    case AF_UNIX:
      return decode_unix(bytes, declared_len);
    case AF_INET:
      if (bytes.size() < kInetSize) return std::unexpected(std::string("sockaddr_in too small for port + addr"));
      return decode_inet(bytes);
    case AF_INET6:
      if (bytes.size() < kInet6Size) return std::unexpected(std::string("sockaddr_in6 too small for port + addr"));
      return decode_inet6(bytes);
    default:
      // For an unknown family, every flag stays false, so it is never treated as loopback.
      return DecodedSockaddr{.family = family};
  }
}

// Never fails: input too short for the family gives "unknown", and too short for its address falls
// back to "family=N".
std::string describe(std::span<const std::byte> bytes, std::uint64_t declared_len) {
  if (bytes.size() < kFamilySize) return "unknown";
  std::uint16_t family = 0;
  std::memcpy(&family, bytes.data(), sizeof family);
  std::array<char, INET6_ADDRSTRLEN> text{};
  switch (family) {
    case AF_INET:
      if (bytes.size() < kInetSize) break;
      ::inet_ntop(AF_INET, bytes.data() + kInetAddrOffset, text.data(), text.size());
      return fmt::format("inet/{}", text.data());
    case AF_INET6:
      if (bytes.size() < kInet6Size) break;
      ::inet_ntop(AF_INET6, bytes.data() + kInet6AddrOffset, text.data(), text.size());
      return fmt::format("inet6/{}", text.data());
    case AF_UNIX: {
      // The name as the kernel takes it: up to the declared length, a path up to its first NUL.
      std::string_view name(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      name.remove_prefix(kUnixPathOffset);
      // The name length is the declared length minus the family field, clipped to the bytes read.
      // For example, a declared length of 10 gives at most 8 name bytes.
      const auto declared = declared_len > kUnixPathOffset ? declared_len - kUnixPathOffset : 0;
      name = name.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(name.size(), declared)));
      if (name.empty()) return "unix/unnamed";
      // An abstract name shows its leading NUL as "@", and any later NULs are escaped, not cut.
      if (name.front() == '\0') return fmt::format("unix/@{}", common::escape_bytes(name.substr(1)));
      return fmt::format("unix/{}", common::escape_bytes(name.substr(0, name.find('\0'))));
    }
    default: break;
  }
  return fmt::format("family={}", family);
}

}  // namespace quorvin::sandbox
