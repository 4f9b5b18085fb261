// Runs the proxy alone, with settings a run never makes (an external proxy, a short head
// timeout, a small connection limit), so that tests can reach every path.
//
// usage: quorvin_proxy_harness [--allow H]... [--deny H]... [--max-connections N]
//          [--head-timeout-ms N] [--external HOST:PORT [--external-auth USER:PASS] [--bypass H]...]
//          [--route KEY=UPSTREAM]...
// Prints "port=N" once listening; runs until its standard input closes.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/log.hpp"
#include "proxy/server.hpp"

int main(int argc, char** argv) {
  quorvin::common::log::init_from_env();
  quorvin::proxy::ProxyConfig config;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--allow") {
      config.allowed_hosts.push_back(value);
    } else if (flag == "--deny") {
      config.denied_hosts.push_back(value);
    } else if (flag == "--max-connections") {
      config.max_connections = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--head-timeout-ms") {
      config.head_timeout = std::chrono::milliseconds(std::atoi(value.c_str()));
    } else if (flag == "--external") {
      if (!config.external_proxy) config.external_proxy.emplace();
      config.external_proxy->address = value;
    } else if (flag == "--external-auth") {
      const auto colon = value.find(':');
      config.external_proxy->auth = quorvin::proxy::ExternalProxyAuth{value.substr(0, colon), value.substr(colon + 1)};
    } else if (flag == "--bypass") {
      if (!config.external_proxy) config.external_proxy.emplace();
      config.external_proxy->bypass_hosts.push_back(value);
    } else if (flag == "--route") {
      const auto eq = value.find('=');
      quorvin::policy::RouteConfig route;
      route.prefix = value.substr(0, eq);
      route.upstream = value.substr(eq + 1);
      config.routes.push_back(std::move(route));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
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
