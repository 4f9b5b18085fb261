#pragma once

// The launch gate: every execve and execveat of the agent's tree, read out of the caller,
// resolved as the kernel will resolve it and judged by the policy before it may go on.

#include <linux/seccomp.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "records/records.hpp"
#include "sandbox/call_table.hpp"

namespace quorvin::sandbox {

struct Supervision;

class LaunchGate {
 public:
  explicit LaunchGate(Supervision& shared) : s_(shared) {}

  // Unanswered when the notification went stale and got no answer.
  Handled handle(const seccomp_notif& notif);

 private:
  Handled answer_unread(const seccomp_notif& notif, const policy::ExecInfo& info, std::string_view what, int err);
  Handled answer_kernel(const seccomp_notif& notif, const policy::ExecInfo& info, int err);
  Handled refuse_unresolved(const seccomp_notif& notif, const policy::ExecInfo& info, const std::string& detail);
  void tell_launch_refused(pid_t tid, const policy::ExecInfo& info, std::string_view reason, std::string_view rule);

  Supervision& s_;
  bool bootstrap_used_ = false;
  std::pair<pid_t, std::string> last_told_;
};

}  // namespace quorvin::sandbox
