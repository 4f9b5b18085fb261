// The socket-address decoder over raw bytes, with any declared length.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_input.hpp"
#include "sandbox/sockaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvin::fuzz::Input in(data, size);
  const auto declared = in.number<std::uint64_t>();
  const std::string_view rest = in.rest();
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(rest.data()), rest.size());
  const auto decoded = quorvin::sandbox::decode_sockaddr(bytes, declared);
  if (!decoded) {
    QUORVIN_FUZZ_CHECK(!decoded.error().empty());
    return 0;
  }
  QUORVIN_FUZZ_CHECK(bytes.size() >= 2);
  const auto described = quorvin::sandbox::describe(bytes, declared);
  QUORVIN_FUZZ_CHECK(!described.empty());
  for (const char ch : described) QUORVIN_FUZZ_CHECK(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f);
  switch (decoded->family) {
    case AF_UNIX: QUORVIN_FUZZ_CHECK(decoded->unix_kind && decoded->is_loopback && decoded->port == 0); break;
    case AF_INET:
      QUORVIN_FUZZ_CHECK(bytes.size() >= 8 && !decoded->unix_kind);
      QUORVIN_FUZZ_CHECK(decoded->port == ((static_cast<unsigned>(rest[2]) & 0xff) << 8 | (static_cast<unsigned>(rest[3]) & 0xff)));
      QUORVIN_FUZZ_CHECK(decoded->is_loopback == (static_cast<unsigned char>(rest[4]) == 127));
      break;
    case AF_INET6:
      QUORVIN_FUZZ_CHECK(bytes.size() >= 24 && !decoded->unix_kind && !decoded->is_dns_exception);
      break;
    default:
      QUORVIN_FUZZ_CHECK(!decoded->unix_kind && !decoded->is_loopback && !decoded->is_dns_exception && decoded->port == 0);
      break;
  }
  // Only loopback or unspecified addresses, never both.
  QUORVIN_FUZZ_CHECK(!(decoded->is_loopback && decoded->is_unspecified));
  return 0;
}
