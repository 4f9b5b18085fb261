// The reader of a token endpoint's answer: HTTP head, status, JSON body.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "fuzz_input.hpp"
#include "proxy/routes/oauth2_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view response(reinterpret_cast<const char*>(data), size);
  const auto parsed = quorvin::proxy::parse_token_response(response);
  if (parsed) {
    QUORVIN_FUZZ_CHECK(quorvin::common::is_utf8(parsed->token.view()));
    QUORVIN_FUZZ_CHECK(response.find("access_token") != std::string_view::npos);
  } else {
    QUORVIN_FUZZ_CHECK(!parsed.error().empty());
    // The reason reported for a failed status is bounded, whatever the body's size.
    QUORVIN_FUZZ_CHECK(parsed.error().size() <= 256 + 4 * 200 || !parsed.error().starts_with("token endpoint returned HTTP"));
  }
  return 0;
}
