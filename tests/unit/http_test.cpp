/*
 * Tests the proxy's HTTP/1 helpers. head_problem screens a raw header block for lines two parsers
 * could frame differently. analyze_headers extracts body framing and the headers to forward.
 * response_status reads the status code from a response's first bytes, and error_response builds a
 * fixed JSON error reply. ChunkedDecoder decodes chunked bodies fed in arbitrary pieces, capped at
 * kMaxBodyBytes in total.
 */
#include <gtest/gtest.h>

#include <string>

#include "proxy/http/http.hpp"

namespace quorvin::proxy::http {
namespace {

// The refused cases are space before the colon, line folding with a leading space or tab, a bare
// CR, a NUL, a space in the name, an empty name and a non-UTF-8 byte. A line with no colon is not
// refused here.
TEST(HttpHead, ProblemsThatCouldSmuggleARequest) {
  struct Case {
    std::string block;
    bool refused;
  };
  // The explicit length 10 keeps the NUL inside the block; built from the bare literal, the string
  // would end before it.
  const Case cases[] = {
      {"Host: a\r\nX-Ok: 1\r\n", false},
      {"", false},
      {"Transfer-Encoding : chunked\r\n", true},
      {"X-A: 1\r\n continued\r\n", true},
      {"X-A: 1\r\n\tcontinued\r\n", true},
      {"X-A: 1\rX-B: 2\r\n", true},
      {std::string("X-A: a\0b\r\n", 10), true},
      {"X Y: 1\r\n", true},
      {": empty name\r\n", true},
      {"X-A: caf\xff\r\n", true},
      {"no colon line\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(head_problem(c.block).has_value(), c.refused) << c.block;
}

TEST(HttpHeaders, ForwardedListAndFraming) {
  const Headers h = analyze_headers(
      "Host: proxy\r\nContent-Length: +12\r\nConnection: keep-alive\r\nProxy-Authorization: Basic x\r\n"
      "X-Api-Key: agent-value\r\nKeep-Alive: 5\r\n  Spaced :  value  \r\nTE: trailers\r\nbare\r\n",
      "x-api-key");
  // A leading '+' on Content-Length is accepted, giving 12.
  EXPECT_EQ(h.content_length, 12U);
  EXPECT_FALSE(h.chunked);
  EXPECT_FALSE(h.framing_problem);
  // forwarded keeps header order and trims names and values. Host, Content-Length, Connection,
  // Proxy-Authorization, the colon-less line and the header named by the second argument (matched
  // regardless of case) are left out. Keep-Alive and TE are kept.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Keep-Alive", "5"}, {"Spaced", "value"}, {"TE", "trailers"}};
  EXPECT_EQ(h.forwarded, expected);

  struct Case {
    const char* block;
    bool chunked;
    std::optional<std::uint64_t> length;
    bool problem;
  };
  // Chunked must be the last transfer coding, matched regardless of case; chunked before gzip, or
  // gzip alone, is a framing problem. Repeated Content-Length passes only when the values agree,
  // and on disagreement the first value is kept and a problem is flagged. A lone '+', a minus sign
  // or letters give no length at all.
  const Case cases[] = {
      {"Transfer-Encoding: gzip, Chunked\r\n", true, std::nullopt, false},
      {"Transfer-Encoding: chunked, gzip\r\n", true, std::nullopt, true},
      {"Transfer-Encoding: gzip\r\n", false, std::nullopt, true},
      {"Content-Length: abc\r\n", false, std::nullopt, true},
      {"Content-Length: -1\r\n", false, std::nullopt, true},
      {"Content-Length: +\r\n", false, std::nullopt, true},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", false, 5, true},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", false, 5, false},
      {"Content-Length: 0\r\n", false, 0, false},
  };
  for (const auto& c : cases) {
    const Headers x = analyze_headers(c.block);
    EXPECT_EQ(x.chunked, c.chunked) << c.block;
    EXPECT_EQ(x.content_length, c.length) << c.block;
    EXPECT_EQ(x.framing_problem.has_value(), c.problem) << c.block;
  }
}

// The version text after 'HTTP/' is not checked ('HTTP/ 200' gives 200), and a '+' sign is read
// ('+99' gives 99). Four digits, a cut-off or non-digit code, no version field or a wrong prefix
// all give 502.
TEST(HttpStatus, FromTheFirstBytesOnly) {
  struct Case {
    std::string_view bytes;
    unsigned status;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},        {"HTTP/1.0 404 Not Found\r\n", 404}, {"HTTP/1.1 +99 x\r\n", 99},
      {"HTTP/1.1 2000 OK\r\n", 502},       {"HTTP/ 200 OK\r\n", 200},           {"HTTP/1.1\r\n", 502},
      {"HTTX/1.1 200 OK\r\n", 502},       {"HTTP 200 OK\r\n", 502},
      {"garbage", 502},                    {"HTTP/1.1 20", 502},                {"HTTP/1.1 2x0 OK", 502},
  };
  for (const auto& c : cases) EXPECT_EQ(response_status(c.bytes), c.status) << c.bytes;
}

// Content-Length is the body's byte length. The JSON wrapper is 12 bytes, so 'Forbidden' (9) gives
// 21, and the 45-byte Bad Gateway message gives 57.
TEST(HttpErrorResponse, ExactBytes) {
  EXPECT_EQ(error_response(403, "Forbidden"),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n"
            "{\"error\":\"Forbidden\"}");
  EXPECT_NE(error_response(502, "Bad Gateway: OAuth2 not supported via CONNECT").find("Content-Length: 57"),
            std::string::npos);
}

// Feeds the input in pieces of `step` bytes.
std::pair<ChunkedDecoder::Status, std::string> decode(std::string_view input, std::size_t step) {
  ChunkedDecoder d;
  ChunkedDecoder::Status status = ChunkedDecoder::Status::NeedMore;
  // Feeding stops at the first status other than NeedMore, so bytes after Done or Error are never
  // passed in.
  for (std::size_t at = 0; at < input.size() && status == ChunkedDecoder::Status::NeedMore; at += step) {
    std::size_t used = 0;
    status = d.feed(input.substr(at, step), used);
  }
  if (status == ChunkedDecoder::Status::Error) return {status, d.error().message()};
  // Input that runs out while the decoder still needs more is reported through
  // end_of_stream_error, such as early eof inside chunk data, or an invalid size when nothing
  // arrived at all.
  if (status == ChunkedDecoder::Status::NeedMore) return {status, d.end_of_stream_error().message()};
  return {status, d.body()};
}

// Every case is fed in 1-, 3- and 1000-byte pieces and must give the same status and text, so the
// decoder must keep its place across feed calls, even mid size line or mid data.
TEST(ChunkedBody, DecodesInAnyPieces) {
  struct Case {
    std::string_view input;
    ChunkedDecoder::Status status;
    std::string_view result;
  };
  using S = ChunkedDecoder::Status;
  // Chunk extensions after ';' are ignored and a '+' sign is read. Hex 1000001 is refused from its
  // size line alone as over the limit, while eighteen hex digits are an invalid size rather than a
  // large one.
  const Case cases[] = {
      {"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", S::Done, "hello world"},
      {"1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", S::Done, "abcdefghijklmnopqrstuvwxyz"},
      {"+3\r\nabc\r\n0\r\n\r\n", S::Done, "abc"},
      {"0\r\n\r\n", S::Done, ""},
      {"zz\r\n", S::Error, "HTTP parse error: invalid chunk size: zz"},
      {"\r\n", S::Error, "HTTP parse error: invalid chunk size: "},
      {"5\r\nhel", S::NeedMore, "HTTP parse error: failed to read chunk data: early eof"},
      {"", S::NeedMore, "HTTP parse error: invalid chunk size: "},
      {"1000001\r\n", S::Error, "HTTP parse error: chunked body exceeds size limit"},
      {"ffffffffffffffffff\r\n", S::Error, "HTTP parse error: invalid chunk size: ffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {1U, 3U, 1000U}) {
      const auto [status, result] = decode(c.input, step);
      EXPECT_EQ(status, c.status) << c.input << " step " << step;
      EXPECT_EQ(result, c.result) << c.input << " step " << step;
    }
  }
}

// The test assumes kMaxBodyBytes is 0x1000000. Two chunks of hex 800000 bytes are each exactly
// half and together reach the limit and pass, while one byte more is refused, so the cap is on the
// sum, not on each chunk.
TEST(ChunkedBody, LimitIsOnTheSumOfChunks) {
  const std::string half(kMaxBodyBytes / 2, 'x');
  const std::string size = "800000\r\n";
  std::string exact = size + half + "\r\n" + size + half + "\r\n0\r\n\r\n";
  // Pieces of 1 MiB keep the 16 MiB inputs quick to feed.
  EXPECT_EQ(decode(exact, 1 << 20).first, ChunkedDecoder::Status::Done);
  std::string over = size + half + "\r\n" + size + half + "\r\n1\r\nx\r\n0\r\n\r\n";
  EXPECT_EQ(decode(over, 1 << 20).second, "HTTP parse error: chunked body exceeds size limit");
}

}  // namespace
}  // namespace quorvin::proxy::http
