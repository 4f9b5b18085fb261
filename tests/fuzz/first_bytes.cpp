// The first bytes of a transparent connection, as the agent sends them: the TLS server name
// and the HTTP Host they carry.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.hpp"
#include "proxy/front/transparent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view first(reinterpret_cast<const char*>(data), size);
  bool complete = false;
  const auto peeked = quorvin::proxy::name_in(first, complete);
  if (peeked.name) {
    // A name is found only once the bytes are complete, and it is some of those bytes.
    QUORVIN_FUZZ_CHECK(complete);
    QUORVIN_FUZZ_CHECK(first.find(*peeked.name) != std::string_view::npos);
  }
  // More bytes never turn a complete answer into a different one.
  if (complete && size > 0) {
    bool again = false;
    const auto longer = quorvin::proxy::name_in(std::string(first) + "xyz", again);
    QUORVIN_FUZZ_CHECK(again && longer.kind == peeked.kind);
  }
  return 0;
}
