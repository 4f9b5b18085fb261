#include "sandbox/launch.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "sandbox/proc_files.hpp"

namespace quorvin::sandbox {
namespace {

// The kernel's bound on symbolic links followed in one path walk.
constexpr int kMaxSymlinks = 40;
// procfs's own root directory has this inode number.
constexpr std::uint64_t kProcRootIno = 1;
constexpr std::size_t kPathMax = 4096;

struct Identity {
  std::uint64_t mnt_id = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(int fd, const char* path = "") {
  struct statx st {};
  const int flags = (*path == '\0' ? AT_EMPTY_PATH : 0) | AT_STATX_DONT_SYNC;
  if (::statx(fd, path, flags, STATX_INO | STATX_MNT_ID, &st) != 0) return std::nullopt;
  return Identity{(st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0, makedev(st.stx_dev_major, st.stx_dev_minor),
                  st.stx_ino};
}

// Our own root, held open: where a caller's root is the same, it serves as theirs.
int own_root_fd() {
  static const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

const std::optional<Identity>& own_root() {
  static const std::optional<Identity> root = own_root_fd() >= 0 ? identity(own_root_fd()) : std::nullopt;
  return root;
}

std::uint64_t own_proc_dev() {
  static const std::uint64_t dev = [] {
    struct stat st {};
    return ::stat("/proc", &st) == 0 ? static_cast<std::uint64_t>(st.st_dev) : 0;
  }();
  return dev;
}

// This process's descriptor directory, held open: names looked up in it cost one step.
int own_fd_dir() {
  static const int fd = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

std::string fd_name(int fd) {
  char name[16];
  *std::to_chars(name, name + sizeof name - 1, fd).ptr = '\0';
  return name;
}

int dup_fd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

std::expected<common::UniqueFd, int> open_at(int dir, const char* name, int flags) {
  const int fd = ::openat(dir, name, flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return common::UniqueFd(fd);
}

bool is_procfs(int fd, std::uint64_t* dev = nullptr) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return false;
  if (dev != nullptr) {
    struct stat st {};
    *dev = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_dev) : 0;
  }
  return true;
}

// Splits a path into its components, in order; empty ones (from "//") are kept out.
void push_front_components(std::deque<std::string>& parts, std::string_view path) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto end = std::min(path.find('/', at), path.size());
    if (end > at) pieces.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  parts.insert(parts.begin(), pieces.begin(), pieces.end());
}

bool spacetab(char c) { return c == ' ' || c == '\t'; }

// A path the policy may match as written: absolute, with no "." or ".." component, no
// doubled or trailing slash (so that /usr/bin/../../tmp/x cannot pass for something in /usr/bin).
bool is_plain_absolute(std::string_view path) {
  if (!path.starts_with('/') || path == "/") return path == "/";
  if (path.ends_with('/')) return false;
  std::size_t at = 1;
  while (at <= path.size()) {
    const auto end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<Shebang> parse_shebang(std::string_view head) {
  // The kernel's buffer: the file's first bytes, zero-filled past its end.
  char buf[kBinprmBuf] = {};
  std::memcpy(buf, head.data(), std::min(head.size(), sizeof buf));
  if (buf[0] != '#' || buf[1] != '!') return std::nullopt;
  const char* const last = buf + sizeof buf - 1;
  const auto next_non_spacetab = [](const char* first, const char* end) -> const char* {
    for (; first <= end; ++first) {
      if (!spacetab(*first)) return first;
    }
    return nullptr;
  };
  const auto next_terminator = [](const char* first, const char* end) -> const char* {
    for (; first <= end; ++first) {
      if (spacetab(*first) || *first == '\0') return first;
    }
    return nullptr;
  };
  // The line ends at the first newline before any NUL; without one, a line that fills the
  // buffer counts only if something ends its first word inside it.
  const char* line_end = nullptr;
  for (const char* p = buf; p <= last && *p != '\0'; ++p) {
    if (*p == '\n') {
      line_end = p;
      break;
    }
  }
  if (line_end == nullptr) {
    const char* word = next_non_spacetab(buf + 2, last);
    if (word == nullptr || next_terminator(word, last) == nullptr) return std::nullopt;
    line_end = last;
  }
  while (line_end > buf + 2 && spacetab(line_end[-1])) --line_end;
  const char* name = next_non_spacetab(buf + 2, line_end);
  if (name == nullptr || name == line_end) return std::nullopt;
  const char* sep = next_terminator(name, line_end);
  Shebang out;
  // The interpreter, and the argument, are C strings: each ends at its first NUL.
  const char* name_end = sep != nullptr ? sep : line_end;
  out.interpreter.assign(name, static_cast<std::size_t>(name_end - name));
  out.interpreter.resize(std::strlen(out.interpreter.c_str()));
  if (sep != nullptr && *sep != '\0') {
    if (const char* arg = next_non_spacetab(sep, line_end); arg != nullptr && arg < line_end) {
      std::string a(arg, static_cast<std::size_t>(line_end - arg));
      a.resize(std::strlen(a.c_str()));
      if (!a.empty()) out.argument = std::move(a);
    }
  }
  if (out.interpreter.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> loader_program(const std::vector<std::string>& argv) {
  static constexpr std::string_view kFlags[] = {"--list", "--verify", "--inhibit-cache", "--list-tunables",
                                                "--list-diagnostics"};
  static constexpr std::string_view kWithValue[] = {"--library-path", "--inhibit-rpath", "--audit", "--preload",
                                                    "--argv0", "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"};
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view word = argv[i];
    if (std::ranges::find(kFlags, word) != std::end(kFlags)) continue;
    if (std::ranges::find(kWithValue, word) != std::end(kWithValue) && i + 1 < argv.size()) {
      ++i;
      continue;
    }
    if (word == "--") return i + 1 < argv.size() ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
    // Any other `--` word (--help, --version, an unknown one, a value option without its
    // value) makes the loader print and exit.
    if (word.starts_with("--")) return std::nullopt;
    return std::string(word);
  }
  return std::nullopt;
}

bool is_loader_name(std::string_view base) {
  const auto has_so = [&](std::size_t from) { return base.find(".so", from) != std::string_view::npos; };
  return base == "ld.so" || (base.starts_with("ld-linux") && has_so(8)) || (base.starts_with("ld-musl-") && has_so(8));
}

std::expected<TaskView, int> TaskView::open(pid_t tid, pid_t tgid) {
  TaskView view;
  view.tid_ = tid;
  view.tgid_ = tgid;
  // The caller's root is looked at through its magic link; only a root other than ours is
  // opened (most launches: one system call instead of three).
  const std::string link = fmt::format("/proc/{}/root", tid);
  const auto theirs = identity(AT_FDCWD, link.c_str());
  if (!theirs) return std::unexpected(errno);
  const auto& ours = own_root();
  view.root_is_ours_ = ours && ours->mnt_id != 0 && *ours == *theirs;
  if (!view.root_is_ours_) {
    view.root_ = common::UniqueFd(::open(link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!view.root_) return std::unexpected(errno);
  } else if (own_root_fd() < 0) {
    return std::unexpected(EBADF);
  }
  return view;
}

int TaskView::root() const { return root_ ? root_.get() : own_root_fd(); }

std::expected<int, int> TaskView::cwd() const {
  if (!cwd_) {
    const int fd = ::open(fmt::format("/proc/{}/cwd", tid_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    cwd_ = common::UniqueFd(fd);
  }
  return cwd_.get();
}

std::expected<TaskView::Resolved, int> TaskView::resolve(int dirfd, std::string_view path, bool follow_last,
                                                         bool take_link) const {
  if (path.empty()) return std::unexpected(ENOENT);
  if (path.size() >= kPathMax) return std::unexpected(ENAMETOOLONG);
  int start = dirfd;
  if (path.starts_with('/')) {
    start = root();
  } else if (start < 0) {
    auto c = cwd();
    if (!c) return std::unexpected(c.error());
    start = *c;
  }
  if (root_is_ours_) {
    // The kernel's own walk where it is the caller's: refusing to cross a mount keeps /proc
    // (where `self` would mean us) out of it, and magic links are refused the same way.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW);
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    const std::string text(path);
    const long fd = ::syscall(SYS_openat2, start, text.c_str(), &how, sizeof how);
    if (fd >= 0) {
      common::UniqueFd out(static_cast<int>(fd));
      if (!follow_last && !take_link) {
        struct stat st {};
        if (::fstat(out.get(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
      }
      return Resolved{std::move(out), false};
    }
    if (errno != EXDEV && errno != ELOOP && errno != ENOSYS) return std::unexpected(errno);
  }
  auto walked = walk(start, path, follow_last, take_link);
  if (!walked) return std::unexpected(walked.error());
  return Resolved{std::move(*walked), true};
}

std::expected<common::UniqueFd, int> TaskView::walk(int start, std::string_view path, bool follow_last,
                                                    bool take_link) const {
  const auto root_id = identity(root());
  if (!root_id) return std::unexpected(EXDEV);
  std::deque<std::string> parts;
  push_front_components(parts, path);
  const bool want_dir = path.ends_with('/');
  common::UniqueFd cur(dup_fd(path.starts_with('/') ? root() : start));
  if (!cur) return std::unexpected(errno);
  int links = 0;
  while (!parts.empty()) {
    const std::string name = std::move(parts.front());
    parts.pop_front();
    const bool last = parts.empty();
    if (name == ".") continue;
    if (name == "..") {
      // `..` never leaves the caller's root; elsewhere the kernel's own `..` (which crosses
      // mount points upwards as the caller's would).
      if (identity(cur.get()) == root_id) continue;
      auto up = open_at(cur.get(), "..", O_PATH | O_DIRECTORY);
      if (!up) return std::unexpected(up.error());
      cur = std::move(*up);
      continue;
    }
    auto next = open_at(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW);
    if (!next) return std::unexpected(next.error());
    struct stat st {};
    if (::fstat(next->get(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) {
      if (last && !follow_last && !want_dir) {
        if (!take_link) return std::unexpected(ELOOP);
        cur = std::move(*next);
        break;
      }
      if (++links > kMaxSymlinks) return std::unexpected(ELOOP);
      std::uint64_t proc_dev = 0;
      if (is_procfs(cur.get(), &proc_dev)) {
        struct stat dir {};
        const bool proc_root = ::fstat(cur.get(), &dir) == 0 && dir.st_ino == kProcRootIno;
        if (proc_root && (name == "self" || name == "thread-self")) {
          // These name whoever looks: here, the caller. Another /proc counts its processes
          // in another namespace, where we cannot name the caller.
          if (proc_dev != own_proc_dev()) return std::unexpected(EXDEV);
          if (tgid_ == 0) tgid_ = thread_group(tid_).value_or(0);
          if (tgid_ == 0) return std::unexpected(EXDEV);
          push_front_components(parts, name == "self" ? fmt::format("{}", tgid_) : fmt::format("{}/task/{}", tgid_, tid_));
          continue;
        }
        if (!proc_root) {
          // A magic link (fd/N, exe, cwd, root, ...): the object it stands for, as the kernel
          // jumps to it, not its text.
          auto target = open_at(cur.get(), name.c_str(), O_PATH);
          if (!target) return std::unexpected(target.error());
          cur = std::move(*target);
          if (!last || want_dir) {
            struct stat t {};
            if (::fstat(cur.get(), &t) != 0) return std::unexpected(errno);
            if (!S_ISDIR(t.st_mode)) return std::unexpected(ENOTDIR);
          }
          continue;
        }
      }
      char text[kPathMax];
      const ssize_t n = ::readlinkat(cur.get(), name.c_str(), text, sizeof text);
      if (n < 0) return std::unexpected(errno);
      if (n == 0) return std::unexpected(ENOENT);
      if (static_cast<std::size_t>(n) == sizeof text) return std::unexpected(ENAMETOOLONG);
      const std::string_view target(text, static_cast<std::size_t>(n));
      if (target.starts_with('/')) {
        cur = common::UniqueFd(dup_fd(root()));
        if (!cur) return std::unexpected(errno);
      }
      // A link that ends the path inherits the path's trailing slash, if any.
      push_front_components(parts, target);
      continue;
    }
    if ((!last || want_dir) && !S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    cur = std::move(*next);
  }
  return cur;
}

std::expected<std::string, int> TaskView::name_of(int fd, bool check) {
  char text[kPathMax];
  const ssize_t n = ::readlinkat(own_fd_dir(), fd_name(fd).c_str(), text, sizeof text);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof text || text[0] != '/') return std::unexpected(EXDEV);
  std::string name(text, static_cast<std::size_t>(n));
  if (!check) return name;
  // Found through another root or a magic link: the name this process shows may lead to
  // another file (the caller's mounts are not ours), so it counts only if it leads back.
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0) return std::unexpected(errno);
  const common::UniqueFd again(::open(name.c_str(), O_PATH | O_CLOEXEC));
  if (again) {
    if (::fstat(again.get(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      return std::unexpected(EXDEV);
    }
    return name;
  }
  // A file that is gone (or never had a place: memfd) keeps the kernel's link text.
  if (name.ends_with(" (deleted)")) return name;
  return std::unexpected(EXDEV);
}

std::expected<LaunchPlan, LaunchFailure> plan_launch(const TaskView& view, const LaunchCall& call,
                                                     const std::vector<std::string>& argv) {
  LaunchPlan plan;
  const auto add_path = [&](const std::string& name) {
    if (std::ranges::find(plan.paths, name) == plan.paths.end()) plan.paths.push_back(name);
  };
  const auto unnamed = [](std::string detail) { return LaunchFailure{EACCES, true, std::move(detail)}; };

  const int dirfd = call.dirfd;
  std::string given = call.path;
  int start = dirfd;
  bool follow = (call.flags & AT_SYMLINK_NOFOLLOW) == 0;
  bool by_descriptor = given.empty() && (call.flags & AT_EMPTY_PATH) != 0;
  // The arguments the last program of the chain receives: the kernel puts each script's
  // interpreter, its argument and the script's name in front (the name as the kernel knows
  // the file: a descriptor launch is /dev/fd/N, a relative one under a directory /dev/fd/N/PATH).
  std::vector<std::string> args = argv;
  std::string script_name = call.path;
  if (dirfd >= 0 && (by_descriptor || !given.starts_with('/'))) {
    script_name = by_descriptor ? fmt::format("/dev/fd/{}", call.caller_dirfd)
                                : fmt::format("/dev/fd/{}/{}", call.caller_dirfd, call.path);
  }
  int scripts = 0;
  while (true) {
    std::expected<TaskView::Resolved, int> file = std::unexpected(EBADF);
    if (by_descriptor) {
      if (dirfd < 0) return std::unexpected(LaunchFailure{EBADF, false, "no descriptor to run"});
      common::UniqueFd copy(dup_fd(dirfd));
      if (!copy) return std::unexpected(unnamed("cannot copy the descriptor"));
      // Taken through /proc/PID/fd: the name must be checked like a walked one.
      file = TaskView::Resolved{std::move(copy), true};
    } else {
      file = view.resolve(start, given, follow);
    }
    if (!file) {
      if (file.error() == EXDEV) return std::unexpected(unnamed(fmt::format("cannot follow {} from here", given)));
      return std::unexpected(LaunchFailure{file.error(), false, {}});
    }
    auto real = view.name_of(file->fd.get(), file->walked);
    if (!real) return std::unexpected(unnamed(fmt::format("{} has no name in the supervisor's view", given)));
    plan.files.push_back({given, *real});
    if (view.root_is_ours() && is_plain_absolute(given)) add_path(given);
    add_path(*real);

    struct stat st {};
    if (::fstat(file->fd.get(), &st) != 0) return std::unexpected(unnamed("cannot inspect the file"));
    if (!S_ISREG(st.st_mode)) break;  // the kernel refuses to run it
    // The head, read through the very file resolved (its descriptor reopened).
    const common::UniqueFd data(
        ::openat(own_fd_dir(), fd_name(file->fd.get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!data) return std::unexpected(unnamed(fmt::format("cannot read {}", *real)));
    char head[kBinprmBuf];
    ssize_t got = 0;
    do {
      got = ::pread(data.get(), head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(unnamed(fmt::format("cannot read {}", *real)));
    auto shebang = parse_shebang(std::string_view(head, static_cast<std::size_t>(got)));
    if (!shebang) break;
    if (++scripts > kMaxScripts) return std::unexpected(LaunchFailure{ELOOP, false, {}});
    std::vector<std::string> next{shebang->interpreter};
    if (shebang->argument) next.push_back(*shebang->argument);
    next.push_back(script_name);
    if (!args.empty()) next.insert(next.end(), args.begin() + 1, args.end());
    args = std::move(next);
    script_name = shebang->interpreter;
    // The kernel opens the interpreter as the caller would open it: from its own root and
    // working directory, whatever directory the script lies in.
    given = shebang->interpreter;
    start = -1;
    follow = true;
    by_descriptor = false;
  }

  bool loader = false;
  for (const auto& step : plan.files) {
    loader = loader || is_loader_name(base_name(step.path)) || is_loader_name(base_name(step.real));
  }
  if (loader) {
    auto program = loader_program(args);
    if (program) {
      // Without a slash the loader searches its library path: nothing we could name.
      if (program->find('/') == std::string::npos) {
        return std::unexpected(unnamed(fmt::format("the loader would search its library path for {}", *program)));
      }
      auto file = view.resolve(-1, *program, true);
      if (!file) return std::unexpected(unnamed(fmt::format("the loader's program {} cannot be found", *program)));
      auto real = view.name_of(file->fd.get(), file->walked);
      if (!real) return std::unexpected(unnamed(fmt::format("{} has no name in the supervisor's view", *program)));
      plan.files.push_back({*program, *real});
      if (view.root_is_ours() && is_plain_absolute(*program)) add_path(*program);
      add_path(*real);
    }
  }
  return plan;
}

}  // namespace quorvin::sandbox
