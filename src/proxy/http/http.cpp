/*
 * Byte-level HTTP/1.1 helpers: they split and check request lines and header blocks, read body
 * framing from Content-Length and Transfer-Encoding, read an upstream status, build JSON error
 * answers and decode chunked bodies. head_problem and analyze_headers both walk a header block
 * through for_each_line; the first refuses anything ambiguous, and the second separates what is
 * forwarded from what frames the body. ChunkedDecoder is a state machine fed arbitrary slices.
 * feed reports through `used` how much of each slice it consumed and keeps a partial control line
 * in line_ between calls. end_of_stream_error turns the state at an early close into a message.
 */
#include "proxy/http/http.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "common/text.hpp"

namespace quorvin::proxy::http {
namespace {

// Bound on one buffered size, chunk-end or trailer line inside ChunkedDecoder, so a peer that
// never sends a newline cannot grow line_ without limit.
constexpr std::size_t kMaxControlLine = 64 * 1024;

// Also accepts form feed and vertical tab, so first_words and trim split and strip on more than
// the space and tab of HTTP.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

using common::ascii_iequals;
using common::ascii_istarts_with;

// The token characters a header name may hold; the byte arrives as unsigned char, so bytes above
// 0x7F never reach isalnum as negative values.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Each line of a header block without its line ending.
template <typename F>
void for_each_line(std::string_view block, F&& f) {
  // A block ending in a newline yields no empty last line: "A: 1\r\nB: 2\r\n" gives "A: 1" and "B:
  // 2". Only one trailing CR is removed, so a stray CR elsewhere stays in the line for
  // head_problem to find.
  while (!block.empty()) {
    const auto nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    block.remove_prefix(nl + 1);
  }
}

// Accepts one leading "+" and then decimal digits only; white space, a second sign, trailing bytes
// or a value past 2^64-1 (from_chars reports it out of range) give nullopt.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Skips the white space before each word and stops once `words` is full, so "GET / HTTP/1.1 extra"
// with three slots returns 3 and the fourth word is never read. A line of only white space returns
// 0.
std::size_t first_words(std::string_view line, std::span<std::string_view> words) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < line.size() && count < words.size()) {
    while (at < line.size() && is_space(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_space(line[at])) ++at;
    if (at > start) words[count++] = line.substr(start, at - start);
  }
  return count;
}

std::expected<RequestLine, ProxyError> parse_request_line(std::string_view line) {
  std::array<std::string_view, 3> tokens;
  const std::size_t count = first_words(line, tokens);
  // Words after the third are ignored rather than refused.
  if (count < tokens.size()) {
    return std::unexpected(ProxyError::of(ProxyError::Kind::HttpParse, fmt::format("malformed request line: {}", line)));
  }
  return RequestLine{std::string(tokens[0]), std::string(tokens[1]), std::string(tokens[2])};
}

// The checks run in order and the first failure wins: encoding, then NUL, then line by line. A
// line with no colon at all is not flagged here; analyze_headers skips such lines.
std::optional<std::string> head_problem(std::string_view header_block) {
  if (!common::is_utf8(header_block)) return "header block is not UTF-8";
  if (header_block.find('\0') != std::string_view::npos) return "NUL byte in header block";
  std::optional<std::string> problem;
  for_each_line(header_block, [&](std::string_view line) {
    if (problem || line.empty()) return;
    // for_each_line has already removed one trailing CR, so any CR still present stands alone
    // inside the line.
    if (line.find('\r') != std::string_view::npos) {
      problem = "bare carriage return in header block";
    } else if (line.front() == ' ' || line.front() == '\t') {
      problem = "folded header line";
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view name = line.substr(0, colon);
      // A space before the colon makes the name fail the token test, which is how "Host : x" is
      // refused.
      if (name.empty() || !std::ranges::all_of(name, [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
        problem = "invalid header name";
      }
    }
  });
  return problem;
}

// Returns an empty Headers (nothing forwarded, no framing) for a block that is not UTF-8. Names
// are matched by case-insensitive prefix including the colon, so "Content-Length :" would not
// match here; head_problem refuses that spelling.
Headers analyze_headers(std::string_view header_block, std::string_view drop) {
  Headers h;
  if (!common::is_utf8(header_block)) return h;
  std::optional<std::string_view> last_coding;
  for_each_line(header_block, [&](std::string_view line) {
    if (ascii_istarts_with(line, "content-length:")) {
      // 15 is the length of "content-length:". Repeated headers with one value are accepted, while
      // "5" then "6" sets framing_problem. An unparsable value records a problem, but a later
      // valid one still sets content_length.
      const auto value = parse_decimal(trim(line.substr(15)));
      if (!value) {
        h.framing_problem = "unparsable Content-Length";
      } else if (h.content_length && *h.content_length != *value) {
        h.framing_problem = "conflicting Content-Length values";
      } else {
        h.content_length = value;
      }
      return;
    }
    // 18 is the length of "transfer-encoding:". Codings are read across every such line: chunked
    // records whether chunked appears anywhere, and last_coding keeps the final non-empty one, so
    // "chunked, gzip" sets chunked yet still fails the check below.
    if (ascii_istarts_with(line, "transfer-encoding:")) {
      std::string_view codings = line.substr(18);
      while (!codings.empty()) {
        const auto comma = codings.find(',');
        const std::string_view item = trim(codings.substr(0, comma));
        if (!item.empty()) last_coding = item;
        if (ascii_iequals(item, "chunked")) h.chunked = true;
        if (comma == std::string_view::npos) break;
        codings.remove_prefix(comma + 1);
      }
      return;
    }
    // The drop name matches only when a colon follows it directly, so drop "x-a" removes "X-A: 1"
    // but not "X-Ab: 1". Content-Length and Transfer-Encoding never reach here, having returned
    // above.
    if (ascii_istarts_with(line, "host:") || ascii_istarts_with(line, "connection:") ||
        ascii_istarts_with(line, "proxy-authorization:") || (!drop.empty() && ascii_istarts_with(line, drop) && line.substr(drop.size()).starts_with(':'))) {
      return;
    }
    if (trim(line).empty()) return;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // Name and value are trimmed of surrounding white space and kept in block order.
    h.forwarded.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  });
  // Only a body that ends with the chunked coding has a length we can find.
  if (last_coding && !ascii_iequals(*last_coding, "chunked") && !h.framing_problem) {
    // An earlier Content-Length problem is kept rather than replaced by this one.
    h.framing_problem = "Transfer-Encoding does not end with chunked";
  }
  return h;
}

// Only the first line, cut to 64 bytes, is read. "HTTP/1.1 204 No Content\r\n" gives 204;
// "HTTP/1.1 2000" and "ICY 200 OK" give 502. The code token must be exactly three bytes, so a
// longer or shorter number is refused before its digits are checked.
unsigned response_status(std::string_view first_read) {
  std::string_view line = first_read.substr(0, first_read.find_first_of("\r\n"));
  line = line.substr(0, std::min<std::size_t>(line.size(), 64));
  if (!common::is_utf8(line)) return 502;
  std::array<std::string_view, 2> tokens;
  const std::size_t count = first_words(line, tokens);
  if (count < tokens.size() || tokens[0].size() <= 4 || !tokens[0].starts_with("HTTP/") || tokens[1].size() != 3) return 502;
  std::string_view code = tokens[1];
  if (code.front() == '+') code.remove_prefix(1);
  if (!std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) return 502;
  unsigned value = 0;
  std::from_chars(code.data(), code.data() + code.size(), value);
  return value;
}

// Content-Length counts the body only: for 413 and message "too big" the body {"error":"too big"}
// is 19 bytes.
std::string error_response(unsigned status, std::string_view message) {
  const std::string body = fmt::format("{{\"error\":\"{}\"}}", message);
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                     message, body.size(), body);
}

// Keeps the message for error() and returns Error, so callers can return fail(...) directly.
ChunkedDecoder::Status ChunkedDecoder::fail(std::string message) {
  error_ = ProxyError::of(ProxyError::Kind::HttpParse, std::move(message));
  return Status::Error;
}

// Chunk extensions after ";" are cut before parsing, and the size is hexadecimal with an optional
// "+": "1a;name=v" gives 26. A "0x" prefix, an empty size or a value past 2^64-1 fails.
ChunkedDecoder::Status ChunkedDecoder::on_size_line(std::string_view line) {
  std::string_view size = trim(line);
  size = trim(size.substr(0, size.find(';')));
  std::string_view digits = size;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return fail(fmt::format("invalid chunk size: {}", trim(line)));
  }
  // The first test keeps the sum in the second from wrapping. Without keep_body_ no size limit
  // applies.
  if (keep_body_ && (value > kMaxBodyBytes || body_.size() + value > kMaxBodyBytes)) {
    return fail(std::string(kChunkedTooLarge));
  }
  remaining_ = value;
  // A zero size marks the last chunk; the next line is read as its trailer.
  state_ = value == 0 ? State::Trailer : State::Data;
  if (keep_body_ && value != 0) body_.reserve(body_.size() + value);
  return Status::NeedMore;
}

// Each pass consumes bytes for one state, looping until the slice is used up or the body ends. For
// "3\r\nabc\r\n0\r\n\r\nNEXT" it passes through Size, Data, DataEnd, Size and Trailer and returns
// Done with used 13, leaving "NEXT" to the caller.
ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view bytes, std::size_t& used) {
  used = 0;
  while (used < bytes.size()) {
    const std::string_view rest = bytes.substr(used);
    switch (state_) {
      case State::Data: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
        if (keep_body_) body_.append(rest.substr(0, take));
        remaining_ -= take;
        used += take;
        if (remaining_ == 0) state_ = State::DataEnd;
        break;
      }
      case State::Size:
      case State::DataEnd:
      case State::Trailer: {
        const auto nl = rest.find('\n');
        const std::size_t take = nl == std::string_view::npos ? rest.size() : nl + 1;
        // Counts the partial line carried over from earlier calls, so the 64 KiB bound holds
        // across slices.
        if (line_.size() + take > kMaxControlLine) {
          return fail(state_ == State::Size ? "invalid chunk size: line too long" : "chunk line too long");
        }
        line_.append(rest.substr(0, take));
        used += take;
        // Without a newline the partial line waits in line_ for the next call.
        if (nl == std::string_view::npos) break;
        const std::string line = std::exchange(line_, {});
        if (state_ == State::Size) {
          if (on_size_line(line) == Status::Error) return Status::Error;
        } else if (state_ == State::DataEnd) {
          state_ = State::Size;  // the line after a chunk's data, whatever it holds
        } else {
          // Only one line is read after the zero-size line; it ends the body whatever it holds.
          state_ = State::Done;
          return Status::Done;
        }
        break;
      }
      // Bytes offered after Done are left unconsumed.
      case State::Done: return Status::Done;
    }
  }
  return state_ == State::Done ? Status::Done : Status::NeedMore;
}

// Meant for a stream that closes before Done; in Size it reports the partial line collected so
// far.
ProxyError ChunkedDecoder::end_of_stream_error() const {
  switch (state_) {
    case State::Size: return ProxyError::of(ProxyError::Kind::HttpParse, fmt::format("invalid chunk size: {}", trim(line_)));
    case State::Data: return ProxyError::of(ProxyError::Kind::HttpParse, "failed to read chunk data: early eof");
    case State::DataEnd: return ProxyError::of(ProxyError::Kind::HttpParse, "failed to read chunk CRLF: early eof");
    case State::Trailer: return ProxyError::of(ProxyError::Kind::HttpParse, "failed to read chunk trailer: early eof");
    case State::Done: break;
  }
  return ProxyError::of(ProxyError::Kind::HttpParse, "chunked body ended early");
}

}  // namespace quorvin::proxy::http
