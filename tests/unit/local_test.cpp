/*
 * Tests for the proxy front's local-address checks, its per-wildcard name budget, its host filter
 * lookups and its name memory. is_local_address is checked against a fixed list of own addresses,
 * while first_local and own_addresses read this machine's real interfaces. NameBudget is driven
 * first from one thread and then from four at once, to show that each wildcard's count stops at
 * its limit. HostFilter is built from entry strings and asked which wildcard a host comes under,
 * and whether an entry names a host and port exactly. NameMemory records names per address and
 * returns them newest first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "proxy/front/filter.hpp"
#include "proxy/front/local.hpp"
#include "proxy/front/resolver.hpp"

namespace quorvin::proxy {
namespace {

using boost::asio::ip::make_address;

TEST(LocalAddress, LoopbackUnspecifiedAndOwnInEveryForm) {
  const std::vector<boost::asio::ip::address> own = {make_address("10.77.0.1"), make_address("fd00::5")};
  struct Case {
    std::string_view address;
    bool local;
  };
  constexpr Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"::1", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", true},
      {"::127.0.0.1", true},  // IPv4-compatible: no place outside this machine
      {"10.77.0.1", true},
      {"::ffff:10.77.0.1", true},
      {"fd00::5", true},
      {"10.77.0.2", false},
      {"128.0.0.1", false},
      {"::2:0:0:1", false},
      {"fd00::6", false},
      {"::ffff:8.8.8.8", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_address(make_address(c.address), own), c.local) << c.address;
}

TEST(LocalAddress, FirstLocalReadsThisMachinesInterfaces) {
  // Loopback is this machine's by its range; the interfaces' own list is read besides.
  const auto found = first_local({make_address("192.0.2.7"), make_address("127.0.0.2")});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->to_string(), "127.0.0.2");
  // A list with no local address in it gives an empty result.
  EXPECT_FALSE(first_local({make_address("192.0.2.7"), make_address("2001:db8::7")}));
  const auto own = own_addresses();
  ASSERT_TRUE(own);
  // Every address that own_addresses reports must be accepted when given alone, which ties
  // first_local to the interface list.
  for (const auto& address : *own) EXPECT_TRUE(first_local({address})) << address.to_string();
}

TEST(NameBudget, NewNamesPastTheLimitAreRefusedOldOnesStay) {
  // A limit of 2 allows at most two distinct names for each wildcard.
  NameBudget budget(2);
  EXPECT_TRUE(budget.admit("*.w.test", "a.w.test").new_name);
  EXPECT_TRUE(budget.admit("*.w.test", "b.w.test").admitted);
  // The third distinct name is refused, and the count stays at the limit of 2 instead of rising to
  // 3.
  const auto third = budget.admit("*.w.test", "c.w.test");
  EXPECT_FALSE(third.admitted);
  EXPECT_EQ(third.count, 2U);
  // A name counted before is no new message: still admitted, not counted again.
  const auto again = budget.admit("*.w.test", "a.w.test");
  EXPECT_TRUE(again.admitted);
  EXPECT_FALSE(again.new_name);
  // Each wildcard has its own count.
  EXPECT_TRUE(budget.admit("*.v.test", "c.v.test").admitted);
  // counts returns a map ordered by wildcard text, so *.v.test comes before *.w.test.
  EXPECT_EQ(budget.counts(), (std::map<std::string, std::size_t>{{"*.v.test", 1}, {"*.w.test", 2}}));
}

TEST(NameBudget, ConcurrentLookupsNeverPassTheLimit) {
  // Four threads each try 100 distinct names, 400 in all, against a limit of 50. The count must
  // end at exactly 50, neither above it because admits raced nor below it.
  NameBudget budget(50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The name t*1000+i never repeats across threads because i stays below 1000. For example,
      // thread 2 starts at 2000.w.test.
      for (int i = 0; i < 100; ++i) (void)budget.admit("*.w.test", std::to_string(t * 1000 + i) + ".w.test");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(budget.counts().at("*.w.test"), 50U);
}

TEST(HostFilterWildcard, TheWildcardANameComesUnder) {
  const HostFilter filter(std::vector<std::string>{"*.w.test", "*.deep.w.test:443", "exact.w.test:22", "other.test"}, {});
  struct Case {
    std::string_view host;
    std::optional<std::string_view> wildcard;
  };
  // x.deep.w.test falls under both *.w.test and *.deep.w.test and must get the longer one. w.test
  // itself does not fall under *.w.test.
  const Case cases[] = {
      {"x.w.test", "*.w.test"},
      {"x.deep.w.test", "*.deep.w.test"},  // the most specific entry
      {"exact.w.test", std::nullopt},      // named exactly, on some port: no wildcard's name
      {"other.test", std::nullopt},
      {"w.test", std::nullopt},
      {"x.other.test", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = filter.wildcard_of(c.host);
    EXPECT_EQ(got.has_value(), c.wildcard.has_value()) << c.host;
    // The texts are compared only when both sides have one, since a difference in presence was
    // already reported.
    if (got && c.wildcard) {
      EXPECT_EQ(*got, *c.wildcard) << c.host;
    }
  }
}

TEST(HostFilterWildcard, OnlyAnExactEntryWithThePortNamesALocalService) {
  const HostFilter filter(std::vector<std::string>{"localhost:5432", "db.test", "*.w.test:8080", "[::1]:9000", "127.0.0.1:*"}, {});
  struct Case {
    std::string_view host;
    std::uint16_t port;
    bool named;
  };
  constexpr Case cases[] = {
      {"localhost", 5432, true},  {"localhost", 5433, false}, {"db.test", 5432, false},
      {"x.w.test", 8080, false},  {"[::1]", 9000, true},      {"127.0.0.1", 80, false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.names_exactly(c.host, c.port), c.named) << c.host << ":" << c.port;
}

TEST(NameMemory, EveryNameGivenOutForAnAddressMostRecentFirst) {
  const NameMemory memory;
  const auto shared = make_address("10.0.0.5");
  memory.remember("git.test", {shared});
  memory.remember("ssh.test", {shared, make_address("10.0.0.6")});
  memory.remember("git.test", {shared});
  EXPECT_EQ(memory.names_of(shared), (std::vector<std::string>{"git.test", "ssh.test"}));
  EXPECT_EQ(memory.names_of(make_address("10.0.0.6")), (std::vector<std::string>{"ssh.test"}));
  EXPECT_TRUE(memory.names_of(make_address("10.0.0.7")).empty());
  // Bounded per address: the oldest goes.
  for (std::size_t i = 0; i < NameMemory::kNamesPerAddress; ++i) memory.remember(fmt::format("n{}.test", i), {shared});
  const auto names = memory.names_of(shared);
  EXPECT_EQ(names.size(), NameMemory::kNamesPerAddress);
  EXPECT_EQ(names.front(), fmt::format("n{}.test", NameMemory::kNamesPerAddress - 1));
  EXPECT_EQ(std::ranges::count(names, std::string("ssh.test")), 0);
}

}  // namespace
}  // namespace quorvin::proxy
