/*
 * Records which files a learning run's agent names in its file calls, and whether it read or wrote
 * them. observe_call finds the call's entry in a fixed table and takes the access from it, or from
 * the open flags for the open calls. It reads each named path from the process's memory and makes
 * it absolute against the working directory or the directory descriptor, both read through /proc.
 * It then normalizes the path and adds it to ObservedFiles, which merges access per name.
 * observed_calls hands the same table's numbers to the filter.
 */
#include "sandbox/observe.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "sandbox/proc_read.hpp"

namespace quorvin::sandbox {
namespace {

// Where a call names its files: the argument of the path, and of the directory descriptor it
// is relative to (-1: the working directory).
struct Named {
  int path_arg;
  int dir_arg;
};

struct CallShape {
  int nr;
  std::uint8_t access;
  std::array<Named, 2> names;  // a second name with path_arg -1: none
  int flags_arg;               // open flags decide read or write (-1: none; -2: in openat2's struct)
};

constexpr Named kNone{-1, -1};

// By number, as the filter adds them: x86-64.
constexpr std::array<CallShape, 19> kCalls = {{
    {SYS_open, kRead, {{{0, -1}, kNone}}, 1},
    {SYS_openat, kRead, {{{1, 0}, kNone}}, 2},
    {SYS_openat2, kRead, {{{1, 0}, kNone}}, -2},
    {SYS_creat, kWrite, {{{0, -1}, kNone}}, -1},
    {SYS_truncate, kWrite, {{{0, -1}, kNone}}, -1},
    {SYS_mkdir, kWrite, {{{0, -1}, kNone}}, -1},
    {SYS_mkdirat, kWrite, {{{1, 0}, kNone}}, -1},
    {SYS_rmdir, kWrite, {{{0, -1}, kNone}}, -1},
    {SYS_unlink, kWrite, {{{0, -1}, kNone}}, -1},
    {SYS_unlinkat, kWrite, {{{1, 0}, kNone}}, -1},
    {SYS_mknod, kWrite, {{{0, -1}, kNone}}, -1},
    {SYS_mknodat, kWrite, {{{1, 0}, kNone}}, -1},
    {SYS_rename, kWrite, {{{0, -1}, {1, -1}}}, -1},
    {SYS_renameat, kWrite, {{{1, 0}, {3, 2}}}, -1},
    {SYS_renameat2, kWrite, {{{1, 0}, {3, 2}}}, -1},
    {SYS_link, kWrite, {{{0, -1}, {1, -1}}}, -1},
    {SYS_linkat, kWrite, {{{1, 0}, {3, 2}}}, -1},
    {SYS_symlink, kWrite, {{{1, -1}, kNone}}, -1},
    {SYS_symlinkat, kWrite, {{{2, 1}, kNone}}, -1},
}};

// A linear search over the table; nullptr for any call the table does not list.
const CallShape* shape_of(int nr) {
  const auto it = std::ranges::find(kCalls, nr, &CallShape::nr);
  return it == kCalls.end() ? nullptr : &*it;
}

}  // namespace

void ObservedFiles::add(std::string path, std::uint8_t access) {
  // A name seen again gains the new bits, so a file read and later written ends with both.
  if (auto it = names_.find(path); it != names_.end()) {
    it->second |= access;
  } else if (names_.size() < kMaxNames) {
    names_.emplace(std::move(path), access);
  } else {
    // Past kMaxNames a new name is only counted, which keeps the record bounded.
    ++dropped_;
  }
}

std::span<const int> observed_calls() {
  // Built on the first call and kept, so the returned span stays valid.
  static const std::vector<int> numbers = [] {
    std::vector<int> out;
    for (const CallShape& c : kCalls) out.push_back(c.nr);
    return out;
  }();
  return numbers;
}

bool is_observed_call(int nr) { return shape_of(nr) != nullptr; }

// Purely lexical, following no symbolic link: "a/./b/../c" gives "/a/c", ".." at the root is
// dropped, and an empty path gives "/".
std::string lexically_normal(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (const std::string_view part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

void observe_call(const seccomp_notif& notif, ObservedFiles& files) {
  const CallShape* shape = shape_of(notif.data.nr);
  if (shape == nullptr) return;
  const auto pid = static_cast<pid_t>(notif.pid);
  const ProcessMemory mem(pid);
  std::uint8_t access = shape->access;
  if (shape->flags_arg != -1) {
    std::uint64_t flags = 0;
    if (shape->flags_arg >= 0) {
      flags = notif.data.args[shape->flags_arg];
    } else {
      // openat2's `struct open_how` begins with the flags.
      std::array<std::byte, sizeof flags> raw{};
      // On a short or failed read the flags stay 0 (O_RDONLY), so the access stays read.
      if (auto n = mem.read(notif.data.args[2], raw); n && *n == raw.size()) std::memcpy(&flags, raw.data(), sizeof flags);
    }
    // O_WRONLY gives write only; O_RDWR, or O_RDONLY with O_CREAT or O_TRUNC, gives write and
    // read.
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0) access = kWrite | ((flags & O_ACCMODE) == O_WRONLY ? 0 : kRead);
  }
  for (const Named& named : shape->names) {
    if (named.path_arg < 0) continue;
    auto path = read_string(mem, notif.data.args[named.path_arg], kPathMax, ENAMETOOLONG);
    if (!path || path->empty()) continue;
    std::string absolute;
    if (path->front() == '/') {
      absolute = *path;
    } else {
      // A descriptor argument equal to AT_FDCWD also falls back to the working directory.
      const int dirfd = named.dir_arg < 0 ? AT_FDCWD : static_cast<int>(notif.data.args[named.dir_arg]);
      const auto base = read_link(dirfd == AT_FDCWD ? fmt::format("/proc/{}/cwd", pid)
                                                      : fmt::format("/proc/{}/fd/{}", pid, dirfd));
      // A link that is not a path, such as a socket's or pipe's descriptor, gives no base, and the
      // name is skipped.
      if (!base || base->empty() || base->front() != '/') continue;
      absolute = *base + "/" + *path;
    }
    files.add(lexically_normal(absolute), access);
  }
}

}  // namespace quorvin::sandbox
