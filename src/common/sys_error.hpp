#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace quorvin::common {

// A failed system call: the operation's name and the errno captured right where it failed.
struct SysError {
  std::string op;
  int code = 0;

  static SysError from_errno(std::string_view op) { return SysError{std::string(op), errno}; }
  static SysError of(std::string_view op, int code) { return SysError{std::string(op), code}; }

  // "op: Description (os error N)"
  [[nodiscard]] std::string message() const;
  // "Description (os error N)", without the operation
  [[nodiscard]] std::string description() const;
};

// The system's text for an errno value, e.g. "No such file or directory".
std::string errno_text(int code);
// The symbolic name for an errno value, e.g. "ENOENT" ("E<n>" when unknown).
std::string_view errno_name(int code);

}  // namespace quorvin::common
