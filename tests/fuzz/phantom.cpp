// The phantom-token operations of a route's static credential: checking the token the
// agent presents (header, Basic, URL path, query parameter), removing it from the URL and
// putting the real credential in. The route's settings come from the input too.
// Input: flags, then the fields "phantom header \n phantom pattern \n phantom parameter \n
// pattern \n replacement \n parameter \n", then "header block NUL path".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "fuzz_input.hpp"
#include "proxy/routes/phantom.hpp"

namespace {

namespace proxy = quorvin::proxy;
using quorvin::policy::InjectMode;

// The real value holds "/" and "+", so its percent-encoded form differs from the raw text. The
// query check below compares against the encoded form.
constexpr std::string_view kPhantom = "ph4nt0m";
constexpr std::string_view kReal = "real/se+cret";

// Runs once at static initialisation, before the first input, turning logging off. The entry point
// names kQuiet only to keep the variable used.
const bool kQuiet = [] {
  quorvin::common::log::init(*quorvin::common::log::Filter::parse("off"), false);
  return true;
}();

// The field is consumed even when it is absent, so the later fields still line up with the input.
std::optional<std::string> optional_field(quorvin::fuzz::Input& in, bool present) {
  const std::string_view text = in.until('\n');
  if (!present) return std::nullopt;
  return std::string(text);
}

bool pair_named(std::string_view pair, std::string_view name) {
  const auto eq = pair.find('=');
  return eq != std::string_view::npos && pair.substr(0, eq) == name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kQuiet;
  quorvin::fuzz::Input in(data, size);
  // The low two bits give the phantom mode and the next two the inject mode. Bits 0 to 4 of the
  // next byte decide which of the five optional fields exist.
  const std::uint8_t modes = in.byte();
  const std::uint8_t present = in.byte();

  proxy::LoadedCredential c;
  c.value = quorvin::common::Secret(std::string(kReal));
  c.phantom_token = quorvin::common::Secret(std::string(kPhantom));
  c.inject_header = "Authorization";
  c.header_value = quorvin::common::Secret("Bearer " + std::string(kReal));
  c.phantom_mode = static_cast<InjectMode>(modes & 3);
  c.inject_mode = static_cast<InjectMode>((modes >> 2) & 3);
  c.phantom_header = std::string(in.until('\n'));
  c.phantom_path_pattern = optional_field(in, (present & 1) != 0);
  c.phantom_query_param = optional_field(in, (present & 2) != 0);
  c.path_pattern = optional_field(in, (present & 4) != 0);
  c.path_replacement = optional_field(in, (present & 8) != 0);
  c.query_param_name = optional_field(in, (present & 16) != 0);
  // The block ends at the first NUL and the path is what follows. Without a NUL the block takes
  // everything and the path is empty.
  const std::string_view block = in.until('\0');
  const std::string_view path = in.rest();

  const auto valid = proxy::validate_phantom(c, block, path);
  if (valid) {
    // Only the header and URL-path modes require the phantom to appear literally in the part they
    // check.
    switch (c.phantom_mode) {
      case InjectMode::Header: QUORVIN_FUZZ_CHECK(block.find(kPhantom) != std::string_view::npos); break;
      case InjectMode::UrlPath: QUORVIN_FUZZ_CHECK(path.find(kPhantom) != std::string_view::npos); break;
      case InjectMode::BasicAuth:
      case InjectMode::QueryParam: break;
    }
  } else {
    // A refusal may only be one of these two kinds.
    QUORVIN_FUZZ_CHECK(valid.error().kind == proxy::ProxyError::Kind::InvalidRouteToken ||
                       valid.error().kind == proxy::ProxyError::Kind::HttpParse);
  }

  const std::string stripped = proxy::strip_phantom(c, path);
  if (c.phantom_mode != c.inject_mode && c.phantom_mode == InjectMode::QueryParam && c.phantom_query_param) {
    // No pair of the phantom parameter is left in the query.
    const auto q = stripped.find('?');
    if (q != std::string::npos) {
      // Walks the query pair by pair: "a=1&b=2" checks "a=1", then "b=2". The last piece is
      // covered because substr(0, npos) takes the rest.
      std::string_view query = std::string_view(stripped).substr(q + 1);
      while (true) {
        const auto amp = query.find('&');
        QUORVIN_FUZZ_CHECK(!pair_named(query.substr(0, amp), *c.phantom_query_param));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
      }
    }
  }
  // When stripping from the path changed it, the result must still start at the root.
  if (c.phantom_mode != c.inject_mode && c.phantom_mode == InjectMode::UrlPath && stripped != path) {
    QUORVIN_FUZZ_CHECK(stripped.starts_with('/'));
  }

  const auto injected = proxy::inject_into_url(c, stripped);
  if (injected) {
    // The URL modes must carry the real credential, the query mode in encoded form. The header
    // modes must leave the URL as it was.
    switch (c.inject_mode) {
      case InjectMode::UrlPath: QUORVIN_FUZZ_CHECK(injected->find(kReal) != std::string::npos); break;
      case InjectMode::QueryParam:
        QUORVIN_FUZZ_CHECK(injected->find(*c.query_param_name + "=" + proxy::percent_encode_component(kReal)) !=
                           std::string::npos);
        break;
      case InjectMode::Header:
      case InjectMode::BasicAuth: QUORVIN_FUZZ_CHECK(*injected == stripped); break;
    }
  }
  const auto line = proxy::credential_header_line(c);
  if (line) QUORVIN_FUZZ_CHECK(line->ends_with("\r\n"));

  const std::string encoded = proxy::percent_encode_component(path);
  // Each byte becomes one or three characters, so a 3-byte path such as "a/b" encodes to 5
  // characters, within 3 to 9.
  QUORVIN_FUZZ_CHECK(encoded.size() >= path.size() && encoded.size() <= 3 * path.size());
  for (const char ch : encoded) {
    // Only unreserved characters and "%" may appear in the encoded output.
    QUORVIN_FUZZ_CHECK((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                       ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '%');
  }
  return 0;
}
