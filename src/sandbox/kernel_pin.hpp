#pragma once

#include <cstdint>
#include <vector>

namespace quorvin::sandbox {

// Egress pinning: the agent's traffic may reach only these loopback ports.
struct KernelPinConfig {
  std::vector<std::uint16_t> allowed_local_ports;
  std::uint16_t proxy_port = 0;
};

}  // namespace quorvin::sandbox
