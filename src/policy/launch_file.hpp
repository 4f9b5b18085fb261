#pragma once

#include <optional>
#include <string>

namespace quorvin::policy {

// What the launch gate reads of the file a launch names: its real path and, for a regular
// file, its first bytes (where a `#!` line would be).
struct LaunchFile {
  std::string real;
  std::optional<std::string> head;  // absent for anything but a regular file
};

// The kernel resolves `path` (an O_PATH open has no side effects, even on a device or a FIFO
// planted under a program's name) and the same descriptor, reopened through `fd_dir` (this
// process's /proc/self/fd, held open), gives the head. Nullopt when the path names nothing,
// or nothing in the filesystem, or a read fails. `path` must not hold a NUL byte.
std::optional<LaunchFile> inspect_launch_file(const char* path, int fd_dir);

// Registers the interpreter module `_quorvin_native`, whose `resolve(path, fd_dir)` returns
// inspect_launch_file's answer as (real path or None, head bytes or None). Called before
// the interpreter starts.
void register_native_module();

}  // namespace quorvin::policy
