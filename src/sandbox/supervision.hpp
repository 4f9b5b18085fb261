#pragma once

// What the handlers of the agent's trapped calls share while the loop runs: the loop's
// settings, the folding of repeated refusals, and the audit records waiting to be written.

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "sandbox/blocking_calls.hpp"
#include "sandbox/net_rules.hpp"
#include "sandbox/notify.hpp"
#include "sandbox/unix_sockets.hpp"

namespace quorvin::sandbox {

struct PendingAudit {
  NetCall call;
  bool allow;
  std::string dst;
  std::uint16_t port;
  std::string_view rule;  // one of the fixed rule ids
};

struct Supervision {
  explicit Supervision(const LoopContext& c) : context(c), unix_sockets(c.unix_sockets) {}

  [[nodiscard]] const Listener& listener() const { return context.listener; }

  // Answers, writing an answer that could not be delivered at WARN with `failed` (which
  // gets the system's description).
  void answer(const seccomp_notif& notif, Reply reply, fmt::format_string<std::string> failed) const {
    if (const int err = listener().answer(notif, reply); err != 0 && err != ENOENT) {
      common::log::warn(kSupervisorTarget, failed, common::SysError::of("", err).description());
    }
  }

  // Whether a refused datagram connect of process `pid` belongs to a burst already recorded
  // (one within the last second): one record per lookup, not one per address it sorted.
  bool quiet_datagram_refusal(pid_t pid) {
    const auto now = std::chrono::steady_clock::now();
    const bool folded = pid == last_datagram_refusal_.first && now - last_datagram_refusal_.second < std::chrono::seconds(1);
    last_datagram_refusal_ = {pid, now};
    return folded;
  }

  // The listener as the workers answer on it: a descriptor of their own, which stays valid
  // for a worker still in a call when the loop is over.
  std::shared_ptr<const Listener> worker_listener() {
    if (!worker_listener_) {
      worker_listener_ = std::make_shared<const Listener>(common::UniqueFd(::fcntl(listener().fd(), F_DUPFD_CLOEXEC, 0)));
    }
    return worker_listener_;
  }

  const LoopContext& context;
  // The socket files the agent may reach by name.
  UnixSockets unix_sockets;
  // Refusals are written at WARN, a retried one folded.
  common::log::Repeats refusals;
  // Written once the call is answered: the agent does not wait for the trail.
  std::vector<PendingAudit> pending_audit;
  // Calls that may wait, made on workers.
  BlockingCalls blocking_calls;

 private:
  std::shared_ptr<const Listener> worker_listener_;
  std::pair<pid_t, std::chrono::steady_clock::time_point> last_datagram_refusal_{0, {}};
};

}  // namespace quorvin::sandbox
