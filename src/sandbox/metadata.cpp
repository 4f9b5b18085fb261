#include "sandbox/metadata.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <expected>
#include <string_view>

#include <fmt/format.h>

#include "common/unique_fd.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/proc_read.hpp"

namespace quorvin::sandbox {
namespace {

// x86-64 numbers.
constexpr int kIoctl = 16;
constexpr int kChmod = 90;
constexpr int kFchmod = 91;
constexpr int kChown = 92;
constexpr int kFchown = 93;
constexpr int kLchown = 94;
constexpr int kUtime = 132;
constexpr int kSetxattr = 188;
constexpr int kLsetxattr = 189;
constexpr int kFsetxattr = 190;
constexpr int kRemovexattr = 197;
constexpr int kLremovexattr = 198;
constexpr int kFremovexattr = 199;
constexpr int kUtimes = 235;
constexpr int kFchownat = 260;
constexpr int kFutimesat = 261;
constexpr int kFchmodat = 268;
constexpr int kUtimensat = 280;
constexpr int kFchmodat2 = 452;
constexpr int kSetxattrat = 463;
constexpr int kRemovexattrat = 466;
constexpr int kFileSetattr = 469;

constexpr std::array kCalls{kChmod,        kFchmod,       kChown,      kFchown,   kLchown,    kUtime,    kSetxattr,
                            kLsetxattr,    kFsetxattr,    kRemovexattr, kLremovexattr, kFremovexattr, kUtimes,
                            kFchownat,     kFutimesat,    kFchmodat,   kUtimensat, kFchmodat2, kSetxattrat,
                            kRemovexattrat, kFileSetattr};
constexpr std::array<std::uint32_t, 5> kFlagIoctls{FS_IOC_SETFLAGS, FS_IOC32_SETFLAGS, FS_IOC_FSSETXATTR,
                                                   FS_IOC_SETVERSION, FS_IOC32_SETVERSION};

// What the kernel takes of an extended attribute.
constexpr std::size_t kXattrNameMax = 255;
constexpr std::size_t kXattrSizeMax = 65536;
constexpr std::size_t kXattrArgsSize = 16;  // struct xattr_args, first version
constexpr std::size_t kFileAttrSize = 24;   // struct file_attr, first version

enum class Op : std::uint8_t { Mode, Owner, Times, SetXattr, RemoveXattr, Flags, FileAttr };
enum class Times : std::uint8_t { Utimbuf, Timeval, Timespec };

// One trapped call: which file, and what is to change.
struct Call {
  Op op = Op::Mode;
  int fd = AT_FDCWD;       // the caller's descriptor: the directory a relative path starts from, or the file
  std::uint64_t path = 0;  // pointer to the path; 0 when the call names no path
  bool fd_call = false;    // an f* call: the descriptor's own file, as the kernel takes it for those
  bool follow = true;
  bool empty_path = false;  // AT_EMPTY_PATH
  Times times = Times::Timespec;
  bool xattr_args = false;  // setxattrat: value, size and flags come in a structure
  std::array<std::uint64_t, 4> args{};
};

bool flags_ok(std::uint64_t flags) {
  return (static_cast<std::uint32_t>(flags) & ~static_cast<std::uint32_t>(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) == 0;
}

// The call as the kernel reads its registers; EINVAL for flags it refuses.
std::expected<Call, int> decode(const seccomp_data& d) {
  const auto& a = d.args;
  const auto at = [](std::uint64_t fd) { return static_cast<int>(static_cast<std::int32_t>(fd)); };
  const auto with_flags = [&](Call c, std::uint64_t flags) -> std::expected<Call, int> {
    if (!flags_ok(flags)) return std::unexpected(EINVAL);
    c.follow = (flags & AT_SYMLINK_NOFOLLOW) == 0;
    c.empty_path = (flags & AT_EMPTY_PATH) != 0;
    return c;
  };
  switch (d.nr) {
    case kChmod: return Call{.op = Op::Mode, .path = a[0], .args = {a[1]}};
    case kFchmod: return Call{.op = Op::Mode, .fd = at(a[0]), .fd_call = true, .args = {a[1]}};
    case kFchmodat: return Call{.op = Op::Mode, .fd = at(a[0]), .path = a[1], .args = {a[2]}};
    case kFchmodat2: return with_flags(Call{.op = Op::Mode, .fd = at(a[0]), .path = a[1], .args = {a[2]}}, a[3]);
    case kChown:
    case kLchown:
      return Call{.op = Op::Owner, .path = a[0], .follow = d.nr == kChown, .args = {a[1], a[2]}};
    case kFchown: return Call{.op = Op::Owner, .fd = at(a[0]), .fd_call = true, .args = {a[1], a[2]}};
    case kFchownat: return with_flags(Call{.op = Op::Owner, .fd = at(a[0]), .path = a[1], .args = {a[2], a[3]}}, a[4]);
    case kUtime: return Call{.op = Op::Times, .path = a[0], .times = Times::Utimbuf, .args = {a[1]}};
    case kUtimes: return Call{.op = Op::Times, .path = a[0], .times = Times::Timeval, .args = {a[1]}};
    case kFutimesat:
      // Without a path, the descriptor's own file.
      return Call{.op = Op::Times, .fd = at(a[0]), .path = a[1], .fd_call = a[1] == 0, .times = Times::Timeval,
                  .args = {a[2]}};
    case kUtimensat: {
      if (a[1] == 0 && at(a[0]) != AT_FDCWD) {
        if (static_cast<std::uint32_t>(a[3]) != 0) return std::unexpected(EINVAL);
        return Call{.op = Op::Times, .fd = at(a[0]), .fd_call = true, .args = {a[2]}};
      }
      return with_flags(Call{.op = Op::Times, .fd = at(a[0]), .path = a[1], .args = {a[2]}}, a[3]);
    }
    case kSetxattr:
    case kLsetxattr:
      return Call{.op = Op::SetXattr, .path = a[0], .follow = d.nr == kSetxattr, .args = {a[1], a[2], a[3], a[4]}};
    case kFsetxattr:
      return Call{.op = Op::SetXattr, .fd = at(a[0]), .fd_call = true, .args = {a[1], a[2], a[3], a[4]}};
    case kRemovexattr:
    case kLremovexattr:
      return Call{.op = Op::RemoveXattr, .path = a[0], .follow = d.nr == kRemovexattr, .args = {a[1]}};
    case kFremovexattr: return Call{.op = Op::RemoveXattr, .fd = at(a[0]), .fd_call = true, .args = {a[1]}};
    case kSetxattrat:
      return with_flags(
          Call{.op = Op::SetXattr, .fd = at(a[0]), .path = a[1], .xattr_args = true, .args = {a[3], a[4], a[5]}}, a[2]);
    case kRemovexattrat:
      return with_flags(Call{.op = Op::RemoveXattr, .fd = at(a[0]), .path = a[1], .args = {a[3]}}, a[2]);
    case kFileSetattr:
      // The same inode flags as the ioctl, by name: file_setattr(dfd, path, attr, size, flags).
      return with_flags(Call{.op = Op::FileAttr, .fd = at(a[0]), .path = a[1], .args = {a[2], a[3]}}, a[4]);
    case kIoctl: return Call{.op = Op::Flags, .fd = at(a[0]), .fd_call = true, .args = {a[1] & 0xFFFF'FFFFULL, a[2]}};
    default: return std::unexpected(ENOSYS);
  }
}

// Exactly `size` bytes of the caller's memory, or EFAULT.
std::expected<std::string, int> read_exact(const MemoryReader& mem, std::uint64_t address, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    auto n = mem.read(address + got, std::as_writable_bytes(std::span(out)).subspan(got));
    if (!n || *n == 0) return std::unexpected(EFAULT);
    got += std::min(*n, size - got);
  }
  return out;
}

// A structure that grows with the kernel (its size is an argument): at least `known` bytes
// and at most a page, anything past what we know zero, as the kernel checks it. Its first
// `known` bytes.
std::expected<std::string, int> read_versioned(const MemoryReader& mem, std::uint64_t address, std::uint64_t size,
                                               std::size_t known) {
  if (size < known) return std::unexpected(EINVAL);
  if (size > kPageSize) return std::unexpected(E2BIG);
  auto raw = read_exact(mem, address, static_cast<std::size_t>(size));
  if (!raw) return std::unexpected(raw.error());
  if (std::any_of(raw->begin() + static_cast<std::ptrdiff_t>(known), raw->end(), [](char b) { return b != 0; })) {
    return std::unexpected(E2BIG);
  }
  raw->resize(known);
  return raw;
}

// What the change needs from the caller's memory, read once: the copy is what gets applied.
struct Payload {
  std::optional<std::array<timespec, 2>> times;  // nullopt: now
  std::string name;
  std::string value;
  std::uint32_t xattr_flags = 0;
  std::string flags_arg;  // the inode flags: an ioctl's argument, or file_setattr's struct file_attr
};

std::expected<Payload, int> read_payload(const Call& c, const MemoryReader& mem) {
  Payload p;
  switch (c.op) {
    case Op::Mode:
    case Op::Owner: return p;
    case Op::Times: {
      const std::uint64_t ptr = c.args[0];
      if (ptr == 0) return p;
      const std::size_t size = c.times == Times::Utimbuf ? 2 * sizeof(std::int64_t) : 4 * sizeof(std::int64_t);
      auto raw = read_exact(mem, ptr, size);
      if (!raw) return std::unexpected(raw.error());
      std::array<std::int64_t, 4> v{};
      std::memcpy(v.data(), raw->data(), size);
      std::array<timespec, 2> ts{};
      switch (c.times) {
        case Times::Utimbuf: ts = {timespec{v[0], 0}, timespec{v[1], 0}}; break;
        case Times::Timeval:
          for (const std::int64_t usec : {v[1], v[3]}) {
            if (usec < 0 || usec >= 1'000'000) return std::unexpected(EINVAL);
          }
          ts = {timespec{v[0], v[1] * 1000}, timespec{v[2], v[3] * 1000}};
          break;
        case Times::Timespec: ts = {timespec{v[0], v[1]}, timespec{v[2], v[3]}}; break;
      }
      p.times = ts;
      return p;
    }
    case Op::SetXattr:
    case Op::RemoveXattr: {
      auto name = read_string(mem, c.args[0], kXattrNameMax + 1, ERANGE);
      if (!name) return std::unexpected(name.error());
      if (name->empty()) return std::unexpected(ERANGE);
      p.name = std::move(*name);
      if (c.op == Op::RemoveXattr) return p;
      std::uint64_t value = c.args[1];
      std::uint64_t size = c.args[2];
      p.xattr_flags = static_cast<std::uint32_t>(c.args[3]);
      if (c.xattr_args) {
        // struct xattr_args { u64 value; u32 size; u32 flags; }, possibly with a longer
        // (zeroed) tail from a newer caller.
        auto raw = read_versioned(mem, c.args[1], c.args[2], kXattrArgsSize);
        if (!raw) return std::unexpected(raw.error());
        std::uint32_t size32 = 0;
        std::memcpy(&value, raw->data(), sizeof value);
        std::memcpy(&size32, raw->data() + 8, sizeof size32);
        std::memcpy(&p.xattr_flags, raw->data() + 12, sizeof p.xattr_flags);
        size = size32;
      }
      if (size > kXattrSizeMax) return std::unexpected(E2BIG);
      if (size > 0) {
        auto bytes = read_exact(mem, value, static_cast<std::size_t>(size));
        if (!bytes) return std::unexpected(bytes.error());
        p.value = std::move(*bytes);
      }
      return p;
    }
    case Op::Flags: {
      const auto cmd = static_cast<std::uint32_t>(c.args[0]);
      auto raw = read_exact(mem, c.args[1], _IOC_SIZE(cmd) == sizeof(fsxattr) ? sizeof(fsxattr) : sizeof(int));
      if (!raw) return std::unexpected(raw.error());
      p.flags_arg = std::move(*raw);
      return p;
    }
    case Op::FileAttr: {
      // struct file_attr, possibly with a longer (zeroed) tail from a newer caller.
      auto raw = read_versioned(mem, c.args[0], c.args[1], kFileAttrSize);
      if (!raw) return std::unexpected(raw.error());
      p.flags_arg = std::move(*raw);
      return p;
    }
  }
  return p;
}

std::string fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

CallResult result_of(long rc) { return rc < 0 ? CallResult{0, errno} : CallResult{rc, 0}; }

// The change, made on `fd`: the caller's own descriptor (copied) for an f* call, else the
// file found for it (an O_PATH descriptor, or the caller's descriptor with an empty path).
CallResult apply(const Call& c, const Payload& p, int fd, bool is_link, bool resolved) {
  const int nofollow = c.follow ? 0 : AT_SYMLINK_NOFOLLOW;
  switch (c.op) {
    case Op::Mode: {
      const auto mode = static_cast<mode_t>(c.args[0]);
      if (c.fd_call) return result_of(::fchmod(fd, mode));
      long rc = ::syscall(kFchmodat2, fd, "", mode, AT_EMPTY_PATH | nofollow);
      if (rc < 0 && errno == ENOSYS) {
        // Older kernels: through the descriptor's magic link (a link's own mode never changes).
        if (is_link) return {0, EOPNOTSUPP};
        rc = ::chmod(fd_path(fd).c_str(), mode);
      }
      return result_of(rc);
    }
    case Op::Owner: {
      const auto uid = static_cast<uid_t>(c.args[0]);
      const auto gid = static_cast<gid_t>(c.args[1]);
      if (c.fd_call) return result_of(::fchown(fd, uid, gid));
      return result_of(::fchownat(fd, "", uid, gid, AT_EMPTY_PATH));
    }
    case Op::Times: {
      const timespec* ts = p.times ? p.times->data() : nullptr;
      if (c.fd_call) return result_of(::syscall(SYS_utimensat, fd, nullptr, ts, 0));
      return result_of(::syscall(SYS_utimensat, fd, "", ts, AT_EMPTY_PATH));
    }
    case Op::SetXattr:
    case Op::RemoveXattr: {
      const bool set = c.op == Op::SetXattr;
      if (c.fd_call) {
        return result_of(set ? ::fsetxattr(fd, p.name.c_str(), p.value.data(), p.value.size(), static_cast<int>(p.xattr_flags))
                             : ::fremovexattr(fd, p.name.c_str()));
      }
      if (!resolved) {
        // An empty path with AT_EMPTY_PATH: the call itself, on the caller's descriptor.
        struct {
          std::uint64_t value;
          std::uint32_t size;
          std::uint32_t flags;
        } args{reinterpret_cast<std::uintptr_t>(p.value.data()), static_cast<std::uint32_t>(p.value.size()), p.xattr_flags};
        return result_of(set ? ::syscall(kSetxattrat, fd, "", AT_EMPTY_PATH | nofollow, p.name.c_str(), &args, sizeof args)
                             : ::syscall(kRemovexattrat, fd, "", AT_EMPTY_PATH | nofollow, p.name.c_str()));
      }
      // Extended attributes of a link need capabilities the agent never has.
      if (is_link) return {0, EPERM};
      const std::string via = fd_path(fd);
      return result_of(set ? ::setxattr(via.c_str(), p.name.c_str(), p.value.data(), p.value.size(),
                                        static_cast<int>(p.xattr_flags))
                           : ::removexattr(via.c_str(), p.name.c_str()));
    }
    case Op::Flags: {
      std::array<char, sizeof(fsxattr)> arg{};
      std::memcpy(arg.data(), p.flags_arg.data(), std::min(arg.size(), p.flags_arg.size()));
      return result_of(::ioctl(fd, static_cast<unsigned long>(c.args[0]), arg.data()));
    }
    case Op::FileAttr: {
      // The copy read above. The caller's own descriptor (an empty path) is taken as the
      // kernel takes it; the file found is an O_PATH descriptor, which this call does not
      // take: through its magic link instead (a link itself has no inode flags).
      if (!resolved) {
        return result_of(::syscall(kFileSetattr, fd, "", p.flags_arg.data(), p.flags_arg.size(), AT_EMPTY_PATH | nofollow));
      }
      if (is_link) return {0, EOPNOTSUPP};
      return result_of(::syscall(kFileSetattr, AT_FDCWD, fd_path(fd).c_str(), p.flags_arg.data(), p.flags_arg.size(), 0));
    }
  }
  return {0, ENOSYS};
}

// Why a change is refused, as the log line says it.
namespace because {
constexpr std::string_view kOutside = "outside the write grants";
constexpr std::string_view kGrantRoot = "a write grant's own root keeps its metadata";
constexpr std::string_view kDevice = "a device node keeps its metadata";
constexpr std::string_view kSetId = "the set-uid and set-gid bits are never set";
constexpr std::string_view kKeptSetId = "a new owner would keep the set-uid or set-gid bit";
constexpr std::string_view kSecurityXattr = "security.* attributes (file capabilities, labels) are never written";
}  // namespace because

struct Refusal {
  std::string name;
  std::string_view reason;
};

bool is_device(const struct stat& st) { return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode); }

// Nullopt when the file may change; else the name it is refused under. Files with no place
// in any tree (pipes, sockets, memory files, files already removed) change nothing anyone
// else can reach by name; a device node is shared with the whole system however it was
// reached. With `check`, the name we see must lead back to the very file (it was found
// through another root or is the caller's descriptor, whose mounts may not be ours).
std::optional<Refusal> where_refused(int fd, const struct stat& held, bool check, const std::vector<std::string>& roots) {
  const bool device = is_device(held);
  if (held.st_nlink == 0 && !device) return std::nullopt;
  auto name = TaskView::name_of(fd, false);
  if (!name) {
    // No name at all in a tree: a pipe's, a socket's, an anonymous inode's.
    char text[16];
    const ssize_t n = ::readlink(fd_path(fd).c_str(), text, sizeof text);
    if (n > 0 && text[0] != '/' && !device) return std::nullopt;
    return Refusal{"(unnamed)", device ? because::kDevice : because::kOutside};
  }
  if (device) return Refusal{*name, because::kDevice};
  // A name that is gone while the file stays linked elsewhere says nothing about where.
  if (name->ends_with(" (deleted)") || !within_roots(*name, roots)) return Refusal{*name, because::kOutside};
  // The root itself was there before the run, with the mode and owner someone else chose
  // (a shared 1777 directory, a file granted on its own): only what lies beneath is the agent's.
  if (!strictly_within_roots(*name, roots)) return Refusal{*name, because::kGrantRoot};
  if (check) {
    struct stat named {};
    const common::UniqueFd again(::open(name->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!again || ::fstat(again.get(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      return Refusal{*name, because::kOutside};
    }
  }
  return std::nullopt;
}

// The change itself, judged on the file it would be made on: nothing that outlives the run
// as a privilege. No-new-privileges protects only the run; a set-uid program or a file
// capability left in a shared tree works for whoever runs it afterwards.
std::optional<std::string_view> lends_privilege(const Call& c, const Payload& p, const struct stat& st) {
  constexpr mode_t kSetId = S_ISUID | S_ISGID;
  switch (c.op) {
    case Op::Mode: {
      const auto mode = static_cast<mode_t>(c.args[0]);
      if ((mode & S_ISUID) != 0) return because::kSetId;
      // A directory's set-gid bit (new files take its group) may stay where it already is:
      // `chmod g+w` on such a directory keeps it without setting anything.
      if ((mode & S_ISGID) != 0 && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISGID) != 0)) return because::kSetId;
      return std::nullopt;
    }
    case Op::Owner: {
      // The kernel drops both bits when a non-directory changes hands, except a set-gid bit
      // without group execution (which grants nothing on exec, and is kept); a directory
      // keeps them. What would be kept is not handed to a new owner.
      if (S_ISDIR(st.st_mode)) return (st.st_mode & kSetId) != 0 ? std::optional(because::kKeptSetId) : std::nullopt;
      if ((st.st_mode & S_ISGID) != 0 && (st.st_mode & S_IXGRP) == 0) return because::kKeptSetId;
      return std::nullopt;
    }
    case Op::SetXattr:
      // File capabilities, security labels and integrity data are read by the kernel as
      // privilege; removing one takes privilege away and is left to the kernel's own checks.
      if (p.name.starts_with("security.")) return because::kSecurityXattr;
      return std::nullopt;
    case Op::Times:
    case Op::RemoveXattr:
    case Op::Flags:
    case Op::FileAttr: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::span<const int> metadata_calls() { return kCalls; }
std::span<const std::uint32_t> inode_flag_ioctls() { return kFlagIoctls; }

bool is_metadata_call(const seccomp_data& data) {
  if (data.nr == kIoctl) {
    return std::ranges::find(kFlagIoctls, static_cast<std::uint32_t>(data.args[1])) != kFlagIoctls.end();
  }
  return std::ranges::find(kCalls, data.nr) != kCalls.end();
}

bool within_roots(const std::string& name, const std::vector<std::string>& roots) {
  return std::ranges::any_of(roots, [&](const std::string& root) {
    return name == root || (name.starts_with(root) && (root.ends_with('/') || name[root.size()] == '/'));
  });
}

bool strictly_within_roots(const std::string& name, const std::vector<std::string>& roots) {
  return std::ranges::any_of(roots, [&](const std::string& root) {
    return name.size() > root.size() && name.starts_with(root) && (root.ends_with('/') || name[root.size()] == '/');
  });
}

std::optional<MetadataOutcome> change_metadata(const seccomp_notif& notif, const std::vector<std::string>& write_roots,
                                               const std::function<bool()>& still_valid) {
  const auto tid = static_cast<pid_t>(notif.pid);
  const auto answer = [](int err) { return MetadataOutcome{CallResult{0, err}, {}, {}}; };
  auto call = decode(notif.data);
  if (!call) return answer(call.error());
  const ProcessMemory mem(tid);
  auto payload = read_payload(*call, mem);
  if (!payload) return answer(payload.error());

  // The file: the caller's descriptor itself, or what its path leads to from the caller's
  // root and working directory (or the descriptor's directory).
  common::UniqueFd file;
  bool walked = true;
  bool resolved = false;
  std::string path;
  if (!call->fd_call) {
    auto text = read_string(mem, call->path, kPathMax, ENAMETOOLONG);
    if (!text) return answer(text.error());
    path = std::move(*text);
  }
  if (call->fd_call || (path.empty() && call->empty_path)) {
    if (call->fd == AT_FDCWD) {
      file = common::UniqueFd(::open(fmt::format("/proc/{}/cwd", tid).c_str(), O_PATH | O_CLOEXEC));
      if (!file) return answer(EACCES);
    } else {
      auto copy = agent_socket(tid, call->fd);
      if (!copy) return answer(copy.error() == EBADF ? EBADF : EACCES);
      file = std::move(*copy);
    }
  } else {
    common::UniqueFd dir;
    if (call->fd != AT_FDCWD && !path.starts_with('/')) {
      auto copy = agent_socket(tid, call->fd);
      if (!copy) return answer(copy.error() == EBADF ? EBADF : EACCES);
      dir = std::move(*copy);
    }
    auto view = TaskView::open(tid);
    if (!view) return answer(EACCES);
    auto found = view->resolve(dir ? dir.get() : -1, path, call->follow, !call->follow);
    if (!found) return answer(found.error() == EXDEV ? EACCES : found.error());
    file = std::move(found->fd);
    walked = found->walked;
    resolved = true;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return answer(EACCES);
  auto refused = where_refused(file.get(), st, walked, write_roots);
  if (!refused) {
    if (auto why = lends_privilege(*call, *payload, st)) {
      refused = Refusal{TaskView::name_of(file.get(), false).value_or("(unnamed)"), *why};
    }
  }
  if (refused) return MetadataOutcome{CallResult{0, EPERM}, std::move(refused->name), refused->reason};
  const bool is_link = S_ISLNK(st.st_mode);
  if (!still_valid()) return std::nullopt;
  return MetadataOutcome{apply(*call, *payload, file.get(), is_link, resolved), {}, {}};
}

}  // namespace quorvin::sandbox
