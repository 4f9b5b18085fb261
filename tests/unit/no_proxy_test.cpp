/*
 * Checks two helpers that decide which allowed hosts bypass the proxy. authority_key turns a
 * target into a lowercased host:port key, adding :443 when no port follows. no_proxy_hosts keeps
 * each allowed entry, in its original spelling, whose port is one of the direct ports and whose
 * key is not a route upstream.
 */
#include <gtest/gtest.h>

#include "proxy/no_proxy.hpp"

namespace quorvin::proxy {
namespace {

TEST(AuthorityKey, LowercasesAndDefaultsToPort443) {
  struct Case {
    std::string_view target;
    std::string_view key;
  };
  // An unbracketed IPv6 literal such as ::1 gets no :443, since its colons already count as a
  // port.
  constexpr Case cases[] = {
      {"API.Example.Test", "api.example.test:443"},
      {"api.example.test:8443", "api.example.test:8443"},
      {"[::1]", "[::1]:443"},
      {"[::1]:8443", "[::1]:8443"},
      {"host:abc", "host:abc"},  // a colon counts as a port, valid or not
      {"::1", "::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(authority_key(c.target), c.key) << c.target;
}

TEST(NoProxyHosts, DirectPortsAndRouteUpstreams) {
  const std::vector<std::string> allowed = {"api.test",    "API.test:8443", "[::1]", "[::1]:8443", "db.test:5432",
                                            "Route.Test",  "x.test:abc",    "y.test:99999"};
  const std::set<std::string> upstreams = {"route.test:443"};
  // Route.Test drops out because its key, route.test:443, is an upstream. x.test:abc and
  // y.test:99999 appear only under port 443, so an unreadable or out-of-range port counts as the
  // default.
  EXPECT_EQ(no_proxy_hosts(allowed, {443, 5432}, upstreams),
            (std::vector<std::string>{"api.test", "[::1]", "db.test:5432", "x.test:abc", "y.test:99999"}));
  EXPECT_EQ(no_proxy_hosts(allowed, {8443}, upstreams), (std::vector<std::string>{"API.test:8443", "[::1]:8443"}));
  EXPECT_TRUE(no_proxy_hosts(allowed, {}, upstreams).empty());
  EXPECT_TRUE(no_proxy_hosts({}, {443}, {}).empty());
}

}  // namespace
}  // namespace quorvin::proxy
