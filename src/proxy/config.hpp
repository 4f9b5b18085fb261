#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "records/records.hpp"

namespace quorvin::proxy {

// What the proxy is started with: read by every part of it, so kept apart from the server.
struct ProxyConfig {
  // Absent: every host passes the allow step. A list, even an empty one: only its entries do
  // (empty is the run's "refuse every host").
  std::optional<std::vector<std::string>> allowed_hosts;
  std::vector<std::string> denied_hosts;
  std::vector<policy::RouteConfig> routes;
  std::optional<policy::ExternalProxySettings> external_proxy;
  boost::asio::ip::address listen_address = boost::asio::ip::address_v4::loopback();
  std::uint16_t listen_port = 0;
  std::uint64_t max_connections = 256;  // 0: no limit
  bool lenient_connect_auth = false;
  // A second listener for the connections the supervisor redirects from a pinned agent.
  bool transparent = false;
  // How long a client may take to send its request head.
  std::chrono::milliseconds head_timeout{30'000};
  // Under egress pinning this machine's own services are the pin's to open: the proxy reaches
  // a loopback, unspecified or own address only on these ports, on a port an exact allowed
  // entry names, or as a route's upstream.
  bool guard_local = false;
  std::vector<std::uint16_t> allowed_local_ports;
  // Distinct names looked up for the agent under one allowed wildcard, past which new ones
  // are refused (0: no limit).
  std::uint32_t wildcard_name_limit = 256;
  // A tunnel that carries nothing either way this long is closed.
  std::chrono::milliseconds tunnel_idle_timeout{15 * 60'000};
};

}  // namespace quorvin::proxy
