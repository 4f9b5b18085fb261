#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "policy/records.hpp"
#include "sandbox/kernel_pin.hpp"

namespace quorvin::sandbox {

struct LandlockError {
  enum class Kind { Builder, Create, OpenGrantPath, AddRule, AddNetPort, RestrictSelf, PartiallyEnforced, NotEnforced };
  Kind kind;
  std::string path;      // OpenGrantPath, AddRule
  std::uint16_t port{};  // AddNetPort
  std::string cause;
  [[nodiscard]] std::string message() const;
};

inline constexpr std::uint64_t kFsReadMask = 0x000D;
// Write grants never carry the rights to make block or character devices (0x0840): a device
// node would open whatever it names, grants or not.
inline constexpr std::uint64_t kFsMakeDevices = 0x0840;
inline constexpr std::uint64_t kFsWriteMask = 0xFFF2 & ~kFsMakeDevices;
inline constexpr std::uint64_t kFsAllMask = 0xFFFF;
inline constexpr std::uint64_t kFsExecute = 0x0001;
inline constexpr std::uint64_t kFsFileMask = 0xC007;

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

// Restricts the calling process with one best-effort ruleset: the grants, and with `net`
// the TCP ports of the kernel pin. Meant for the forked child before it executes the agent.
std::expected<void, LandlockError> apply_landlock(std::span<const policy::LandlockGrant> grants,
                                                  const std::optional<KernelPinConfig>& net, bool require_enforced);

// Keeps the calling process and everything it starts from signalling processes outside its
// Landlock domain and from reaching abstract Unix sockets outside it (kernels from 6.12).
// Only system calls: safe in a forked child. False where the kernel has no scopes.
bool apply_landlock_scopes() noexcept;

}  // namespace quorvin::sandbox
