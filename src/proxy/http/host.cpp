#include "proxy/http/host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "proxy/http/url.hpp"

namespace quorvin::proxy {
namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 253;

bool name_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

}  // namespace

std::expected<std::string, std::string> canonical_host(std::string_view raw) {
  if (raw.empty()) return std::unexpected(std::string("empty host"));
  for (const char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    // No resolver decodes a percent sign, and the C library stops at a NUL: either would
    // have the text judged differ from the name looked up.
    if (b <= 0x20 || b == 0x7F || c == '%') return std::unexpected(std::string("control byte, space or % in host"));
  }
  if (!common::is_utf8(raw)) return std::unexpected(std::string("host is not UTF-8"));
  // A bare IPv6 literal (a policy entry may be written so) is the bracketed one.
  const bool bare_v6 = raw.front() != '[' && raw.find(':') != std::string_view::npos;
  const std::string text = bare_v6 ? fmt::format("[{}]", raw) : std::string(raw);
  auto parsed = url::parse_host(text, true);
  if (!parsed) return std::unexpected(parsed.error().message);
  std::string host(parsed->data(), parsed->size());
  if (host.starts_with('[')) {
    in6_addr v6{};
    const std::string inner = host.substr(1, host.size() - 2);
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return std::unexpected(std::string("invalid IPv6 address"));
    // An IPv4-mapped address reaches the IPv4 host: it is judged as that host.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char v4[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4) == nullptr) {
        return std::unexpected(std::string("invalid IPv6 address"));
      }
      return std::string(v4);
    }
    return host;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return host;
  // "name." is the fully qualified spelling of "name".
  if (host.ends_with('.')) host.pop_back();
  if (host.empty() || host.size() > kMaxName) return std::unexpected(std::string("empty or overlong host name"));
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return std::unexpected(std::string("empty label in host name"));
      label = 0;
    } else if (!name_byte(c)) {
      return std::unexpected(std::string("a character no host name holds"));
    } else if (++label > kMaxLabel) {
      return std::unexpected(std::string("label over 63 bytes in host name"));
    }
  }
  if (label == 0) return std::unexpected(std::string("empty label in host name"));
  return host;
}

std::string_view lookup_name(std::string_view canonical) {
  if (canonical.size() >= 2 && canonical.front() == '[' && canonical.back() == ']') {
    return canonical.substr(1, canonical.size() - 2);
  }
  return canonical;
}

}  // namespace quorvin::proxy
