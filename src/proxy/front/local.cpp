/*
 * Reads this machine's interface addresses and judges whether an address stays on the machine,
 * first by its range and then against that list. Both sides pass through plain, so that mapped and
 * zoned forms compare equal. first_local reads the interface list at most once per call, and only
 * when it has to. NameBudget keeps a set of distinct names per wildcard under one mutex, and adds
 * a new name only while that set is below the limit.
 */
#include "proxy/front/local.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log.hpp"
#include "common/sys_error.hpp"

namespace quorvin::proxy {
namespace {

namespace ip = boost::asio::ip;
constexpr std::string_view kTarget = "quorvin_proxy::filter";

// An IPv4-mapped address as the IPv4 one it is; a zone index dropped (an interface's own
// link-local address is its own whatever zone names it).
ip::address plain(const ip::address& address) {
  if (address.is_v4()) return address;
  // Rebuilding from the bytes alone drops the scope id, so fe80::1%eth0 and fe80::1 compare equal.
  const ip::address_v6 v6(address.to_v6().to_bytes());
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  return v6;
}

bool local_by_range(const ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    // Only the first octet is checked, so every 127.x.x.x and 0.x.x.x counts.
    return b[0] == 127 || b[0] == 0;
  }
  // ::/96 holds ::, ::1 and the IPv4-compatible forms; none is a place outside this machine.
  const auto b = address.to_v6().to_bytes();
  // Twelve leading zero bytes, e.g. ::1 or ::7f00:1; a mapped address has 0xff in bytes 10 and 11
  // and so fails here.
  return std::all_of(b.begin(), b.begin() + 12, [](unsigned char c) { return c == 0; });
}

}  // namespace

std::expected<std::vector<ip::address>, int> own_addresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(errno);
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface entry may carry no address at all.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, bytes.size());
      // Families other than AF_INET and AF_INET6 are skipped; only the IPv6 entries go through
      // plain.
      out.emplace_back(ip::address_v4(bytes));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, bytes.size());
      out.push_back(plain(ip::address_v6(bytes)));
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool is_local_address(const ip::address& address, const std::vector<ip::address>& own) {
  const ip::address a = plain(address);
  return local_by_range(a) || std::ranges::find(own, a) != own.end();
}

std::optional<ip::address> first_local(const std::vector<ip::address>& resolved) {
  // Empty means not read yet; once read it holds the list or the errno, so getifaddrs runs at most
  // once per call.
  std::optional<std::expected<std::vector<ip::address>, int>> own;
  for (const auto& address : resolved) {
    if (local_by_range(plain(address))) return address;
    // Read when the connection is made: an address added a moment ago is this machine's too.
    if (!own) {
      own = own_addresses();
      if (!*own) {
        common::log::warn(kTarget, "Cannot read this machine's addresses ({}): {} is refused as possibly its own",
                          common::errno_text(own->error()), address.to_string());
      }
    }
    // When the read failed, the first address that is not local by range is returned as local; an
    // empty `resolved` gives nullopt.
    if (!*own || is_local_address(address, **own)) return address;
  }
  return std::nullopt;
}

NameBudget::Admission NameBudget::admit(const std::string& wildcard, const std::string& name) const {
  const std::lock_guard lock(mutex_);
  auto& names = names_[wildcard];
  // A name already admitted stays admitted even at the limit, with new_name false.
  if (names.contains(name)) return {true, false, names.size()};
  // With a limit of 0 there is none; with a limit of 2 and {a, b} held, c is refused with a count
  // of 2.
  if (limit_ != 0 && names.size() >= limit_) return {false, false, names.size()};
  names.insert(name);
  return {true, true, names.size()};
}

std::map<std::string, std::size_t> NameBudget::counts() const {
  const std::lock_guard lock(mutex_);
  std::map<std::string, std::size_t> out;
  // A copy is taken under the lock, ordered by wildcard.
  for (const auto& [wildcard, names] : names_) out.emplace(wildcard, names.size());
  return out;
}

}  // namespace quorvin::proxy
