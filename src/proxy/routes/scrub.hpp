#pragma once

// Keeps a route's real credential out of what the upstream answers: an upstream that echoes
// the request (a debug endpoint, an error page quoting headers, a JSON body quoting the URL)
// would otherwise hand it to the agent.
//
// A form is a row of byte sets, one per position: the credential's bytes, its Base64 text at
// each of the three alignments (both alphabets, the partial characters at either end as the
// sets of every character they could be), its hex text in either case. The stream is matched
// on its decoded view: each byte of a form may come as itself, percent-encoded (either case)
// or JSON-escaped (`\/`, `\\`, `\"`, `\b` ... `\t`, `\uXXXX`), one spelling per byte, mixed as
// they come. What is held back is only what is still on its way to being a form, so it is never
// more than the longest spelling of the longest form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace quorvin::proxy {

class Scrubber {
 public:
  // One form. Its byte sets are made from the credential and wiped with it.
  class Form {
   public:
    using ByteSet = std::array<std::uint64_t, 4>;
    explicit Form(std::vector<ByteSet> positions) : positions_(std::move(positions)) {}
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;
    Form(Form&& other) noexcept : positions_(std::move(other.positions_)) {}
    Form& operator=(Form&& other) noexcept;
    ~Form();
    [[nodiscard]] std::size_t size() const { return positions_.size(); }
    [[nodiscard]] bool has(std::size_t at, unsigned char byte) const {
      return ((positions_[at][byte >> 6] >> (byte & 63)) & 1U) != 0;
    }
    [[nodiscard]] bool operator==(const Form& other) const { return positions_ == other.positions_; }

   private:
    void wipe() noexcept;
    std::vector<ByteSet> positions_;
  };

  // What to look for, and `stand_in`, repeated over every byte a found form took up (empty: a
  // fixed text).
  struct Forms {
    std::vector<Form> forms;
    std::string stand_in;
  };

  Scrubber() = default;
  explicit Scrubber(Forms forms);
  Scrubber(Scrubber&&) noexcept = default;
  Scrubber& operator=(Scrubber&&) noexcept = default;
  ~Scrubber();

  [[nodiscard]] bool active() const { return !forms_.empty(); }
  // The bytes that may be passed on now.
  std::string feed(std::string_view piece);
  // What was held back, once the stream has ended (never a whole form).
  std::string finish();
  [[nodiscard]] std::size_t replaced() const { return replaced_; }
  // The most it can hold back: the longest spelling of the longest form.
  [[nodiscard]] std::size_t bound() const { return bound_; }
  // Bytes held back now.
  [[nodiscard]] std::size_t holding() const { return pending_.size(); }

 private:
  friend class AnswerScrubber;
  // A form being matched: where it began, how far it got, and the escape it is inside.
  struct Live {
    std::uint64_t start = 0;
    std::uint32_t form = 0;
    std::uint32_t at = 0;
    std::uint8_t step = 0;  // Step below
    std::uint8_t digits = 0;
    std::uint32_t value = 0;
    [[nodiscard]] bool same(const Live& o) const {
      return form == o.form && at == o.at && step == o.step && digits == o.digits && value == o.value;
    }
  };
  // Appends `piece`; `framing`, when given, marks the bytes that are not the body's own (chunk
  // framing): they are held and passed on as they came, but not matched.
  void scan(std::string_view piece, const std::vector<bool>* framing);
  void step(unsigned char c, std::uint64_t offset, std::uint64_t begin_mask);
  void advance(Live live, unsigned char c, std::uint64_t offset);
  void accept(const Live& from, std::uint64_t offset, std::string_view decoded);
  void add(const Live& live);
  void matched(std::uint64_t start, std::uint64_t end);
  std::string release(bool all);

  std::vector<Form> forms_;
  std::string stand_in_;
  std::size_t bound_ = 0;
  std::array<std::uint64_t, 256> may_begin_{};   // for each byte, the forms it may begin
  std::array<std::uint64_t, 256> may_follow_{};  // ... the forms it may go on after their first byte
  std::array<std::uint64_t, 256> may_follow_any_{};  // every form, for a first byte that is not itself ('%', '\\')
  std::vector<Live> live_;
  std::vector<Live> next_;
  std::string pending_;          // bytes not yet passed on
  std::vector<bool> framing_;    // for each of them: chunk framing, not matched
  std::uint64_t pending_at_ = 0;  // stream offset of pending_[0]
  std::uint64_t replaced_end_ = 0;
  std::size_t replaced_ = 0;
};

// The same for a whole HTTP answer as it arrives: every interim (`1xx`) answer and the final
// one, heads and bodies, searched as one decoded stream; a chunked body as its bytes will read
// once the chunk framing is taken off, so a credential split by the framing is found too.
// Replacements keep their length, so the framing is passed on as it came. Framing it cannot
// follow (a chunk size line it cannot read, a head past its bound) ends what is passed on:
// `withheld` says why.
class AnswerScrubber {
 public:
  explicit AnswerScrubber(Scrubber scrubber) : plain_(std::move(scrubber)) {}
  [[nodiscard]] bool active() const { return plain_.active(); }
  std::string feed(std::string_view piece);
  std::string finish();
  [[nodiscard]] std::size_t replaced() const { return plain_.replaced(); }
  [[nodiscard]] const std::optional<std::string>& withheld() const { return withheld_; }

 private:
  enum class Phase { Head, Plain, SizeLine, Data, DataEnd, Trailers };
  bool classify(char c);  // true: chunk framing
  void end_of_head();
  void refuse(std::string why);

  Scrubber plain_;
  Phase phase_ = Phase::Head;
  std::string head_;
  std::string line_;
  std::uint64_t remaining_ = 0;
  bool after_cr_ = false;
  std::vector<bool> framing_;
  std::optional<std::string> withheld_;
};

// The forms a route's credential may take in an answer (see Scrubber): those of `value`, and
// of the credential a Basic `header_value` carries when it differs; the stand-in is `phantom`.
// A credential shorter than 8 bytes is not looked for (it would match ordinary text).
Scrubber::Forms credential_forms(std::string_view value, std::string_view header_value, std::string_view phantom);

}  // namespace quorvin::proxy
