/*
 * Turns errno values into readable text and builds the messages of SysError, prefixing the
 * operation name when there is one.
 */
#include "common/sys_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quorvin::common {

std::string errno_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  // A null result falls back to a numbered text rather than building a string from null.
  return text ? std::string(text) : fmt::format("Unknown error {}", code);
}

std::string_view errno_name(int code) {
  const char* name = ::strerrorname_np(code);
  return name ? std::string_view(name) : std::string_view("EUNKNOWN");
}

std::string SysError::description() const { return fmt::format("{} (os error {})", errno_text(code), code); }

std::string SysError::message() const {
  if (op.empty()) return description();
  return fmt::format("{}: {}", op, description());
}

}  // namespace quorvin::common
