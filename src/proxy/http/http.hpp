#pragma once

// The HTTP/1.1 pieces of the reverse path that only look at bytes: request lines, header
// rules, the chunked body decoder, the upstream status, and the JSON error answers.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/error.hpp"

namespace quorvin::proxy::http {

inline constexpr std::uint64_t kMaxBodyBytes = 16ULL * 1024 * 1024;
// The decoder's error for a chunked body past kMaxBodyBytes (answered 413).
inline constexpr std::string_view kChunkedTooLarge = "chunked body exceeds size limit";

struct RequestLine {
  std::string method;
  std::string target;
  std::string version;
};

// "METHOD TARGET VERSION"; HttpParse "malformed request line: {}" with fewer than three tokens.
// The first `words.size()` pieces of `line`, split at runs of white space (the rest is
// ignored); how many it had.
std::size_t first_words(std::string_view line, std::span<std::string_view> words);

std::expected<RequestLine, ProxyError> parse_request_line(std::string_view line);

// Why a request head must not be forwarded, if it must not: anything an upstream could
// read differently from us (white space before a colon, folded lines, bare CR, NUL, a
// header name that is not a token, text that is not UTF-8).
std::optional<std::string> head_problem(std::string_view header_block);

struct Headers {
  std::vector<std::pair<std::string, std::string>> forwarded;  // in order
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  // Framing we refuse rather than guess at: an unparsable or contradictory Content-Length,
  // a Transfer-Encoding whose last coding is not chunked.
  std::optional<std::string> framing_problem;
};

// The forwarded headers without Host, Content-Length, Transfer-Encoding, Connection,
// Proxy-Authorization and `drop` (any letter case), and the request's body framing.
Headers analyze_headers(std::string_view header_block, std::string_view drop = {});

// The status of an upstream answer from its first bytes; 502 when they are not a status line.
unsigned response_status(std::string_view first_read);

// "HTTP/1.1 {status} {message}" with a JSON body {"error":"{message}"}.
std::string error_response(unsigned status, std::string_view message);

// Decodes a chunked body fed in pieces. Bounded: the body may not exceed kMaxBodyBytes and a
// size or trailer line may not exceed 64 KiB.
class ChunkedDecoder {
 public:
  enum class Status { NeedMore, Done, Error };
  // Without `keep_body` it only finds the body's end (for a body passed on as it streams),
  // keeping nothing and setting no size limit.
  explicit ChunkedDecoder(bool keep_body = true) : keep_body_(keep_body) {}
  // Consumes bytes; returns Done once the last chunk and its trailer line are read (the
  // number of bytes it used is in `used`), Error with `error()` set on bad input.
  Status feed(std::string_view bytes, std::size_t& used);
  // What an early end of the stream means in the current state.
  [[nodiscard]] ProxyError end_of_stream_error() const;
  [[nodiscard]] const std::string& body() const { return body_; }
  std::string take_body() { return std::move(body_); }
  [[nodiscard]] const ProxyError& error() const { return error_; }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done };
  Status fail(std::string message);
  Status on_size_line(std::string_view line);

  bool keep_body_;
  State state_ = State::Size;
  std::string line_;
  std::uint64_t remaining_ = 0;
  std::string body_;
  ProxyError error_{ProxyError::Kind::HttpParse, {}, {}};
};

}  // namespace quorvin::proxy::http
