// The request-head reader run over an in-memory stream that hands out the input in pieces of
// fuzzed sizes, then the request line and header rules of the reverse path over what it read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "fuzz_input.hpp"
#include "proxy/http/head_reader.hpp"
#include "proxy/http/http.hpp"

namespace {

namespace asio = boost::asio;
using quorvin::proxy::RequestHead;
namespace http = quorvin::proxy::http;

// Serves `data` through async_read_some, at most `piece(i)` bytes per read; at the end either
// end of stream or a connection reset.
class MemoryStream {
 public:
  using executor_type = asio::io_context::executor_type;

  MemoryStream(executor_type executor, std::string_view data, std::uint8_t piece_seed, bool reset_at_end)
      : executor_(executor), data_(data), state_(piece_seed | 1u), max_piece_(piece_seed), reset_(reset_at_end) {}

  executor_type get_executor() const { return executor_; }
  [[nodiscard]] std::size_t unread() const { return data_.size(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (data_.empty()) {
            ec = reset_ ? make_error_code(asio::error::connection_reset) : make_error_code(asio::error::eof);
          } else {
            n = asio::buffer_copy(into, asio::buffer(data_.data(), std::min(next_piece(), data_.size())));
            data_.remove_prefix(n);
          }
          asio::post(executor_, asio::append(std::move(handler), ec, n));
        },
        token, buffers);
  }

 private:
  std::size_t next_piece() {
    if (max_piece_ == 0) return data_.size();
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % max_piece_;
  }

  executor_type executor_;
  std::string_view data_;
  std::uint32_t state_;
  std::size_t max_piece_;
  bool reset_;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void check_header_rules(std::string_view block) {
  const auto problem = http::head_problem(block);
  constexpr std::string_view kDrop = "X-Api-Key";
  const http::Headers headers = http::analyze_headers(block, kDrop);
  if (problem) return;
  // A head we would forward never carries on a header that we own or remove.
  for (const auto& [name, value] : headers.forwarded) {
    const std::string low = ascii_lower(name);
    QUORVIN_FUZZ_CHECK(low != "host" && low != "content-length" && low != "transfer-encoding" &&
                       low != "connection" && low != "proxy-authorization" && low != "x-api-key");
    QUORVIN_FUZZ_CHECK(!name.empty() && !is_blank(name.front()) && !is_blank(name.back()));
    QUORVIN_FUZZ_CHECK(value.empty() || (!is_blank(value.front()) && !is_blank(value.back())));
  }
}

void check_request_line(std::string_view line) {
  const auto parsed = http::parse_request_line(line);
  if (!parsed) return;
  for (const std::string* token : {&parsed->method, &parsed->target, &parsed->version}) {
    QUORVIN_FUZZ_CHECK(!token->empty());
    QUORVIN_FUZZ_CHECK(std::ranges::none_of(*token, is_blank));
    QUORVIN_FUZZ_CHECK(line.find(*token) != std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvin::fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const std::uint8_t piece_seed = in.byte();
  std::string bytes(in.rest());
  // Now and then a head past the size limits: the input repeated beyond 64 KiB.
  if ((flags & 0x80) != 0 && !bytes.empty()) {
    const std::string unit = bytes;
    while (bytes.size() <= quorvin::proxy::kMaxHeaderBlock + 16) bytes += unit;
  }

  asio::io_context io;
  MemoryStream stream(io.get_executor(), bytes, piece_seed, (flags & 1) != 0);
  RequestHead head;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        head = co_await quorvin::proxy::read_request_head(stream);
        finished = true;
      },
      asio::detached);
  io.run();
  QUORVIN_FUZZ_CHECK(finished);

  const std::string_view input(bytes);
  switch (head.status) {
    case RequestHead::Status::Closed: QUORVIN_FUZZ_CHECK(input.empty()); return 0;
    case RequestHead::Status::TooLarge: QUORVIN_FUZZ_CHECK(input.size() > quorvin::proxy::kMaxHeaderBlock); return 0;
    case RequestHead::Status::Error: QUORVIN_FUZZ_CHECK((flags & 1) != 0); return 0;
    case RequestHead::Status::Ok: break;
  }
  QUORVIN_FUZZ_CHECK(input.starts_with(head.line));
  QUORVIN_FUZZ_CHECK(head.line.empty() || std::string_view(" \t\r\n").find(head.line.back()) == std::string_view::npos);
  // What was read beyond the head is what came last out of the stream.
  QUORVIN_FUZZ_CHECK(input.substr(0, input.size() - stream.unread()).ends_with(head.rest));
  QUORVIN_FUZZ_CHECK(head.rest.size() <= quorvin::proxy::kHeadReadBuffer);
  QUORVIN_FUZZ_CHECK(head.headers.size() <= quorvin::proxy::kMaxHeaderBlock);
  QUORVIN_FUZZ_CHECK(head.line.size() + head.headers.size() + head.rest.size() <= input.size());
  // The header lines follow the request line as they were received.
  const auto first_end = input.find('\n');
  if (first_end == std::string_view::npos) {
    QUORVIN_FUZZ_CHECK(head.headers.empty());
  } else {
    QUORVIN_FUZZ_CHECK(input.substr(first_end + 1, head.headers.size()) == head.headers);
  }

  check_request_line(head.line);
  check_header_rules(head.headers);
  return 0;
}
