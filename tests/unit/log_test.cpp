/*
 * Tests for the log filter parser and the line renderer. Filter::parse takes comma-separated
 * directives, each either a bare level or target=level, and enabled applies the directive whose
 * target is the most specific match on `::` boundaries. render lays out the time text, a padded
 * level, the target, the message and key=value fields, can colour the level, and turns control
 * bytes in the message into visible escapes.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"

namespace quorvin::common::log {
namespace {

TEST(LogFilter, DirectivesPickTheMostSpecificTarget) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  // A bare level is the default for targets that no directive names. Level names are read without
  // regard to case, spaces around a directive are trimmed, and `off` silences a target even at
  // Error.
  const Case cases[] = {
      {"info", Level::Info, "quorvin", true},
      {"info", Level::Debug, "quorvin", false},
      {"debug", Level::Debug, "quorvin_proxy::server", true},
      {"quorvin_proxy=debug,info", Level::Debug, "quorvin_proxy::server", true},
      {"quorvin_proxy=debug,info", Level::Debug, "quorvin", false},
      {"quorvin_proxy=debug,info", Level::Info, "quorvin", true},
      // A target matches itself and its `::` children, not names that merely share a prefix.
      {"quorvin=debug", Level::Debug, "quorvin_proxy::server", false},
      {"quorvin_proxy=trace,quorvin_proxy::audit=warn", Level::Info, "quorvin_proxy::audit", false},
      {"quorvin_proxy=trace,quorvin_proxy::audit=warn", Level::Trace, "quorvin_proxy::server", true},
      {"quorvin_proxy=off,info", Level::Error, "quorvin_proxy::server", false},
      {"WARN", Level::Warn, "quorvin", true},
      {" quorvin = debug ", Level::Debug, "quorvin", true},
      // Without a bare level, targets no directive names stay silent.
      {"quorvin_proxy=debug", Level::Error, "quorvin", false},
      {"brox_proxy::audit=info", Level::Info, "brox_proxy::audit", true},
  };
  for (const auto& c : cases) {
    const auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
}

TEST(LogFilter, MalformedTextIsRefused) {
  // Empty text, an unknown level word such as loud, verbose or warning, a missing target, a target
  // containing a space, and an empty directive each cause the whole text to be refused.
  for (const char* text : {"", " ", "quorvin=loud", "=info", "a b=info", ",", "verbose", "warning,info"}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
}

TEST(LogRender, LineLayoutAndFields) {
  // String fields are quoted, with inner quotes and newlines escaped, while numbers and booleans
  // appear bare. The level is right-aligned to five characters, so INFO gets one extra space and
  // ERROR none.
  const Field fields[] = {field("peer", "127.0.0.1:5"), field("port", 8080), field("ok", true),
                          field("note", "say \"hi\"\n")};
  EXPECT_EQ(render("2026-12-11T11:50:43.123456Z", Level::Info, "quorvin_proxy::server", "listening", fields, false),
            "2026-12-11T11:50:43.123456Z  INFO quorvin_proxy::server: listening peer=\"127.0.0.1:5\" port=8080 "
            "ok=true note=\"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(render("T", Level::Error, "quorvin", "boom", {}, false), "T ERROR quorvin: boom");
  const std::string coloured = render("T", Level::Warn, "quorvin", "careful", {}, true);
  // With colour on, the padded level sits between an ANSI colour code and a reset code.
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
}

TEST(LogRender, NoControlByteOfAMessageReachesTheTerminal) {
  // A refused request's method and path, as an agent may write them.
  const std::string message = "endpoint denied: G\x1b]0;owned\x07" "ET /a\r\nT FAKE quorvin: ok\xc2\x9b /b\\c \xff";
  // Each control byte, and each byte above 0x7f, becomes a \xNN escape, so the message's CR LF
  // cannot start a forged log line. A backslash is kept as it is.
  EXPECT_EQ(render("T", Level::Warn, "quorvin_proxy::reverse", message, {}, false),
            "T  WARN quorvin_proxy::reverse: endpoint denied: G\\x1b]0;owned\\x07ET /a\\x0d\\x0aT FAKE quorvin: ok"
            "\\xc2\\x9b /b\\c \\xff");
}

}  // namespace
}  // namespace quorvin::common::log
