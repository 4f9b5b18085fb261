#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace quorvin::sandbox {

enum class UnixAddrKind : std::uint8_t { Pathname = 0, Abstract = 1, Unnamed = 2 };

// What the egress rules need to know of one socket address.
struct DecodedSockaddr {
  std::uint16_t family = 0;
  std::uint16_t port = 0;  // host byte order; 0 for families without ports
  std::optional<UnixAddrKind> unix_kind{};
  bool is_loopback = false;
  bool is_unspecified = false;
  bool is_dns_exception = false;
  bool operator==(const DecodedSockaddr&) const = default;
};

inline constexpr std::size_t kMaxSockaddrRead = 28;

// Decodes the bytes read from a socket address; `declared_len` is the length the caller gave.
std::expected<DecodedSockaddr, std::string> decode_sockaddr(std::span<const std::byte> bytes, std::uint64_t declared_len);

// The address as the audit trail names it: "inet/203.0.113.5", "inet6/::1",
// "unix//run/app.sock", "unix/@abstract-name", "unix/unnamed", "family=16". Bytes of a
// Unix name that are not printable are escaped.
std::string describe(std::span<const std::byte> bytes, std::uint64_t declared_len);

}  // namespace quorvin::sandbox
