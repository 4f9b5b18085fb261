#include "proxy/scrub.hpp"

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

}  // namespace quorvin::proxy
