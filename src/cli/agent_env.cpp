#include "cli/agent_env.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "common/text.hpp"

namespace quorvin::cli {
namespace {

// ASCII upper-casing; other characters (non-ASCII letters included) are kept as they are.
std::string upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return out;
}

std::string_view trim_slashes(std::string_view prefix) {
  while (prefix.starts_with('/')) prefix.remove_prefix(1);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  return prefix;
}

}  // namespace

EnvPairs proxy_environment(const ProxyFacts& facts) {
  // The run's token as the password: clients send it unprompted (Basic proxy credentials),
  // and no process outside the run, which never sees this environment, can use the proxy.
  const std::string url = facts.proxy_token.empty()
                              ? fmt::format("http://127.0.0.1:{}", facts.port)
                              : fmt::format("http://quorvin:{}@127.0.0.1:{}", facts.proxy_token, facts.port);
  // Only the proxy itself is reached directly.
  const std::string no_proxy = "localhost,127.0.0.1";
  // Tools disagree on which spelling they read, so both are set.
  EnvPairs env = {
      {"HTTP_PROXY", url}, {"HTTPS_PROXY", url}, {"ALL_PROXY", url}, {"NO_PROXY", no_proxy},
      {"http_proxy", url}, {"https_proxy", url}, {"all_proxy", url}, {"no_proxy", no_proxy},
      // Node's own fetch and https read the variables above only when asked (Node 22.21,
      // 24.5 and later; older releases ignore it).
      {"NODE_USE_ENV_PROXY", "1"},
  };
  if (facts.wgetrc_path) env.emplace_back("WGETRC", common::utf8_lossy(*facts.wgetrc_path));
  if (facts.ca_bundle_path) {
    const std::string path = common::utf8_lossy(*facts.ca_bundle_path);
    // One variable per client family: OpenSSL, Python requests, curl, Node, the AWS SDKs, git.
    for (const char* name : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "NODE_EXTRA_CA_CERTS",
                             "AWS_CA_BUNDLE", "GIT_SSL_CAINFO"}) {
      env.emplace_back(name, path);
    }
  }
  return env;
}

EnvPairs route_environment(const ProxyFacts& facts, const std::vector<policy::RouteConfig>& routes) {
  EnvPairs env;
  for (const auto& route : routes) {
    const std::string name(trim_slashes(route.prefix));
    const std::string name_upper = upper(name);
    const std::string base_url = fmt::format("http://127.0.0.1:{}/{}", facts.port, name);
    for (const char* suffix : {"BASE_URL", "API_URL", "API_BASE_URL"}) {
      env.emplace_back(fmt::format("{}_{}", name_upper, suffix), base_url);
    }
    // What the agent presents to the route: a static credential's phantom token, or the
    // stand-in of a route without one (OAuth2, or none).
    const auto value = facts.credential_values.find(name);
    if (value == facts.credential_values.end()) continue;
    if (route.env_var) {
      env.emplace_back(*route.env_var, value->second);
    } else if (route.credential_key && route.credential_key->find("://") == std::string::npos) {
      // A plain key name; "env://" and "file://" sources name where the secret lives, not a variable.
      env.emplace_back(upper(*route.credential_key), value->second);
    }
  }
  return env;
}

}  // namespace quorvin::cli
