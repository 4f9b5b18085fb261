#pragma once
// What the supervisor and its notification loop share: the callbacks it is given, and its error.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "records/records.hpp"

namespace quorvin::sandbox {

// The target of the supervisor's log lines.
inline constexpr std::string_view kSupervisorTarget = "quorvin_core::supervisor";

using ExecEvaluator = std::function<policy::Verdict(const policy::ExecInfo&)>;
// Records a launch decided without the evaluator (a refusal of the supervisor's own).
using ExecRecordFn = std::function<void(const policy::ExecInfo&, const policy::Verdict&)>;
using NetworkAuditFn = std::function<void(const std::string& syscall, const std::string& action,
                                          const std::string& dst_addr, std::uint16_t dst_port,
                                          const std::string& rule_id)>;

// A call the filter's list refuses, seen in a recording run before it fails.
struct RefusedCall {
  std::int32_t pid = 0;
  std::string program;  // the calling process's program, as /proc names it
  int nr = 0;
  std::string name;     // the call's name, or "syscall N"
  std::string error;    // the error it fails with ("ENOSYS")
  std::string reason;   // why it is refused, in a few words
};
using CallRecordFn = std::function<void(const RefusedCall&)>;

// A metadata change the supervisor refused (metadata.hpp): each one, never folded.
struct RefusedChange {
  std::int32_t pid = 0;
  std::string program;  // the calling process's program, as /proc names it
  int nr = 0;
  std::string name;     // the call's name ("fchmodat2")
  std::string path;     // the file's real name as the supervisor found it, or "(unnamed)"
  std::string error;    // the error it fails with ("EPERM")
  std::string reason;   // why, as the log line says it
};
using ChangeRecordFn = std::function<void(const RefusedChange&)>;

struct SupervisorError {
  enum class Kind { Io, EmptyArgv, Errno };
  Kind kind;
  std::string text;  // Io: the message, or the system's description with its number
  int number = 0;    // Errno: the error number

  static SupervisorError io(std::string message) { return {Kind::Io, std::move(message), 0}; }
  static SupervisorError io_errno(int err);
  static SupervisorError from_errno(int err) { return {Kind::Errno, {}, err}; }
  [[nodiscard]] std::string message() const;
};

}  // namespace quorvin::sandbox
