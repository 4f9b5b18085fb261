#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <limits>

#include "log_capture.hpp"
#include "proxy/audit.hpp"

namespace quorvin::proxy {
namespace {

using test::captured_log;

std::uint64_t wall_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

TEST(Audit, ModeNames) {
  EXPECT_EQ(mode_name(AuditMode::Connect), "connect");
  EXPECT_EQ(mode_name(AuditMode::Reverse), "reverse");
  EXPECT_EQ(mode_name(AuditMode::External), "external");
}

TEST(Audit, EventsAndRecords) {
  AuditLog log;
  const std::uint64_t before = wall_ms();
  const std::string out = captured_log([&] {
    record_denied(&log, AuditMode::Connect, "evil.test", 443, "host evil.test is in the deny list");
    record_allowed(&log, AuditMode::External, "ok.test", 8443, "CONNECT");
    record_reverse_response(&log, "billing", "GET", "/v1/items?x=1", 201);
  });
  const std::uint64_t after = wall_ms();

  EXPECT_NE(out.find(" WARN brox_proxy::audit: proxy request denied mode=\"connect\" host=\"evil.test\" port=443 "
                     "decision=\"deny\" reason=\"host evil.test is in the deny list\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" INFO brox_proxy::audit: proxy request allowed mode=\"external\" host=\"ok.test\" port=8443 "
                     "method=\"CONNECT\" decision=\"allow\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" INFO brox_proxy::audit: reverse proxy response mode=\"reverse\" service=\"billing\" "
                     "method=\"GET\" path=\"/v1/items?x=1\" status=201\n"),
            std::string::npos)
      << out;

  const auto records = log.snapshot();
  ASSERT_EQ(records.size(), 3U);
  for (const auto& r : records) {
    EXPECT_GE(r.timestamp_ms, before);
    EXPECT_LE(r.timestamp_ms, after);
  }
  EXPECT_EQ(records[0].mode, AuditMode::Connect);
  EXPECT_FALSE(records[0].allow);
  EXPECT_EQ(records[0].host, "evil.test");
  EXPECT_EQ(records[0].port, 443);
  EXPECT_EQ(records[0].reason, "host evil.test is in the deny list");
  EXPECT_FALSE(records[0].method || records[0].path || records[0].status);

  EXPECT_EQ(records[1].mode, AuditMode::External);
  EXPECT_TRUE(records[1].allow);
  EXPECT_EQ(records[1].port, 8443);
  EXPECT_EQ(records[1].method, "CONNECT");
  EXPECT_FALSE(records[1].reason || records[1].path || records[1].status);

  EXPECT_EQ(records[2].mode, AuditMode::Reverse);
  EXPECT_TRUE(records[2].allow);
  EXPECT_EQ(records[2].host, "billing");
  EXPECT_EQ(records[2].method, "GET");
  EXPECT_EQ(records[2].path, "/v1/items?x=1");
  EXPECT_EQ(records[2].status, 201);
  EXPECT_FALSE(records[2].port || records[2].reason);
}

TEST(Audit, WithoutAListOnlyTheEventIsProduced) {
  const std::string out =
      captured_log([] { record_allowed(nullptr, AuditMode::Connect, "ok.test", 443, "CONNECT"); });
  EXPECT_NE(out.find("proxy request allowed"), std::string::npos);
}

TEST(Audit, BoundedAtCapacity) {
  AuditLog log;
  for (std::size_t i = 0; i + 1 < AuditLog::kCapacity; ++i) log.append(AuditRecord{});
  const std::string fill =
      captured_log([&] { record_allowed(&log, AuditMode::Connect, "last.test", 443, "CONNECT"); });
  EXPECT_EQ(fill.find("buffer full"), std::string::npos) << fill;
  ASSERT_EQ(log.snapshot().size(), 4096U);
  EXPECT_EQ(log.snapshot().back().host, "last.test");

  const std::string over = captured_log([&] { record_denied(&log, AuditMode::Connect, "over.test", 443, "r"); });
  EXPECT_NE(over.find("proxy request denied"), std::string::npos) << over;
  EXPECT_NE(over.find(" WARN quorvin_proxy::audit: Network audit buffer full (4096 events); dropping event\n"),
            std::string::npos)
      << over;
  const auto records = log.snapshot();
  EXPECT_EQ(records.size(), 4096U);
  EXPECT_EQ(records.back().host, "last.test");

  // Further drops warn ever more rarely: drops 2 to 16 warn at the 2nd, 4th, 8th and 16th.
  const std::string more = captured_log([&] {
    for (int i = 0; i < 15; ++i) log.append(AuditRecord{});
  });
  std::size_t warnings = 0;
  for (auto at = more.find("buffer full"); at != std::string::npos; at = more.find("buffer full", at + 1)) ++warnings;
  EXPECT_EQ(warnings, 4U) << more;
}

TEST(Audit, TimestampArithmetic) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMaxSeconds = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t seconds;
    std::int64_t nanoseconds;
    std::uint64_t ms;
    std::string_view warning;  // empty: none
  };
  constexpr Case cases[] = {
      {0, 0, 0, {}},
      {0, 999'999, 0, {}},
      {1, 500'000'000, 1500, {}},
      {1'700'000'000, 123'456'789, 1'700'000'000'123, {}},
      {-1, 0, 0, "System clock before UNIX_EPOCH while generating audit timestamp: "},
      {-1, 999'999'999, 0, "System clock before UNIX_EPOCH while generating audit timestamp: "},
      {-86400 * 365, 0, 0, "System clock before UNIX_EPOCH while generating audit timestamp: "},
      {18'446'744'073'709'551, 615'000'000, kMax, {}},
      {18'446'744'073'709'551, 616'000'000, kMax, "System clock millis exceeded u64::MAX; clamping audit timestamp"},
      {kMaxSeconds, 999'999'999, kMax, "System clock millis exceeded u64::MAX; clamping audit timestamp"},
  };
  for (const auto& c : cases) {
    std::uint64_t ms = 1;
    const std::string out = captured_log([&] { ms = audit_timestamp_ms(c.seconds, c.nanoseconds); });
    EXPECT_EQ(ms, c.ms) << c.seconds << "s " << c.nanoseconds << "ns";
    if (c.warning.empty()) {
      EXPECT_TRUE(out.empty()) << out;
    } else {
      EXPECT_NE(out.find(" WARN quorvin_proxy::audit: " + std::string(c.warning)), std::string::npos) << out;
      EXPECT_EQ(std::ranges::count(out, '\n'), 1) << out;
    }
  }
}

}  // namespace
}  // namespace quorvin::proxy
