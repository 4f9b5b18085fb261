#pragma once

// The seccomp side of the sandbox: the filter the child installs on itself, and the handoff
// of its notification listener to the supervising parent.

#include <linux/filter.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace quorvin::sandbox {

// A compiled filter, built before the fork so that the child only has to load it.
struct FilterProgram {
  std::vector<sock_filter> code;
};

// Launches always notify; with `kernel_pin` the socket calls notify too (a sendto without a
// destination is left to the kernel) and io_uring_setup fails with EACCES; with
// `guard_metadata` the calls that change a file's metadata notify. Any other architecture's
// entry points kill the process.
// `observe_files`: the calls that open, create, remove, rename or link files are trapped too
// (a learning run, which answers them "continue").
std::expected<FilterProgram, std::string> build_filter(bool kernel_pin, bool guard_metadata, bool observe_files = false);

// Child side. Only raw system calls: safe after a fork in a threaded process.
// Sets no-new-privileges, loads the filter and returns the listener descriptor, or -errno.
int install_filter(const FilterProgram& program) noexcept;
// The listener's number goes to the supervisor as a child report (child_report.hpp); this
// waits for its answer. 0, or the errno / a negative code of the handoff error (see
// handoff_error_text).
int receive_ack(int socket) noexcept;

// Handoff failures that are not an errno.
inline constexpr int kHandoffClosed = -1;       // "listener handoff socket closed"
inline constexpr int kHandoffZeroWrite = -2;    // "listener handoff write returned zero"
inline constexpr int kHandoffBadAck = -3;       // "invalid listener handoff acknowledgment"
inline constexpr int kHandoffNegativeFd = -4;   // "child sent a negative listener fd"
// The text of a handoff result: a negative code above, or a positive errno.
std::string handoff_error_text(int code);

// Parent side.
std::expected<common::UniqueFd, std::string> copy_listener(pid_t child, int number);
std::expected<void, std::string> send_ack(int socket);

}  // namespace quorvin::sandbox
