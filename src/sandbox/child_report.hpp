#pragma once

// What the forked child tells the supervisor over their socket pair. After the fork the child
// may not format text or allocate (another thread of ours may hold a lock it would need), so
// it writes one fixed record and the supervisor words it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvin::sandbox {

enum class ChildStage : std::int32_t {
  Listener = 1,        // no failure: `value` is the number of the seccomp listener in the child
  SeccompInstall,      // `value`: the errno; the child ends
  ListenerTransfer,    // `value`: the errno or a handoff code (seccomp.hpp); the child ends
  ListenerAck,         // likewise
  FilesystemLandlock,  // `value`: restrict_self's errno; the child ends
  NetworkLandlock,     // likewise, but the launch goes on without that ruleset
  Exec,                // `value`: the agent's exec's errno; the child ends
};

struct ChildReport {
  ChildStage stage;
  std::int32_t value;
};

// Child side: 0, or the errno (kHandoffZeroWrite for a write that took nothing). A plain
// write(2): under egress pinning the filter holds sendmsg and an addressed sendto, never write.
int send_report(int socket, ChildReport report) noexcept;

// Supervisor side: the next record. With `wait` false, EAGAIN when none has come yet; other
// failures are the errno, or kHandoffClosed once the child's end is closed (which its launch
// of the agent does).
std::expected<ChildReport, int> read_report(int socket, bool wait);

// The listener's number, the child's first report unless its way there failed: then that
// failure is told on standard error, and the handoff fails as the child ends.
std::expected<int, std::string> receive_listener_number(int socket, std::string_view program);

// The line a failure on the way to the agent's launch is told with (newline included),
// whether the child met it or the supervisor did before the fork: `message` says what failed,
// `program` is the agent's argv[0].
std::string failure_line(ChildStage stage, std::string_view message, std::string_view program = {});
// That of a child's report.
std::string report_line(const ChildReport& report, std::string_view program);

// Tells on standard error every report that has come, without waiting. False once the
// child's end is closed: nothing more will come.
bool tell_reports(int socket, std::string_view program);

}  // namespace quorvin::sandbox
