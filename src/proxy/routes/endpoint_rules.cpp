#include "proxy/routes/endpoint_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/text.hpp"

namespace quorvin::proxy {
namespace {

// ---- glob translation ----

// The length of the UTF-8 sequence that begins with `lead`; the pattern was validated first.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t decode(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (bytes.size() == 1) return lead;
  char32_t cp = lead & (0x7F >> bytes.size());
  for (std::size_t i = 1; i < bytes.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  return cp;
}

constexpr std::size_t kMaxBraceDepth = 32;

class GlobTranslator {
 public:
  explicit GlobTranslator(std::string_view pattern) : p_(pattern) {}

  std::expected<std::string, std::string> run() {
    if (!common::is_utf8(p_)) return std::unexpected("pattern is not valid UTF-8");
    auto out = sequence(false);
    if (!out) return out;
    if (i_ != p_.size()) return std::unexpected(fmt::format("unmatched '}}' at offset {}", i_));
    return out;
  }

 private:
  std::string_view p_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;  // braces open at the cursor

  [[nodiscard]] bool at_end(std::size_t at) const { return at >= p_.size(); }

  // The next whole character (one UTF-8 sequence) at the cursor, consumed.
  std::string_view take_char() {
    const std::size_t n = sequence_length(static_cast<unsigned char>(p_[i_]));
    const auto c = p_.substr(i_, n);
    i_ += n;
    return c;
  }

  // The expression for the next `consumed` bytes of the pattern.
  void emit(std::string& out, std::string_view expression, std::size_t consumed) {
    out += expression;
    i_ += consumed;
  }

  // Reads up to the end, or, inside braces, up to the "," or "}" that ends the alternative.
  std::expected<std::string, std::string> sequence(bool in_braces) {
    std::string out;
    while (!at_end(i_)) {
      const char c = p_[i_];
      if (in_braces && (c == ',' || c == '}')) break;
      switch (c) {
        case '\\': {
          if (at_end(i_ + 1)) return std::unexpected("dangling '\\' at the end of the pattern");
          ++i_;
          out += RE2::QuoteMeta(take_char());
          break;
        }
        case '/':
          // "/**" closing the pattern or followed by "/" is the whole-component form.
          if (!in_braces && p_.substr(i_, 3) == "/**" && (at_end(i_ + 3) || p_[i_ + 3] == '/')) {
            emit(out, at_end(i_ + 3) ? "(?:/[^/]+)+" : "(?:/[^/]+)*", 3);
          } else {
            emit(out, "/", 1);
          }
          break;
        case '*':
          if (!at_end(i_ + 1) && p_[i_ + 1] == '*') {
            // The only whole-component "**" the "/" case has not consumed is a leading one.
            if (in_braces || i_ != 0 || (!at_end(2) && p_[2] != '/')) {
              return std::unexpected(fmt::format("'**' at offset {} is not a whole path component", i_));
            }
            emit(out, at_end(2) ? ".*" : "(?:/[^/]+)*", 2);
          } else {
            emit(out, "[^/]*", 1);
          }
          break;
        case '?':
          emit(out, "[^/]", 1);
          break;
        case '[': {
          auto cls = char_class();
          if (!cls) return cls;
          out += *cls;
          break;
        }
        case '{': {
          auto alt = alternatives();
          if (!alt) return alt;
          out += *alt;
          break;
        }
        case '}':
          return std::unexpected(fmt::format("unmatched '}}' at offset {}", i_));
        default:
          out += RE2::QuoteMeta(take_char());
      }
    }
    return out;
  }

  std::expected<std::string, std::string> alternatives() {
    const std::size_t open = i_;
    // Each level of braces is a level of recursion: bounded, so that no pattern can exhaust
    // the stack.
    if (depth_ == kMaxBraceDepth) {
      return std::unexpected(fmt::format("braces nested more than {} deep at offset {}", kMaxBraceDepth, open));
    }
    ++depth_;
    ++i_;  // "{"
    std::vector<std::string> parts;
    while (true) {
      auto alt = sequence(true);
      if (!alt) return alt;
      if (!alt->empty()) parts.push_back(std::move(*alt));
      if (at_end(i_)) return std::unexpected(fmt::format("unclosed '{{' at offset {}", open));
      const char c = p_[i_++];
      if (c == '}') break;
    }
    --depth_;
    if (parts.empty()) return std::string();
    std::string out = "(?:";
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (k) out += '|';
      out += parts[k];
    }
    out += ')';
    return out;
  }

  // One member of a class, with "\" making the next character literal.
  std::expected<char32_t, std::string> class_char(std::size_t open) {
    if (p_[i_] == '\\') {
      ++i_;
      if (at_end(i_)) return std::unexpected(fmt::format("unclosed character class at offset {}", open));
    }
    return decode(take_char());
  }

  std::expected<std::string, std::string> char_class() {
    const std::size_t open = i_;
    ++i_;  // "["
    const bool negated = !at_end(i_) && p_[i_] == '!';
    if (negated) ++i_;
    std::string members;
    bool first = true;
    while (true) {
      if (at_end(i_)) return std::unexpected(fmt::format("unclosed character class at offset {}", open));
      // A "]" right after the opening is a member, as in other glob dialects.
      if (p_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      auto lo = class_char(open);
      if (!lo) return std::unexpected(lo.error());
      char32_t hi = *lo;
      if (!at_end(i_ + 1) && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        auto end = class_char(open);
        if (!end) return std::unexpected(end.error());
        hi = *end;
        if (hi < *lo) return std::unexpected(fmt::format("invalid character range at offset {}", open));
      }
      members += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(*lo));
      if (hi != *lo) members += fmt::format("-\\x{{{:X}}}", static_cast<std::uint32_t>(hi));
    }
    return negated ? fmt::format("[^/{}]", members) : fmt::format("[{}]", members);
  }
};

// ---- presets ----

struct PresetRule {
  std::string_view method;
  std::string_view path;
};

// The presets are built from runs of rules they share, in this order: the order of a
// preset's rules is part of what it is.
constexpr PresetRule kJiraIssueRead[] = {
    {"GET", "/rest/api/3/issue/*"},
};
constexpr PresetRule kJiraIssueUpdate[] = {
    {"GET", "/rest/api/3/issue/*"},
    {"PUT", "/rest/api/3/issue/*"},
};
constexpr PresetRule kJiraIssueDelete[] = {
    {"DELETE", "/rest/api/3/issue/*"},
};
constexpr PresetRule kJiraCreateAndComment[] = {
    {"POST", "/rest/api/3/issue"},
    {"POST", "/rest/api/3/issue/bulk"},
    {"GET", "/rest/api/3/issue/*/comment"},
    {"GET", "/rest/api/3/issue/*/comment/*"},
    {"POST", "/rest/api/3/issue/*/comment"},
    {"PUT", "/rest/api/3/issue/*/comment/*"},
};
constexpr PresetRule kJiraCommentRead[] = {
    {"GET", "/rest/api/3/issue/*/comment"},
    {"GET", "/rest/api/3/issue/*/comment/*"},
};
constexpr PresetRule kJiraCommentDelete[] = {
    {"DELETE", "/rest/api/3/issue/*/comment/*"},
};
constexpr PresetRule kJiraTransitionsRead[] = {
    {"GET", "/rest/api/3/issue/*/transitions"},
};
constexpr PresetRule kJiraTransitionsWrite[] = {
    {"GET", "/rest/api/3/issue/*/transitions"},
    {"POST", "/rest/api/3/issue/*/transitions"},
};
constexpr PresetRule kJiraSearchAndProjects[] = {
    {"GET", "/rest/api/3/search"},
    {"GET", "/rest/api/3/search/**"},
    {"GET", "/rest/api/3/project"},
    {"GET", "/rest/api/3/project/*"},
    {"GET", "/rest/api/3/project/*/**"},
};

constexpr PresetRule kBitbucketReadOnly[] = {
    {"GET", "/2.0/repositories/*"},
    {"GET", "/2.0/repositories/*/*"},
    {"GET", "/2.0/repositories/*/*/**"},
    {"GET", "/2.0/workspaces/*"},
    {"GET", "/2.0/workspaces/*/**"},
};
constexpr PresetRule kBitbucketRepositories[] = {
    {"GET", "/2.0/workspaces/*"},
    {"GET", "/2.0/workspaces/*/**"},
    {"GET", "/2.0/repositories/*"},
    {"GET", "/2.0/repositories/*/*"},
    {"POST", "/2.0/repositories/*/*"},
    {"PUT", "/2.0/repositories/*/*"},
    {"DELETE", "/2.0/repositories/*/*"},
};
constexpr PresetRule kBitbucketEverythingBelow[] = {
    {"GET", "/2.0/repositories/*/*/**"},
    {"POST", "/2.0/repositories/*/*/**"},
    {"PUT", "/2.0/repositories/*/*/**"},
    {"DELETE", "/2.0/repositories/*/*/**"},
};
constexpr PresetRule kBitbucketWithoutWebhooks[] = {
    {"GET", "/2.0/repositories/*/*/refs/**"},
    {"POST", "/2.0/repositories/*/*/refs/**"},
    {"PUT", "/2.0/repositories/*/*/refs/**"},
    {"DELETE", "/2.0/repositories/*/*/refs/**"},
    {"GET", "/2.0/repositories/*/*/pullrequests"},
    {"POST", "/2.0/repositories/*/*/pullrequests"},
    {"GET", "/2.0/repositories/*/*/pullrequests/*"},
    {"PUT", "/2.0/repositories/*/*/pullrequests/*"},
    {"POST", "/2.0/repositories/*/*/pullrequests/*/merge"},
    {"POST", "/2.0/repositories/*/*/pullrequests/*/decline"},
    {"DELETE", "/2.0/repositories/*/*/pullrequests/*"},
    {"GET", "/2.0/repositories/*/*/pullrequests/*/comments"},
    {"GET", "/2.0/repositories/*/*/pullrequests/*/comments/*"},
    {"POST", "/2.0/repositories/*/*/pullrequests/*/comments"},
    {"PUT", "/2.0/repositories/*/*/pullrequests/*/comments/*"},
    {"DELETE", "/2.0/repositories/*/*/pullrequests/*/comments/*"},
    {"GET", "/2.0/repositories/*/*/diff"},
    {"GET", "/2.0/repositories/*/*/diffstat"},
    {"GET", "/2.0/repositories/*/*/commit/**"},
    {"GET", "/2.0/repositories/*/*/src/**"},
    {"GET", "/2.0/repositories/*/*/pipelines/**"},
    {"POST", "/2.0/repositories/*/*/pipelines/**"},
};

using Rules = std::span<const PresetRule>;
struct Preset {
  std::string_view name;
  std::array<Rules, 7> runs;  // in order; the unused ones are empty
};

constexpr std::array<Preset, 6> kPresets = {{
    {"jira-read-only", {kJiraIssueRead, kJiraCommentRead, kJiraTransitionsRead, kJiraSearchAndProjects}},
    {"jira-no-delete", {kJiraIssueUpdate, kJiraCreateAndComment, kJiraTransitionsWrite, kJiraSearchAndProjects}},
    {"jira-read-write",
     {kJiraIssueUpdate, kJiraIssueDelete, kJiraCreateAndComment, kJiraCommentDelete, kJiraTransitionsWrite,
      kJiraSearchAndProjects}},
    {"bitbucket-read-only", {kBitbucketReadOnly}},
    {"bitbucket-read-write", {kBitbucketRepositories, kBitbucketEverythingBelow}},
    {"bitbucket-no-webhooks", {kBitbucketRepositories, kBitbucketWithoutWebhooks}},
}};

// ---- paths ----

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

using common::ascii_lower;

// How many times a path is percent-decoded, at most, in search of a dot segment.
constexpr int kDecodeRounds = 4;

// Whether a segment, split at "/", "\\" or ";", is "." or "..", where the overlong (C0 AE,
// E0 80 AE) and full-width (EF BC 8E) encodings of "." count as dots.
bool dot_segment_in(std::string_view text) {
  int dots = 0;
  bool other = false;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\' || text[i] == ';') {
      if (!other && (dots == 1 || dots == 2)) return true;
      dots = 0;
      other = false;
      continue;
    }
    const std::string_view rest = text.substr(i);
    if (text[i] == '.') {
      ++dots;
    } else if (rest.starts_with("\xC0\xAE")) {
      ++dots;
      i += 1;
    } else if (rest.starts_with("\xE0\x80\xAE") || rest.starts_with("\xEF\xBC\x8E")) {
      ++dots;
      i += 2;
    } else {
      other = true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> glob_to_regex(std::string_view pattern) {
  return GlobTranslator(pattern).run();
}

std::expected<std::vector<policy::EndpointRule>, std::string> expand_preset(std::string_view name) {
  for (const auto& preset : kPresets) {
    if (preset.name != name) continue;
    std::vector<policy::EndpointRule> rules;
    for (const Rules run : preset.runs) {
      for (const auto& r : run) rules.push_back({std::string(r.method), std::string(r.path)});
    }
    return rules;
  }
  return std::unexpected(fmt::format("unknown preset '{}'", name));
}

std::expected<std::vector<CompiledRule>, std::string> compile_rules(const std::vector<policy::EndpointRule>& rules) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_dot_nl(true);  // a decoded "%0A" is a character like any other
  std::vector<CompiledRule> out;
  out.reserve(rules.size());
  for (const auto& rule : rules) {
    auto regex = glob_to_regex(rule.path);
    if (!regex) return std::unexpected(fmt::format("invalid endpoint path pattern '{}': {}", rule.path, regex.error()));
    auto matcher = std::make_shared<const re2::RE2>(*regex, options);
    if (!matcher->ok()) {
      return std::unexpected(fmt::format("invalid endpoint path pattern '{}': {}", rule.path, matcher->error()));
    }
    out.push_back({rule.method, rule.path, std::move(matcher)});
  }
  return out;
}

std::string normalize_endpoint_path(std::string_view path_and_query) {
  // A "#" ends the path for URL parsing too (the fragment is never sent), so the rules must
  // not see what follows it.
  std::string path(path_and_query.substr(0, path_and_query.find_first_of("?#")));
  // URL parsing of an http(s) URL reads a raw "\" as "/", so the upstream sees separate
  // components there; the rules must too, or "r\hooks" slips past a rule for "*".
  // An encoded "%5C" stays one component upstream and is left alone.
  std::ranges::replace(path, '\\', '/');
  const std::string text = common::utf8_lossy(percent_decode(path));
  std::string out;
  out.reserve(text.size() + 1);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      out += '/';
      out.append(text, start, end - start);
    }
    start = end + 1;
  }
  if (out.empty()) out.push_back('/');
  return out;
}

bool method_matches(std::string_view rule_method, std::string_view request_method) {
  if (rule_method == "*") return true;
  return common::ascii_iequals(rule_method, request_method);
}

bool is_endpoint_allowed(const std::vector<CompiledRule>& rules, std::string_view method,
                         std::string_view path_and_query) {
  if (rules.empty()) return true;
  const std::string path = normalize_endpoint_path(path_and_query);
  for (const auto& rule : rules) {
    if (method_matches(rule.method, method) && RE2::FullMatch(path, *rule.matcher)) return true;
  }
  return false;
}

bool has_dot_segments(std::string_view path_and_query) {
  // An upstream may decode the path (more than once), split it at "\" or ";" as well as at
  // "/", and read an overlong or full-width encoding of "." as a dot. Each reading is tried
  // on the bytes: a dot segment in any of them is one too many.
  std::string text(path_and_query.substr(0, path_and_query.find_first_of("?#")));
  // URL parsing drops tabs and line breaks anywhere, before it decodes anything.
  std::erase_if(text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  for (int round = 0; round < kDecodeRounds; ++round) {
    if (dot_segment_in(text)) return true;
    std::string decoded = percent_decode(text);
    if (decoded == text) return false;
    text = std::move(decoded);
  }
  // Still changing after that many decodings: nothing a real client sends.
  return true;
}

std::vector<std::string> override_methods(std::string_view header_block, std::string_view path_and_query) {
  std::vector<std::string> methods;
  const auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
  };
  for (std::size_t at = 0; at < header_block.size();) {
    const std::size_t end = std::min(header_block.find('\n', at), header_block.size());
    const std::string_view line = header_block.substr(at, end - at);
    at = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    for (const std::string_view known : {"x-http-method-override", "x-http-method", "x-method-override"}) {
      if (common::ascii_iequals(name, known)) methods.emplace_back(trim(line.substr(colon + 1)));
    }
  }
  const std::size_t question = path_and_query.find('?');
  if (question != std::string_view::npos) {
    std::string_view query = path_and_query.substr(question + 1);
    query = query.substr(0, query.find('#'));
    for (std::size_t at = 0; at <= query.size();) {
      const std::size_t end = std::min(query.find('&', at), query.size());
      const std::string_view pair = query.substr(at, end - at);
      at = end + 1;
      const std::size_t equals = pair.find('=');
      if (percent_decode(pair.substr(0, equals)) != "_method") continue;
      methods.push_back(equals == std::string_view::npos ? std::string() : percent_decode(pair.substr(equals + 1)));
    }
  }
  return methods;
}

}  // namespace quorvin::proxy
