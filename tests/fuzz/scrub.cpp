// The answer scrubber. A credential taken from the input is planted in a body, spelled as the
// input says (each byte raw, percent-encoded in either case or JSON-escaped; Base64 at any
// alignment, either alphabet, padded or not; hex), behind interim answers, in chunk framing
// of the input's sizes, fed in pieces of the input's sizes: what comes out has the length of
// what went in, the same framing, and a body that holds neither the credential nor its
// spelling. Arbitrary answers never break the scrubber, and what it passes keeps its length.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "fuzz_input.hpp"
#include "proxy/routes/scrub.hpp"

namespace {

namespace proxy = quorvin::proxy;
using quorvin::fuzz::Input;

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

std::string spell_bytes(std::string_view secret, Input& in) {
  std::string out;
  for (const char ch : secret) {
    const auto c = static_cast<unsigned char>(ch);
    const char* hex = (in.byte() & 1) != 0 ? kHexUpper : kHexLower;
    switch (in.byte() % 5) {
      case 0: out += ch; break;
      case 1: out += {'%', hex[c >> 4], hex[c & 15]}; break;
      case 2:
        if (c < 0x80) out += {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        else out += ch;
        break;
      case 3:
        switch (c) {
          case '/': case '\\': case '"': out += {'\\', ch}; break;
          case '\n': out += "\\n"; break;
          case '\t': out += "\\t"; break;
          default: out += ch;
        }
        break;
      default: out += ch;
    }
  }
  return out;
}

std::string spell_base64(std::string_view secret, Input& in) {
  std::string bytes(in.take(in.byte() % 3));
  bytes += secret;
  bytes += in.take(in.byte() % 8);
  std::string text = quorvin::common::base64_encode(bytes);
  const std::uint8_t how = in.byte();
  for (char& c : text) {
    if ((how & 1) != 0) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  if ((how & 2) != 0) std::erase(text, '=');
  return text;
}

std::string spell_hex(std::string_view secret, Input& in) {
  std::string out;
  const std::uint8_t how = in.byte();
  for (const char ch : secret) {
    const auto c = static_cast<unsigned char>(ch);
    const char* hex = (how & 1) != 0 ? kHexUpper : kHexLower;
    out += {hex[c >> 4], hex[c & 15]};
  }
  return out;
}

struct Answer {
  std::string bytes;
  std::vector<std::size_t> body;  // where the body's bytes are
};

Answer frame(std::string_view body, Input& in) {
  Answer a;
  for (std::size_t i = in.byte() % 4; i > 0; --i) {
    a.bytes += (in.byte() & 1) != 0 ? "HTTP/1.1 100 Continue\r\n\r\n"
                                     : "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n";
  }
  const auto put_body = [&](std::string_view bytes) {
    for (const char c : bytes) {
      a.body.push_back(a.bytes.size());
      a.bytes += c;
    }
  };
  const std::uint8_t how = in.byte();
  const std::string_view eol = (how & 4) != 0 ? "\n" : "\r\n";
  switch (how % 3) {
    case 0:
      a.bytes += "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      put_body(body);
      break;
    case 1:
      a.bytes += "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n";
      put_body(body);
      break;
    default: {
      a.bytes += std::string("HTTP/1.1 200 OK") + std::string(eol) + "Transfer-Encoding: chunked" + std::string(eol) +
                 std::string(eol);
      std::size_t at = 0;
      while (at < body.size()) {
        const std::size_t n = std::min<std::size_t>(1 + in.byte() % 15, body.size() - at);
        a.bytes += std::string(1, kHexLower[n]) + ((how & 8) != 0 ? ";x=\"1\"" : "") + std::string(eol);
        put_body(body.substr(at, n));
        a.bytes += eol;
        at += n;
      }
      a.bytes += "0" + std::string(eol) + std::string(eol);
    }
  }
  return a;
}

std::string feed(proxy::AnswerScrubber& s, std::string_view bytes, const std::vector<std::size_t>& pieces) {
  std::string out;
  std::size_t at = 0, i = 0;
  while (at < bytes.size()) {
    const std::size_t n = pieces.empty() ? bytes.size() - at : std::min(pieces[i++ % pieces.size()], bytes.size() - at);
    out += s.feed(bytes.substr(at, n));
    at += n;
  }
  return out + s.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t mode = in.byte();
  std::vector<std::size_t> pieces;
  for (std::size_t i = in.byte() % 8; i > 0; --i) pieces.push_back(1 + in.byte() % 64);

  if (mode % 4 == 0) {
    // Any bytes at all, a credential from the input.
    std::string secret(in.take(8 + in.byte() % 24));
    proxy::AnswerScrubber s(proxy::Scrubber(proxy::credential_forms(secret, "", "~")));
    const std::string_view answer = in.rest();
    const std::string out = feed(s, answer, pieces);
    if (!s.withheld()) QUORVIN_FUZZ_CHECK(out.size() == answer.size());
    else QUORVIN_FUZZ_CHECK(out.size() <= answer.size());
    return 0;
  }

  std::string secret(in.take(8 + in.byte() % 33));
  // The proxy loads no credential with a line break or a NUL (it goes into a header).
  if (secret.size() < 8 || secret.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return 0;
  std::string spelled;
  switch (in.byte() % 3) {
    case 0: spelled = spell_bytes(secret, in); break;
    case 1: spelled = spell_base64(secret, in); break;
    default: spelled = spell_hex(secret, in);
  }
  std::string body(in.take(in.byte() % 24));
  body += spelled;
  body += in.take(in.byte() % 24);
  const Answer answer = frame(body, in);

  // A stand-in byte in neither the credential nor its spelling: whatever of either comes out
  // was passed unreplaced.
  char stand_in = 0;
  for (int c = 1; c < 256 && stand_in == 0; ++c) {
    const char ch = static_cast<char>(c);
    if (secret.find(ch) == std::string::npos && spelled.find(ch) == std::string::npos) stand_in = ch;
  }
  if (stand_in == 0) return 0;

  proxy::AnswerScrubber s(proxy::Scrubber(proxy::credential_forms(secret, "", std::string(1, stand_in))));
  const std::string out = feed(s, answer.bytes, pieces);
  QUORVIN_FUZZ_CHECK(!s.withheld());
  QUORVIN_FUZZ_CHECK(out.size() == answer.bytes.size());
  std::string read;
  std::vector<bool> is_body(out.size(), false);
  for (const std::size_t i : answer.body) {
    read += out[i];
    is_body[i] = true;
  }
  // The framing and the heads pass as they came, but for the credential itself where the
  // answer's bytes spell it there too (a head is searched as well: what the agent reads there
  // is no safer), even across the end of a head.
  std::vector<bool> credential(out.size(), false);
  for (std::size_t at = answer.bytes.find(secret); at != std::string::npos; at = answer.bytes.find(secret, at + 1)) {
    for (std::size_t i = at; i < at + secret.size(); ++i) credential[i] = true;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    QUORVIN_FUZZ_CHECK(is_body[i] || credential[i] || out[i] == answer.bytes[i]);
  }
  QUORVIN_FUZZ_CHECK(read.find(secret) == std::string::npos);
  QUORVIN_FUZZ_CHECK(read.find(spelled) == std::string::npos);
  QUORVIN_FUZZ_CHECK(s.replaced() >= 1);
  return 0;
}
