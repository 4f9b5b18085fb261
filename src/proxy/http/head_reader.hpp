#pragma once

// Reading an HTTP request head line by line through one fixed 8 KiB buffer, from a plain
// or a TLS stream. The caller bounds the time (by cancelling the stream).

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/front/stream_io.hpp"

namespace quorvin::proxy {

inline constexpr std::size_t kHeadReadBuffer = 8 * 1024;
inline constexpr std::size_t kMaxHeaderBlock = 65'536;

struct RequestHead {
  enum class Status { Ok, Closed, TooLarge, Error };
  Status status = Status::Ok;
  std::string line;     // the request line, trailing white space removed
  std::string headers;  // the header lines as received, line endings kept
  std::string rest;     // bytes read beyond the head
  std::string error;
};

// A line of nothing but whitespace: the end of a head.
inline bool blank_line(std::string_view line) {
  return std::ranges::all_of(line, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The peer's end: a close, or a TLS peer that closed without saying so.
inline bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
}

template <typename Stream>
boost::asio::awaitable<RequestHead> read_request_head(Stream& stream) {
  std::array<char, kHeadReadBuffer> buffer;  // NOLINT: filled by reads before use
  std::size_t begin = 0;
  std::size_t end = 0;
  RequestHead head;
  head.headers.reserve(512);
  bool first = true;
  while (true) {
    // Each line goes straight to where it belongs (the request line or the header block);
    // no single line may be longer than the whole header block may be.
    std::string& into = first ? head.line : head.headers;
    const std::size_t start = into.size();
    bool eof = false;
    while (true) {
      const std::string_view pending(buffer.data() + begin, end - begin);
      const auto nl = pending.find('\n');
      const std::size_t take = nl == std::string_view::npos ? pending.size() : nl + 1;
      if (into.size() - start + take > kMaxHeaderBlock + 1) {
        head.status = RequestHead::Status::TooLarge;
        co_return head;
      }
      into.append(pending.substr(0, take));
      begin += take;
      if (nl != std::string_view::npos) break;
      begin = end = 0;
      auto [ec, n] = co_await read_some_now(stream, boost::asio::buffer(buffer));
      if (is_end_of_stream(ec)) {
        eof = true;
        break;
      }
      if (ec) {
        head.status = RequestHead::Status::Error;
        head.error = ec.message();
        co_return head;
      }
      end = n;
    }
    if (first) {
      if (eof && head.line.empty()) {
        head.status = RequestHead::Status::Closed;
        co_return head;
      }
      std::string& line = head.line;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
      }
      first = false;
      if (eof) break;
      continue;
    }
    if (eof || blank_line(std::string_view(head.headers).substr(start))) {
      head.headers.resize(start);
      break;
    }
    if (head.headers.size() > kMaxHeaderBlock) {
      head.status = RequestHead::Status::TooLarge;
      co_return head;
    }
  }
  head.rest.assign(buffer.data() + begin, end - begin);
  co_return head;
}

}  // namespace quorvin::proxy
