#pragma once

// The supervisor's end of the agent's seccomp filter: it receives each trapped call and
// answers it, the one way any call is answered.

#include <linux/seccomp.h>

#include <cstdint>
#include <expected>

#include "common/unique_fd.hpp"
#include "sandbox/agent_socket.hpp"

namespace quorvin::sandbox {

// An answer to a trapped call: the kernel goes on with the call, or the call returns a value
// or fails with an errno.
struct Reply {
  bool proceed = false;
  long value = 0;
  int error = 0;

  static constexpr Reply go_on() { return {true, 0, 0}; }
  static constexpr Reply fail(int err) { return {false, 0, err}; }
  // A call the supervisor made itself: its value, or its errno.
  static constexpr Reply of(const CallResult& result) {
    return {false, result.error == 0 ? result.value : 0, result.error};
  }
};

// Owns the notification descriptor. Move-only.
class Listener {
 public:
  Listener() = default;
  explicit Listener(common::UniqueFd fd) : fd_(std::move(fd)) {}

  [[nodiscard]] int fd() const { return fd_.get(); }

  // The agent's thread waits while we answer: waking us on its own CPU, and it on ours, is
  // what makes a trapped call cheap (kernels before 6.6 lack it and cross CPUs each way).
  void prefer_sync_wakeup() const;

  // The next trapped call, or the errno of the receive (ENOENT: its caller went away first).
  [[nodiscard]] std::expected<seccomp_notif, int> receive() const;

  // Whether the call is still waiting for its answer (after reading the caller's memory).
  [[nodiscard]] bool still_valid(std::uint64_t id) const;

  // 0, or the errno of an answer that could not be delivered (ENOENT: the caller is gone).
  // A caller whose answer is lost for any other reason would stay stopped in its call for
  // good, so its whole process is ended, and that is written at WARN.
  int answer(const seccomp_notif& notif, Reply reply) const;

 private:
  void end_unanswered(const seccomp_notif& notif, int err) const;

  common::UniqueFd fd_;
};

}  // namespace quorvin::sandbox
