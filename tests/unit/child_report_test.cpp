/*
 * Tests how the supervisor words a child's startup failures as lines on standard error, and how
 * reports and the seccomp listener number travel over a Unix stream socket pair. report_line turns
 * a stage and code into the printed line. send_report writes a report on the child's end.
 * receive_listener_number and tell_reports read on the parent's end and print any failure lines
 * they meet. Each test makes its own socketpair, and closing the child's end is what gives the
 * parent end of stream.
 */
#include "sandbox/child_report.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"
#include "sandbox/seccomp.hpp"

namespace quorvin::sandbox {
namespace {

// The child's code, worded by the supervisor as the child used to word it itself.
struct Worded {
  ChildReport report;
  std::string_view program;
  std::string_view line;
};
// Each row pairs a stage and code with a program name and the exact line expected. The second row
// shows a control byte in the program name printed as an escape sequence, not raw.
const Worded kWorded[] = {
    {{ChildStage::Exec, ENOENT}, "no-such-program", "quorvin: cannot run 'no-such-program': No such file or directory\n"},
    {{ChildStage::Exec, EACCES}, "/tmp/a\x01" "b", "quorvin: cannot run '/tmp/a\\x01b': Permission denied\n"},
    {{ChildStage::SeccompInstall, EINVAL}, "x", "quorvin: fatal startup error during seccomp install: libseccomp: Invalid argument\n"},
    {{ChildStage::ListenerTransfer, EPIPE}, "x",
     "quorvin: fatal startup error during seccomp listener number transfer: Broken pipe (os error 32)\n"},
    {{ChildStage::ListenerAck, kHandoffBadAck}, "x",
     "quorvin: fatal startup error during seccomp listener acknowledgment: invalid listener handoff acknowledgment\n"},
    {{ChildStage::FilesystemLandlock, EPERM}, "x",
     "quorvin: filesystem landlock apply failed: landlock restrict_self failed: Operation not permitted (os error 1)\n"},
    {{ChildStage::NetworkLandlock, E2BIG}, "x",
     "quorvin: network landlock unavailable (seccomp active): landlock restrict_self failed: Argument list too long "
     "(os error 7)\n"},
};

TEST(ChildReport, IsWordedAsTheChildSaidIt) {
  for (const auto& c : kWorded) {
    // The stage is streamed as an integer so that a failing row says which stage it was.
    EXPECT_EQ(report_line(c.report, c.program), c.line) << static_cast<int>(c.report.stage);
  }
}

// The handoff: the listener's number, or the child's failure told and the handoff failed.
struct Handoff {
  std::vector<ChildReport> sent;
  int number;  // -1: the handoff fails with `error`
  std::string_view error;
  // Exactly what must appear on standard error; empty when the handoff prints nothing.
  std::string_view told;
};
// A Listener report carries the descriptor number as its code. A negative number is refused, and
// no report at all means the socket closed first. A failure report is printed, and the handoff
// then still fails as closed.
const Handoff kHandoffs[] = {
    {{{ChildStage::Listener, 5}}, 5, "", ""},
    {{{ChildStage::Listener, -1}}, -1, "child sent a negative listener fd", ""},
    {{}, -1, "listener handoff socket closed", ""},
    {{{ChildStage::SeccompInstall, ENOSYS}}, -1, "listener handoff socket closed",
     "quorvin: fatal startup error during seccomp install: libseccomp: Function not implemented\n"},
};

TEST(ChildReport, HandsTheListenerOverOrTellsWhyNot) {
  for (const auto& c : kHandoffs) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const common::UniqueFd parent(pair[0]);
    {
      // The child's end lives only in this block. It is closed before the parent reads, so the
      // read ends instead of blocking once the sent reports are used up.
      const common::UniqueFd child(pair[1]);
      for (const auto& report : c.sent) EXPECT_EQ(send_report(child.get(), report), 0);
    }
    // Capture starts after the sends, so only what the receive prints is compared with told.
    testing::internal::CaptureStderr();
    const auto number = receive_listener_number(parent.get(), "agent");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.told) << c.error;
    if (c.number >= 0) {
      EXPECT_EQ(number, c.number);
    } else {
      // ASSERT stops the case before error() could be called on a result that holds a number.
      ASSERT_FALSE(number) << c.error;
      EXPECT_EQ(number.error(), c.error);
    }
  }
}

TEST(ChildReport, ReportsAreReadWithoutWaitingUntilTheChildsEndCloses) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const common::UniqueFd parent(pair[0]);
  common::UniqueFd child(pair[1]);
  // With nothing sent, read_report with false fails at once with EAGAIN instead of waiting.
  EXPECT_EQ(read_report(parent.get(), false).error(), EAGAIN);
  testing::internal::CaptureStderr();
  // While the child's end is open, tell_reports returns true, here with nothing to print.
  EXPECT_TRUE(tell_reports(parent.get(), "agent"));
  ASSERT_EQ(send_report(child.get(), {ChildStage::NetworkLandlock, EPERM}), 0);
  ASSERT_EQ(send_report(child.get(), {ChildStage::Exec, ENOENT}), 0);
  // Both queued reports are printed in the order sent, and the child's end is still open.
  EXPECT_TRUE(tell_reports(parent.get(), "agent"));
  child.reset();
  // Once the child's end is closed, tell_reports returns false.
  EXPECT_FALSE(tell_reports(parent.get(), "agent"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quorvin: network landlock unavailable (seccomp active): landlock restrict_self failed: Operation not "
            "permitted (os error 1)\nquorvin: cannot run 'agent': No such file or directory\n");
}

}  // namespace
}  // namespace quorvin::sandbox
