#pragma once
// Sockets the proxy opens itself (accept4, socket), handed to asio.

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quorvin::proxy {

// Takes ownership of fd (a fresh stream socket); closes it on failure.
inline boost::system::error_code adopt_socket(boost::asio::ip::tcp::socket& socket,
                                              const boost::asio::ip::tcp& protocol, int fd) {
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace quorvin::proxy
