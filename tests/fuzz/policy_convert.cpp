// The policy document converter (JSON to the TOML policy), with a fixed environment for the
// {{NAME}} placeholders of upstream URLs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/policy_convert.hpp"
#include "common/text.hpp"
#include "fuzz_input.hpp"

namespace {

std::optional<std::string> fake_env(std::string_view name) {
  if (name == "API_HOST") return std::string("api.example.test");
  if (name == "PORT") return std::string("8443");
  if (name == "EMPTY") return std::string();
  if (name == "QUOTES") return std::string("a\"b\\c\nd\te]x = 1");
  if (name == "NOT_UTF8") return std::string("\xff\xfe");
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  std::size_t count = 0;
  const auto toml = quorvin::cli::convert_policy_text(json, fake_env, &count);
  if (!toml) {
    QUORVIN_FUZZ_CHECK(!toml.error().message().empty());
    return 0;
  }
  // The output is UTF-8 with every control character escaped inside its strings.
  QUORVIN_FUZZ_CHECK(quorvin::common::is_utf8(*toml));
  for (const char c : *toml) {
    const auto b = static_cast<unsigned char>(c);
    QUORVIN_FUZZ_CHECK(b == '\n' || (b >= 0x20 && b != 0x7f));
  }
  return 0;
}
