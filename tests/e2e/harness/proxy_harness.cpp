// Runs the proxy alone, with settings a run never makes (a short head timeout, a small
// connection limit) and without the run's token, so that tests can reach those paths.
//
// usage: quorvin_proxy_harness [--allow H]... [--deny H]... [--max-connections N] [--head-timeout-ms N]
// Prints "port=N" once listening; runs until its standard input closes.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/log.hpp"
#include "proxy/front/server.hpp"

int main(int argc, char** argv) {
  (void)quorvin::common::log::init_from_env();
  quorvin::proxy::ProxyConfig config;
  // Clients of the harness send no token: the token is the binary's business, tested through it.
  config.lenient_connect_auth = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--allow") {
      // The first --allow makes a list (without one every host passes the allow step).
      if (!config.allowed_hosts) config.allowed_hosts.emplace();
      config.allowed_hosts->push_back(value);
    } else if (flag == "--deny") {
      config.denied_hosts.push_back(value);
    } else if (flag == "--max-connections") {
      config.max_connections = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--head-timeout-ms") {
      config.head_timeout = std::chrono::milliseconds(std::atoi(value.c_str()));
    } else {
      std::fprintf(stderr, "unknown flag: %s\n", flag.c_str());
      return 2;
    }
  }
  quorvin::proxy::ProxyRuntime runtime;
  auto handle = quorvin::proxy::start_proxy(runtime, std::move(config));
  if (!handle) {
    std::fprintf(stderr, "Error: %s\n", handle.error().message().c_str());
    return 1;
  }
  std::printf("port=%u\n", handle->port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
