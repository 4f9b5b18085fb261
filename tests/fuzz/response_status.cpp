// The status of an upstream answer read from its first bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.hpp"
#include "proxy/http/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const unsigned status = quorvin::proxy::http::response_status(bytes);
  QUORVIN_FUZZ_CHECK(status <= 999);
  // Only the first line counts.
  const auto end = bytes.find_first_of("\r\n");
  if (end != std::string_view::npos) {
    QUORVIN_FUZZ_CHECK(quorvin::proxy::http::response_status(bytes.substr(0, end)) == status);
  }
  // The answers the proxy writes itself read back with their own status.
  const unsigned code = 100 + (size > 0 ? data[0] : 0) % 500;
  QUORVIN_FUZZ_CHECK(quorvin::proxy::http::response_status(quorvin::proxy::http::error_response(code, "x")) == code);
  return 0;
}
