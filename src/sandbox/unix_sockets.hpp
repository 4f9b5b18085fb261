#pragma once

// Which socket files the agent may reach by name: those the policy lists, and those a process
// of this run bound itself. Both are told by the file's identity (device and inode), never by
// its name: a name can be made to lead elsewhere after it was checked.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::sandbox {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The file a bound Unix socket's name was made as, by the socket's inode and cookie (the
// cookie is never reused, so a socket closed meanwhile is not mistaken for a new one).
// nullopt when the socket is gone (errno ENOENT or ESTALE) or has no name on a filesystem.
std::optional<FileIdentity> bound_file(std::uint64_t socket_inode, std::uint64_t cookie);

class UnixSockets {
 public:
  // `listed`: real names of the socket files the policy lists.
  explicit UnixSockets(std::vector<std::string> listed = {}) : listed_(std::move(listed)) {}

  // A process of the run asks to bind the socket `fd` (our copy of its descriptor): if it has
  // no name yet, the name it gets is the run's own. Kept until the socket is gone.
  void record_bind(int fd);

  enum class Verdict { Listed, Own, Unlisted };
  // The socket file `file` (a stat of the very file the call would reach).
  [[nodiscard]] Verdict judge(const struct stat& file);

 private:
  struct Bound {
    std::uint64_t inode;
    std::uint64_t cookie;
  };
  std::vector<std::string> listed_;
  std::vector<Bound> bound_;
};

}  // namespace quorvin::sandbox
