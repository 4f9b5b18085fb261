// The CONNECT line parser, the plain HTTP request target parser, the port parser and the
// authority key routes are compared by.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "proxy/front/forward.hpp"
#include "proxy/http/connect_line.hpp"
#include "proxy/http/host.hpp"
#include "proxy/routes/route.hpp"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void check_authority_key(std::string_view target) {
  const std::string key = quorvin::proxy::authority_key(target);
  QUORVIN_FUZZ_CHECK(key.size() == target.size() || key.size() == target.size() + 4);
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    QUORVIN_FUZZ_CHECK(key[i] == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c));
  }
  if (key.size() != target.size()) QUORVIN_FUZZ_CHECK(key.ends_with(":443"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto target = quorvin::proxy::parse_connect_line(line);
  if (target) {
    QUORVIN_FUZZ_CHECK(line.find(target->written) != std::string_view::npos);
    // What the rest of the proxy sees is a host in its one canonical form, free of the bytes a
    // resolver would stop at or read differently.
    const auto again_canonical = quorvin::proxy::canonical_host(target->host);
    QUORVIN_FUZZ_CHECK(again_canonical && *again_canonical == target->host);
    for (const char c : target->host) {
      QUORVIN_FUZZ_CHECK(!is_space(c) && static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c != '%');
    }
    // The target as it is put back together parses to the same target.
    const std::string again = "CONNECT " + target->host + ":" + std::to_string(target->port) + " HTTP/1.1";
    const auto reparsed = quorvin::proxy::parse_connect_line(again);
    QUORVIN_FUZZ_CHECK(reparsed && reparsed->host == target->host && reparsed->port == target->port);
    check_authority_key(target->host);
    check_authority_key(target->host + ":" + std::to_string(target->port));
  }

  // A plain HTTP target: the host is canonical, and no byte of the path can end or split
  // the request line it goes upstream in.
  if (const auto forward = quorvin::proxy::parse_forward_target(line)) {
    const auto again_canonical = quorvin::proxy::canonical_host(forward->host);
    QUORVIN_FUZZ_CHECK(again_canonical && *again_canonical == forward->host);
    QUORVIN_FUZZ_CHECK(forward->path.starts_with('/') && forward->port != 0);
    for (const char c : forward->path) QUORVIN_FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
    const auto reparsed = quorvin::proxy::parse_forward_target("http://" + forward->host_header + forward->path);
    QUORVIN_FUZZ_CHECK(reparsed && reparsed->host == forward->host && reparsed->port == forward->port &&
                       reparsed->path == forward->path);
  }

  const auto port = quorvin::proxy::parse_port(line);
  if (port) {
    std::string_view digits = line;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    QUORVIN_FUZZ_CHECK(!digits.empty());
    QUORVIN_FUZZ_CHECK(std::stoul(std::string(digits)) == *port);
  }
  check_authority_key(line);
  return 0;
}
