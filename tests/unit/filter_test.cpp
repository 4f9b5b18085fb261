/*
 * Exercises the proxy's host filtering: HostPatterns matching of allow and deny entries with
 * wildcards, trailing dots and ports, canonical_host reducing every spelling of a host to one
 * text, is_link_local address ranges, and HostFilter decisions. The decision table shows several
 * precedences. Deny beats allow. Built-in cloud metadata names and addresses are refused even when
 * listed as allowed. A denied name is refused before its resolved addresses matter.
 * host_entry_problem says why an entry can match no host, HostFilter::problem wraps that with the
 * config key and entry, and decide_lookup is the check made before any name is resolved.
 */
#include <gtest/gtest.h>

#include "proxy/front/filter.hpp"
#include "proxy/http/host.hpp"

namespace quorvin::proxy {
namespace {

using Kind = FilterDecision::Kind;
using boost::asio::ip::make_address;

TEST(HostPatterns, WildcardsCoverNamesBelowTheDomainOnly) {
  // Good entries sit beside entries that can match no host ('*.', '*', 'a*.test'). The empty()
  // checks below show that such an entry adds nothing to a HostPatterns, so here it simply matches
  // nothing while the good entries keep working.
  const HostPatterns p({"*.Example.TEST", "api.other.test", "*.", "*", "a*.test", "fqdn.test.", "*.dotted.test."});
  struct Case {
    std::string_view host;
    bool matches;
  };
  // Each case checks one rule. '*.' needs at least one whole label before the domain, so
  // example.test and badexample.test fail. Matching ignores case on both sides. Exactly one
  // trailing dot is the same name, but two are not.
  constexpr Case cases[] = {
      {"www.example.test", true},
      {"a.b.example.test", true},
      {"WWW.EXAMPLE.TEST", true},
      {"example.test", false},
      {"badexample.test", false},
      {"api.other.test", true},
      {"API.Other.Test", true},
      {"x.api.other.test", false},
      // "*" alone and a "*" inside an entry are no host at all: they match nothing.
      {"*", false},
      {"anything.test", false},
      {"a*.test", false},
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
  // A list whose only entry can match no host reports empty(), just like a default-built one.
  EXPECT_TRUE(HostPatterns({"*."}).empty());
  EXPECT_TRUE(HostPatterns().empty());
}

// Each raw spelling maps to one canonical text. Names are lower-cased with no trailing dot. IPv4
// is written in dotted decimal whatever its short, hex, octal or leading-zero form. IPv4-mapped
// IPv6 is reduced to the IPv4 address, other IPv6 is bracketed and compressed, and non-ASCII names
// take their xn-- form.
TEST(CanonicalHost, EverySpellingOfAHostIsOneHost) {
  const std::pair<std::string_view, std::string_view> same[] = {
      {"Evil.TEST.", "evil.test"},           {"127.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},           {"0x7f000001", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},           {"127.0.0.01", "127.0.0.1"},
      {"127.0.0.1.", "127.0.0.1"},           {"[::ffff:127.0.0.1]", "127.0.0.1"},
      {"[::ffff:7f00:1]", "127.0.0.1"},      {"[0:0::1]", "[::1]"},
      {"::1", "[::1]"},                      {"[FD00:EC2::254]", "[fd00:ec2::254]"},
      {"b\xc3\xbc" "cher.example", "xn--bcher-kva.example"}, {"XN--BCHER-KVA.example", "xn--bcher-kva.example"},
      {"_dmarc.mail.test", "_dmarc.mail.test"},
  };
  for (const auto& [raw, canonical] : same) {
    const auto got = canonical_host(raw);
    // canonical_host returns an expected, so a refused spelling carries its reason in error() for
    // the failure message.
    ASSERT_TRUE(got) << raw << ": " << got.error();
    EXPECT_EQ(*got, canonical) << raw;
    EXPECT_EQ(canonical_host(*got), got) << raw;  // the canonical form is its own
  }
  using namespace std::string_view_literals;
  // A single label of 64 bytes, one over the DNS limit of 63, must make the name invalid.
  const std::string long_label(64, 'a');
  // The sv literals keep embedded NULs, which a C string would cut short. Refused spellings
  // include empty input, a NUL, spaces and control bytes, a percent sign and empty labels. Path or
  // user-info characters, an IPv6 zone, an octet over 255, a non-UTF-8 byte, an over-long label,
  // an inner '*' and an unclosed bracket are refused as well.
  const std::string_view none[] = {
      ""sv,        "127.0.0.1\0.allowed.test"sv, "localhost\0"sv, "a b"sv,       "a\tb"sv,        "a\x1b[31m"sv,
      "%31.0.0.1"sv, "a..b"sv,                    "."sv,            "a/b"sv,       "user@host"sv,    "[::1%eth0]"sv,
      "1.2.3.256"sv, "\xff.test"sv,              long_label,       "a*.test"sv,   "[::1"sv,
  };
  for (const auto raw : none) EXPECT_FALSE(canonical_host(raw)) << raw;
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

// Each row builds a fresh HostFilter from an optional allow list and a deny list. It asks decide
// about one host on port 443 with the addresses it resolved to, then checks the kind, allowed()
// and the exact reason text.
TEST(HostFilter, DecisionTable) {
  using List = std::vector<std::string>;
  struct Case {
    std::optional<List> allowed;  // nullopt: no allow list, every host passes the allow step
    std::vector<std::string> denied;
    std::string_view host;
    // Addresses are given in resolver order. An empty list models a name that resolved to nothing,
    // which the last row shows is still allowed.
    std::vector<std::string_view> resolved;
    Kind kind;
    std::string_view reason;
  };
  // With a bad entry, such as '*.', '*.*.test' or a deny entry with a trailing blank, the filter
  // refuses every host as NotAllowed. An allowed host whose resolved address is link-local or a
  // metadata address is still refused, and the reason names that address.
  const Case cases[] = {
      {List{"*.example.test"}, {}, "api.example.test", {}, Kind::Allowed, "allowed by host filter"},
      {List{"*.example.test"}, {}, "a.b.example.test", {}, Kind::Allowed, "allowed by host filter"},
      {List{"*.example.test"}, {}, "example.test", {}, Kind::NotAllowed, "host example.test is not in the allowlist"},
      // An entry that can match no host is never dropped (the list would be left saying
      // less, or nothing): a filter handed one refuses every host.
      {List{"*."}, {}, "any.test", {}, Kind::NotAllowed, "host any.test is not in the allowlist"},
      {List{"*.*.test"}, {}, "a.b.test", {}, Kind::NotAllowed, "host a.b.test is not in the allowlist"},
      {std::nullopt, {"127.0.0.1 "}, "any.test", {}, Kind::NotAllowed, "host any.test is not in the allowlist"},
      // An empty list, and the run's block-all, admit nothing.
      {List{}, {}, "example.test", {"192.0.2.1"}, Kind::NotAllowed, "host example.test is not in the allowlist"},
      {List{}, {}, "127.0.0.1", {}, Kind::NotAllowed, "host 127.0.0.1 is not in the allowlist"},
      {List{"API.Example.Test"}, {}, "api.example.test", {}, Kind::Allowed, "allowed by host filter"},
      {List{"api.example.test"}, {}, "API.EXAMPLE.TEST", {}, Kind::Allowed, "allowed by host filter"},
      {List{"both.test"}, {"both.test"}, "both.test", {}, Kind::Denied, "host both.test is in the deny list"},
      {{}, {"*.evil.test"}, "x.evil.test", {}, Kind::Denied, "host x.evil.test is in the deny list"},
      // The host is reported as the caller wrote it.
      {{}, {"evil.test"}, "Evil.Test.", {}, Kind::Denied, "host Evil.Test. is in the deny list"},
      {List{"169.254.169.254"}, {}, "169.254.169.254", {}, Kind::Denied, "host 169.254.169.254 is in the deny list"},
      {{}, {}, "metadata.google.internal", {}, Kind::Denied, "host metadata.google.internal is in the deny list"},
      {{}, {}, "Metadata.Google.Internal.", {}, Kind::Denied,
       "host Metadata.Google.Internal. is in the deny list"},
      {List{"metadata.azure.com"}, {}, "metadata.azure.com", {}, Kind::Denied,
       "host metadata.azure.com is in the deny list"},
      {List{"sneaky.test"}, {}, "sneaky.test", {"169.254.10.1"}, Kind::LinkLocal,
       "resolved IP 169.254.10.1 is in the link-local range (cloud metadata protection)"},
      {List{"sneaky.test"}, {}, "sneaky.test", {"fe80::1"}, Kind::LinkLocal,
       "resolved IP fe80::1 is in the link-local range (cloud metadata protection)"},
      {List{"sneaky.test"}, {}, "sneaky.test", {"::ffff:169.254.1.1"}, Kind::LinkLocal,
       "resolved IP ::ffff:169.254.1.1 is in the link-local range (cloud metadata protection)"},
      // The first link-local address in resolver order is named.
      {{}, {}, "multi.test", {"192.0.2.1", "169.254.3.3", "fe80::2"}, Kind::LinkLocal,
       "resolved IP 169.254.3.3 is in the link-local range (cloud metadata protection)"},
      // A denied name is refused on its name, before it would have been resolved.
      {{}, {"evil.test"}, "evil.test", {"169.254.1.1"}, Kind::Denied, "host evil.test is in the deny list"},
      // Deny entries hold hosts, whatever spelling reaches them, and the addresses names lead to.
      {{}, {"127.0.0.1", "localhost", "::1"}, "0x7f000001", {}, Kind::Denied, "host 0x7f000001 is in the deny list"},
      {{}, {"127.0.0.1"}, "[::ffff:7f00:1]", {}, Kind::Denied, "host [::ffff:7f00:1] is in the deny list"},
      {{}, {"::1"}, "[0::1]", {}, Kind::Denied, "host [0::1] is in the deny list"},
      {{}, {"127.0.0.1"}, "alias.test", {"127.0.0.1"}, Kind::Denied, "host alias.test is in the deny list"},
      {{}, {"::1"}, "alias.test", {"::1"}, Kind::Denied, "host alias.test is in the deny list"},
      {{}, {"b\xc3\xbc" "cher.example"}, "xn--bcher-kva.example", {}, Kind::Denied,
       "host xn--bcher-kva.example is in the deny list"},
      // Cloud metadata addresses beyond the link-local one, as names and as addresses.
      {{}, {}, "[fd00:ec2::254]", {}, Kind::Denied, "host [fd00:ec2::254] is in the deny list"},
      {List{"meta.test"}, {}, "meta.test", {"100.100.100.200"}, Kind::Metadata,
       "resolved IP 100.100.100.200 is a cloud metadata address"},
      {{}, {}, "a b", {}, Kind::Invalid, "a b is not a valid host"},
      {{}, {}, "ordinary.test", {"192.0.2.1", "2001:db8::1"}, Kind::Allowed, "allowed by host filter"},
      {{}, {}, "unresolvable.test", {}, Kind::Allowed, "allowed by host filter"},
  };
  for (const auto& c : cases) {
    std::vector<boost::asio::ip::address> resolved;
    for (const auto a : c.resolved) resolved.push_back(make_address(a));
    // A filter is rebuilt per row, so no decision depends on an earlier row.
    const auto decision = HostFilter(c.allowed, c.denied).decide(c.host, 443, resolved);
    EXPECT_EQ(decision.kind, c.kind) << c.host;
    // allowed() must agree with kind == Allowed for every row, so callers may test either.
    EXPECT_EQ(decision.allowed(), c.kind == Kind::Allowed) << c.host;
    EXPECT_EQ(decision.reason(), c.reason) << c.host;
  }
}

// The one rule for what an allow or deny entry can match, wherever the entry comes from.
TEST(HostEntry, AnEntryThatCanMatchNoHostIsNamedWithItsReason) {
  // Cases pair an entry with the start of the message host_entry_problem gives, or empty when the
  // entry is usable.
  struct Case {
    std::string_view entry;
    std::string_view why;  // empty: the entry can match a host
  };
  // Only the start of each message is compared (starts_with below), so these constants are
  // prefixes and the actual text may add detail.
  constexpr std::string_view kStar = "'*' may stand only as the whole first label";
  constexpr std::string_view kBlank = "not a host name or address: control byte, space or % in host";
  constexpr std::string_view kAddress = "a wildcard covers the names below a domain, and an address has none";
  // An entry may end in ':port' with a port from 1 to 65535 or '*'. A '*' may appear only as the
  // whole first label and never over an address, since an address has no names below it.
  const Case cases[] = {
      {"*.*.test", kStar},   {"*", kStar},          {"*.", kStar},          {"*.*.0.0.1", kStar},
      {"a*.test", kStar},    {"*:443", kStar},      {"a b", kBlank},        {"127.0.0.1 ", kBlank},
      {"a%2e.test", kBlank}, {"a\tb", kBlank},      {"*.127.0.0.1", kAddress}, {"*.0x7f000001", kAddress},
      {"*.::1", kAddress},   {"*.[::1]", kAddress},
      {"", "an empty entry names no host"},
      {"a.test:0", "the port must be a number from 1 to 65535 or '*'"},
      {"[::1]:", "the port must be a number from 1 to 65535 or '*'"},
      {"a..test", "not a host name or address: empty label in host name"},
      {"[::g]", "not a host name or address: invalid IPv6 address"},
      {"*.example.test", ""}, {"Example.TEST.", ""}, {"_dmarc.x.test", ""}, {"127.1", ""}, {"0x7f000001", ""},
      {"::1", ""},            {"[::1]:8080", ""},    {"b\xc3\xbc" "cher.test", ""}, {"db.test:*", ""},
      {"*.svc.test:443", ""}, {"localhost:5432", ""},
  };
  for (const auto& c : cases) {
    // An empty optional means the entry can match a host; otherwise it holds the reason.
    const auto why = host_entry_problem(c.entry);
    if (c.why.empty()) {
      EXPECT_FALSE(why) << c.entry << ": " << why.value_or("");
    } else {
      ASSERT_TRUE(why) << c.entry;
      EXPECT_TRUE(why->starts_with(c.why)) << c.entry << ": " << *why;
    }
  }
}

// problem returns nothing when every entry is usable, including with no allow list or an empty
// one. The allow list is checked before the deny list, so a bad allow entry is reported even
// though the deny list's '*' is also bad.
TEST(HostFilter, ProblemNamesTheListAndTheEntry) {
  using List = std::vector<std::string>;
  EXPECT_FALSE(HostFilter::problem(std::nullopt, {}));
  EXPECT_FALSE(HostFilter::problem(List{}, {}));
  EXPECT_FALSE(HostFilter::problem(List{"a.test", "*.b.test"}, {"c.test"}));
  EXPECT_EQ(HostFilter::problem(List{"a.test", "a b"}, {"*"}),
            "key 'allowed_hosts': entry 'a b' can match no host: "
            "not a host name or address: control byte, space or % in host");
  EXPECT_EQ(HostFilter::problem(std::nullopt, {"ok.test", "*.127.0.0.1"}),
            "key 'denied_hosts': entry '*.127.0.0.1' can match no host: "
            "a wildcard covers the names below a domain, and an address has none");
  // Control bytes are shown, not sent to the terminal.
  EXPECT_EQ(HostFilter::problem(List{"a\x1b[31m"}, {}),
            "key 'allowed_hosts': entry 'a\\x1b[31m' can match no host: "
            "not a host name or address: control byte, space or % in host");
}

// Under an empty allow list no name is even looked up: the resolver is a channel out.
TEST(HostFilter, AnEmptyAllowListRefusesLookups) {
  // decide_lookup yields a decision only when it refuses, and an empty result lets the lookup
  // proceed. An empty allow list refuses, while an absent allow list does not.
  const HostFilter none(std::vector<std::string>{}, {});
  const auto refused = none.decide_lookup("any.test", "any.test");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, Kind::NotAllowed);
  const HostFilter every(std::nullopt, {});
  EXPECT_FALSE(every.decide_lookup("any.test", "any.test"));
}

// make_address keeps the zone of 'fe80::1%1', but the decision's subject holds only the address
// text.
TEST(HostFilter, LinkLocalReasonOmitsTheZone) {
  const auto scoped = make_address("fe80::1%1");
  const auto decision = HostFilter(std::nullopt, {}).decide("scoped.test", 443, {scoped});
  EXPECT_EQ(decision.kind, Kind::LinkLocal);
  EXPECT_EQ(decision.subject, "fe80::1");
}

}  // namespace
}  // namespace quorvin::proxy

namespace quorvin::proxy {
namespace {

// A port follows a name after ':', but an IPv6 literal must be bracketed to carry one. An entry
// with port 0, a non-numeric port or an empty port matches nothing at all.
TEST(HostPatterns, AnEntryMayNameItsPort) {
  const HostPatterns p({"db.test:5432", "[::1]:8080", "api.test:*", "*.svc.test:443", "plain.test", "::1", "bad.test:0",
                        "bad.test:x", "[::2]:", "bad.test:"});
  struct Case {
    std::string_view host;
    std::optional<std::uint16_t> port;
    bool matches;
  };
  // [::1] matches at ports 80 and 1 through the bare '::1' entry, not the one bound to 8080.
  // db.test with no port fails because its only entry is bound to 5432, while plain.test has no
  // port and so also matches a missing port.
  const Case cases[] = {
      {"db.test", 5432, true},  {"db.test", 5433, false}, {"DB.test.", 5432, true},
      // A bare IPv6 literal names no port, and is the same host as the bracketed one.
      {"[::1]", 8080, true},    {"[::1]", 80, true},      {"::1", 1, true},  {"[::2]", 8080, false},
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
