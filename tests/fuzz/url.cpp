// The URL parser, alone and against a base URL. A parsed URL's serialisation must parse
// again, to the same serialisation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "proxy/http/url.hpp"

namespace {

namespace url = quorvin::proxy::url;

void check_url(const url::Url& u) {
  QUORVIN_FUZZ_CHECK(!u.scheme.empty());
  for (const char c : u.scheme) QUORVIN_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  if (u.special()) QUORVIN_FUZZ_CHECK(u.host.has_value());
  if (u.port) QUORVIN_FUZZ_CHECK(u.host.has_value());
  const std::string href = u.href();
  const auto again = url::parse(href);
  if (!again) {
    std::fprintf(stderr, "href does not parse: '%s': %s\n", href.c_str(), again.error().message.c_str());
    QUORVIN_FUZZ_CHECK(again.has_value());
  }
  if (again->href() != href) {
    std::fprintf(stderr, "href changes: '%s' -> '%s'\n", href.c_str(), again->href().c_str());
    QUORVIN_FUZZ_CHECK(again->href() == href);
  }
  QUORVIN_FUZZ_CHECK(again->scheme == u.scheme && again->host == u.host && again->port == u.port &&
                     again->path == u.path && again->query == u.query && again->fragment == u.fragment &&
                     again->username == u.username && again->password == u.password);
  (void)u.host_and_port();
  (void)u.port_or_default();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvin::fuzz::Input in(data, size);
  const bool with_base = (in.byte() & 1) != 0;
  if (!with_base) {
    if (const auto u = url::parse(in.rest())) check_url(*u);
    return 0;
  }
  // "base NUL input"
  const std::string_view base_text = in.until('\0');
  const std::string_view input = in.rest();
  const auto base = url::parse(base_text);
  if (!base) return 0;
  check_url(*base);
  if (const auto u = url::parse(input, &*base)) check_url(*u);
  return 0;
}
