#pragma once
// Sockets the proxy opens itself, handed to asio without the system calls asio would add.
//
// A descriptor made non-blocking by accept4 or socket (SOCK_NONBLOCK) is still switched
// again by asio at its first operation unless asio knows, and asio only learns it by making
// the switch itself. A descriptor given to asio is also taken for a possible duplicate, which
// costs a separate deregistration when it closes. Both are a system call per connection for
// nothing here: the descriptor is fresh, close-on-exec, and never duplicated, exactly what
// asio assumes of the sockets it opens itself.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quorvin::proxy {

namespace detail {

// The socket's implementation state is protected in asio's socket class; a pointer to the
// member taken through a derived class reaches it on any socket.
struct SocketStateAccess : boost::asio::ip::tcp::socket {
  static auto member() { return &SocketStateAccess::impl_; }
};

}  // namespace detail

// Takes ownership of fd (a fresh non-blocking stream socket); closes it on failure.
inline boost::system::error_code adopt_socket(boost::asio::ip::tcp::socket& socket,
                                              const boost::asio::ip::tcp& protocol, int fd) {
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  namespace ops = boost::asio::detail::socket_ops;
  auto& state = (socket.*detail::SocketStateAccess::member()).get_implementation().state_;
  state = static_cast<ops::state_type>((state | ops::user_set_non_blocking | ops::internal_non_blocking) &
                                       ~ops::possible_dup);
  return ec;
}

}  // namespace quorvin::proxy
