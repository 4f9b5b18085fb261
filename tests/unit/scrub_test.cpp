/*
 * Tests the proxy's streaming credential scrubber and its wrapper for HTTP answers.
 * credential_forms turns a credential, an optional Basic header and a replacement text into the
 * spellings to look for, and Scrubber takes them. Each feed returns the bytes that can no longer
 * be part of a match and holds back a possible beginning; finish releases whatever is left.
 * AnswerScrubber wraps a Scrubber and passes it the heads, bodies and trailers of answers through
 * their framing, or stops and gives a reason through withheld when it loses that framing. A
 * replacement has the length of what it covers, which lets tests compare output and input sizes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "proxy/routes/scrub.hpp"

namespace quorvin::proxy {
namespace {

// Joins the output of every feed and of finish. Without finish, bytes still held at the end would
// be lost.
std::string run(Scrubber& s, std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const auto piece : pieces) out += s.feed(piece);
  return out + s.finish();
}

// Feeds `text` in pieces of `size` bytes (0: split in two at `cut`).
template <typename S>
std::string pieces(S& s, std::string_view text, std::size_t size, std::size_t cut = 0) {
  // A template so the same feeding serves both Scrubber and AnswerScrubber.
  std::string out;
  // Cut may be 0 or the whole length, so an empty first or second piece is tried too.
  if (size == 0) {
    out += s.feed(text.substr(0, cut));
    out += s.feed(text.substr(cut));
  } else {
    // The last piece may be shorter, because substr stops at the end of the text.
    for (std::size_t at = 0; at < text.size(); at += size) out += s.feed(text.substr(at, size));
  }
  return out + s.finish();
}

TEST(Scrubber, EveryFormIsReplacedWhereverThePiecesSplitIt) {
  const std::string secret = "sk-live/0123456789";
  const std::string text = "a " + secret + " b sk-live%2F0123456789 c " + secret;
  // Traced: the secret is 18 bytes and "PHANTOM" is 7, so each raw copy becomes PHANTOM twice plus
  // "PHAN". The percent form is 20 bytes and becomes "PHANTOMPHANTOMPHANTO". The replacement is
  // repeated and cut to the length it covers.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    // A fresh scrubber for each cut, so replaced() counts only this run.
    Scrubber s(credential_forms(secret, "", "PHANTOM"));
    const std::string out = run(s, {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)});
    EXPECT_EQ(out, "a PHANTOMPHANTOMPHAN b PHANTOMPHANTOMPHANTO c PHANTOMPHANTOMPHAN") << cut;
    EXPECT_EQ(s.replaced(), 3U) << cut;
  }
}

TEST(Scrubber, OrdinaryBytesPassAtOnceAndShortFormsAreNotLookedFor) {
  Scrubber s(credential_forms("0123456789", "Basic dXNlcjowMTIzNDU2Nzg5", "P"));
  // Text with no possible beginning of a form comes out in the same call.
  EXPECT_EQ(s.feed("data: event 0\n\n"), "data: event 0\n\n");
  EXPECT_EQ(s.feed("x 0123"), "x ");  // the beginning of a form waits
  // The Basic text's last character could also begin the end of another form: it may wait.
  std::string out = s.feed("4x dXNlcjowMTIzNDU2Nzg5");
  // "4x" ends the match, so the held "0123" comes out with it. The 20 characters after "Basic "
  // become 20 P's by the time finish returns.
  EXPECT_EQ(out + s.finish(), "01234x PPPPPPPPPPPPPPPPPPPP");
  // A five-byte credential yields a scrubber that is not active.
  EXPECT_FALSE(Scrubber(credential_forms("short", "", "P")).active());
}

// The credential, and the ways an answer may spell it. Each is planted between ordinary text
// and must not come out, however the answer is cut into reads.
constexpr std::string_view kSecret = "sk/live+0123456789";

// Standard base64. With url it switches to the url-safe alphabet ('-' for '+', '_' for '/'), and
// without pad its '=' characters are removed.
std::string b64(std::string_view bytes, bool url, bool pad) {
  std::string t = common::base64_encode(bytes);
  if (url) std::ranges::replace(t, '+', '-'), std::ranges::replace(t, '/', '_');
  if (!pad) std::erase(t, '=');
  return t;
}

// One way of writing kSecret in an answer. The name serves only in failure messages.
struct Spelling {
  std::string_view name;
  std::string text;
  std::size_t kept = 0;  // characters that carry bits of the text around it, not the credential's
};

// Every entry writes the same kSecret. The base64 entries with bytes in front start at other
// alignments, so the credential's bits share characters with neighbouring bytes. With one "x" in
// front, the first base64 character encodes only bits of "x", which is why kept is 1.
std::vector<Spelling> spellings() {
  const std::string s(kSecret);
  return {
      {"raw", s},
      {"percent upper", "sk%2Flive%2B0123456789"},
      {"percent lower", "sk%2flive%2b0123456789"},
      {"percent every byte", "%73%6b%2F%6C%69%76%65%2B%30%31%32%33%34%35%36%37%38%39"},
      {"json slash", "sk\\/live+0123456789"},
      {"json unicode", "sk\\u002flive\\u002B0123456789"},
      {"json mixed by byte", "s\\u006b\\/l%69ve%2b01\\u00323456789"},
      {"base64 aligned padded", b64(s, false, true)},
      {"base64 aligned unpadded", b64(s, false, false)},
      {"base64 one in", b64("x" + s, false, true), 1},
      {"base64 two in", b64("xy" + s, false, false), 2},
      {"base64 two in, more after", b64("xy" + s + "tail bytes", false, true), 16},
      {"base64 url-safe", b64(s, true, false)},
      {"base64 url-safe one in", b64("{" + s, true, false), 1},
      {"base64 in json", [&] {
         // Base64 of two leading bytes and the secret, with each '/' escaped as JSON writes it.
         std::string t = b64("\xff\xfe" + s, false, true), out;
         for (const char c : t) out += c == '/' ? std::string("\\/") : std::string(1, c);
         return out;
       }(), 4},
      {"base64 percent-encoded", [&] {
         std::string t = b64("\xfb" + s, false, true), out;
         // '+' becomes "%2B", '/' becomes "%2f" and '=' becomes "%3D", mixing upper and lower case
         // hex.
         for (const char c : t) out += c == '+' ? "%2B" : c == '/' ? "%2f" : c == '=' ? "%3D" : std::string(1, c);
         return out;
       }(), 9},  // the '+' of the byte before, and the padding, percent-encoded
      {"hex lower", "736b2f6c6976652b30313233343536373839"},
      {"hex upper", "736B2F6C6976652B30313233343536373839"},
  };
}

TEST(Scrubber, EverySpellingIsFoundAcrossEveryCut) {
  // kept is an upper bound on what may survive, not an exact count.
  for (const auto& [name, form, kept] : spellings()) {
    const std::string text = "pre \"" + form + "\" post";
    // Size 0 is the two-piece split tried at every cut. For 1, 2 and 5 the inner loop runs once
    // with cut 0.
    for (std::size_t size : {0, 1, 2, 5}) {
      for (std::size_t cut = 0; cut <= (size == 0 ? text.size() : 0); ++cut) {
        Scrubber s(credential_forms(kSecret, "", "~"));
        const std::string out = pieces(s, text, size, cut);
        // Equal sizes show the replacement covered the form byte for byte.
        ASSERT_EQ(out.size(), text.size()) << name;
        EXPECT_TRUE(out.starts_with("pre \"")) << name << ": " << out;
        EXPECT_TRUE(out.ends_with("\" post")) << name << ": " << out;
        EXPECT_EQ(out.find(form), std::string::npos) << name << " cut " << cut << ": " << out;
        // What is left between the quotes is the stand-in, padding, and what encodes the bytes
        // around the credential.
        const std::string middle = out.substr(5, out.size() - 11);
        // Characters other than the replacement and base64 padding must fit within kept.
        EXPECT_LE(std::ranges::count_if(middle, [](char c) { return c != '~' && c != '='; }), kept) << name << ": " << out;
        EXPECT_EQ(s.replaced(), 1U) << name << " cut " << cut << " size " << size;
      }
    }
  }
}

TEST(Scrubber, AFormThatNeverCompletesIsPassedOnWhole) {
  const std::vector<std::string> near = {
      "sk/live+012345678",     "sk%2Flive+012345678X9",   "sk%2Glive+0123456789", "sk\\u002Glive+0123456789",
      "sk\\/live+01234567\\", "sk\\qlive+0123456789",   "%%%%%\\\\\\\\\\u",     std::string(kSecret.substr(1)),
  };
  for (const auto& text : near) {
    // 100 exceeds every text here, so that case arrives as one piece.
    for (std::size_t size : {1, 3, 100}) {
      Scrubber s(credential_forms(kSecret, "", "~"));
      // Held bytes come back unchanged once the match fails or at finish.
      EXPECT_EQ(pieces(s, text, size), text) << text;
      EXPECT_EQ(s.replaced(), 0U) << text;
    }
  }
}

TEST(Scrubber, HoldsBackNoMoreThanTheLongestSpellingAndEventsPassAtOnce) {
  Scrubber s(credential_forms(kSecret, "", "~"));
  // An active scrubber must report a positive bound on what it holds.
  ASSERT_GT(s.bound(), 0U);
  // The longest spelling, one byte short of whole, fed a byte at a time: held, within bound.
  std::string longest;
  for (const char c : kSecret) longest += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
  longest.pop_back();
  for (const char c : longest) {
    (void)s.feed(std::string_view(&c, 1));
    // What is held never exceeds the bound at any step.
    EXPECT_LE(s.holding(), s.bound());
  }
  // All 107 characters are still held, since together they remain a prefix of a spelling.
  EXPECT_EQ(s.holding(), longest.size());
  EXPECT_EQ(s.feed("Q"), longest + "Q");  // not the credential after all
  // Events of a stream of server-sent events go out as they come.
  const std::vector<std::string> events = {
      "event: delta\ndata: {\"text\":\"Hello\\nworld %d \\\\ 100%\"}\n\n",
      "data: {\"id\":\"msg_01AbCdEf\",\"b64\":\"aGVsbG8gd29ybGQ=\"}\n\n",
      "data: [DONE]\n\n",
  };
  // Each event comes back whole, and nothing is held after the last one.
  for (const auto& e : events) EXPECT_EQ(s.feed(e), e);
  EXPECT_EQ(s.holding(), 0U);
}

TEST(Scrubber, ACredentialWithEscapeBytesOfItsOwnIsFound) {
  // Its own '%' and '\' may come raw or escaped: both readings are followed at once.
  const std::string secret = "pa%25ss\\word%";
  for (const std::string& form : {secret, std::string("pa%2525ss\\\\word%25"), std::string("pa%25ss%5Cword\\u0025")}) {
    const std::string text = "x " + form + " y";
    for (std::size_t size : {1, 2, 64}) {
      Scrubber s(credential_forms(secret, "", "~"));
      const std::string out = pieces(s, text, size);
      // Each form, whatever its length, becomes the same number of '~'.
      EXPECT_EQ(out, "x " + std::string(form.size(), '~') + " y") << form;
    }
  }
}

TEST(Scrubber, TheCredentialOfABasicHeaderIsLookedForToo) {
  // A Basic header built from the credential with base64.
  const std::string header = "Basic " + common::base64_encode("robot:hunter2-secret");
  for (const std::string& form : {std::string("robot:hunter2-secret"), common::base64_encode("robot:hunter2-secret"),
                                  std::string("robot%3Ahunter2-secret")}) {
    Scrubber s(credential_forms("robot:hunter2-secret", header, "~"));
    std::string expected = "<" + form + ">";
    // Every character of the form becomes '~' except the brackets and base64 padding.
    for (char& c : expected) c = c == '<' || c == '>' || c == '=' ? c : '~';  // padding stays
    EXPECT_EQ(pieces(s, "<" + form + ">", 1), expected) << form;
  }
}

// A test-side reading of an answer as a client reads it: interim answers skipped, the chunked
// body's framing taken off.
struct Read {
  // Every head read, interim ones included, in order.
  std::string heads;
  // The body with its chunk framing removed and any trailers appended.
  std::string body;
};
Read read_answer(std::string_view answer) {
  Read r;
  while (true) {
    // Whichever blank line comes first ends the head, so a head with bare line feeds is read too.
    const std::size_t crlf = answer.find("\r\n\r\n"), lf = answer.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) return r;
    // npos is the largest size_t, so when one ending is missing the other always wins the
    // comparison.
    const std::size_t end = crlf < lf ? crlf + 4 : lf + 2;
    const std::string_view head = answer.substr(0, end);
    r.heads += head;
    answer.remove_prefix(end);
    // Offset 9 is the first status digit after "HTTP/1.1 ". A 1xx head is interim, so the loop
    // reads the next head.
    if (head.substr(9, 1) == "1") continue;
    std::string lower(head);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The match ignores case. Without "chunked" anywhere in the head, the rest is the body.
    if (lower.find("chunked") == std::string::npos) {
      r.body = answer;
      return r;
    }
    while (true) {
      const std::size_t eol = answer.find('\n');
      // stoul stops at the first character that is not hex, so a ';' extension or a '\r' ends the
      // size.
      const std::size_t size = std::stoul(std::string(answer.substr(0, eol)), nullptr, 16);
      answer.remove_prefix(eol + 1);
      if (size == 0) {
        // After the zero-size chunk, the rest (trailers and the final blank line) goes into the
        // body.
        r.body += answer;  // trailers
        return r;
      }
      r.body += answer.substr(0, size);
      answer.remove_prefix(size);
      // A chunk's data may end with CRLF or a bare line feed.
      answer.remove_prefix(answer.starts_with("\r\n") ? 2 : 1);
    }
  }
}

// `body` in chunks of `size` bytes, each with `ext` after its size.
std::string chunked(std::string_view body, std::size_t size, std::string_view ext = "", std::string_view eol = "\r\n") {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::string_view piece = body.substr(at, size);
    // For example, chunked("abcd", 3) gives "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n".
    out += fmt::format("{:x}{}{}{}{}", piece.size(), ext, eol, piece, eol);
  }
  return out + "0" + std::string(eol) + std::string(eol);
}

TEST(AnswerScrubber, EveryFormIsFoundAfterInterimAnswersAndAcrossChunkFraming) {
  // The final head shared by the chunked frames.
  const std::string te = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Frame {
    std::string_view name;
    std::string before;   // interim answers, then the final head
    std::size_t chunk;    // body bytes a chunk
    // Text written after each chunk's size, before its line end.
    std::string_view ext;
    // Line end after each size and each chunk's data.
    std::string_view eol;
  };
  const std::vector<Frame> frames = {
      {"plain after 100", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", 0, "", ""},
      {"chunked, 1 byte", te, 1, "", "\r\n"},
      {"chunked, 3 bytes, extensions", te, 3, ";name=\"v\"", "\r\n"},
      {"chunked after 100", "HTTP/1.1 100 Continue\r\n\r\n" + te, 2, "", "\r\n"},
      {"chunked after 103 and 100",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + te, 1, "",
       "\r\n"},
      {"chunked, bare line feeds", "HTTP/1.1 200 OK\ntransfer-encoding: gzip, Chunked\n\n", 4, "", "\n"},
  };
  for (const auto& [name, form, kept] : spellings()) {
    const std::string body = "{\"echo\":\"" + form + "\"}\n";
    for (const auto& f : frames) {
      // Chunk 0 sends the body unframed after a head without Transfer-Encoding.
      const std::string answer = f.before + (f.chunk == 0 ? body : chunked(body, f.chunk, f.ext, f.eol));
      // 4096 exceeds these answers, so that case feeds each one whole.
      for (std::size_t size : {1, 7, 4096}) {
        AnswerScrubber s(Scrubber(credential_forms(kSecret, "", "~")));
        const std::string out = pieces(s, answer, size);
        // A failure prints the reason the scrubber gave for stopping.
        ASSERT_FALSE(s.withheld()) << f.name << " / " << name << ": " << *s.withheld();
        ASSERT_EQ(out.size(), answer.size()) << f.name << " / " << name;
        const Read read = read_answer(out);
        // Heads here carry no form, so they must come out unchanged.
        EXPECT_EQ(read.heads, f.before) << f.name << " / " << name;
        EXPECT_EQ(read.body.find(form), std::string::npos) << f.name << " / " << name << ": " << read.body;
        EXPECT_EQ(read.body.find(kSecret), std::string::npos) << f.name << " / " << name;
        EXPECT_EQ(s.replaced(), 1U) << f.name << " / " << name << " size " << size;
      }
    }
  }
}

TEST(AnswerScrubber, HeadsAndTrailersOfEveryAnswerAreSearched) {
  const std::string secret(kSecret);
  // The credential appears three times: raw in the 103 head, percent-encoded in the final head,
  // and raw in a trailer after the last chunk.
  const std::string answer = "HTTP/1.1 103 Early Hints\r\nX-Echo: " + secret +
                             "\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Echo: sk%2Flive%2B0123456789\r\n\r\n" +
                             "3\r\nabc\r\n0\r\nX-Trailer: " + secret + "\r\n\r\n";
  for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
    AnswerScrubber s(Scrubber(credential_forms(secret, "", "~")));
    const std::string out = pieces(s, answer, 0, cut);
    EXPECT_EQ(out.find(secret), std::string::npos) << cut;
    // "%2F" occurs only in the final head's percent form, so its absence shows that form was
    // replaced.
    EXPECT_EQ(out.find("%2F"), std::string::npos) << cut;
    EXPECT_EQ(s.replaced(), 3U) << cut;
    EXPECT_EQ(out.size(), answer.size());
  }
}

TEST(AnswerScrubber, FramingItCannotFollowEndsTheAnswerWithAReason) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string answer;
    std::string_view why;
  };
  // Each case loses the framing before the credential's tail "ve+0123456789". The causes are size
  // lines written with 0x, a leading space, trailing junk, an underscore, nothing at all, or 17
  // digits, then a 5-byte chunk announced as 4, a size line past 1024 bytes, and a head past 65536
  // bytes.
  const std::vector<Case> cases = {
      {"0x prefix", head + "5\r\nsk/li\r\n0xD\r\nve+0123456789\r\n0\r\n\r\n", "a chunk size line it cannot read"},
      {"space before the size", head + "5\r\nsk/li\r\n D\r\nve+0123456789\r\n0\r\n\r\n", "a chunk size line it cannot read"},
      {"junk after the size", head + "5\r\nsk/li\r\nD junk\r\nve+0123456789\r\n0\r\n\r\n", "a chunk size line it cannot read"},
      {"underscore in the size", head + "5\r\nsk/li\r\n0_D\r\nve+0123456789\r\n0\r\n\r\n", "a chunk size line it cannot read"},
      {"no size", head + "5\r\nsk/li\r\n\r\nve+0123456789\r\n0\r\n\r\n", "a chunk size line it cannot read"},
      {"too many digits", head + "5\r\nsk/li\r\n0000000000000000D\r\nve+0123456789\r\n0\r\n\r\n",
       "a chunk size line it cannot read"},
      {"a chunk longer than its size", head + "4\r\nsk/li\r\nD\r\nve+0123456789\r\n0\r\n\r\n",
       "a chunk longer than its size line says"},
      {"a long size line", head + "5\r\nsk/li\r\nD;" + std::string(2000, 'x') + "\r\nve+0123456789\r\n",
       "a chunk size line longer than 1024 bytes"},
      {"a head past its bound", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'p') + "\r\n\r\n" + std::string(kSecret),
       "an answer head longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    // 100000 exceeds every answer, so that case feeds each one whole.
    for (std::size_t size : {1, 5, 100000}) {
      AnswerScrubber s(Scrubber(credential_forms(kSecret, "", "~")));
      const std::string out = pieces(s, c.answer, size);
      ASSERT_TRUE(s.withheld()) << c.name;
      EXPECT_EQ(*s.withheld(), c.why) << c.name;
      // Nothing of the credential past the point where the framing was lost.
      EXPECT_EQ(out.find("ve+0123456789"), std::string::npos) << c.name;
      EXPECT_EQ(out.find(kSecret), std::string::npos) << c.name;
      // Once withheld, any later input yields nothing.
      EXPECT_EQ(s.feed("more"), "") << c.name;
      // Output stops where the framing was lost, so it is shorter than the answer.
      EXPECT_LT(out.size(), c.answer.size()) << c.name;
    }
  }
}

TEST(AnswerScrubber, A101AnswerIsFollowedAsPlainBytes) {
  // After a 101 head the bytes are not read as chunks despite the Transfer-Encoding line, so
  // "1\r\n" passes through as data.
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nsk/live+0123456789";
  AnswerScrubber s(Scrubber(credential_forms(kSecret, "", "~")));
  const std::string out = pieces(s, answer, 3);
  EXPECT_FALSE(s.withheld());
  // The 18-byte secret after "1\r\n" becomes 18 '~'.
  EXPECT_TRUE(out.ends_with("1\r\n" + std::string(kSecret.size(), '~'))) << out;
}

}  // namespace
}  // namespace quorvin::proxy
