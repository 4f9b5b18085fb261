/*
 * Carries ChildReport records over the socket pair between the forked child and the supervisor,
 * and words them for standard error. The child writes each record raw with send_report; the
 * supervisor reads it back whole with read_report, blocking in receive_listener_number until the
 * Listener stage comes, or polling in tell_reports. report_line turns each stage's value into a
 * message, and failure_line puts the fixed prefix for that stage around it.
 */
#include "sandbox/child_report.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "common/sys_error.hpp"
#include "common/text.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/seccomp.hpp"

namespace quorvin::sandbox {
namespace {

void tell(const ChildReport& report, std::string_view program) {
  std::fputs(report_line(report, program).c_str(), stderr);
}

}  // namespace

// Retries after EINTR and partial writes until the whole record is out; nothing here allocates, so
// the child may call it after the fork.
int send_report(int socket, ChildReport report) noexcept {
  const auto* bytes = reinterpret_cast<const char*>(&report);
  std::size_t sent = 0;
  while (sent < sizeof report) {
    const ssize_t n = ::write(socket, bytes + sent, sizeof report - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return kHandoffZeroWrite;
    sent += static_cast<std::size_t>(n);
  }
  return 0;
}

std::expected<ChildReport, int> read_report(int socket, bool wait) {
  ChildReport report{};
  auto* bytes = reinterpret_cast<char*>(&report);
  std::size_t got = 0;
  while (got < sizeof report) {
    // A record is written whole: once part of it is here, the rest is too.
    const ssize_t n = ::recv(socket, bytes + got, sizeof report - got, wait || got > 0 ? 0 : MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // recv returning 0 means the child's end is closed, told apart from an errno by
    // kHandoffClosed.
    if (n == 0) return std::unexpected(kHandoffClosed);
    got += static_cast<std::size_t>(n);
  }
  return report;
}

std::expected<int, std::string> receive_listener_number(int socket, std::string_view program) {
  while (true) {
    const auto report = read_report(socket, true);
    if (!report) return std::unexpected(handoff_error_text(report.error()));
    // Any other stage first is a failure met before the handoff, such as NetworkLandlock, where
    // the child goes on: it is told and the wait goes on. If the child then ends, the next read
    // fails with kHandoffClosed.
    if (report->stage != ChildStage::Listener) {
      tell(*report, program);
      continue;
    }
    // A negative number cannot be a descriptor in the child.
    if (report->value < 0) return std::unexpected(handoff_error_text(kHandoffNegativeFd));
    return report->value;
  }
}

std::string failure_line(ChildStage stage, std::string_view message, std::string_view program) {
  const auto fatal = [&](std::string_view during) {
    return fmt::format("quorvin: fatal startup error during {}: {}\n", during, message);
  };
  switch (stage) {
    // Listener is no failure; it falls through to the generic line, as does any value outside the
    // enum.
    case ChildStage::Listener: break;
    case ChildStage::SeccompInstall: return fatal("seccomp install");
    case ChildStage::ListenerTransfer: return fatal("seccomp listener number transfer");
    case ChildStage::ListenerAck: return fatal("seccomp listener acknowledgment");
    case ChildStage::FilesystemLandlock: return fmt::format("quorvin: filesystem landlock apply failed: {}\n", message);
    case ChildStage::NetworkLandlock:
      return fmt::format("quorvin: network landlock unavailable (seccomp active): {}\n", message);
    // The name is the agent's bytes: escaped, never raw on a terminal.
    case ChildStage::Exec: return fmt::format("quorvin: cannot run '{}': {}\n", common::escape_bytes(program), message);
  }
  // Stage 1 would read "fatal startup error during launch (report 1)".
  return fatal(fmt::format("launch (report {})", static_cast<std::int32_t>(stage)));
}

std::string report_line(const ChildReport& report, std::string_view program) {
  const auto restrict_failed = [&] {
    return LandlockError{LandlockError::Kind::RestrictSelf, {}, {}, common::SysError::of("", report.value).description()}
        .message();
  };
  switch (report.stage) {
    case ChildStage::SeccompInstall:
      return failure_line(report.stage, fmt::format("libseccomp: {}", common::errno_text(report.value)));
    case ChildStage::ListenerTransfer:
    case ChildStage::ListenerAck: return failure_line(report.stage, handoff_error_text(report.value));
    case ChildStage::FilesystemLandlock:
    case ChildStage::NetworkLandlock: return failure_line(report.stage, restrict_failed());
    case ChildStage::Exec: return failure_line(report.stage, common::errno_text(report.value), program);
    case ChildStage::Listener: break;
  }
  // Listener, or an unknown stage, shows its raw value.
  return failure_line(report.stage, fmt::format("value {}", report.value));
}

bool tell_reports(int socket, std::string_view program) {
  while (true) {
    const auto report = read_report(socket, false);
    // EAGAIN only means nothing is pending yet, so true; a closed end or any other error returns
    // false.
    if (!report) return report.error() == EAGAIN;
    tell(*report, program);
  }
}

}  // namespace quorvin::sandbox
