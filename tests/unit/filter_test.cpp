#include <gtest/gtest.h>

#include "proxy/filter.hpp"

namespace quorvin::proxy {
namespace {

using Kind = FilterDecision::Kind;
using boost::asio::ip::make_address;

TEST(HostPatterns, WildcardsCoverNamesBelowTheDomainOnly) {
  const HostPatterns p({"*.Example.TEST", "api.other.test", "*.", "*", "a*.test", "fqdn.test.", "*.dotted.test."});
  struct Case {
    std::string_view host;
    bool matches;
  };
  constexpr Case cases[] = {
      {"www.example.test", true},
      {"a.b.example.test", true},
      {"WWW.EXAMPLE.TEST", true},
      {"example.test", false},
      {"badexample.test", false},
      {"api.other.test", true},
      {"API.Other.Test", true},
      {"x.api.other.test", false},
      // "*" and a "*" inside an entry are literal names, not patterns.
      {"*", true},
      {"anything.test", false},
      {"a*.test", true},
      {"ab.test", false},
      // One trailing dot is the fully qualified spelling of the same name, on either side.
      {"api.other.test.", true},
      {"www.example.test.", true},
      {"example.test.", false},
      {"api.other.test..", false},
      {"fqdn.test", true},
      {"x.dotted.test", true},
  };
  for (const auto& c : cases) EXPECT_EQ(p.matches(c.host), c.matches) << c.host;
  EXPECT_TRUE(HostPatterns({"*."}).empty());
  EXPECT_TRUE(HostPatterns().empty());
}

TEST(NormalizeHost, LowercasesAndDropsOneTrailingDot) {
  EXPECT_EQ(normalize_host("Evil.TEST."), "evil.test");
  EXPECT_EQ(normalize_host("evil.test.."), "evil.test.");
  EXPECT_EQ(normalize_host("[::1]"), "[::1]");
  EXPECT_EQ(normalize_host(""), "");
}

TEST(LinkLocal, Ranges) {
  struct Case {
    const char* address;
    bool link_local;
  };
  constexpr Case cases[] = {
      {"169.254.0.0", true},   {"169.254.169.254", true},   {"169.254.255.255", true}, {"169.253.255.255", false},
      {"169.255.0.0", false},  {"10.0.0.1", false},         {"fe80::1", true},         {"febf:ffff::1", true},
      {"fec0::1", false},      {"fe7f::1", false},          {"::1", false},            {"::ffff:169.254.1.1", true},
      {"::ffff:10.0.0.1", false}, {"::169.254.1.1", false},  // IPv4-compatible, not mapped
  };
  for (const auto& c : cases) EXPECT_EQ(is_link_local(make_address(c.address)), c.link_local) << c.address;
}

TEST(HostFilter, DecisionTable) {
  struct Case {
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
    std::string_view host;
    std::vector<std::string_view> resolved;
    Kind kind;
    std::string_view reason;
  };
  const Case cases[] = {
      {{"*.example.test"}, {}, "api.example.test", {}, Kind::Allowed, "allowed by host filter"},
      {{"*.example.test"}, {}, "a.b.example.test", {}, Kind::Allowed, "allowed by host filter"},
      {{"*.example.test"}, {}, "example.test", {}, Kind::NotAllowed, "host example.test is not in the allowlist"},
      {{"*."}, {}, "any.test", {}, Kind::Allowed, "allowed by host filter"},
      {{"API.Example.Test"}, {}, "api.example.test", {}, Kind::Allowed, "allowed by host filter"},
      {{"api.example.test"}, {}, "API.EXAMPLE.TEST", {}, Kind::Allowed, "allowed by host filter"},
      {{"both.test"}, {"both.test"}, "both.test", {}, Kind::Denied, "host both.test is in the deny list"},
      {{}, {"*.evil.test"}, "x.evil.test", {}, Kind::Denied, "host x.evil.test is in the deny list"},
      // The host is reported as the caller wrote it.
      {{}, {"evil.test"}, "Evil.Test.", {}, Kind::Denied, "host Evil.Test. is in the deny list"},
      {{"169.254.169.254"}, {}, "169.254.169.254", {}, Kind::Denied, "host 169.254.169.254 is in the deny list"},
      {{}, {}, "metadata.google.internal", {}, Kind::Denied, "host metadata.google.internal is in the deny list"},
      {{}, {}, "Metadata.Google.Internal.", {}, Kind::Denied,
       "host Metadata.Google.Internal. is in the deny list"},
      {{"metadata.azure.com"}, {}, "metadata.azure.com", {}, Kind::Denied,
       "host metadata.azure.com is in the deny list"},
      {{"sneaky.test"}, {}, "sneaky.test", {"169.254.10.1"}, Kind::LinkLocal,
       "resolved IP 169.254.10.1 is in the link-local range (cloud metadata protection)"},
      {{"sneaky.test"}, {}, "sneaky.test", {"fe80::1"}, Kind::LinkLocal,
       "resolved IP fe80::1 is in the link-local range (cloud metadata protection)"},
      {{"sneaky.test"}, {}, "sneaky.test", {"::ffff:169.254.1.1"}, Kind::LinkLocal,
       "resolved IP ::ffff:169.254.1.1 is in the link-local range (cloud metadata protection)"},
      // The first link-local address in resolver order is named.
      {{}, {}, "multi.test", {"192.0.2.1", "169.254.3.3", "fe80::2"}, Kind::LinkLocal,
       "resolved IP 169.254.3.3 is in the link-local range (cloud metadata protection)"},
      {{}, {"evil.test"}, "evil.test", {"169.254.1.1"}, Kind::LinkLocal,
       "resolved IP 169.254.1.1 is in the link-local range (cloud metadata protection)"},
      {{}, {}, "ordinary.test", {"192.0.2.1", "2001:db8::1"}, Kind::Allowed, "allowed by host filter"},
      {{}, {}, "unresolvable.test", {}, Kind::Allowed, "allowed by host filter"},
      {{"__quorvin_block_all__"}, {}, "example.test", {"192.0.2.1"}, Kind::NotAllowed,
       "host example.test is not in the allowlist"},
  };
  for (const auto& c : cases) {
    std::vector<boost::asio::ip::address> resolved;
    for (const auto a : c.resolved) resolved.push_back(make_address(a));
    const auto decision = HostFilter(c.allowed, c.denied).decide(c.host, 443, resolved);
    EXPECT_EQ(decision.kind, c.kind) << c.host;
    EXPECT_EQ(decision.allowed(), c.kind == Kind::Allowed) << c.host;
    EXPECT_EQ(decision.reason(), c.reason) << c.host;
  }
}

TEST(HostFilter, LinkLocalReasonOmitsTheZone) {
  const auto scoped = make_address("fe80::1%1");
  const auto decision = HostFilter({}, {}).decide("scoped.test", 443, {scoped});
  EXPECT_EQ(decision.kind, Kind::LinkLocal);
  EXPECT_EQ(decision.subject, "fe80::1");
}

}  // namespace
}  // namespace quorvin::proxy

namespace quorvin::proxy {
namespace {

TEST(HostPatterns, AnEntryMayNameItsPort) {
  const HostPatterns p({"db.test:5432", "[::1]:8080", "api.test:*", "*.svc.test:443", "plain.test", "::1", "bad.test:0",
                        "bad.test:x", "[::2]:", "bad.test:"});
  struct Case {
    std::string_view host;
    std::optional<std::uint16_t> port;
    bool matches;
  };
  const Case cases[] = {
      {"db.test", 5432, true},  {"db.test", 5433, false}, {"DB.test.", 5432, true},
      {"[::1]", 8080, true},    {"[::1]", 80, false},     {"::1", 1, true},  // a bare IPv6 literal: no port
      {"api.test", 1, true},    {"api.test", 65535, true},
      {"x.svc.test", 443, true}, {"x.svc.test", 80, false}, {"svc.test", 443, false},
      {"plain.test", 22, true}, {"plain.test", std::nullopt, true},
      {"db.test", std::nullopt, false},  // a port-bound entry never matches "any port"
      {"bad.test", 0, false},   {"bad.test", 80, false},  {"[::2]", 80, false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.matches(c.host, c.port), c.matches) << c.host << ":" << c.port.value_or(0);
}

}  // namespace
}  // namespace quorvin::proxy
