/*
 * Builds and applies Landlock rulesets through the raw system calls, with the few kernel
 * structures and flags written out locally. landlock_abi probes the kernel's version,
 * fs_rights_for_abi maps it to the filesystem rights that kernel handles, and build_ruleset turns
 * path grants and the kernel pin's ports into rules on a ruleset limited to those rights.
 * restrict_self then applies a built ruleset to the calling process; build_scope_ruleset makes a
 * separate one limiting abstract unix sockets and signals. landlock_in_force reports by name the
 * same rights a run would get.
 */
#include "sandbox/landlock.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"

namespace quorvin::sandbox {
namespace {

// The uapi header of the build machine may predate network rules; the ABI is stable, so the
// few definitions needed are spelled out here.
struct RulesetAttr {
  // Field order and widths mirror the kernel's ruleset attribute; `scoped` is zero except in
  // build_scope_ruleset.
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};
struct PathBeneathAttr {
  // Packed so the descriptor follows the 64-bit mask with no padding, as the kernel's path-beneath
  // structure lays it out.
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));
struct NetPortAttr {
  std::uint64_t allowed_access;
  std::uint64_t port;
};
// With this flag and no attribute, create_ruleset returns the ABI version instead of a ruleset.
constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;
constexpr std::uint64_t kNetBindTcp = 1U << 0;
constexpr std::uint64_t kNetConnectTcp = 1U << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1U << 0;
constexpr std::uint64_t kScopeSignal = 1U << 1;
constexpr int kScopesAbi = 6;

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

long create_ruleset(const RulesetAttr* attr, std::size_t size, unsigned flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

std::string errno_cause() { return common::SysError::of("", errno).description(); }

}  // namespace

std::string LandlockError::message() const {
  switch (kind) {
    case Kind::Create: return fmt::format("landlock ruleset create: {}", cause);
    case Kind::OpenGrantPath: return fmt::format("cannot open grant path {}: {}", path, cause);
    case Kind::AddRule: return fmt::format("cannot add landlock rule for {}: {}", path, cause);
    case Kind::AddNetPort: return fmt::format("cannot add landlock NetPort rule for {}: {}", port, cause);
    case Kind::RestrictSelf: return fmt::format("landlock restrict_self failed: {}", cause);
    case Kind::PartiallyEnforced: return "landlock was only partially enforced (kernel lacks features we handle)";
    case Kind::NotEnforced: return "landlock was not enforced (kernel lacks Landlock support \u2014 requires Linux 5.13+)";
  }
  return cause;
}

// ReadWrite never includes making devices, and ReadWriteNoExec also drops execute. An unknown mode
// yields 0, a grant build_ruleset then skips.
std::uint64_t grant_rights(policy::GrantMode mode) {
  switch (mode) {
    case policy::GrantMode::Read: return kFsReadMask;
    case policy::GrantMode::Write: return kFsWriteMask;
    case policy::GrantMode::ReadWrite: return kFsAllMask & ~kFsMakeDevices;
    case policy::GrantMode::ReadWriteNoExec: return kFsAllMask & ~kFsMakeDevices & ~kFsExecute;
  }
  return 0;
}

// Each case keeps every right below the first one that ABI lacks: abi 2 gives kFsTruncate - 1, all
// rights up to refer. ABI 5 and later get the full mask.
std::uint64_t fs_rights_for_abi(int abi) {
  if (abi <= 0) return 0;
  if (abi == 1) return kFsRefer - 1;
  if (abi == 2) return kFsTruncate - 1;
  if (abi <= 4) return kFsIoctlDev - 1;
  return kFsAllMask;
}

LandlockInForce landlock_in_force(bool grants, bool kernel_pin) {
  // Indexed by bit position of the filesystem rights, bit 0 execute through bit 15 ioctl_dev.
  static constexpr std::array<std::string_view, 16> kFsNames = {
      "execute",   "write_file", "read_file", "read_dir", "remove_dir", "remove_file",
      "make_char", "make_dir",   "make_reg",  "make_sock", "make_fifo", "make_block",
      "make_sym",  "refer",      "truncate",  "ioctl_dev"};
  LandlockInForce out;
  out.abi = landlock_abi();
  const std::uint64_t fs = grants ? fs_rights_for_abi(out.abi) : 0;
  for (std::size_t bit = 0; bit < kFsNames.size(); ++bit) {
    if ((fs >> bit) & 1U) out.filesystem_rights.emplace_back(kFsNames[bit]);
  }
  // Network rules need ABI 4 or later.
  if (kernel_pin && out.abi >= 4) out.network_rights = {"bind_tcp", "connect_tcp"};
  out.scoped = out.abi >= kScopesAbi;
  return out;
}

int landlock_abi() {
  const long v = create_ruleset(nullptr, 0, kCreateRulesetVersion);
  // A failing probe, where the kernel has no Landlock or it is off, reads as ABI 0.
  return v < 0 ? 0 : static_cast<int>(v);
}

std::expected<common::UniqueFd, LandlockError> build_ruleset(std::span<const policy::LandlockGrant> grants,
                                                             const std::optional<KernelPinConfig>& net,
                                                             bool require_enforced) {
  using Kind = LandlockError::Kind;
  // An empty descriptor means the launch runs without a ruleset; with require_enforced it is an
  // error.
  const auto not_enforced = [&]() -> std::expected<common::UniqueFd, LandlockError> {
    if (!require_enforced) return common::UniqueFd{};
    return std::unexpected(LandlockError{Kind::NotEnforced, {}, {}, {}});
  };
  if (grants.empty() && !net) return not_enforced();

  const int abi = landlock_abi();
  const std::uint64_t supported_fs = fs_rights_for_abi(abi);
  const std::uint64_t supported_net = abi >= 4 ? (kNetBindTcp | kNetConnectTcp) : 0;
  // Any grant makes every filesystem right handled, so rights no grant gives are denied.
  const std::uint64_t want_fs = grants.empty() ? 0 : kFsAllMask;
  const std::uint64_t want_net = net ? (kNetBindTcp | kNetConnectTcp) : 0;
  const std::uint64_t handled_fs = want_fs & supported_fs;
  const std::uint64_t handled_net = want_net & supported_net;
  // Partial when the kernel handles fewer rights than wanted, for example ABI 3 without ioctl_dev.
  bool partial = handled_fs != want_fs || handled_net != want_net;
  // A ruleset handling nothing would restrict nothing, so none is made.
  if (abi == 0 || (handled_fs == 0 && handled_net == 0)) return not_enforced();

  // Scopes are a ruleset of their own (build_scope_ruleset).
  const RulesetAttr attr{handled_fs, handled_net, 0};
  // Older kernels accept the larger struct as long as the fields they do not know are zero.
  const long ruleset_fd = create_ruleset(&attr, sizeof attr, 0);
  if (ruleset_fd < 0) return std::unexpected(LandlockError{Kind::Create, {}, {}, errno_cause()});
  common::UniqueFd ruleset(static_cast<int>(ruleset_fd));

  for (const auto& grant : grants) {
    std::uint64_t rights = grant_rights(grant.mode);
    if (grant.path.find('\0') != std::string::npos) {
      return std::unexpected(LandlockError{Kind::OpenGrantPath, grant.path, {}, "path contains a NUL byte"});
    }
    // O_PATH needs no read permission on the grant; the descriptor lives until after its rule is
    // added.
    const common::UniqueFd fd(::open(grant.path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return std::unexpected(LandlockError{Kind::OpenGrantPath, grant.path, {}, errno_cause()});
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(LandlockError{Kind::AddRule, grant.path, {}, errno_cause()});
    // Rights beyond the file rights fit only a directory, so a file grant drops them and the
    // result is marked partial.
    if (!S_ISDIR(st.st_mode) && (rights & ~kFsFileMask) != 0) {
      rights &= kFsFileMask;
      partial = true;
    }
    // The kernel refuses a rule with rights its ruleset does not handle, so those are dropped too.
    if ((rights & ~handled_fs) != 0) {
      rights &= handled_fs;
      partial = true;
    }
    // A grant left with no rights adds no rule rather than failing.
    if (rights == 0) continue;
    const PathBeneathAttr rule{rights, fd.get()};
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), kRulePathBeneath, &rule, 0) != 0) {
      return std::unexpected(LandlockError{Kind::AddRule, grant.path, {}, errno_cause()});
    }
  }

  if (net && handled_net != 0) {
    const auto add_port = [&](std::uint16_t port, std::uint64_t rights) -> std::expected<void, LandlockError> {
      const NetPortAttr rule{rights, port};
      if (::syscall(SYS_landlock_add_rule, ruleset.get(), kRuleNetPort, &rule, 0) != 0) {
        return std::unexpected(LandlockError{Kind::AddNetPort, {}, port, errno_cause()});
      }
      return {};
    };
    // The proxy port is connect only, never bind.
    if (net->proxy_port != 0) {
      if (auto r = add_port(net->proxy_port, kNetConnectTcp); !r) return std::unexpected(r.error());
    }
    // Connecting and serving are granted apart: a listener on a port a local client uses
    // would receive what the client sends.
    for (const std::uint16_t port : net->allowed_local_ports) {
      if (auto r = add_port(port, kNetConnectTcp); !r) return std::unexpected(r.error());
    }
    for (const std::uint16_t port : net->listen_ports) {
      if (auto r = add_port(port, kNetBindTcp); !r) return std::unexpected(r.error());
    }
  }

  // Missing rights fail the build only under require_enforced; otherwise the weaker ruleset is
  // returned.
  if (partial && require_enforced) return std::unexpected(LandlockError{Kind::PartiallyEnforced, {}, {}, {}});
  return ruleset;
}

common::UniqueFd build_scope_ruleset() noexcept {
  // Scopes need ABI 6; an older kernel, or a failed create, gives an empty descriptor.
  if (landlock_abi() < kScopesAbi) return {};
  const RulesetAttr attr{0, 0, kScopeAbstractUnixSocket | kScopeSignal};
  const long fd = create_ruleset(&attr, sizeof attr, 0);
  return common::UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

int restrict_self(int ruleset) noexcept {
  // no_new_privs comes first, as an unprivileged restrict_self requires it; the errno is returned
  // so a forked child can report it without formatting text.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) return errno;
  return 0;
}

}  // namespace quorvin::sandbox
