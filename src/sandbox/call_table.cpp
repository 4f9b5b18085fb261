#include "sandbox/call_table.hpp"

#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "sandbox/launch_gate.hpp"
#include "sandbox/metadata.hpp"
#include "sandbox/net_gate.hpp"
#include "sandbox/observe.hpp"
#include "sandbox/proc_read.hpp"
#include "sandbox/supervision.hpp"
#include "sandbox/syscall_table.hpp"

namespace quorvin::sandbox {
namespace {

constexpr std::array kLaunchCalls{static_cast<int>(SYS_execve), static_cast<int>(SYS_execveat)};
// Inode flags are set through ioctl; is_metadata_call tells those commands from the rest.
constexpr std::array kIoctl{static_cast<int>(SYS_ioctl)};

// A learning run records the files; nothing is decided.
Handled observe(Supervision& shared, const seccomp_notif& notif) {
  observe_call(notif, *shared.context.observed_files);
  shared.listener().answer(notif, Reply::go_on());
  return Handled::Done;
}

Handled change_metadata(Supervision& shared, const seccomp_notif& notif) {
  if (!is_metadata_call(notif.data)) return Handled::Passed;
  const auto outcome = sandbox::change_metadata(notif, shared.context.write_roots,
                                                [&] { return shared.listener().still_valid(notif.id); });
  if (!outcome) return Handled::Done;
  if (outcome->refused.empty()) {
    shared.answer(notif, Reply::of(outcome->result), "net notif respond failed: {}");
    return Handled::Done;
  }
  const ChangeRecordFn* record = shared.context.record_change;
  std::optional<RefusedChange> change;
  if (record != nullptr && *record) {
    // The program is read while the caller still waits: once answered, it may be gone.
    change = RefusedChange{.pid = static_cast<std::int32_t>(notif.pid),
                           .program = read_link(fmt::format("/proc/{}/exe", notif.pid)).value_or("(unknown)"),
                           .nr = notif.data.nr,
                           .name = syscall_name(notif.data.nr),
                           .path = outcome->refused,
                           .error = std::string(common::errno_name(outcome->result.error)),
                           .reason = std::string(outcome->reason)};
  }
  if (auto note = shared.refusals.admit(fmt::format("metadata {}", outcome->refused))) {
    common::log::warn(kSupervisorTarget, "metadata change refused: {} by process {}: {}{}",
                      common::escape_bytes(outcome->refused), notif.pid, outcome->reason, *note);
  }
  shared.answer(notif, Reply::of(outcome->result), "net notif respond failed: {}");
  // Every refusal is its own record, folded or not in the log.
  if (change) (*record)(*change);
  return Handled::Done;
}

// A call the list would have refused, in a recording run: said (the program and the call),
// then refused with the error the list gives it.
Handled record_refused(Supervision& shared, const seccomp_notif& notif) {
  const int nr = notif.data.nr;
  const SyscallEntry* entry = find_syscall(nr);
  const int err = refusal_errno(nr);
  RefusedCall call{.pid = static_cast<std::int32_t>(notif.pid),
                   .program = read_link(fmt::format("/proc/{}/exe", notif.pid)).value_or("(unknown)"),
                   .nr = nr,
                   .name = syscall_name(nr),
                   .error = std::string(common::errno_name(err)),
                   .reason = std::string(family_reason(entry ? entry->family : CallFamily::Rare))};
  shared.answer(notif, Reply::fail(err), "notif respond failed: {}");
  if (auto note = shared.refusals.admit(fmt::format("call {} {}", call.program, nr))) {
    common::log::write(common::log::Level::Warn, kSupervisorTarget, {common::log::field("reason", call.reason)},
                       "system call refused: {} by {} (process {}): {}{}", call.name,
                       common::escape_bytes(call.program), call.pid, call.error, *note);
  }
  if (const CallRecordFn* record = shared.context.record_call; record != nullptr && *record) (*record)(call);
  return Handled::Done;
}

}  // namespace

void CallTable::add(std::span<const int> numbers, const CallHandler& handler) {
  handlers_.push_back(handler);
  for (const int nr : numbers) by_number_.try_emplace(nr, handlers_.size() - 1);
}

Handled CallTable::dispatch(const seccomp_notif& notif) const {
  const auto found = by_number_.find(notif.data.nr);
  if (found != by_number_.end()) {
    if (const Handled handled = handlers_[found->second](notif); handled != Handled::Passed) return handled;
  }
  return default_(notif);
}

CallTable supervisor_calls(Supervision& shared, LaunchGate& launches) {
  const LoopContext& c = shared.context;
  // The filter traps nothing else: under the kernel pin an unknown call is refused rather
  // than guessed at.
  CallTable table([&shared](const seccomp_notif& notif) {
    // In a recording run, what the list would refuse; never a listed call.
    const SyscallEntry* entry = find_syscall(notif.data.nr);
    if (shared.context.record_calls && (entry == nullptr || entry->family != CallFamily::Listed)) {
      return record_refused(shared, notif);
    }
    shared.listener().answer(notif, shared.context.kernel_pin ? Reply::fail(EACCES) : Reply::go_on());
    return Handled::Done;
  });
  if (c.observed_files != nullptr) {
    table.add(observed_calls(), [&shared](const seccomp_notif& notif) { return observe(shared, notif); });
  }
  if (c.guard_metadata) {
    const CallHandler metadata = [&shared](const seccomp_notif& notif) { return change_metadata(shared, notif); };
    table.add(metadata_calls(), metadata);
    table.add(kIoctl, metadata);
  }
  table.add(kLaunchCalls, [&launches](const seccomp_notif& notif) { return launches.handle(notif); });
  table.add(network_calls(), [&shared](const seccomp_notif& notif) { return answer_network_call(shared, notif); });
  return table;
}

}  // namespace quorvin::sandbox
