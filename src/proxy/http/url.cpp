/*
 * Parses URL text into a Url by running a character-at-a-time state machine over a cleaned copy of
 * the input, optionally resolving it against a base Url. The base is first turned into a Record,
 * whose path is a list of segments so that "." and ".." can pop and push. The parse builds a
 * second Record, and Record::finish joins it back into the Url's string path. Hosts go through
 * parse_host: bracketed IPv6, opaque hosts for non-special schemes, and for special schemes
 * percent-decoding, IDNA mapping through libidn2 and IPv4 numbers in decimal, octal or hex. Each
 * component is percent-encoded with the set for where it sits, and href writes the parts back out.
 */
#include "proxy/http/url.hpp"

#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <idn2.h>

#include "common/text.hpp"

namespace quorvin::proxy::url {
namespace {

// Sentinel the at() helpers return past either end; real bytes are cast to unsigned char first, so
// they read as 0-255 and never collide with it.
constexpr int kEof = -1;

std::unexpected<UrlError> fail(std::string message) { return std::unexpected(UrlError{std::move(message)}); }

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Meaningful only after is_hex; OR-ing 0x20 lower-cases an ASCII letter, so 'B' gives 'b' - 'a' +
// 10 = 11.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
using common::ascii_iequals;
using common::ascii_lower;

// ---- percent-encode sets -------------------------------------------------------------
// Every byte of a multi-byte UTF-8 sequence is >= 0x80 and therefore in every set, so
// encoding byte by byte gives the same result as encoding the code point.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes below 0x20 and above 0x7E are encoded in every set, and space in every set except C0. Path
// adds to Query and Userinfo adds to Path, while Fragment and SpecialQuery are side branches, so
// '`' is encoded in a fragment and a path but not in a query. The percent sign is in none of the
// sets.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == Set::C0) return false;
  if (set == Set::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == Set::Query) return query;
  if (set == Set::SpecialQuery) return query || c == '\'';
  const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == Set::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

// Upper-case hex: byte 0xE9 becomes "%E9"; a byte outside the set is copied as is.
void append_encoded(std::string& out, unsigned char c, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

void append_encoded(std::string& out, std::string_view text, Set set) {
  for (const char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
}

// Only a '%' followed by two hex digits is decoded; "%4" or "%zz" stay literal. Decoding can
// produce bytes that are not UTF-8, which parse_host repairs with utf8_lossy.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// ---- hosts ----------------------------------------------------------------------------

bool forbidden_host(unsigned char c) {
  // The bytes an opaque host may not contain; a domain forbids these plus the ones
  // forbidden_domain adds.
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Adds C0 controls, '%' and DEL, which an opaque host would instead carry percent-encoded.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// An IPv4 number: decimal, octal with a leading 0, hexadecimal with 0x. Values past 2^32
// saturate, which is enough to reject them later without overflow.
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  // "0" alone is decimal zero, "010" is octal 8, "0x7f" is 127, and "0x" with no digits is 0. A
  // digit outside the radix, as in "08", fails.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : in) {
    int d;
    if (radix == 16 && is_hex(ch)) d = hex_value(ch);
    else if (radix == 10 && is_digit(ch)) d = ch - '0';
    else if (radix == 8 && ch >= '0' && ch <= '7') d = ch - '0';
    else return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Capping at 2^40 keeps value*16+15 inside 64 bits on the next step while staying above any
    // valid 32-bit address.
    if (value > (1ull << 40)) value = 1ull << 40;
  }
  return value;
}

bool ends_in_number(std::string_view in) {
  // Only the last label matters (a trailing dot does not count as one).
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);
  const std::size_t dot = in.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view in) {
  // At most four parts, and one empty part after a trailing dot: no more need be kept.
  std::array<std::string_view, 6> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    // The check runs before each store, so a seventh part is refused without writing past the
    // array.
    if (count == parts.size()) return fail("invalid IPv4 address");
    const std::size_t dot = in.find('.', start);
    parts[count++] = in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "1.2.3.4." keeps four parts because the empty one after a trailing dot is dropped, but "1..2"
  // keeps its empty middle part, which ipv4_number refuses.
  if (parts[count - 1].empty() && count > 1) --count;
  if (count > 4) return fail("invalid IPv4 address");
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = ipv4_number(parts[i]);
    if (!n) return fail("invalid IPv4 address");
    numbers[i] = *n;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  const std::uint64_t last = numbers[count - 1];
  if (last >= (1ull << (8 * (5 - count)))) return fail("invalid IPv4 address");
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
}

// Fills eight 16-bit pieces, with compress marking where "::" stood, then writes them back in
// shortest form inside brackets.
std::expected<std::string, UrlError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t k) -> int { return k < n ? static_cast<unsigned char>(in[k]) : kEof; };
  const auto bad = [] { return fail("invalid IPv6 address"); };

  // A leading ':' must be "::"; piece then moves to 1 and compress points there.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return bad();
    // A ':' at the start of a piece can only be the second of "::", since the colon after a hex
    // group is consumed below, and a second "::" fails. Advancing piece here makes "::" stand for
    // at least one zero piece.
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A dot after digits means the rest is an embedded IPv4 address: the digits are re-read as
    // decimal, in four parts with no leading zeros and none above 255, packed two per piece, so it
    // must begin at piece 6 or earlier.
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= length;
      if (piece > 6) return bad();
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return bad();
        }
        if (!is_digit(at(p))) return bad();
        while (is_digit(at(p))) {
          const int d = at(p) - '0';
          if (v4 < 0) v4 = d;
          else if (v4 == 0) return bad();
          else v4 = v4 * 10 + d;
          if (v4 > 255) return bad();
          ++p;
        }
        // Two parts make one piece: "1.2" gives 0x0102.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    }
    // A colon that ends the input, as in "1::2:", fails, and so does any other byte after up to
    // four hex digits, such as a fifth digit.
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return bad();
    } else if (at(p) != kEof) {
      return bad();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Pieces written after "::" are moved to the end. For "1:2::3", compress is 3 and piece is 4, so
  // the one piece at index 3 is swapped into index 7, giving 1,2,0,0,0,0,0,3.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }

  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> zeros_at;
  // best starts at 1, so a single zero piece is written as "0", and the strict comparison keeps
  // the first of two equal runs: 1,0,0,2,0,0,3,4 is written "1::2:0:0:3:4".
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      zeros_at = i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (zeros_at && i == *zeros_at) {
      // At index 0 both colons are written; elsewhere the previous piece already ended in ':'.
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Opaque hosts of non-special schemes keep their case and any '%'; only C0 controls and non-ASCII
// bytes are percent-encoded.
std::expected<std::string, UrlError> parse_opaque_host(std::string_view in) {
  for (const char c : in)
    if (forbidden_host(static_cast<unsigned char>(c))) return fail("forbidden host code point");
  std::string out;
  append_encoded(out, in, Set::C0);
  return out;
}

// IDNA to ASCII without the strict checks (no STD3 rules, no DNS length limits). Plain
// ASCII names without punycode labels are only lower-cased, which is what the IDNA mapping
// would do to them anyway; everything else goes through libidn2's non-transitional mapping.
std::expected<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  // Chooses the path: plain ASCII with no "xn--" label is only lower-cased, and any non-ASCII byte
  // or punycode label goes through libidn2 to be mapped or checked.
  bool ascii = true;
  for (const char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  bool punycode = false;
  if (ascii) {
    // start <= size lets the loop visit the empty label after a trailing dot, then stop once start
    // passes the end.
    for (std::size_t start = 0; start <= domain.size() && !punycode;) {
      const std::size_t dot = std::min(domain.find('.', start), domain.size());
      const std::string_view label = std::string_view(domain).substr(start, dot - start);
      if (label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--")) punycode = true;
      start = dot + 1;
    }
  }
  std::string result;
  if (ascii && !punycode) {
    result.reserve(domain.size());
    for (const char c : domain) result += ascii_lower(c);
  } else {
    // The mapping runs over the whole name so that rules spanning labels (bidi) apply; a
    // name with a NUL cannot be handed to the C interface and is not a valid name anyway.
    if (domain.find('\0') != std::string::npos) return fail("invalid international domain name");
    char* out = nullptr;
    // libidn2 allocates `out`; owned frees it on every return below, the failure one included.
    const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    const std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
    if (rc != IDN2_OK || out == nullptr)
      return fail(fmt::format("invalid international domain name: {}", idn2_strerror(rc)));
    result = out;
  }
  // Checked on both paths, so an ASCII name holding '%' or a control byte fails here even though
  // it skipped libidn2.
  if (result.empty()) return fail("empty host");
  for (const char c : result)
    if (forbidden_domain(static_cast<unsigned char>(c))) return fail("forbidden domain code point");
  return result;
}

}  // namespace

std::expected<std::string, UrlError> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return fail("unclosed IPv6 address");
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (!special) return parse_opaque_host(in);
  if (in.empty()) return fail("empty host");
  const std::string domain = common::utf8_lossy(percent_decode(in));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

namespace {

// ---- paths ----------------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // "file" and unknown schemes have no default port.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Dot segments also match their percent-encoded spellings in either case, so "%2E%2e" counts as
// "..".
bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}
// "C:" and "C|" are drive letters, but only the colon form counts as normalized.
// starts_with_drive_letter also needs the two bytes to end the text or be followed by a separator,
// so "C:x" does not count.
bool drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The URL while it is being built: the path as its list of segments.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  bool opaque = false;
  std::string opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  [[nodiscard]] bool special() const { return special_scheme(scheme); }

  void take_authority(const Record& base) {
    username = base.username;
    password = base.password;
    host = base.host;
    port = base.port;
  }

  void shorten() {
    if (scheme == "file" && path.size() == 1 && normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  // A list path loses its leading '/' and is split at every '/': "/a/b" becomes {"a","b"}, "/"
  // becomes {""}, and an empty path an empty list. An opaque path is kept whole.
  static Record from(const Url& u) {
    Record r;
    r.scheme = u.scheme;
    r.username = u.username;
    r.password = u.password;
    r.host = u.host;
    r.port = u.port;
    r.query = u.query;
    r.fragment = u.fragment;
    if (u.has_opaque_path()) {
      r.opaque = true;
      r.opaque_path = u.path;
    } else if (!u.path.empty()) {
      std::string_view rest(u.path);
      rest.remove_prefix(1);
      for (const auto seg : split_segments(rest)) r.path.emplace_back(seg);
    }
    return r;
  }

  // Always returns at least one segment and keeps empty ones between adjacent slashes: "a//b"
  // gives "a", "", "b".
  static std::vector<std::string_view> split_segments(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = s.find('/', start);
      if (slash == std::string_view::npos) {
        out.push_back(s.substr(start));
        return out;
      }
      out.push_back(s.substr(start, slash - start));
      start = slash + 1;
    }
  }

  // Rvalue-qualified because it moves the fields out. Each segment gets a leading '/': {"a","b"}
  // gives "/a/b", {""} gives "/", and no segments give an empty path.
  Url finish() && {
    Url u;
    u.scheme = std::move(scheme);
    u.username = std::move(username);
    u.password = std::move(password);
    u.host = std::move(host);
    u.port = port;
    if (opaque) {
      u.path = std::move(opaque_path);
    } else {
      std::size_t total = 0;
      for (const auto& s : path) total += s.size() + 1;
      u.path.reserve(total);
      for (const auto& s : path) {
        u.path += '/';
        u.path += s;
      }
    }
    u.query = std::move(query);
    u.fragment = std::move(fragment);
    return u;
  }
};

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

std::string prepare(std::string_view raw) {
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out += raw[i];
  // The parser works on text: byte sequences that are not UTF-8 are read as U+FFFD, as any
  // decoder would, so they never reach the IDNA step or the percent-encoder as raw bytes.
  return common::utf8_lossy(out);
}

}  // namespace

bool Url::special() const { return special_scheme(scheme); }

// A parsed URL without a host whose path is a list always starts with "/", so the absence of
// both marks an opaque path ("mailto:x", and "sc:" with its empty one).
bool Url::has_opaque_path() const { return !host && (path.empty() || path.front() != '/'); }

// The explicit port first, then the scheme's default, then none; the parser clears a port equal to
// the default, so that one comes back from here.
std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

// The host with ":port" when a port is set, e.g. "h:8080"; an empty string when there is no host.
std::string Url::host_and_port() const {
  if (!host) return {};
  if (!port) return *host;
  return fmt::format("{}:{}", *host, *port);
}

std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += host_and_port();
  } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path starting with an empty segment would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::expected<Url, UrlError> parse(std::string_view raw, const Url* base_url) {
  // The state machine works on the cleaned text; every position below indexes into `in`.
  const std::string in = prepare(raw);
  // The base is converted to a Record up front so its path can be copied and shortened as
  // segments.
  const std::optional<Record> base = base_url ? std::optional<Record>(Record::from(*base_url)) : std::nullopt;
  // Positions are signed because Scheme restarts at -1 and reconsume can step back before 0; the
  // loop's ++p brings them back in range.
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  auto at = [&](std::ptrdiff_t k) -> int {
    return k >= 0 && k < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(k)]) : kEof;
  };
  State state = State::SchemeStart;
  std::ptrdiff_t p = 0;
  // The same character is read again, by the next state.
  auto reconsume = [&](State next) {
    state = next;
    --p;
  };
  // Used by the file states to test the remaining input for a drive letter.
  auto from_here = [&](std::ptrdiff_t k) -> std::string_view {
    return k < n ? std::string_view(in).substr(static_cast<std::size_t>(k)) : std::string_view{};
  };

  Record url;
  // Whether `c` starts the query or the fragment (which it then does).
  auto query_or_fragment = [&](int c) {
    if (c == '?') {
      url.query = std::string();
      state = State::Query;
    } else if (c == '#') {
      url.fragment = std::string();
      state = State::Fragment;
    }
    return c == '?' || c == '#';
  };
  // What ends the authority's parts (user information, host, port).
  auto ends_authority = [&](int c) {
    return c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\');
  };
  // A relative reference takes the base's path and query; then a query or a fragment of its
  // own may start here. Whether the path goes on instead (the query is then dropped).
  auto path_goes_on_from_base = [&](int c) {
    url.path = base->path;
    url.query = base->query;
    if (query_or_fragment(c) || c == kEof) return false;
    url.query.reset();
    return true;
  };
  // One scratch buffer serves scheme, authority, host, path segment and query in turn; each state
  // clears it when it hands its text on.
  std::string buffer;
  // at_sign_seen marks credentials already read, inside_brackets stops a ':' in an IPv6 literal
  // from starting the port, and password_token_seen marks the first ':', which splits user from
  // password.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // 32 bits, so the digit-by-digit check below catches 65535*10+9 before anything can wrap.
  std::uint32_t port_value = 0;
  bool port_digits = false;
  // Every state moves forward or hands the same position to a later state; the only jump
  // back (a scheme that turns out not to be one) happens once. The budget is a guard that
  // turns a mistake in that reasoning into an error instead of a hang.
  std::size_t budget = 8 * in.size() + 64;

  // The pass with p equal to the input length hands kEof to the current state, so every state sees
  // the end as it would a character.
  for (;; ++p) {
    if (budget-- == 0) return fail("internal parser limit reached");
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        // The scheme is lower-cased as it is read; a first character that is not a letter means
        // there is no scheme.
        if (is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          reconsume(State::NoScheme);
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          // A special scheme equal to the base's may still be relative ("http:foo" against an http
          // base). A non-special scheme followed by '/' skips that slash; otherwise the rest is an
          // opaque path, as in "mailto:x".
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque = true;
            state = State::OpaquePath;
          }
        } else {
          // Any other character shows the text has no scheme, so parsing restarts from position 0
          // (p = -1 plus the loop's increment) with none: "foo/bar" is read again from 'f' as a
          // relative reference.
          buffer.clear();
          url.scheme.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        // Without a base nothing can be resolved; an opaque base accepts only a fragment-only
        // reference such as "#x", which keeps the base's path and query.
        if (!base || (base->opaque && c != '#')) return fail("relative URL without a base");
        if (base->opaque) {
          url.scheme = base->scheme;
          url.opaque = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = std::string();
          // The '#' is consumed here, so Fragment starts with the next character.
          state = State::Fragment;
        } else {
          state = base->scheme != "file" ? State::Relative : State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
      case State::SpecialAuthoritySlashes:
        // Both slashes are consumed together. Without them, a same-scheme special URL is relative,
        // while other special URLs go on to the authority anyway, so "http:example.com" without a
        // base gets host "example.com".
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          reconsume(state == State::SpecialRelativeOrAuthority ? State::Relative : State::SpecialAuthorityIgnoreSlashes);
        }
        break;

      case State::PathOrAuthority:
        // After "sc:/" a second '/' starts an authority; otherwise the single slash belonged to
        // the path.
        if (c == '/') {
          state = State::Authority;
          } else {
          reconsume(State::Path);
          }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.take_authority(*base);
          if (path_goes_on_from_base(c)) {
            url.shorten();
            reconsume(State::Path);
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.take_authority(*base);
          reconsume(State::Path);
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // Any run of slashes or backslashes is skipped before the authority.
        if (c != '/' && c != '\\') {
          reconsume(State::Authority);
        }
        break;

      case State::Authority:
        // Each '@' moves everything read so far into the credentials. On a second one, "%40" is
        // prepended to stand for the earlier '@', so "a@b@h" gives username "a%40b" and host "h";
        // the '%' is not in the Userinfo set and passes through.
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                           Set::Userinfo);
          }
          buffer.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen && buffer.empty()) return fail("missing host after credentials");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // The host text is parsed as soon as its end is known; an empty host before a port fails
        // for every scheme.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, url.special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (ends_authority(c)) {
          --p;
          if (url.special() && buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, url.special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          // Checked digit by digit so that a long run of digits cannot overflow.
          port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
          // Checked after every digit, so "99999" fails at its fifth digit.
          if (port_value > 65535) return fail("port out of range");
          port_digits = true;
        } else if (ends_authority(c)) {
          if (port_digits) {
            const auto port = static_cast<std::uint16_t>(port_value);
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = port;
          }
          reconsume(State::PathStart);
        } else {
          return fail("invalid port");
        }
        break;

      case State::File:
        // File URLs always have a host, empty by default. Without a slash, a base file URL
        // supplies host and path: its last segment is dropped, unless the remaining input starts
        // with a drive letter, which replaces the whole base path.
        url.scheme = "file";
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          if (path_goes_on_from_base(c)) {
            if (!starts_with_drive_letter(from_here(p))) url.shorten();
            else url.path.clear();
            reconsume(State::Path);
          }
        } else {
          reconsume(State::Path);
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(from_here(p)) && !base->path.empty() &&
                normalized_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          reconsume(State::Path);
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // The character that ended the host is handed back to the next state.
          if (drive_letter(buffer)) {
            // "file://C:/x": the would-be host is the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = std::string();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return std::unexpected(host.error());
            // "localhost" is stored as the empty host.
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!query_or_fragment(c) && c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // At each segment end, ".." pops the last segment and "." adds nothing, and either adds
          // an empty segment when it ends the path, so "/a/b/.." and "/a/." both give "/a/".
          if (double_dot(buffer)) {
            url.shorten();
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            // The first segment of a file path has "C|" normalized to "C:".
            if (url.scheme == "file" && url.path.empty() && drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          query_or_fragment(c);
        } else {
          // Characters are encoded as they arrive; '.' and '%' are never encoded, so dot segments
          // reach the checks above as written.
          append_encoded(buffer, static_cast<unsigned char>(c), Set::Path);
        }
        break;
      }

      case State::OpaquePath:
        if (!query_or_fragment(c) && c != kEof) {
          append_encoded(url.opaque_path, static_cast<unsigned char>(c), Set::C0);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          // The whole query is encoded at once; special schemes also encode the apostrophe.
          append_encoded(*url.query, buffer, url.special() ? Set::SpecialQuery : Set::Query);
          buffer.clear();
          query_or_fragment(c);  // only '#' can be here
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), Set::Fragment);
        break;
    }
    // Stops after the end-of-input pass; a state that stepped back at the end sees kEof again on
    // the next pass.
    if (p >= n) break;
  }
  // Joins the built segments into the Url's string path.
  return std::move(url).finish();
}

}  // namespace quorvin::proxy::url
