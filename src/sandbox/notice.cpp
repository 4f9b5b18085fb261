#include "sandbox/notice.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "sandbox/agent_socket.hpp"
#include "sandbox/net_rules.hpp"

namespace quorvin::sandbox {
namespace {

constexpr int kStandardError = 2;

// A user-space filesystem answers writes in its own time: the agent could serve one itself.
bool on_user_space_filesystem(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) != 0 || fs.f_type == FUSE_SUPER_MAGIC;
}

// The copy shares the open file description, and with it the flags it was opened with.
bool open_for_writing(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_PATH) != 0) return false;
  const int access = flags & O_ACCMODE;
  return access == O_WRONLY || access == O_RDWR;
}

// One try: a line that does not go out at once is not worth waiting for.
void write_once(int fd, std::string_view line) {
  if (::write(fd, line.data(), line.size()) < 0) return;
}

std::string_view network_reason(std::string_view rule) {
  if (rule == pin_rule::kUnixUnlisted) {
    return "the sandbox reaches only the socket files its policy lists and those the agent made";
  }
  if (rule == pin_rule::kUnixAbstract) return "the sandbox reaches no abstract socket";
  return "the sandbox lets connections reach only its proxy and the allowed local ports";
}

}  // namespace

void tell_process(pid_t tid, std::string_view line) {
  // The process's own descriptor, shared with it: only looked at, or written as it would write.
  auto theirs = agent_socket(tid, kStandardError);
  if (!theirs) return;
  const int fd = theirs->get();
  // Only a descriptor the process itself could write with. A reopen below goes by the file,
  // not by the description the process holds: a FIFO or terminal it opened only for reading,
  // or named with O_PATH (which Landlock never checks), would otherwise carry our line (with
  // a program name of its choosing) to a file it has no right to write.
  if (!open_for_writing(fd)) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    (void)::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } else if (S_ISREG(st.st_mode)) {
    if (!on_user_space_filesystem(fd)) write_once(fd, line);
  } else if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(fd) == 1)) {
    // A description of our own, so that non-blocking is ours alone (a pipe without a reader
    // refuses the open instead of waiting).
    const common::UniqueFd own(
        ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (own) write_once(own.get(), line);
  }
}

std::string launch_refusal_line(std::string_view program, std::string_view reason, std::string_view rule) {
  return fmt::format("quorvin: refused to run {}: {} (rule {})\n", common::escape_bytes(program),
                     common::escape_bytes(reason), common::escape_bytes(rule));
}

std::string connect_refusal_line(std::string_view address, unsigned port, std::string_view rule) {
  // The address as a person writes it: "10.0.0.1", "::1", "/run/app.sock".
  for (const std::string_view family : {"inet/", "inet6/", "unix/"}) {
    if (address.starts_with(family)) {
      address.remove_prefix(family.size());
      break;
    }
  }
  // A socket file has no port.
  const std::string where = address.starts_with('/') || address.starts_with('@')
                                ? std::string(address)
                                : fmt::format("{} port {}", address, port);
  return fmt::format("quorvin: refused to connect to {}: {} (rule {})\n", where, network_reason(rule), rule);
}

}  // namespace quorvin::sandbox
