// Host canonicalisation, which every host decision is made on: the canonical form is its own
// canonical form, holds only the bytes a host name or address literal holds, and a list entry
// written in any spelling matches every spelling of the same host.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "proxy/front/filter.hpp"
#include "proxy/http/host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto canonical = quorvin::proxy::canonical_host(raw);
  if (!canonical) return 0;
  const std::string& host = *canonical;
  QUORVIN_FUZZ_CHECK(!host.empty());
  const auto again = quorvin::proxy::canonical_host(host);
  QUORVIN_FUZZ_CHECK(again && *again == host);
  if (host.front() == '[') {
    QUORVIN_FUZZ_CHECK(host.back() == ']');
    const std::string inner(quorvin::proxy::lookup_name(host));
    unsigned char bytes[16];
    QUORVIN_FUZZ_CHECK(::inet_pton(AF_INET6, inner.c_str(), bytes) == 1);
  } else {
    for (const char c : host) {
      const bool name = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
      QUORVIN_FUZZ_CHECK(name);
    }
    QUORVIN_FUZZ_CHECK(!host.ends_with('.') && host.find("..") == std::string::npos);
  }
  // The raw text as a list entry is the same entry as its canonical form.
  if (raw.find(':') == std::string_view::npos || raw.front() == '[') {
    QUORVIN_FUZZ_CHECK(quorvin::proxy::HostPatterns({std::string(raw)}).matches(host));
  }
  QUORVIN_FUZZ_CHECK(quorvin::proxy::HostPatterns({host}).matches(raw));
  return 0;
}
