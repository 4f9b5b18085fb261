#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "records/records.hpp"
#include "sandbox/kernel_pin.hpp"

namespace quorvin::sandbox {

struct LandlockError {
  enum class Kind { Create, OpenGrantPath, AddRule, AddNetPort, RestrictSelf, PartiallyEnforced, NotEnforced };
  Kind kind;
  std::string path;      // OpenGrantPath, AddRule
  std::uint16_t port{};  // AddNetPort
  std::string cause;
  [[nodiscard]] std::string message() const;
};

// The kernel's filesystem access rights, one bit each (LANDLOCK_ACCESS_FS_*), in ABI order.
inline constexpr std::uint64_t kFsExecute = 1ULL << 0;
inline constexpr std::uint64_t kFsWriteFile = 1ULL << 1;
inline constexpr std::uint64_t kFsReadFile = 1ULL << 2;
inline constexpr std::uint64_t kFsReadDir = 1ULL << 3;
inline constexpr std::uint64_t kFsRemoveDir = 1ULL << 4;
inline constexpr std::uint64_t kFsRemoveFile = 1ULL << 5;
inline constexpr std::uint64_t kFsMakeChar = 1ULL << 6;
inline constexpr std::uint64_t kFsMakeDir = 1ULL << 7;
inline constexpr std::uint64_t kFsMakeReg = 1ULL << 8;
inline constexpr std::uint64_t kFsMakeSock = 1ULL << 9;
inline constexpr std::uint64_t kFsMakeFifo = 1ULL << 10;
inline constexpr std::uint64_t kFsMakeBlock = 1ULL << 11;
inline constexpr std::uint64_t kFsMakeSym = 1ULL << 12;
inline constexpr std::uint64_t kFsRefer = 1ULL << 13;     // ABI 2
inline constexpr std::uint64_t kFsTruncate = 1ULL << 14;  // ABI 3
inline constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;  // ABI 5
inline constexpr std::uint64_t kFsAllMask = (kFsIoctlDev << 1) - 1;

inline constexpr std::uint64_t kFsReadMask = kFsExecute | kFsReadFile | kFsReadDir;
// Write grants never carry the rights to make block or character devices: a device node
// would open whatever it names, grants or not.
inline constexpr std::uint64_t kFsMakeDevices = kFsMakeChar | kFsMakeBlock;
inline constexpr std::uint64_t kFsWriteMask = kFsAllMask & ~kFsReadMask & ~kFsMakeDevices;
// The rights that mean something on a file (the rest are about directories).
inline constexpr std::uint64_t kFsFileMask = kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;

std::uint64_t grant_rights(policy::GrantMode mode);
// The filesystem rights a Landlock ABI version knows; versions above 6 count as 6.
std::uint64_t fs_rights_for_abi(int abi);

// The running kernel's Landlock ABI version, 0 when Landlock is missing or disabled.
int landlock_abi();

// What the rulesets built here put in force on this kernel, by the kernel's names of the
// rights: filesystem rights (with grants), network rights (with a kernel pin), and whether
// the agent's processes are scoped (signals and abstract Unix sockets).
struct LandlockInForce {
  int abi = 0;
  std::vector<std::string> filesystem_rights;
  std::vector<std::string> network_rights;
  bool scoped = false;
};
LandlockInForce landlock_in_force(bool grants, bool kernel_pin);

// The agent's rulesets are built by the supervisor before the fork, where errors can be
// worded and paths opened; the child only puts them in force (restrict_self).

// One best-effort ruleset: the grants, and with `net` the TCP ports of the kernel pin. An
// invalid descriptor where this kernel handles none of it. With `require_enforced`, a
// ruleset the kernel would enforce only in part, or not at all, is an error instead.
std::expected<common::UniqueFd, LandlockError> build_ruleset(std::span<const policy::LandlockGrant> grants,
                                                             const std::optional<KernelPinConfig>& net,
                                                             bool require_enforced);

// Keeps a process and everything it starts from signalling processes outside its Landlock
// domain and from reaching abstract Unix sockets outside it (kernels from 6.12). An invalid
// descriptor where the kernel has no scopes.
common::UniqueFd build_scope_ruleset() noexcept;

// Puts a ruleset in force on the calling process: 0, or the errno. Only system calls: safe in
// a forked child.
int restrict_self(int ruleset) noexcept;

}  // namespace quorvin::sandbox
