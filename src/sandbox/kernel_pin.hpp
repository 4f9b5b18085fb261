#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvin::sandbox {

// Egress pinning: the agent's traffic may reach only these loopback ports.
struct KernelPinConfig {
  // Loopback ports the agent may connect to (never bind or listen on, unless also below).
  std::vector<std::uint16_t> allowed_local_ports;
  // Loopback ports the agent may bind to and listen on.
  std::vector<std::uint16_t> listen_ports;
  std::uint16_t proxy_port = 0;
  // Loopback ports an ephemeral bind of the agent's never gets and a listen never uses
  // (where a route's upstream listens: the agent must not catch its credential if the
  // service is down; and the ports it may only connect to).
  std::vector<std::uint16_t> reserved_ports;
  // Transparent egress: a TCP connect to anywhere but this machine is made to this loopback
  // port instead (0: refused, as before), after `expect_redirect` was told the connection's
  // source port and where it was meant to go; `forget_redirect` when the connect failed.
  std::uint16_t transparent_port = 0;
  std::function<void(std::uint16_t source_port, const sockaddr_storage& destination)> expect_redirect;
  std::function<void(std::uint16_t source_port)> forget_redirect;
  // And its name lookups: DNS to any server goes to this UDP port of 127.0.0.1, a connect to
  // the C library's name-service cache socket to this socket file (0 and empty: not served).
  std::uint16_t resolver_port = 0;
  std::string name_service_path;
  // Told each socket (our copy, borrowed for the call) once it is connected to the resolver:
  // the resolver answers datagrams from those sockets' addresses only.
  std::function<void(int socket)> expect_resolver_client;
};

}  // namespace quorvin::sandbox
