/*
 * Tests connect_upstream, a coroutine that tries a list of endpoints in order and returns the
 * first connected socket or an UpstreamConnect error. An optional OneWrite lets it send the
 * request with the connect itself. OneWrite's sent field tells the caller how much was taken, and
 * the caller writes the rest. A loopback acceptor answers as the upstream, and a port whose
 * acceptor has been closed gives a refused address.
 */
#include "proxy/state.hpp"

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quorvin::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The acceptor is destroyed on return, so the port it was bound to is closed and a connect to it
// is refused.
tcp::endpoint closed_endpoint(asio::io_context& io) {
  tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return gone.local_endpoint();
}

// Each address in turn, with and without the request riding on the connect: a refused address
// is passed over, and the request reaches the one that answers, whole, exactly once.
TEST(ConnectUpstream, TriesEachAddressAndTheRequestReachesTheOneThatAnswers) {
  asio::io_context io;
  tcp::acceptor listening(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint open = listening.local_endpoint();
  const tcp::endpoint closed = closed_endpoint(io);
  const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> endpoints;
    bool one_write;
    bool reaches;
  };
  const Case cases[] = {
      {"refused then open, request on the connect", {closed, open}, true, true},
      {"refused then open, plain connect", {closed, open}, false, true},
      {"only refused, request on the connect", {closed}, true, false},
      {"only refused, plain connect", {closed}, false, false},
  };
  for (const auto& c : cases) {
    OneWrite write{request};
    // Stays empty unless the coroutine runs to its end, which the ASSERT below checks.
    std::optional<std::expected<tcp::socket, ProxyError>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await connect_upstream(c.endpoints, "h", c.one_write ? &write : nullptr);
        },
        asio::detached);
    // After the previous case, run returned because it ran out of work, which leaves the context
    // stopped; restart is needed before it can run again.
    io.restart();
    io.run();
    ASSERT_TRUE(result) << c.name;
    if (!c.reaches) {
      ASSERT_FALSE(*result) << c.name;
      EXPECT_EQ(result->error().kind, ProxyError::Kind::UpstreamConnect) << c.name;
      // With every address refused, the error's cause is the refusal text.
      EXPECT_EQ(result->error().cause, "Connection refused") << c.name;
      continue;
    }
    ASSERT_TRUE(*result) << c.name << ": " << result->error().message();
    tcp::socket& socket = **result;
    // The caller writes whatever the connect did not take.
    EXPECT_EQ(write.sent, c.one_write ? request.size() : 0U) << c.name;
    if (write.sent < request.size()) asio::write(socket, asio::buffer(request.substr(write.sent)));
    // A single small write keeps Nagle's algorithm; everything else answers without delay.
    tcp::no_delay no_delay;
    socket.get_option(no_delay);
    EXPECT_EQ(no_delay.value(), !c.one_write) << c.name;
    // Shutting down the send side gives the peer end of file, so the read below ends after the
    // whole request.
    socket.shutdown(tcp::socket::shutdown_send);

    // The connection was queued in the listen backlog, so accepting only now still finds it.
    tcp::socket peer = listening.accept();
    std::string got;
    boost::system::error_code ec;
    asio::read(peer, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(ec, asio::error::eof) << c.name;
    // Equality with the request, read up to end of file, shows it arrived whole and exactly once.
    EXPECT_EQ(got, request) << c.name;
  }
}

}  // namespace
}  // namespace quorvin::proxy
