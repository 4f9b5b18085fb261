#pragma once

// Endpoint rules narrow what the agent may do through a route: each rule allows one method
// (or every method, "*") on the paths that match one glob pattern. Patterns compile to RE2
// so that matching a hostile path costs time linear in its length.
//
// Pattern dialect, matched against the whole normalised path, letter case significant:
//   *          a run of characters without "/", possibly empty
//   ?          one character other than "/"
//   /**        at the end: one or more further components (not the part before it itself)
//   /**/       in the middle: zero or more components
//   **/        at the start: any leading components
//   **         as the whole pattern: every path
//   [abc] [a-z] [!abc]   one character from the set or not from it; a negated set never
//              matches "/", so that it cannot stretch a match across components
//   {a,b}      one of the alternatives; empty alternatives are dropped, braces nest
//   \c         the character c itself
// A "**" that is not a whole path component, an unclosed "[" or "{", a stray "}", braces
// nested more than 32 deep, a reversed range and a trailing "\" are rejected at compile time.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.hpp"

namespace re2 {
class RE2;
}

namespace quorvin::proxy {

struct CompiledRule {
  std::string method;   // as configured: neither validated nor case-normalised
  std::string pattern;  // the glob text, for messages
  std::shared_ptr<const re2::RE2> matcher;
};

// The glob translated to RE2 syntax (anchoring is left to the caller), or the reason it is
// malformed. Exposed so tests can pin the translation.
std::expected<std::string, std::string> glob_to_regex(std::string_view pattern);

// The rules of a built-in preset, in its order; "unknown preset '{}'" for any other name
// (looked up exactly, letter case significant).
std::expected<std::vector<policy::EndpointRule>, std::string> expand_preset(std::string_view name);

// Every rule compiled, in order; "invalid endpoint path pattern '{}': {}" for the first
// pattern that does not compile.
std::expected<std::vector<CompiledRule>, std::string> compile_rules(const std::vector<policy::EndpointRule>& rules);

// The path the rules are matched against: cut at the first "?" or "#", a raw "\" read as "/" (as
// URL parsing will), percent-decoded, invalid UTF-8 replaced by U+FFFD, empty segments
// dropped, "/" in front. "." and ".." stay as they are: refusing them is the caller's
// business (has_dot_segments).
std::string normalize_endpoint_path(std::string_view path_and_query);

// "*" or the same method without regard to ASCII letter case.
bool method_matches(std::string_view rule_method, std::string_view request_method);

// True when no rules are given, or some rule's method and pattern accept the request.
// `path_and_query` is the request path as it is to be forwarded, query included.
bool is_endpoint_allowed(const std::vector<CompiledRule>& rules, std::string_view method,
                         std::string_view path_and_query);

// True when the path (up to the first "?" or "#") has a segment that a URL parser would
// resolve as "." or "..": ".", "..", and the same with any dot written as "%2e" or "%2E".
// The rules match paths unresolved while the upstream URL is resolved, so such a request
// could reach a path no rule allows. "\" counts as a separator and tabs and line breaks are
// ignored, because URL parsing of http(s) URLs does the same.
bool has_dot_segments(std::string_view path_and_query);

// The methods a request asks the upstream to treat it as instead of its own: the values of
// its X-HTTP-Method-Override, X-HTTP-Method and X-Method-Override headers (any letter case)
// and of `_method` query parameters (percent-decoded), every one of them, in order.
std::vector<std::string> override_methods(std::string_view header_block, std::string_view path_and_query);

}  // namespace quorvin::proxy
