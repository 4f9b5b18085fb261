// The endpoint glob compiler and matcher, with the path normalisation and the dot-segment
// check in front of them. Input: flags, then "pattern \n method \n path".

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "fuzz_input.hpp"
#include "proxy/http/url.hpp"
#include "proxy/routes/endpoint_rules.hpp"

namespace {

namespace proxy = quorvin::proxy;

bool has_ascii_nocase(std::string_view text, std::string_view lower) {
  for (std::size_t i = 0; i + lower.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < lower.size() && same; ++j) {
      char c = text[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == lower[j];
    }
    if (same) return true;
  }
  return false;
}

void check_normalized(std::string_view raw, const std::string& path) {
  QUORVIN_FUZZ_CHECK(path.starts_with('/'));
  QUORVIN_FUZZ_CHECK(path.find("//") == std::string::npos);
  QUORVIN_FUZZ_CHECK(path.size() == 1 || !path.ends_with('/'));
  QUORVIN_FUZZ_CHECK(quorvin::common::is_utf8(path));
  // A normalised path with a "." or ".." component came from a raw path the dot-segment check
  // refuses, unless an encoded "/" made the component (which stays one component upstream).
  const std::string_view before = raw.substr(0, raw.find_first_of("?#"));
  if (!has_ascii_nocase(before, "%2f")) {
    const bool dots = path == "/." || path == "/.." || path.find("/./") != std::string::npos ||
                      path.find("/../") != std::string::npos || path.ends_with("/.") || path.ends_with("/..");
    if (dots) QUORVIN_FUZZ_CHECK(proxy::has_dot_segments(raw));
  }
}

// A path without dot segments keeps every component when the upstream URL is parsed: as
// many components come out of the URL parser as the path has separators.
void check_no_dot_segments(std::string_view raw) {
  if (proxy::has_dot_segments(raw)) return;
  const std::string_view before = raw.substr(0, raw.find_first_of("?#"));
  if (!before.starts_with('/') && !before.starts_with('\\')) return;
  if (before.starts_with("//") || before.starts_with("\\\\") || before.starts_with("/\\") ||
      before.starts_with("\\/")) {
    return;  // an authority, not a path
  }
  // The URL parser trims C0 controls and spaces at the ends of its input.
  if (std::ranges::any_of(before, [](char c) { return static_cast<unsigned char>(c) <= 0x20; })) return;
  const auto u = proxy::url::parse("http://h.test" + std::string(before));
  if (!u) return;
  const auto separators = std::ranges::count_if(before, [](char c) { return c == '/' || c == '\\'; });
  QUORVIN_FUZZ_CHECK(std::ranges::count(u->path, '/') == separators);
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// No path the check lets through has a "." or ".." segment however often an upstream decodes
// it (three times here) and whether it splits at "/", "\\" or ";".
void check_no_dot_segment_after_decoding(std::string_view raw) {
  if (proxy::has_dot_segments(raw)) return;
  std::string text(raw.substr(0, raw.find_first_of("?#")));
  std::erase_if(text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  for (int round = 0; round <= 3; ++round) {
    std::string segment;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == '/' || text[i] == '\\' || text[i] == ';') {
        QUORVIN_FUZZ_CHECK(segment != "." && segment != "..");
        segment.clear();
      } else {
        segment += text[i];
      }
    }
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
        decoded += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
        i += 2;
      } else {
        decoded += text[i];
      }
    }
    text = std::move(decoded);
  }
}

bool plain_pattern(std::string_view pattern) {
  return std::ranges::all_of(pattern, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
           c == '_' || c == '.' || c == '~';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvin::fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const std::string_view pattern = in.until('\n');
  const std::string_view method = in.until('\n');
  const std::string_view raw_path = in.rest();

  const std::string path = proxy::normalize_endpoint_path(raw_path);
  check_normalized(raw_path, path);
  check_no_dot_segments(raw_path);
  check_no_dot_segment_after_decoding(raw_path);
  QUORVIN_FUZZ_CHECK(proxy::method_matches("*", method));
  QUORVIN_FUZZ_CHECK(proxy::method_matches(method, method));

  std::vector<quorvin::policy::EndpointRule> rules{{std::string(method), std::string(pattern)}};
  if ((flags & 1) != 0) rules.push_back({"*", "**"});
  const auto translated = proxy::glob_to_regex(pattern);
  const auto compiled = proxy::compile_rules(rules);
  if (!translated) {
    QUORVIN_FUZZ_CHECK(!compiled);
    return 0;
  }
  // Every translation is a regular expression RE2 accepts.
  if (!compiled) {
    std::fprintf(stderr, "pattern '%.*s' -> '%s': %s\n", static_cast<int>(pattern.size()), pattern.data(),
                 translated->c_str(), compiled.error().c_str());
    QUORVIN_FUZZ_CHECK(compiled.has_value());
  }
  const bool allowed = proxy::is_endpoint_allowed(*compiled, method, raw_path);
  if ((flags & 1) != 0) QUORVIN_FUZZ_CHECK(allowed);
  if (pattern == "**") QUORVIN_FUZZ_CHECK(allowed);
  // A pattern without wildcards matches exactly the path it spells, once normalised.
  if (plain_pattern(pattern) && !pattern.empty()) {
    const std::string spelled = proxy::normalize_endpoint_path(pattern);
    if (spelled == pattern) QUORVIN_FUZZ_CHECK(proxy::is_endpoint_allowed(*compiled, method, pattern));
    if ((flags & 1) == 0 && allowed) QUORVIN_FUZZ_CHECK(path == pattern);
  }
  // "*", "?" and sets never match across a "/": without "**", braces or escapes, a match
  // has as many components as the pattern.
  if ((flags & 1) == 0 && allowed && pattern.find("**") == std::string_view::npos &&
      pattern.find_first_of("{\\[") == std::string_view::npos) {
    QUORVIN_FUZZ_CHECK(std::ranges::count(path, '/') == std::ranges::count(pattern, '/'));
  }
  return 0;
}
