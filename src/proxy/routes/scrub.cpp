#include "proxy/routes/scrub.hpp"

#include <algorithm>

namespace quorvin::proxy {
namespace {

constexpr std::size_t kShortest = 8;

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

}  // namespace

Scrubber::Scrubber(std::vector<Form> forms) : forms_(std::move(forms)) {
  std::erase_if(forms_, [](const Form& f) { return f.secret.view().size() < kShortest; });
  for (const auto& f : forms_) longest_ = std::max(longest_, f.secret.view().size());
}

std::string Scrubber::feed(std::string_view piece) {
  if (forms_.empty()) return std::string(piece);
  std::string text(held_.view());
  text.append(piece);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    // The earliest occurrence of any form (the longest where two begin at once).
    std::size_t found = std::string::npos;
    const Form* which = nullptr;
    for (const auto& f : forms_) {
      const std::size_t i = text.find(f.secret.view(), at);
      if (i < found || (i == found && i != std::string::npos && f.secret.view().size() > which->secret.view().size())) {
        found = i;
        which = &f;
      }
    }
    if (which == nullptr) break;
    out.append(text, at, found - at);
    out.append(which->stand_in);
    at = found + which->secret.view().size();
    ++replaced_;
  }
  // The tail that could still begin a form stays until the next piece: only as much as is
  // the beginning of some form, so ordinary bytes pass at once (a stream of events is not
  // held up).
  std::size_t keep = 0;
  const std::size_t room = text.size() - at;
  for (const auto& f : forms_) {
    const std::string_view form = f.secret.view();
    for (std::size_t k = std::min(form.size() - 1, room); k > keep; --k) {
      if (std::string_view(text).substr(text.size() - k) == form.substr(0, k)) {
        keep = k;
        break;
      }
    }
  }
  out.append(text, at, text.size() - at - keep);
  held_ = common::Secret(text.substr(text.size() - keep));
  // `text` held the credential's bytes only if a form was in it, and those were not copied out.
  std::fill(text.begin(), text.end(), '\0');
  return out;
}

std::size_t Scrubber::replace_in_place(std::string& text) {
  for (const auto& f : forms_) {
    const std::string_view form = f.secret.view();
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + form.size())) {
      text.replace(at, form.size(), f.stand_in.substr(0, form.size()));
      ++replaced_;
    }
  }
  std::size_t keep = 0;
  for (const auto& f : forms_) {
    const std::string_view form = f.secret.view();
    for (std::size_t k = std::min(form.size() - 1, text.size()); k > keep; --k) {
      if (std::string_view(text).substr(text.size() - k) == form.substr(0, k)) {
        keep = k;
        break;
      }
    }
  }
  return keep;
}

std::string Scrubber::finish() {
  std::string out(held_.view());
  held_ = common::Secret();
  return out;
}

std::vector<Scrubber::Form> credential_forms(std::string_view value, std::string_view header_value,
                                             std::string_view phantom) {
  std::vector<Scrubber::Form> forms;
  // The stand-in is as long as what it replaces (the phantom token repeated or cut), so an
  // answer's Content-Length and chunk sizes still hold.
  const auto add = [&](std::string_view secret) {
    if (secret.size() < kShortest || phantom.empty()) return;
    if (std::ranges::any_of(forms, [&](const Scrubber::Form& f) { return f.secret.view() == secret; })) return;
    std::string stand_in;
    while (stand_in.size() < secret.size()) stand_in.append(phantom);
    stand_in.resize(secret.size());
    forms.push_back({common::Secret(std::string(secret)), std::move(stand_in)});
  };
  add(value);
  add(percent_encoded(value));
  // "Basic <base64>": the Base64 text holds the credential without holding its bytes.
  if (header_value.starts_with("Basic ")) add(header_value.substr(6));
  return forms;
}

namespace {

constexpr std::size_t kMaxAnswerHead = 64 * 1024;

bool chunked_head(std::string_view head) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();) {
    const std::size_t end = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, (end == std::string_view::npos ? head.size() : end) - at - 1);
    at = end;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name != "transfer-encoding") continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() < 7) return false;
    std::string last(value.substr(value.size() - 7));
    for (char& c : last) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return last == "chunked";
  }
  return false;
}

}  // namespace

std::string AnswerScrubber::feed(std::string_view piece) {
  if (!active()) return std::string(piece);
  if (phase_ == Phase::Head) {
    head_.append(piece);
    const std::size_t end = head_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (head_.size() <= kMaxAnswerHead) return {};
      phase_ = Phase::Plain;  // no head worth the name: searched as plain bytes
      return plain_.feed(std::exchange(head_, {}));
    }
    const std::string head = head_.substr(0, end + 4);
    const std::string rest = head_.substr(end + 4);
    head_.clear();
    std::string out = plain_.feed(head) + plain_.finish();
    phase_ = chunked_head(head) ? Phase::SizeLine : Phase::Plain;
    return out + feed(rest);
  }
  if (phase_ == Phase::Plain) return plain_.feed(piece);
  mark(piece);
  return release_chunked();
}

// Appends raw bytes, noting which are body bytes as the chunk framing runs.
void AnswerScrubber::mark(std::string_view piece) {
  for (const char c : piece) {
    raw_.push_back(c);
    bool data = false;
    switch (phase_) {
      case Phase::SizeLine:
        if (c != '\n') {
          if (line_.size() < 64) line_.push_back(c);
          break;
        }
        {
          std::uint64_t size = 0;
          std::size_t digits = 0;
          for (const char h : line_) {
            const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (v < 0 || size > (1ULL << 40)) break;
            size = size * 16 + static_cast<std::uint64_t>(v);
            ++digits;
          }
          line_.clear();
          // A size line that does not parse: what follows is searched as it comes.
          if (digits == 0) phase_ = Phase::Rest;
          else if (size == 0) phase_ = Phase::Rest;
          else {
            remaining_ = size;
            phase_ = Phase::Data;
          }
        }
        break;
      case Phase::Data:
        data = true;
        if (--remaining_ == 0) phase_ = Phase::DataEnd;
        break;
      case Phase::DataEnd:
        if (c == '\n') phase_ = Phase::SizeLine;
        break;
      default:
        data = true;  // trailers, or bytes past framing that did not parse: searched whole
        break;
    }
    data_.push_back(data);
  }
}

std::string AnswerScrubber::release_chunked() {
  // The body bytes held, side by side, searched and replaced, then put back in place.
  std::string body;
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < raw_.size(); ++i) {
    if (data_[i]) {
      body.push_back(raw_[i]);
      where.push_back(i);
    }
  }
  const std::size_t keep = plain_.replace_in_place(body);
  for (std::size_t k = 0; k < body.size(); ++k) raw_[where[k]] = body[k];
  // Everything before the first body byte that may begin a form can go.
  const std::size_t cut = keep == 0 ? raw_.size() : where[body.size() - keep];
  std::string out = raw_.substr(0, cut);
  raw_.erase(0, cut);
  data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(cut));
  return out;
}

std::string AnswerScrubber::finish() {
  if (phase_ == Phase::Head) return plain_.feed(std::exchange(head_, {})) + plain_.finish();
  if (phase_ == Phase::Plain) return plain_.finish();
  std::string out = std::move(raw_);
  raw_.clear();
  data_.clear();
  return out;
}

}  // namespace quorvin::proxy
