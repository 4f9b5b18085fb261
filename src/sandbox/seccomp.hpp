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

struct FilterOptions {
  bool kernel_pin = false;      // the socket calls go to the supervisor
  bool guard_metadata = false;  // so do the calls that change a file's metadata
  bool observe_files = false;   // and those that open, create, remove, rename or link files (a learning run)
  bool record_calls = false;    // calls the list refuses go to the supervisor first, to be recorded
};

// The agent's filters. The kernel runs every one on each call it has not found always
// allowed, and takes the strongest answer (an error over a notification over "allow"):
// - `list`: which calls exist for the agent (syscall_table.hpp), and for a few of them which
//   argument values (a set-id creation mode, namespace flags, another process's limits);
// - `gate`: which calls wait for the supervisor (launches always; socket calls, metadata
//   changes and file calls as the options say), the one with the listener; it also refuses
//   terminal input injection and, under pinning, IP options;
// - `checks`: only in a recording run, which has no list (the gate takes its place): the
//   list's argument checks, and the calls every program falls back from (clone3, openat2).
// Any other architecture's entry points kill the process.
struct Filters {
  FilterProgram list;
  FilterProgram checks;
  FilterProgram gate;
};
std::expected<Filters, std::string> build_filters(const FilterOptions& options);

// Child side. Only raw system calls: safe after a fork in a threaded process.
// Sets no-new-privileges and loads the filter: with `with_listener`, returns the listener
// descriptor, else 0; -errno on failure.
int install_filter(const FilterProgram& program, bool with_listener) noexcept;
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
