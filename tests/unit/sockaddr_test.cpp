#include "sandbox/sockaddr.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <initializer_list>
#include <vector>

namespace quorvin::sandbox {
namespace {

// A socket address as the target would lay it out: the family in host order, then the rest.
std::vector<std::byte> sa(std::uint16_t family, std::initializer_list<int> rest = {}) {
  std::vector<std::byte> out(sizeof family);
  std::memcpy(out.data(), &family, sizeof family);
  for (int b : rest) out.push_back(static_cast<std::byte>(b));
  return out;
}

// port (big endian), then the four address bytes
std::vector<std::byte> v4(int a, int b, int c, int d, std::uint16_t port) {
  return sa(AF_INET, {port >> 8, port & 0xff, a, b, c, d});
}

// port, flow information (deliberately non-zero: it must be skipped), 16 address bytes
std::vector<std::byte> v6(std::initializer_list<int> addr, std::uint16_t port) {
  std::vector<std::byte> out = sa(AF_INET6, {port >> 8, port & 0xff, 0xde, 0xad, 0xbe, 0xef});
  for (int b : addr) out.push_back(static_cast<std::byte>(b));
  return out;
}

std::vector<std::byte> unix_path(std::string_view path) {
  std::vector<std::byte> out = sa(AF_UNIX);
  for (char ch : path) out.push_back(static_cast<std::byte>(ch));
  return out;
}

DecodedSockaddr ip(std::uint16_t family, std::uint16_t port, bool loopback, bool unspecified, bool dns) {
  return {.family = family, .port = port, .is_loopback = loopback, .is_unspecified = unspecified,
          .is_dns_exception = dns};
}

DecodedSockaddr local_unix(UnixAddrKind kind) {
  return {.family = AF_UNIX, .unix_kind = kind, .is_loopback = true};
}

TEST(DecodeSockaddr, ReducesAddressesToTheirProperties) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    std::uint64_t declared;  // 0: the byte count
    DecodedSockaddr want;
  };
  const Case cases[] = {
      {"unix path", unix_path("/tmp/s"), 0, local_unix(UnixAddrKind::Pathname)},
      {"unix abstract", unix_path(std::string_view("\0name", 5)), 0, local_unix(UnixAddrKind::Abstract)},
      {"unix family only", sa(AF_UNIX), 0, local_unix(UnixAddrKind::Unnamed)},
      {"unix bytes beyond a declared 2", unix_path("/tmp/s"), 2, local_unix(UnixAddrKind::Unnamed)},
      {"127.1.2.3", v4(127, 1, 2, 3, 8080), 0, ip(AF_INET, 8080, true, false, false)},
      {"0.0.0.0", v4(0, 0, 0, 0, 0), 0, ip(AF_INET, 0, false, true, false)},
      {"1.1.1.1", v4(1, 1, 1, 1, 53), 0, ip(AF_INET, 53, false, false, true)},
      {"1.1.1.2", v4(1, 1, 1, 2, 53), 0, ip(AF_INET, 53, false, false, true)},
      {"1.0.0.1", v4(1, 0, 0, 1, 53), 0, ip(AF_INET, 53, false, false, false)},
      {"1.1.1.3", v4(1, 1, 1, 3, 53), 0, ip(AF_INET, 53, false, false, false)},
      {"128.0.0.1", v4(128, 0, 0, 1, 443), 0, ip(AF_INET, 443, false, false, false)},
      {"inet declared 8 needs no padding", v4(10, 0, 0, 1, 0xfffe), 8, ip(AF_INET, 0xfffe, false, false, false)},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443), 0, ip(AF_INET6, 443, true, false, false)},
      {"::", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0), 0, ip(AF_INET6, 0, false, true, false)},
      {"::ffff:127.0.0.1", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 80), 0,
       ip(AF_INET6, 80, true, false, false)},
      {"::ffff:1.1.1.1", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 1, 1, 1}, 53), 0,
       ip(AF_INET6, 53, false, false, false)},
      {"::127.0.0.1 is not mapped", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}, 80), 0,
       ip(AF_INET6, 80, false, false, false)},
      {"::2", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 80), 0, ip(AF_INET6, 80, false, false, false)},
      {"2606:4700:4700::1111", v6({0x26, 0x06, 0x47, 0, 0x47, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11}, 53), 0,
       ip(AF_INET6, 53, false, false, false)},
      {"netlink has no port", sa(AF_NETLINK, {1, 2, 3, 4, 5, 6}), 0, DecodedSockaddr{.family = AF_NETLINK}},
      {"unknown family", sa(0xabcd), 0, DecodedSockaddr{.family = 0xabcd}},
  };
  for (const auto& c : cases) {
    auto got = decode_sockaddr(c.bytes, c.declared != 0 ? c.declared : c.bytes.size());
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DecodeSockaddr, RefusesBytesTooShortForTheirFamily) {
  struct Case {
    std::vector<std::byte> bytes;
    std::string_view error;
  };
  std::vector<std::byte> v4_short = v4(127, 0, 0, 1, 80);
  v4_short.pop_back();
  std::vector<std::byte> v6_short = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80);
  v6_short.pop_back();
  const Case cases[] = {
      {{}, "short read for sa_family"},
      {{std::byte{AF_INET}}, "short read for sa_family"},
      {v4_short, "sockaddr_in too small for port + addr"},
      {sa(AF_INET), "sockaddr_in too small for port + addr"},
      {v6_short, "sockaddr_in6 too small for port + addr"},
  };
  for (const auto& c : cases) {
    auto got = decode_sockaddr(c.bytes, 28);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(Describe, NamesTheAddressTheKernelWouldUse) {
  struct Case {
    std::vector<std::byte> bytes;
    std::uint64_t declared;
    std::string_view want;
  };
  std::vector<std::byte> abstract = unix_path("xname");
  abstract[2] = std::byte{0};
  const Case cases[] = {
      {v4(10, 255, 255, 1, 80), 16, "inet/10.255.255.1"},
      {v4(127, 0, 0, 1, 80), 16, "inet/127.0.0.1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 80), 28, "inet6/::ffff:127.0.0.1"},
      {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443), 28, "inet6/2001:db8::1"},
      // The path stops where the kernel stops reading it, and its control bytes are escaped.
      {unix_path("/run/a.sock"), 2 + 11, "unix//run/a.sock"},
      {unix_path("/run/a.sockXX"), 2 + 11, "unix//run/a.sock"},
      {unix_path(std::string_view("/run/a\0b", 8)), 2 + 8, "unix//run/a"},
      {unix_path("/run/\n"), 2 + 6, "unix//run/\\x0a"},
      {abstract, 2 + 5, "unix/@name"},
      {sa(AF_UNIX), 2, "unix/unnamed"},
      {sa(AF_NETLINK, {0, 0}), 12, "family=16"},
      {v4(1, 2, 3, 4, 5), 4, "inet/1.2.3.4"},
      {{std::byte{2}}, 1, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.bytes, c.declared), c.want);
}

}  // namespace
}  // namespace quorvin::sandbox
