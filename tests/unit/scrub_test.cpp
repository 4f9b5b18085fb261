#include <gtest/gtest.h>

#include <string>

#include "proxy/routes/scrub.hpp"

namespace quorvin::proxy {
namespace {

std::string run(Scrubber& s, std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const auto piece : pieces) out += s.feed(piece);
  return out + s.finish();
}

TEST(Scrubber, EveryFormIsReplacedWhereverThePiecesSplitIt) {
  const std::string secret = "sk-live/0123456789";
  const std::string text = "a " + secret + " b sk-live%2F0123456789 c " + secret;
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Scrubber s(credential_forms(secret, "", "PHANTOM"));
    const std::string out = run(s, {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)});
    EXPECT_EQ(out, "a PHANTOMPHANTOMPHAN b PHANTOMPHANTOMPHANTO c PHANTOMPHANTOMPHAN") << cut;
    EXPECT_EQ(s.replaced(), 3U) << cut;
  }
}

TEST(Scrubber, OrdinaryBytesPassAtOnceAndShortFormsAreNotLookedFor) {
  Scrubber s(credential_forms("0123456789", "Basic dXNlcjowMTIzNDU2Nzg5", "P"));
  EXPECT_EQ(s.feed("data: event 0\n\n"), "data: event 0\n\n");
  EXPECT_EQ(s.feed("x 0123"), "x ");  // the beginning of a form waits
  EXPECT_EQ(s.feed("4x dXNlcjowMTIzNDU2Nzg5"), "01234x PPPPPPPPPPPPPPPPPPPP");
  EXPECT_EQ(s.finish(), "");
  EXPECT_FALSE(Scrubber(credential_forms("short", "", "P")).active());
}

TEST(AnswerScrubber, ACredentialSplitByTheChunkFramingIsFoundAndTheFramingKept) {
  const std::string secret = "sk-0123456789";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Echo: sk-0123456789\r\n\r\n"
      "5\r\nkey=s\r\n4;ext=1\r\nk-01\r\n9\r\n23456789!\r\n0\r\nX-Trailer: sk-0123456789\r\n\r\n";
  const std::string expected =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Echo: PHANTOMPHANTO\r\n\r\n"
      "5\r\nkey=P\r\n4;ext=1\r\nHANT\r\n9\r\nOMPHANTO!\r\n0\r\nX-Trailer: PHANTOMPHANTO\r\n\r\n";
  for (std::size_t cut = 0; cut <= answer.size(); cut += 7) {
    AnswerScrubber s(Scrubber(credential_forms(secret, "", "PHANTOM")));
    std::string out = s.feed(std::string_view(answer).substr(0, cut));
    out += s.feed(std::string_view(answer).substr(cut));
    out += s.finish();
    EXPECT_EQ(out, expected) << cut;
    EXPECT_EQ(s.replaced(), 3U) << cut;
  }
}

}  // namespace
}  // namespace quorvin::proxy
