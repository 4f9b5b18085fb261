#pragma once

// Keeps a route's real credential out of what the upstream answers: an upstream that echoes
// the request (a debug endpoint, an error page quoting headers) would otherwise hand it to the
// agent.

#include <cstddef>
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

 private:
  std::vector<Form> forms_;
  std::size_t longest_ = 0;
  common::Secret held_;
  std::size_t replaced_ = 0;
};

// A credential's forms as an answer may carry them: the value itself, the value
// percent-encoded, and (for Basic authentication) the Base64 text of the header; each is
// replaced by `phantom` repeated or cut to its length. Forms shorter than 8 bytes are not
// looked for (they would match ordinary text).
std::vector<Scrubber::Form> credential_forms(std::string_view value, std::string_view header_value,
                                             std::string_view phantom);

}  // namespace quorvin::proxy
