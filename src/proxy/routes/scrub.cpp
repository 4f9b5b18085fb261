#include "proxy/routes/scrub.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <fmt/format.h>

#include "common/encoding.hpp"

namespace quorvin::proxy {
namespace {

constexpr std::size_t kShortest = 8;
// A head, interim or final, is followed only this far; a size line of a chunk likewise.
constexpr std::size_t kMaxAnswerHead = 64 * 1024;
constexpr std::size_t kMaxSizeLine = 1024;
// Chunk framing held back between the bytes of a form being matched (tiny chunks of long
// lines), on top of the longest form's own spelling.
constexpr std::size_t kMaxHeldFraming = 64 * 1024;
// The longest spelling of one byte: `\uXXXX`.
constexpr std::size_t kLongestSpelling = 6;
constexpr std::string_view kFixedStandIn = "credential-removed";

enum Step : std::uint8_t { kBetween, kPercent, kEscape, kUnicode };

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a one-letter JSON escape stands for; 0 when the letter is none.
unsigned char json_escape(unsigned char c) {
  switch (c) {
    case '/': case '\\': case '"': return c;
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

using ByteSet = Scrubber::Form::ByteSet;

void set(ByteSet& s, unsigned char c) { s[c >> 6] |= std::uint64_t{1} << (c & 63); }

Scrubber::Form bytes_form(std::string_view secret) {
  std::vector<ByteSet> positions(secret.size());
  for (std::size_t i = 0; i < secret.size(); ++i) set(positions[i], static_cast<unsigned char>(secret[i]));
  return Scrubber::Form(std::move(positions));
}

Scrubber::Form hex_form(std::string_view secret) {
  static constexpr std::string_view kLower = "0123456789abcdef", kUpper = "0123456789ABCDEF";
  std::vector<ByteSet> positions(2 * secret.size());
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const auto b = static_cast<unsigned char>(secret[i]);
    for (const auto& [at, nibble] : {std::pair{2 * i, b >> 4}, std::pair{2 * i + 1, b & 15}}) {
      set(positions[at], kLower[nibble]);
      set(positions[at], kUpper[nibble]);
    }
  }
  return Scrubber::Form(std::move(positions));
}

// The Base64 text of `secret` when it begins `skip` bytes into a group of three: one position
// per character that carries any of its bits, each the set of characters (either alphabet)
// whose known bits agree. The characters at either end share bits with their neighbours, so
// they hold every value those bits may take: padded, unpadded or followed by more, all match.
Scrubber::Form base64_form(std::string_view secret, std::size_t skip) {
  static constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::size_t first_bit = 8 * skip, end_bit = first_bit + 8 * secret.size();
  const auto known = [&](std::size_t bit) { return bit >= first_bit && bit < end_bit; };
  const auto bit_of = [&](std::size_t bit) {
    const std::size_t b = bit - first_bit;
    return (static_cast<unsigned char>(secret[b / 8]) >> (7 - b % 8)) & 1U;
  };
  std::vector<ByteSet> positions;
  for (std::size_t k = first_bit / 6; 6 * k < end_bit; ++k) {
    // The bits of this character the credential decides, and their values.
    unsigned mask = 0, bits = 0;
    for (std::size_t j = 0; j < 6; ++j) {
      if (!known(6 * k + j)) continue;
      mask |= 1U << (5 - j);
      bits |= bit_of(6 * k + j) << (5 - j);
    }
    ByteSet s{};
    for (unsigned v = 0; v < 64; ++v) {
      if ((v & mask) != bits) continue;
      set(s, static_cast<unsigned char>(kStd[v]));
      set(s, static_cast<unsigned char>(kUrl[v]));
    }
    positions.push_back(s);
  }
  return Scrubber::Form(std::move(positions));
}

void add_forms(std::vector<Scrubber::Form>& forms, std::string_view secret) {
  if (secret.size() < kShortest) return;
  const auto add = [&](Scrubber::Form form) {
    if (std::ranges::find(forms, form) == forms.end()) forms.push_back(std::move(form));
  };
  add(bytes_form(secret));
  for (std::size_t skip = 0; skip < 3; ++skip) add(base64_form(secret, skip));
  add(hex_form(secret));
}

}  // namespace

Scrubber::Form& Scrubber::Form::operator=(Form&& other) noexcept {
  if (this != &other) {
    wipe();
    positions_ = std::move(other.positions_);
  }
  return *this;
}

Scrubber::Form::~Form() { wipe(); }

void Scrubber::Form::wipe() noexcept {
  if (!positions_.empty()) OPENSSL_cleanse(positions_.data(), positions_.size() * sizeof(ByteSet));
  positions_.clear();
}

Scrubber::Scrubber(Forms forms) : forms_(std::move(forms.forms)), stand_in_(std::move(forms.stand_in)) {
  if (stand_in_.empty()) stand_in_ = kFixedStandIn;
  std::erase_if(forms_, [](const Form& f) { return f.size() < kShortest; });
  for (const auto& f : forms_) bound_ = std::max(bound_, kLongestSpelling * f.size());
  // One bit a form below: credential_forms makes 10 at most.
  if (forms_.size() > 64) forms_.erase(forms_.begin() + 64, forms_.end());
  for (unsigned c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    for (std::size_t f = 0; f < forms_.size(); ++f) {
      const std::uint64_t bit = std::uint64_t{1} << f;
      if (c == '%' || c == '\\' || forms_[f].has(0, b)) may_begin_[c] |= bit;
      if (c == '%' || c == '\\' || forms_[f].has(1, b)) may_follow_[c] |= bit;
    }
  }
  may_follow_any_['%'] = may_follow_any_['\\'] = ~std::uint64_t{0};
}

Scrubber::~Scrubber() { common::wipe_string(pending_); }

void Scrubber::add(const Live& live) {
  for (auto& l : next_) {
    if (l.same(live)) {
      l.start = std::min(l.start, live.start);
      return;
    }
  }
  next_.push_back(live);
}

// `decoded`: the bytes one spelling stood for, matched from position `from.at` on.
void Scrubber::accept(const Live& from, std::uint64_t offset, std::string_view decoded) {
  const Form& form = forms_[from.form];
  std::size_t at = from.at;
  for (const char c : decoded) {
    if (at == form.size()) break;  // the form ends inside what one escape stood for
    if (!form.has(at, static_cast<unsigned char>(c))) return;
    ++at;
  }
  if (at == form.size()) {
    matched(from.start, offset + 1);
    return;
  }
  add(Live{.start = from.start, .form = from.form, .at = static_cast<std::uint32_t>(at)});
}

void Scrubber::advance(Live live, unsigned char c, std::uint64_t offset) {
  const char byte[1] = {static_cast<char>(c)};
  switch (live.step) {
    case kBetween:
      if (forms_[live.form].has(live.at, c)) accept(live, offset, std::string_view(byte, 1));
      if (c == '%') add(Live{.start = live.start, .form = live.form, .at = live.at, .step = kPercent});
      if (c == '\\') add(Live{.start = live.start, .form = live.form, .at = live.at, .step = kEscape});
      return;
    case kPercent:
    case kUnicode: {
      const int h = hex_value(c);
      if (h < 0) return;
      live.value = live.value * 16 + static_cast<std::uint32_t>(h);
      ++live.digits;
      if (live.step == kPercent && live.digits == 2) {
        const char decoded[1] = {static_cast<char>(live.value)};
        accept(live, offset, std::string_view(decoded, 1));
      } else if (live.step == kUnicode && live.digits == 4) {
        const std::uint32_t cp = live.value;
        if (cp >= 0xD800 && cp <= 0xDFFF) return;  // half a pair: no byte of a form on its own
        char utf8[3];
        std::size_t n = 0;
        if (cp < 0x80) {
          utf8[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
          utf8[n++] = static_cast<char>(0xC0 | (cp >> 6));
          utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          utf8[n++] = static_cast<char>(0xE0 | (cp >> 12));
          utf8[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        accept(live, offset, std::string_view(utf8, n));
      } else {
        add(live);
      }
      return;
    }
    case kEscape:
      if (c == 'u') {
        add(Live{.start = live.start, .form = live.form, .at = live.at, .step = kUnicode});
      } else if (const unsigned char e = json_escape(c); e != 0) {
        const char decoded[1] = {static_cast<char>(e)};
        accept(live, offset, std::string_view(decoded, 1));
      }
      return;
    default:
      return;
  }
}

void Scrubber::step(unsigned char c, std::uint64_t offset, std::uint64_t begin_mask) {
  next_.clear();
  for (const Live& live : live_) advance(live, c, offset);
  for (std::uint64_t begin = may_begin_[c] & begin_mask; begin != 0; begin &= begin - 1) {
    advance(Live{.start = offset, .form = static_cast<std::uint32_t>(std::countr_zero(begin))}, c, offset);
  }
  live_.swap(next_);
}

void Scrubber::matched(std::uint64_t start, std::uint64_t end) {
  std::size_t j = 0;
  for (std::uint64_t at = start; at < end; ++at) {
    const std::size_t i = at - pending_at_;
    if (!framing_.empty() && framing_[i]) continue;
    pending_[i] = stand_in_[j++ % stand_in_.size()];
  }
  if (start >= replaced_end_) ++replaced_;
  replaced_end_ = std::max(replaced_end_, end);
}

void Scrubber::scan(std::string_view piece, const std::vector<bool>* framing) {
  const std::uint64_t base = pending_at_ + pending_.size();
  if (framing != nullptr || !framing_.empty()) {
    // The flags run beside the held bytes only while some framing is among them.
    if (framing_.empty()) framing_.assign(pending_.size(), false);
    if (framing != nullptr) framing_.insert(framing_.end(), framing->begin(), framing->begin() + piece.size());
    else framing_.insert(framing_.end(), piece.size(), false);
  }
  pending_.append(piece);
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const auto c = static_cast<unsigned char>(piece[i]);
    if (framing != nullptr && (*framing)[i]) continue;
    // A form that begins with this byte as itself needs the next byte to go on with it: when
    // that byte is here already, forms it cannot go on are not begun (most text begins a
    // Base64 form's first character, few the second).
    std::uint64_t begin_mask = ~std::uint64_t{0};
    if (i + 1 < piece.size() && (framing == nullptr || !(*framing)[i + 1])) {
      const auto next = static_cast<unsigned char>(piece[i + 1]);
      begin_mask = may_follow_[next] | may_follow_any_[c];
    }
    if (live_.empty() && (may_begin_[c] & begin_mask) == 0) continue;
    step(c, base + i, begin_mask);
  }
}

std::string Scrubber::release(bool all) {
  std::size_t cut = pending_.size();
  if (!all) {
    for (const Live& l : live_) cut = std::min<std::size_t>(cut, l.start - pending_at_);
  } else {
    live_.clear();
  }
  std::string out = pending_.substr(0, cut);
  if (cut > 0) {
    // What stays may be the beginning of the credential: it is not left behind in freed memory.
    std::string rest = pending_.substr(cut);
    common::wipe_string(pending_);
    pending_ = std::move(rest);
    if (!framing_.empty()) framing_.erase(framing_.begin(), framing_.begin() + static_cast<std::ptrdiff_t>(cut));
    if (std::ranges::none_of(framing_, [](bool f) { return f; })) framing_.clear();
    pending_at_ += cut;
  }
  return out;
}

std::string Scrubber::feed(std::string_view piece) {
  if (!active()) return std::string(piece);
  scan(piece, nullptr);
  return release(false);
}

std::string Scrubber::finish() { return release(true); }

Scrubber::Forms credential_forms(std::string_view value, std::string_view header_value, std::string_view phantom) {
  Scrubber::Forms forms;
  forms.stand_in = std::string(phantom);
  add_forms(forms.forms, value);
  // "Basic <base64>": the Base64 text holds the credential without holding its bytes.
  if (header_value.starts_with("Basic ")) {
    if (auto decoded = common::base64_decode(header_value.substr(6)); decoded && *decoded != value) {
      add_forms(forms.forms, *decoded);
    }
    if (auto decoded = common::base64_decode(header_value.substr(6))) common::wipe_string(*decoded);
  }
  return forms;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Whether a client may read the answer as chunked: any Transfer-Encoding line that names
// chunked anywhere (reading too much as chunked only ever withholds; too little would pass a
// credential the framing split).
bool chunked_head(std::string_view head) {
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    const std::size_t end = head.find('\n', at + 1);
    const std::string_view line = head.substr(at + 1, (end == std::string_view::npos ? head.size() : end) - at - 1);
    at = end;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (lower(name) == "transfer-encoding" && lower(line.substr(colon + 1)).find("chunked") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The status of a head, or 0 when its first line is not a status line.
unsigned head_status(std::string_view head) {
  if (!head.starts_with("HTTP/")) return 0;
  const std::size_t space = head.find(' ');
  if (space == std::string_view::npos || head.size() < space + 4) return 0;
  unsigned status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    status = status * 10 + static_cast<unsigned>(head[i] - '0');
  }
  return status;
}

}  // namespace

void AnswerScrubber::refuse(std::string why) {
  if (!withheld_) withheld_ = std::move(why);
}

void AnswerScrubber::end_of_head() {
  const unsigned status = head_status(head_);
  if (status >= 100 && status < 200 && status != 101) {
    phase_ = Phase::Head;  // an interim answer: the next head follows
  } else {
    phase_ = status != 101 && chunked_head(head_) ? Phase::SizeLine : Phase::Plain;
  }
  head_.clear();
}

bool AnswerScrubber::classify(char c) {
  switch (phase_) {
    case Phase::Head:
      if (head_.size() >= kMaxAnswerHead) {
        refuse(fmt::format("an answer head longer than {} bytes", kMaxAnswerHead));
        return false;
      }
      head_.push_back(c);
      // A blank line ends the head (a bare line feed too: some clients take it), not a blank
      // line before the status line.
      if (c == '\n' && head_.size() > 2 && (head_.ends_with("\n\n") || head_.ends_with("\n\r\n"))) end_of_head();
      return false;
    case Phase::Plain:
    case Phase::Trailers:
      return false;
    case Phase::SizeLine: {
      if (c != '\n') {
        if (line_.size() >= kMaxSizeLine) refuse(fmt::format("a chunk size line longer than {} bytes", kMaxSizeLine));
        line_.push_back(c);
        return true;
      }
      std::string_view line = line_;
      if (line.ends_with('\r')) line.remove_suffix(1);
      std::uint64_t size = 0;
      std::size_t digits = 0;
      while (digits < line.size() && hex_value(static_cast<unsigned char>(line[digits])) >= 0) {
        size = size * 16 + static_cast<std::uint64_t>(hex_value(static_cast<unsigned char>(line[digits])));
        ++digits;
      }
      std::size_t rest = digits;
      while (rest < line.size() && (line[rest] == ' ' || line[rest] == '\t')) ++rest;
      if (digits == 0 || digits > 15 || (rest < line.size() && line[rest] != ';')) {
        refuse("a chunk size line it cannot read");
        return true;
      }
      line_.clear();
      if (size == 0) {
        phase_ = Phase::Trailers;  // trailers are searched like the body
      } else {
        remaining_ = size;
        phase_ = Phase::Data;
      }
      return true;
    }
    case Phase::Data:
      if (--remaining_ == 0) {
        phase_ = Phase::DataEnd;
        after_cr_ = false;
      }
      return false;
    case Phase::DataEnd:
      if (c == '\r' && !after_cr_) {
        after_cr_ = true;
      } else if (c == '\n') {
        phase_ = Phase::SizeLine;
      } else {
        refuse("a chunk longer than its size line says");
      }
      return true;
  }
  return false;
}

std::string AnswerScrubber::feed(std::string_view piece) {
  if (!active()) return std::string(piece);
  if (withheld_) return {};
  framing_.clear();
  bool any = false;
  std::size_t used = piece.size();
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const bool framing = classify(piece[i]);
    if (withheld_) {
      used = i;
      break;
    }
    framing_.push_back(framing);
    any = any || framing;
  }
  plain_.scan(piece.substr(0, used), any ? &framing_ : nullptr);
  // What is safe to pass goes; a form still being matched stays, and after a refusal, for good.
  std::string out = plain_.release(false);
  if (!withheld_ && plain_.holding() > plain_.bound() + kMaxHeldFraming) {
    refuse(fmt::format("its chunk framing held back more than {} bytes", plain_.bound() + kMaxHeldFraming));
  }
  if (withheld_) {
    common::wipe_string(plain_.pending_);
    plain_.framing_.clear();
    plain_.live_.clear();
  }
  return out;
}

std::string AnswerScrubber::finish() {
  if (withheld_) return {};
  return plain_.release(true);
}

}  // namespace quorvin::proxy
