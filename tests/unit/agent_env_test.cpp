#include <gtest/gtest.h>

#include "cli/agent_env.hpp"

namespace quorvin::cli {
namespace {

policy::RouteConfig route(std::string prefix, std::optional<std::string> credential_key = std::nullopt,
                          std::optional<std::string> env_var = std::nullopt) {
  policy::RouteConfig r;
  r.prefix = std::move(prefix);
  r.upstream = "https://upstream.test/";
  r.credential_key = std::move(credential_key);
  r.env_var = std::move(env_var);
  return r;
}

TEST(AgentEnv, ProxyPairsWithoutCaFile) {
  ProxyFacts facts;
  facts.port = 40123;
  facts.proxy_token = "0a1b";
  const std::string url = "http://quorvin:0a1b@127.0.0.1:40123";
  const std::string none = "localhost,127.0.0.1";
  EXPECT_EQ(proxy_environment(facts), (EnvPairs{{"HTTP_PROXY", url},
                                                {"HTTPS_PROXY", url},
                                                {"ALL_PROXY", url},
                                                {"NO_PROXY", none},
                                                {"http_proxy", url},
                                                {"https_proxy", url},
                                                {"all_proxy", url},
                                                {"no_proxy", none},
                                                {"NODE_USE_ENV_PROXY", "1"}}));
}

TEST(AgentEnv, CaPairsFollowInOrder) {
  ProxyFacts facts;
  facts.port = 1;
  facts.ca_bundle_path = "/tmp/ca-\xff.crt";  // not UTF-8: the byte becomes U+FFFD
  const EnvPairs env = proxy_environment(facts);
  ASSERT_EQ(env.size(), 15U);
  const char* names[] = {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "NODE_EXTRA_CA_CERTS",
                         "AWS_CA_BUNDLE", "GIT_SSL_CAINFO"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(env[9 + i].first, names[i]);
    EXPECT_EQ(env[9 + i].second, "/tmp/ca-\xef\xbf\xbd.crt");
  }
}

TEST(AgentEnv, RouteUrlsAndNames) {
  ProxyFacts facts;
  facts.port = 40123;
  const EnvPairs env = route_environment(facts, {route("/billing/"), route("my-svc"), route("//ünï.v2//")});
  const std::string billing = "http://127.0.0.1:40123/billing";
  const std::string svc = "http://127.0.0.1:40123/my-svc";
  const std::string uni = "http://127.0.0.1:40123/ünï.v2";
  EXPECT_EQ(env, (EnvPairs{{"BILLING_BASE_URL", billing},
                           {"BILLING_API_URL", billing},
                           {"BILLING_API_BASE_URL", billing},
                           {"MY-SVC_BASE_URL", svc},
                           {"MY-SVC_API_URL", svc},
                           {"MY-SVC_API_BASE_URL", svc},
                           {"üNï.V2_BASE_URL", uni},
                           {"üNï.V2_API_URL", uni},
                           {"üNï.V2_API_BASE_URL", uni}}));
}

TEST(AgentEnv, PhantomTokenVariable) {
  ProxyFacts facts;
  facts.port = 2;
  facts.credential_keys = {"billing", "mail", "files", "oauth", "plain"};
  facts.credential_values = {
      {"billing", "phantom-1"}, {"mail", "phantom-2"}, {"files", "phantom-3"}, {"plain", "phantom-4"}};
  struct Case {
    policy::RouteConfig route;
    std::optional<std::pair<std::string, std::string>> token;
  };
  const Case cases[] = {
      {route("billing", "billing_api_key"), std::pair{"BILLING_API_KEY", "phantom-1"}},
      {route("mail", "env://MAIL_SECRET"), std::nullopt},
      {route("mail", "env://MAIL_SECRET", "MAIL_TOKEN"), std::pair{"MAIL_TOKEN", "phantom-2"}},
      {route("files", "file:///run/secret", "files_token"), std::pair{"files_token", "phantom-3"}},
      {route("/plain/", std::nullopt, "PLAIN_TOKEN"), std::pair{"PLAIN_TOKEN", "phantom-4"}},
      {route("plain"), std::nullopt},
      // Only an OAuth2 credential: held, but with no value the agent could present.
      {route("oauth", "oauth_key", "OAUTH_TOKEN"), std::nullopt},
      // No credential held for the route.
      {route("other", "other_key", "OTHER_TOKEN"), std::nullopt},
  };
  for (const auto& c : cases) {
    const EnvPairs env = route_environment(facts, {c.route});
    ASSERT_EQ(env.size(), c.token ? 4U : 3U) << c.route.prefix;
    if (c.token) {
      EXPECT_EQ(env.back(), *c.token) << c.route.prefix;
    }
  }
}

TEST(AgentEnv, BlockAllHasNoRoutePairs) {
  ProxyFacts facts;
  facts.port = 3;
  facts.ca_bundle_path = "/tmp/ca.crt";
  EXPECT_TRUE(route_environment(facts, {}).empty());
  EXPECT_EQ(proxy_environment(facts).size(), 15U);
}

}  // namespace
}  // namespace quorvin::cli
