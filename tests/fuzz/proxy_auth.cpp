// The Proxy-Authorization check over a raw header block.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/log.hpp"
#include "fuzz_input.hpp"
#include "proxy/token.hpp"

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

const bool kQuiet = [] {
  quorvin::common::log::init(*quorvin::common::log::Filter::parse("off"), false);
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kQuiet;
  quorvin::fuzz::Input in(data, size);
  // Sometimes a short token, which a fuzzer can find by itself.
  const std::string_view expected = (in.byte() & 1) != 0 ? std::string_view("s3cret") : kToken;
  const std::string_view block = in.rest();
  const auto ok = quorvin::proxy::check_proxy_auth(block, expected);
  if (ok) {
    // A block that passed names the header in some letter case.
    bool named = false;
    for (std::size_t i = 0; i + 19 <= block.size() && !named; ++i) {
      std::string_view word = block.substr(i, 19);
      named = true;
      for (std::size_t j = 0; j < word.size(); ++j) {
        char c = word[j];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "proxy-authorization"[j]) named = false;
      }
    }
    QUORVIN_FUZZ_CHECK(named);
  } else {
    QUORVIN_FUZZ_CHECK(ok.error().kind == quorvin::proxy::ProxyError::Kind::InvalidToken);
  }
  return 0;
}
