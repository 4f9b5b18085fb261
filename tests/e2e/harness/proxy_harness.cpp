// Runs the proxy alone, with settings a run never makes (an external proxy, a short head
// timeout, a small connection limit), so that tests can reach every path.
//
// usage: quorvin_proxy_harness [--allow H]... [--deny H]... [--max-connections N]
//          [--head-timeout-ms N] [--external HOST:PORT [--external-auth USER:PASS] [--bypass H]...]
//          [--route KEY=UPSTREAM [ROUTE SETTING]...]...
// A route setting applies to the route named before it:
//   --credential-key SOURCE  --inject-mode header|url_path|query_param|basic_auth
//   --query-param-name NAME  --path-pattern PATTERN  --path-replacement PATTERN
//   --oauth2-token-url URL  --oauth2-client-id SOURCE  --oauth2-client-secret SOURCE  --oauth2-scope SCOPE
// Prints "token KEY=PHANTOM" for each route with a static credential (what an agent is
// given in its place), then "port=N" once listening; runs until its standard input closes.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "proxy/server.hpp"

namespace {

using quorvin::policy::InjectMode;

std::optional<InjectMode> inject_mode(const std::string& text) {
  if (text == "header") return InjectMode::Header;
  if (text == "url_path") return InjectMode::UrlPath;
  if (text == "query_param") return InjectMode::QueryParam;
  if (text == "basic_auth") return InjectMode::BasicAuth;
  return std::nullopt;
}

// Sets one of the route's own fields; false when `flag` names none or `value` is not one.
bool set_route_field(quorvin::policy::RouteConfig& route, const std::string& flag, const std::string& value) {
  const auto oauth2 = [&route]() -> quorvin::policy::OAuth2Settings& {
    if (!route.oauth2) route.oauth2.emplace();
    return *route.oauth2;
  };
  if (flag == "--credential-key") {
    route.credential_key = value;
  } else if (flag == "--inject-mode") {
    const auto mode = inject_mode(value);
    if (!mode) return false;
    route.inject_mode = *mode;
  } else if (flag == "--query-param-name") {
    route.query_param_name = value;
  } else if (flag == "--path-pattern") {
    route.path_pattern = value;
  } else if (flag == "--path-replacement") {
    route.path_replacement = value;
  } else if (flag == "--oauth2-token-url") {
    oauth2().token_url = value;
  } else if (flag == "--oauth2-client-id") {
    oauth2().client_id = value;
  } else if (flag == "--oauth2-client-secret") {
    oauth2().client_secret = value;
  } else if (flag == "--oauth2-scope") {
    oauth2().scope = value;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  (void)quorvin::common::log::init_from_env();
  quorvin::proxy::ProxyConfig config;
  // Clients of the harness send no token: the token is the binary's business, tested through it.
  config.lenient_connect_auth = true;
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
    } else if (config.routes.empty() || !set_route_field(config.routes.back(), flag, value)) {
      std::fprintf(stderr, "unknown flag or value: %s %s\n", flag.c_str(), value.c_str());
      return 2;
    }
  }
  quorvin::proxy::ProxyRuntime runtime;
  auto handle = quorvin::proxy::start_proxy(runtime, std::move(config));
  if (!handle) {
    std::fprintf(stderr, "Error: %s\n", handle.error().message().c_str());
    return 1;
  }
  for (const auto& [key, phantom] : handle->credential_values) {
    std::printf("token %s=%s\n", key.c_str(), phantom.c_str());
  }
  std::printf("port=%u\n", handle->port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
