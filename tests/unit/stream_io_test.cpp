#include "proxy/front/stream_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <string>
#include <vector>

namespace quorvin::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Pair {
  tcp::socket reader;
  tcp::socket writer;
};

Pair connected(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket writer(io);
  writer.connect(acceptor.local_endpoint());
  tcp::socket reader = acceptor.accept();
  reader.non_blocking(true);
  writer.non_blocking(true);
  return {std::move(reader), std::move(writer)};
}

// Everything the writer can queue without blocking: the reader then never has to wait.
std::size_t prefill(tcp::socket& writer) {
  const std::string block(64 * 1024, 'x');
  std::size_t queued = 0;
  while (true) {
    boost::system::error_code ec;
    const std::size_t n = writer.write_some(asio::buffer(block), ec);
    queued += n;
    if (ec) return queued;
  }
}

TEST(StreamIo, AReaderThatNeverWaitsStillLetsTheLoopServeOthers) {
  asio::io_context io;
  auto [reader, writer] = connected(io);
  const std::size_t queued = prefill(writer);
  ASSERT_GT(queued, 64U * 1024U);

  std::size_t read_total = 0;
  std::size_t read_when_other_ran = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<char> buffer(1024);
        while (read_total < queued) {
          auto [ec, n] = co_await read_some_now(reader, asio::buffer(buffer));
          if (ec) break;
          read_total += n;
        }
      },
      asio::detached);
  asio::post(io, [&] { read_when_other_ran = read_total; });
  io.run();

  EXPECT_EQ(read_total, queued);
  // The other handler ran long before the reader was through, not after it.
  EXPECT_LE(read_when_other_ran, static_cast<std::size_t>(fairness::kImmediateBudget) * 1024U);
}

}  // namespace
}  // namespace quorvin::proxy
