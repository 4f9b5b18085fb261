#pragma once
// Reads and writes that finish at once when the kernel can do them at once.
//
// asio queues the completion of every operation on its loop, and the loop polls its epoll
// once more before it resumes the coroutine: a system call for each read or write that had
// nothing to wait for, several per proxied request. A plain socket in non-blocking mode is
// read and written here directly and waits only when the kernel says it would block; TLS
// streams (and any other stream) keep asio's own operations.

#include <cstddef>
#include <tuple>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quorvin::proxy {

using IoResult = std::tuple<boost::system::error_code, std::size_t>;

namespace fairness {

// A coroutine whose reads and writes keep finishing at once would never hand its loop to
// another connection (a fast upstream streaming to a fast client): after this many in a row
// it yields once, the way each asio operation did. A real wait refills the budget. One
// counter per thread is one per running coroutine: a loop runs one coroutine at a time.
inline constexpr int kImmediateBudget = 32;
inline thread_local int immediate_left = kImmediateBudget;

template <typename Executor>
boost::asio::awaitable<void> spend_immediate(const Executor& executor) {
  if (--immediate_left > 0) co_return;
  immediate_left = kImmediateBudget;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace fairness

// `expect_wait`: the bytes are known not to be there yet (an answer to a request just sent).
// asio's own read then tries once and waits without changing the socket's registration,
// where a try here and a wait would cost a system call more.
template <typename Stream>
boost::asio::awaitable<IoResult> read_some_now(Stream& stream, boost::asio::mutable_buffer into,
                                               bool expect_wait = false) {
  constexpr auto await = boost::asio::as_tuple(boost::asio::use_awaitable);
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
    if (stream.non_blocking() && !expect_wait) {
      while (true) {
        boost::system::error_code ec;
        const std::size_t n = stream.read_some(into, ec);
        if (ec != boost::asio::error::would_block) {
          co_await fairness::spend_immediate(stream.get_executor());
          co_return IoResult{ec, n};
        }
        fairness::immediate_left = fairness::kImmediateBudget;
        auto [wait_ec] = co_await stream.async_wait(boost::asio::ip::tcp::socket::wait_read, await);
        if (wait_ec) co_return IoResult{wait_ec, 0};
      }
    }
  }
  fairness::immediate_left = fairness::kImmediateBudget;
  co_return co_await stream.async_read_some(into, await);
}

template <typename Stream>
boost::asio::awaitable<IoResult> write_all_now(Stream& stream, boost::asio::const_buffer data) {
  constexpr auto await = boost::asio::as_tuple(boost::asio::use_awaitable);
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
    if (stream.non_blocking()) {
      std::size_t done = 0;
      while (done < data.size()) {
        boost::system::error_code ec;
        done += stream.write_some(data + done, ec);
        if (ec == boost::asio::error::would_block) {
          fairness::immediate_left = fairness::kImmediateBudget;
          auto [wait_ec] = co_await stream.async_wait(boost::asio::ip::tcp::socket::wait_write, await);
          if (wait_ec) co_return IoResult{wait_ec, done};
        } else if (ec) {
          co_return IoResult{ec, done};
        }
      }
      co_await fairness::spend_immediate(stream.get_executor());
      co_return IoResult{boost::system::error_code{}, done};
    }
  }
  co_return co_await boost::asio::async_write(stream, data, await);
}

}  // namespace quorvin::proxy
