#pragma once

// What a trapped launch will run, found the way the kernel will find it: in the calling
// task's own root and working directory, following symbolic links where the kernel follows
// them, `..` taken physically, `/proc/self` meaning the caller, `#!` lines read as the kernel
// reads them and the dynamic loader's program picked out as the loader picks it.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"
#include "records/records.hpp"

namespace quorvin::sandbox {

// The kernel reads this much of a file to find its `#!` line.
inline constexpr std::size_t kBinprmBuf = 256;
// The kernel runs at most this many `#!` scripts in a chain (the next level is ELOOP).
inline constexpr int kMaxScripts = 5;

// A `#!` line as the kernel parses it. Nullopt: not a script the kernel would run as one.
struct Shebang {
  std::string interpreter;
  std::optional<std::string> argument;
};
std::optional<Shebang> parse_shebang(std::string_view head);

// The program the dynamic loader is asked to run, from its argument vector: only `--` words
// are its options (some take the next word as their value), and `--` ends them. Nullopt when
// the loader would run nothing (an unknown option, a bare option list).
std::optional<std::string> loader_program(const std::vector<std::string>& argv);

// Whether a file name is one of the dynamic loader's.
bool is_loader_name(std::string_view base);

// The calling task's root and working directory, as descriptors taken from /proc.
class TaskView {
 public:
  // `tgid` is the thread group of `tid`; 0 to look it up only if a path needs it.
  static std::expected<TaskView, int> open(pid_t tid, pid_t tgid = 0);

  // Resolves `path` as execve(at) would from `dirfd` (a descriptor of ours standing for the
  // caller's directory, or -1 for its working directory): an O_PATH descriptor of the file,
  // or the errno the kernel would give (ENOENT, ENOTDIR, ELOOP, ENAMETOOLONG, EACCES), or
  // EXDEV where the path cannot be followed from here (a foreign /proc's `self`). With
  // `take_link`, a final symbolic link not followed is itself the answer (instead of ELOOP).
  // `walked`: found by our own walk (through another root, /proc or a magic link), not by
  // the kernel's walk from a root that is ours.
  struct Resolved {
    common::UniqueFd fd;
    bool walked = false;
  };
  std::expected<Resolved, int> resolve(int dirfd, std::string_view path, bool follow_last, bool take_link = false) const;

  // The name under which this process sees the file `fd` holds. With `check`, it counts only
  // if it leads back to that very file (the caller's mounts may not be ours); a file that is
  // gone keeps its link text (" (deleted)", memfd's too). EXDEV when it has no true name here.
  static std::expected<std::string, int> name_of(int fd, bool check);

  [[nodiscard]] bool root_is_ours() const { return root_is_ours_; }
  [[nodiscard]] pid_t tid() const { return tid_; }

 private:
  std::expected<int, int> cwd() const;
  int root() const;
  std::expected<common::UniqueFd, int> walk(int start, std::string_view path, bool follow_last, bool take_link) const;

  common::UniqueFd root_;  // open only when the caller's root is not ours
  mutable common::UniqueFd cwd_;
  bool root_is_ours_ = false;
  pid_t tid_ = 0;
  mutable pid_t tgid_ = 0;
};

// A launch the gate can judge: the files it runs, or the errno to answer instead.
struct LaunchPlan {
  std::vector<policy::LaunchStep> files;  // the launched file, its interpreters, the loader's program
  std::vector<std::string> paths;         // names to match path globs against
};
struct LaunchFailure {
  int error = 0;          // answered to the caller
  bool refusal = false;   // a refusal of ours (audited), not the kernel's own answer
  std::string detail;     // for the log and the audit record
};

// One trapped launch: `path` as the call gave it; `dirfd` the caller's execveat directory (or
// file), already ours, or -1; `caller_dirfd` the caller's own number for it; `flags`
// execveat's (AT_EMPTY_PATH, AT_SYMLINK_NOFOLLOW).
struct LaunchCall {
  std::string path;
  int dirfd = -1;
  int caller_dirfd = -1;
  int flags = 0;
};
std::expected<LaunchPlan, LaunchFailure> plan_launch(const TaskView& view, const LaunchCall& call,
                                                     const std::vector<std::string>& argv);

}  // namespace quorvin::sandbox
