/*
 * Tests the proxy's route helpers: how route keys and authority keys are normalized, how a request
 * target is split into a service and a path or stripped of an upstream's base path, how the
 * upstream URL and Host header are built, and when plain http is allowed. build_route_table turns
 * route configs into a table looked up by key or by authority, compiling preset and own endpoint
 * rules and failing the whole build on any bad route. Most tests are case tables checked in a
 * loop, with the input streamed into each failure message. The last test ties the helpers
 * together: a request addressed to the proxy by service name and one intercepted through a tunnel
 * must reach the same upstream URL and show endpoint rules the same path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/routes/route.hpp"

namespace quorvin::proxy {
namespace {

// The host is lowercased and ":443" is added only when no colon is present, so "::1" is taken as
// having a port and stays as it is.
TEST(AuthorityKey, LowercasesAndDefaultsToPort443) {
  struct Case {
    std::string_view target;
    std::string_view key;
  };
  constexpr Case cases[] = {
      {"API.Example.Test", "api.example.test:443"},
      {"api.example.test:8443", "api.example.test:8443"},
      {"[::1]", "[::1]:443"},
      {"[::1]:8443", "[::1]:8443"},
      {"host:abc", "host:abc"},  // a colon counts as a port, valid or not
      {"::1", "::1"},
  };
  // The target itself is streamed into the message so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(authority_key(c.target), c.key) << c.target;
}

using boost::asio::ip::make_address;

// A route config with only a prefix and an upstream set, everything else left at its defaults.
policy::RouteConfig config(std::string prefix, std::string upstream) {
  policy::RouteConfig c;
  c.prefix = std::move(prefix);
  c.upstream = std::move(upstream);
  return c;
}

// A hand-built Route for helpers that read only the upstream and base path, bypassing the table
// build.
Route with_base(std::string upstream, std::string base_path) {
  Route r;
  r.upstream = std::move(upstream);
  r.base_path = std::move(base_path);
  return r;
}

// ---- derivations that need no URL parsing ----

TEST(RouteKey, StripsEveryLeadingAndTrailingSlash) {
  struct Case {
    std::string_view prefix;
    std::string_view key;
  };
  // Only the outer slashes go: inner runs stay ("/a//b/" gives "a//b"), case is kept, and
  // all-slash or empty input gives "".
  constexpr Case cases[] = {
      {"/billing/", "billing"}, {"billing", "billing"}, {"///billing", "billing"}, {"billing//", "billing"},
      {"//a/b//", "a/b"},       {"Billing", "Billing"}, {"/", ""},                 {"", ""},
      {"/a//b/", "a//b"},
  };
  for (const auto& c : cases) EXPECT_EQ(route_key(c.prefix), c.key) << c.prefix;
}

// The service runs to the first slash after an optional leading one; a query is not split off, so
// "/billing?x=1" is all service, and the rest always starts with "/".
TEST(SplitServicePath, FirstComponentIsTheService) {
  struct Case {
    std::string_view target;
    std::string_view service;
    std::string_view rest;
  };
  constexpr Case cases[] = {
      {"/billing", "billing", "/"},
      {"/billing/", "billing", "/"},
      {"/billing/v1/", "billing", "/v1/"},
      {"/billing/v1/items?page=2", "billing", "/v1/items?page=2"},
      {"/billing?x=1", "billing?x=1", "/"},
      {"/billing/?x=1", "billing", "/?x=1"},
      {"http://host/path", "http:", "//host/path"},
      {"billing/x", "billing", "/x"},
      {"//x", "", "/x"},
      {"/", "", "/"},
      {"", "", "/"},
  };
  for (const auto& c : cases) {
    const auto split = split_service_path(c.target);
    EXPECT_EQ(split.service, c.service) << c.target;
    EXPECT_EQ(split.rest_path, c.rest) << c.target;
  }
}

// The base is removed only when followed by the end, "/" or "?", so "/api/v3x" is kept; an emptied
// path becomes "/", and a base after "?" is not matched.
TEST(StripBasePath, RemovesOnlyAWholeLeadingBasePath) {
  struct Case {
    std::string_view base;
    std::string_view target;
    std::string_view result;
  };
  constexpr Case cases[] = {
      {"/api/v3", "/api/v3/repos?x=1", "/repos?x=1"},
      {"/api/v3", "/api/v3/repos", "/repos"},
      {"/api/v3", "/api/v3", "/"},
      {"/api/v3", "/api/v3/", "/"},
      {"/api/v3", "/api/v3?x=1", "/?x=1"},
      {"/api/v3", "/api/v3?", "/?"},
      {"/api/v3", "/api/v3x/repos", "/api/v3x/repos"},
      {"/api/v3", "/other", "/other"},
      {"/api/v3", "/api", "/api"},
      {"/api/v3", "/x?/api/v3", "/x?/api/v3"},
      {"", "/api/v3/repos?x=1", "/api/v3/repos?x=1"},
      {"", "*", "*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_base_path(c.target, with_base("https://h" + std::string(c.base), std::string(c.base))), c.result)
        << c.base << " " << c.target;
  }
}

TEST(UpstreamUrl, UpstreamWithoutTrailingSlashesThenThePath) {
  struct Case {
    std::string_view upstream;
    std::string_view path;
    std::string_view url;
  };
  constexpr Case cases[] = {
      {"https://h/api/", "/v1/x", "https://h/api/v1/x"},
      {"https://api.example.test/", "/v1/items?page=2", "https://api.example.test/v1/items?page=2"},
      {"https://h///", "/a", "https://h/a"},
      {"https://h", "/", "https://h/"},
      {"http://127.0.0.1:9000/api", "/x", "http://127.0.0.1:9000/api/x"},
      {"https://h/api", "x", "https://h/apix"},
      {"https://h", "", "https://h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upstream_url(with_base(std::string(c.upstream), ""), c.path), c.url) << c.upstream << c.path;
  }
}

// The port is left out only when it is the scheme's default, 443 with TLS and 80 without; an
// unbracketed IPv6 host gains brackets.
TEST(HostHeader, DefaultPortsAreLeftOut) {
  struct Case {
    UpstreamTarget target;
    std::string_view value;
  };
  const Case cases[] = {
      {{"api.example.test", 443, true, "/"}, "api.example.test"},
      {{"api.example.test", 8443, true, "/"}, "api.example.test:8443"},
      {{"h", 80, false, "/"}, "h"},
      {{"h", 443, false, "/"}, "h:443"},
      {{"h", 80, true, "/"}, "h:80"},
      {{"[::1]", 8080, false, "/"}, "[::1]:8080"},
      {{"[::1]", 80, false, "/"}, "[::1]"},
      {{"::1", 80, false, "/"}, "[::1]"},
      {{"::1", 81, false, "/"}, "[::1]:81"},
      {{"127.0.0.1", 9000, false, "/"}, "127.0.0.1:9000"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_header_value(c.target), c.value) << c.target.host;
}

TEST(PlainHttpRule, OnlyLoopbackMayBeReachedWithoutTls) {
  struct Case {
    std::string_view host;
    bool tls;
    std::vector<std::string_view> resolved;
    bool allowed;
  };
  const Case cases[] = {
      {"api.example.test", true, {"203.0.113.5"}, true},
      {"api.example.test", true, {}, true},
      {"api.example.test", false, {}, false},
      {"api.example.test", false, {"127.0.0.1"}, true},
      {"api.example.test", false, {"127.9.8.7", "::1"}, true},
      {"api.example.test", false, {"127.0.0.1", "10.0.0.1"}, false},
      {"api.example.test", false, {"::ffff:127.0.0.1"}, false},
      {"api.example.test", false, {"203.0.113.5"}, false},
      {"localhost", false, {}, false},
      {"localhost", false, {"::1"}, true},
      {"[::1]", false, {"::1"}, true},
      {"[::1]", false, {}, false},
      {"127.0.0.1", false, {}, true},
      {"127.5.6.7", false, {}, true},
      {"128.0.0.1", false, {}, false},
      {"::1", false, {}, true},
      {"::ffff:127.0.0.1", false, {}, false},
      {"127.0.0.1", false, {"10.0.0.1"}, false},
  };
  for (const auto& c : cases) {
    std::vector<boost::asio::ip::address> addresses;
    for (const auto a : c.resolved) addresses.push_back(make_address(a));
    // Port 80 and path "/" are fixed; only the host, TLS flag and resolved addresses vary.
    const auto result = check_plain_http_upstream({std::string(c.host), 80, c.tls, "/"}, addresses);
    EXPECT_EQ(result.has_value(), c.allowed) << c.host;
    if (!result) {
      // The refusal names the host exactly as it was given.
      EXPECT_EQ(result.error(), "refusing insecure http upstream for non-local host '" + std::string(c.host) +
                                    "'; http is only allowed for loopback addresses");
    }
  }
}

// ---- the table and the parsed upstream ----

TEST(RouteTable, BasePathAndAuthorityFromTheUpstream) {
  struct Case {
    std::string_view upstream;
    std::string_view base_path;
    std::optional<std::string_view> authority;
  };
  // The base path is the URL path without trailing slashes; the authority is the lowercased host
  // with the scheme's default port filled in. Non-http schemes and unparsable upstreams still
  // build, with a base path where one parses but no authority.
  const Case cases[] = {
      {"https://api.example.test/", "", "api.example.test:443"},
      {"https://api.example.test:8443", "", "api.example.test:8443"},
      {"https://api.example.test:443/", "", "api.example.test:443"},
      {"http://[::1]:8080/", "", "[::1]:8080"},
      {"http://127.0.0.1:9000/api", "/api", "127.0.0.1:9000"},
      {"http://h:80/", "", "h:80"},
      {"http://h", "", "h:80"},
      {"https://h/api/v3/", "/api/v3", "h:443"},
      {"https://h/api/v3//", "/api/v3", "h:443"},
      {"https://API.Example.TEST/x", "/x", "api.example.test:443"},
      {"ftp://h/", "", std::nullopt},
      {"ws://h/socket", "/socket", std::nullopt},
      {"file:///tmp/x", "/tmp/x", std::nullopt},
      {"not a url", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each upstream is built alone under the key "svc"; even one that is not a URL must not fail
    // the build.
    const auto table = build_route_table({config("svc", std::string(c.upstream))});
    ASSERT_TRUE(table.has_value()) << c.upstream << ": " << table.error().message();
    const Route* route = route_for_key(*table, "svc");
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->upstream, c.upstream);
    EXPECT_EQ(route->base_path, c.base_path) << c.upstream;
    EXPECT_EQ(route->upstream_authority, c.authority) << c.upstream;
    // Without TLS settings no connector is built, and without preset or rules no endpoint rules
    // are compiled.
    EXPECT_EQ(route->tls_connector, nullptr);
    EXPECT_TRUE(route->endpoint_rules.empty());
  }
}

TEST(RouteTable, PresetAndOwnRulesCompiledInOrder) {
  // The prefix "/jira/" is stored under the key "jira".
  auto c = config("/jira/", "https://jira.example.test/");
  c.preset = "jira-read-only";
  c.endpoint_rules = {{"POST", "/rest/api/3/issue/*/comment"}};
  const auto table = build_route_table({c});
  ASSERT_TRUE(table.has_value());
  const Route* route = route_for_key(*table, "jira");
  ASSERT_NE(route, nullptr);
  const auto preset = *expand_preset("jira-read-only");
  // The preset's rules come first, in order, and the route's own rule follows them.
  ASSERT_EQ(route->endpoint_rules.size(), preset.size() + 1);
  for (std::size_t i = 0; i < preset.size(); ++i) {
    EXPECT_EQ(route->endpoint_rules[i].method, preset[i].method);
    EXPECT_EQ(route->endpoint_rules[i].pattern, preset[i].path);
  }
  EXPECT_EQ(route->endpoint_rules.back().pattern, "/rest/api/3/issue/*/comment");
  // "*" matches the one component "P-1"; without the trailing "/comment" no rule allows the POST.
  EXPECT_TRUE(is_endpoint_allowed(route->endpoint_rules, "POST", "/rest/api/3/issue/P-1/comment"));
  EXPECT_FALSE(is_endpoint_allowed(route->endpoint_rules, "POST", "/rest/api/3/issue/P-1"));
}

TEST(RouteTable, ConfigurationErrorsNameTheRoute) {
  struct Case {
    std::optional<std::string> preset;
    std::vector<policy::EndpointRule> rules;
    std::string_view message;
  };
  // Every message starts with "route 'svc': "; preset names are matched case-sensitively, and the
  // first bad pattern stops the build.
  const Case cases[] = {
      {"Jira-Read-Only", {}, "route 'svc': preset error: unknown preset 'Jira-Read-Only'"},
      {std::nullopt,
       {{"GET", "/ok"}, {"GET", "/a**"}},
       "route 'svc': invalid endpoint path pattern '/a**': '**' at offset 2 is not a whole path component"},
      {"jira-read-only", {{"GET", "[x"}},
       "route 'svc': invalid endpoint path pattern '[x': unclosed character class at offset 0"},
  };
  for (const auto& c : cases) {
    auto bad = config("/svc/", "https://h/");
    bad.preset = c.preset;
    bad.endpoint_rules = c.rules;
    // A good route before the bad one does not save the build.
    const auto table = build_route_table({config("good", "https://g/"), bad});
    ASSERT_FALSE(table.has_value()) << c.message;
    EXPECT_EQ(table.error().kind, ProxyError::Kind::Configuration);
    EXPECT_EQ(table.error().subject, c.message);
  }
}

TEST(RouteTable, TlsSettingsBuildTheRoutesOwnConnector) {
  // A TLS error is passed on exactly as the connector builder gives it.
  auto missing = config("svc", "https://h/");
  missing.tls_ca = "/nonexistent/quorvin-test-ca.pem";
  const auto table = build_route_table({missing});
  ASSERT_FALSE(table.has_value());
  // The same CA path given straight to the connector builder, to compare its error with the
  // table's.
  const auto direct = build_tls_connector(missing.tls_ca, std::nullopt, std::nullopt);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(table.error().kind, direct.error().kind);
  EXPECT_EQ(table.error().subject, direct.error().subject);
  // Unlike preset and pattern errors, a TLS error carries no route name.
  EXPECT_FALSE(table.error().subject.starts_with("route '"));

  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  // The second half needs a real CA bundle on disk and is skipped without one.
  if (!std::filesystem::exists(bundle)) GTEST_SKIP() << "no system CA bundle at " << bundle;
  auto with_ca = config("svc", "https://h/");
  with_ca.tls_ca = bundle;
  const auto built = build_route_table({with_ca, config("plain", "https://p/")});
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // Only the route with TLS settings gets its own connector.
  EXPECT_NE(route_for_key(*built, "svc")->tls_connector, nullptr);
  EXPECT_EQ(route_for_key(*built, "plain")->tls_connector, nullptr);
}

TEST(RouteTable, LookupsByKeyAndAuthority) {
  const auto table = build_route_table({
      config("/billing/", "https://old.example.test/"),
      config("billing", "https://billing.example.test/v1"),  // same key: replaces the first
      config("Billing", "https://api.example.test:8443/"),
      config("search", "https://api.example.test:8443/search"),
      config("local", "http://[::1]:8080/"),
      config("ftp", "ftp://files.example.test/"),
  });
  ASSERT_TRUE(table.has_value());
  // Six configs give five routes, since "/billing/" and "billing" both reduce to the key
  // "billing".
  EXPECT_EQ(table->size(), 5u);

  const Route* billing = route_for_key(*table, "billing");
  ASSERT_NE(billing, nullptr);
  EXPECT_EQ(billing->upstream, "https://billing.example.test/v1");
  EXPECT_EQ(billing->base_path, "/v1");
  // Keys are case-sensitive, so "Billing" is a route of its own.
  EXPECT_EQ(route_for_key(*table, "Billing")->upstream, "https://api.example.test:8443/");
  EXPECT_EQ(route_for_key(*table, "BILLING"), nullptr);
  // Lookups take an already-normalized key; "/billing" is not reduced.
  EXPECT_EQ(route_for_key(*table, "/billing"), nullptr);

  struct Case {
    std::string_view authority;
    std::optional<std::string_view> key;
  };
  // Authorities match only exactly, port included and lowercase; the replaced route and the ftp
  // route have none. "Billing" beats "search" because 'B' sorts before 's'.
  constexpr Case cases[] = {
      {"billing.example.test:443", "billing"},
      {"old.example.test:443", std::nullopt},
      {"[::1]:8080", "local"},
      {"api.example.test:8443", "Billing"},  // shared with "search"; the smaller key wins
      {"billing.example.test", std::nullopt},
      {"BILLING.example.test:443", std::nullopt},
      {"files.example.test:21", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_route_for_authority(*table, c.authority), c.key.has_value()) << c.authority;
    const auto* entry = route_for_authority(*table, c.authority);
    EXPECT_EQ(entry != nullptr, c.key.has_value()) << c.authority;
    if (entry && c.key) {
      EXPECT_EQ(entry->first, *c.key);
      EXPECT_EQ(entry->second.upstream_authority, c.authority);
    }
  }
  // An empty config list builds an empty table rather than an error.
  EXPECT_TRUE(build_route_table({})->empty());
}

TEST(UpstreamTargetParse, HostPortSchemeAndPath) {
  struct Case {
    std::string_view url;
    UpstreamTarget target;
  };
  const Case cases[] = {
      {"https://api.example.test/v1/items?page=2", {"api.example.test", 443, true, "/v1/items?page=2"}},
      {"https://api.example.test:8443", {"api.example.test", 8443, true, "/"}},
      {"http://[::1]:8080/", {"[::1]", 8080, false, "/"}},
      {"http://127.0.0.1:9000/api/x", {"127.0.0.1", 9000, false, "/api/x"}},
      {"http://h", {"h", 80, false, "/"}},
      {"http://h/?", {"h", 80, false, "/?"}},
      {"https://H.Example.TEST:443/x", {"h.example.test", 443, true, "/x"}},
      {"http://h:443/", {"h", 443, false, "/"}},
      {"https://h/a/../b/./c#frag", {"h", 443, true, "/b/c"}},
      {"https://h/a b?q=1 2#x", {"h", 443, true, "/a%20b?q=1%202"}},
      {"https://h/api/v3/repos?x=1", {"h", 443, true, "/api/v3/repos?x=1"}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_upstream_target(c.url);
    ASSERT_TRUE(parsed.has_value()) << c.url << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.target) << c.url;
  }
}

TEST(UpstreamTargetParse, Errors) {
  struct Case {
    std::string_view url;
    std::string_view message_prefix;
    bool exact;
  };
  // Scheme errors repeat the whole URL exactly; other errors start with the quoted URL and go on
  // with a reason.
  constexpr Case cases[] = {
      {"ftp://h/", "unsupported URL scheme: ftp://h/", true},
      {"ws://h/x", "unsupported URL scheme: ws://h/x", true},
      {"HTTPX://h/", "unsupported URL scheme: HTTPX://h/", true},
      {"mailto:a@b", "unsupported URL scheme: mailto:a@b", true},
      {"not a url", "invalid upstream URL 'not a url': ", false},
      {"https://", "invalid upstream URL 'https://': ", false},
      {"http://h:99999/", "invalid upstream URL 'http://h:99999/': ", false},
      {"", "invalid upstream URL '': ", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_upstream_target(c.url);
    ASSERT_FALSE(parsed.has_value()) << c.url;
    EXPECT_EQ(parsed.error().kind, ProxyError::Kind::HttpParse) << c.url;
    if (c.exact) {
      EXPECT_EQ(parsed.error().subject, c.message_prefix);
    } else {
      EXPECT_TRUE(parsed.error().subject.starts_with(c.message_prefix)) << parsed.error().subject;
      // The reason after the prefix must not be empty.
      EXPECT_GT(parsed.error().subject.size(), c.message_prefix.size()) << parsed.error().subject;
    }
  }
}

TEST(UpstreamTargetParse, PlainAndInterceptedRequestsReachTheSameUpstream) {
  struct Case {
    std::string_view upstream;
    std::string_view plain_target;        // to the proxy, service first
    std::string_view intercepted_target;  // through a tunnel, upstream's own path
    std::string_view url;
    std::string_view checked_path;  // what the endpoint rules see for both
  };
  constexpr Case cases[] = {
      {"https://h/api/v3", "/svc/repos/x", "/api/v3/repos/x", "https://h/api/v3/repos/x", "/repos/x"},
      {"https://h/api/v3/", "/svc/repos", "/api/v3/repos", "https://h/api/v3/repos", "/repos"},
      {"https://h/", "/svc/repos?x=1", "/repos?x=1", "https://h/repos?x=1", "/repos?x=1"},
  };
  for (const auto& c : cases) {
    auto cfg = config("svc", std::string(c.upstream));
    const auto table = build_route_table({cfg});
    ASSERT_TRUE(table.has_value());
    // The plain request names the service first, so its first component picks the route.
    const auto split = split_service_path(c.plain_target);
    const Route* route = route_for_key(*table, split.service);
    ASSERT_NE(route, nullptr) << c.plain_target;
    // The plain request's remainder is already the path the endpoint rules check.
    EXPECT_EQ(split.rest_path, c.checked_path);
    // The intercepted request carries the upstream's own path, so the base path is stripped to
    // reach the same checked path.
    EXPECT_EQ(strip_base_path(c.intercepted_target, *route), c.checked_path);
    EXPECT_EQ(upstream_url(*route, split.rest_path), c.url);
    // Rebuilding from the intercepted request must parse to a target on the same host.
    const auto target = parse_upstream_target(upstream_url(*route, strip_base_path(c.intercepted_target, *route)));
    ASSERT_TRUE(target.has_value());
    // The default HTTPS port leaves the Host header as the bare host.
    EXPECT_EQ(host_header_value(*target), "h");
  }
}

}  // namespace
}  // namespace quorvin::proxy
