#pragma once

// Which handler answers a trapped call, by system call number, and what answers a call that
// no handler takes.

#include <linux/seccomp.h>

#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <unordered_map>
#include <vector>

namespace quorvin::sandbox {

struct Supervision;
class LaunchGate;

// What a handler did with its call.
enum class Handled {
  Done,        // answered, or its caller was found gone
  Unanswered,  // went stale before an answer: the loop skips this round's wait check
  Passed,      // not one it takes after all: the default entry answers it
};

using CallHandler = std::function<Handled(const seccomp_notif&)>;

class CallTable {
 public:
  // `otherwise` answers every number no handler was added for, and every call a handler
  // passes on.
  explicit CallTable(CallHandler otherwise) : default_(std::move(otherwise)) {}
  // Each number keeps the first handler added for it.
  void add(std::span<const int> numbers, const CallHandler& handler);
  void set_default(CallHandler otherwise) { default_ = std::move(otherwise); }
  Handled dispatch(const seccomp_notif& notif) const;

 private:
  std::vector<CallHandler> handlers_;
  std::unordered_map<int, std::size_t> by_number_;
  CallHandler default_;
};

// The supervisor's table for one run: observed files (a learning run), metadata changes
// (a restricted filesystem), launches (always), socket calls (the kernel pin).
CallTable supervisor_calls(Supervision& shared, LaunchGate& launches);

}  // namespace quorvin::sandbox
