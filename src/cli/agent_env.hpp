#pragma once

// The environment that points the agent at the proxy: proxy variables, the CA bundle, and
// each route's base URL and phantom-token variable.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "records/records.hpp"

namespace quorvin::cli {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// What the running proxy tells the agent's environment.
struct ProxyFacts {
  std::uint16_t port = 0;
  std::optional<std::string> ca_bundle_path;
  std::set<std::string> credential_keys;
  std::map<std::string, std::string> credential_values;  // route key -> phantom token
  std::string proxy_token;  // the run's token: the proxy URLs carry it as their password
  std::optional<std::string> wgetrc_path;  // wget's settings for the run (it reads no CA variable)
};

// HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY, their lower-case forms, then the CA variables.
EnvPairs proxy_environment(const ProxyFacts& facts);
// NAME_BASE_URL, NAME_API_URL, NAME_API_BASE_URL and the phantom-token variable of each route.
EnvPairs route_environment(const ProxyFacts& facts, const std::vector<policy::RouteConfig>& routes);

}  // namespace quorvin::cli
