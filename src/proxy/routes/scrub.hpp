#pragma once

// Keeps a route's real credential out of what the upstream answers: an upstream that echoes
// the request (a debug endpoint, an error page quoting headers) would otherwise hand it to the
// agent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace quorvin::proxy {

// Replaces every occurrence of each form of a credential with its stand-in, in a stream fed
// piece by piece: an occurrence split across two pieces is found too (the last bytes of a
// piece that begin one are held back until the next piece or the end).
class Scrubber {
 public:
  struct Form {
    common::Secret secret;  // what must not pass
    std::string stand_in;   // what passes instead
  };
  Scrubber() = default;
  explicit Scrubber(std::vector<Form> forms);

  [[nodiscard]] bool active() const { return !forms_.empty(); }
  // The bytes that may be passed on now.
  std::string feed(std::string_view piece);
  // What was held back, once the stream has ended.
  std::string finish();
  [[nodiscard]] std::size_t replaced() const { return replaced_; }

  // In `text`, every whole form replaced in place (forms keep their length: see
  // credential_forms), counted; returns how many bytes at the end may begin a form.
  std::size_t replace_in_place(std::string& text);

 private:
  std::vector<Form> forms_;
  std::size_t longest_ = 0;
  common::Secret held_;
  std::size_t replaced_ = 0;
};

// The same for a whole HTTP answer as it arrives: the head is searched once whole, and a
// chunked body is searched as its bytes will read once the chunk framing is taken off, so a
// credential split by the framing is found too. Replacements keep their length, so the framing
// is passed on as it came.
class AnswerScrubber {
 public:
  explicit AnswerScrubber(Scrubber scrubber) : plain_(std::move(scrubber)) {}
  [[nodiscard]] bool active() const { return plain_.active(); }
  std::string feed(std::string_view piece);
  std::string finish();
  [[nodiscard]] std::size_t replaced() const { return plain_.replaced(); }

 private:
  enum class Phase { Head, Plain, SizeLine, Data, DataEnd, Rest };
  std::string release_chunked();
  void mark(std::string_view piece);

  Scrubber plain_;
  Phase phase_ = Phase::Head;
  std::string head_;
  // A chunked body: raw bytes not yet passed on, and which of them are body bytes.
  std::string raw_;
  std::vector<bool> data_;
  std::string line_;
  std::uint64_t remaining_ = 0;
};

// A credential's forms as an answer may carry them: the value itself, the value
// percent-encoded, and (for Basic authentication) the Base64 text of the header; each is
// replaced by `phantom` repeated or cut to its length. Forms shorter than 8 bytes are not
// looked for (they would match ordinary text).
std::vector<Scrubber::Form> credential_forms(std::string_view value, std::string_view header_value,
                                             std::string_view phantom);

}  // namespace quorvin::proxy
