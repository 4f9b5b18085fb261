#pragma once

// Every x86-64 system call the agent's filter has an answer for: the ones it lets through,
// and the families it leaves out on purpose, each with the error its callers get. A number
// not in the table (one a later kernel adds) gets ENOSYS, as on a kernel that lacks it, until
// it is judged and listed here.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvin::sandbox {

// Why a call is left out (or, for `Listed`, that it is not).
enum class CallFamily : std::uint8_t {
  Listed,         // let through by the list (some are then trapped or checked by argument)
  IoUring,        // ENOSYS
  Keyrings,       // ENOSYS
  SysvIpc,        // ENOSYS
  MessageQueues,  // ENOSYS
  Namespaces,     // EPERM
  Mounts,         // EPERM
  SystemAdmin,    // EPERM
  KernelSurface,  // EPERM
  FileHandles,    // EPERM
  HiddenArgs,     // ENOSYS
  Rare,           // ENOSYS
  Obsolete,       // ENOSYS
};

struct SyscallEntry {
  int nr;
  std::string_view name;
  CallFamily family;
};

// The whole table, ordered by number.
std::span<const SyscallEntry> syscall_table();
// The entry of `nr`, or nullptr for a number the table does not know.
const SyscallEntry* find_syscall(int nr);
// Its name, or "syscall N" for a number the table does not know.
std::string syscall_name(int nr);

// The error a left-out family answers with (0 for `Listed`); ENOSYS for a number not listed.
int family_errno(CallFamily family);
// Why the family is left out, in a few words ("not in the list" for an unknown number).
std::string_view family_reason(CallFamily family);
// The error `nr` gets when the filter does not let it through: its family's, or ENOSYS.
int refusal_errno(int nr);

// The highest number the filter judges one by one in a recording run; every number above it
// is unknown to any kernel this table was written for.
inline constexpr int kMaxJudgedCall = 1023;

}  // namespace quorvin::sandbox
