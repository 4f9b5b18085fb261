#include "sandbox/unix_sockets.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/unique_fd.hpp"

namespace quorvin::sandbox {
namespace {

// More sockets bound at once than any real run makes: past it the oldest are forgotten (and
// reaching them is refused), so the list stays small to walk.
constexpr std::size_t kMaxBound = 4096;

bool has_name(int fd) {
  sockaddr_un name{};
  socklen_t len = sizeof name;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) != 0) return true;  // unknown: not ours
  return len > sizeof(sa_family_t);
}

}  // namespace

std::optional<FileIdentity> bound_file(std::uint64_t socket_inode, std::uint64_t cookie) {
  const common::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = ~0U;
  query.request.udiag_ino = static_cast<std::uint32_t>(socket_inode);
  query.request.udiag_show = UDIAG_SHOW_VFS;
  query.request.udiag_cookie[0] = static_cast<std::uint32_t>(cookie);
  query.request.udiag_cookie[1] = static_cast<std::uint32_t>(cookie >> 32);
  if (::send(diag.get(), &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) return std::nullopt;
  std::array<char, 512> answer{};
  const ssize_t n = ::recv(diag.get(), answer.data(), answer.size(), 0);
  // Read by copying out each part: the answer's bytes carry no alignment of their own.
  nlmsghdr header{};
  if (n < static_cast<ssize_t>(sizeof header)) return std::nullopt;
  std::memcpy(&header, answer.data(), sizeof header);
  const auto length = std::min<std::size_t>(header.nlmsg_len, static_cast<std::size_t>(n));
  if (header.nlmsg_type == NLMSG_ERROR) {
    nlmsgerr error{};
    if (length >= NLMSG_LENGTH(sizeof error)) {
      std::memcpy(&error, answer.data() + NLMSG_HDRLEN, sizeof error);
      errno = -error.error;
    }
    return std::nullopt;
  }
  unix_diag_msg message{};
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || length < NLMSG_LENGTH(sizeof message)) return std::nullopt;
  std::memcpy(&message, answer.data() + NLMSG_HDRLEN, sizeof message);
  if (message.udiag_ino != static_cast<std::uint32_t>(socket_inode)) return std::nullopt;
  std::size_t at = NLMSG_LENGTH(sizeof message);
  while (at + sizeof(rtattr) <= length) {
    rtattr attr{};
    std::memcpy(&attr, answer.data() + at, sizeof attr);
    if (attr.rta_len < sizeof attr || attr.rta_len > length - at) break;
    if (attr.rta_type == UNIX_DIAG_VFS && attr.rta_len >= RTA_LENGTH(sizeof(unix_diag_vfs))) {
      unix_diag_vfs vfs{};
      std::memcpy(&vfs, answer.data() + at + RTA_LENGTH(0), sizeof vfs);
      // The kernel's own device encoding: the major number above the low 20 bits.
      return FileIdentity{makedev(vfs.udiag_vfs_dev >> 20, vfs.udiag_vfs_dev & 0xfffff), vfs.udiag_vfs_ino};
    }
    at += RTA_ALIGN(attr.rta_len);
  }
  return std::nullopt;
}

void UnixSockets::record_bind(int fd) {
  struct stat st {};
  std::uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (::fstat(fd, &st) != 0 || ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) != 0) return;
  // A socket that already has a name (one passed in from outside, say) gets none from this bind.
  if (has_name(fd)) return;
  if (std::ranges::any_of(bound_, [&](const Bound& b) { return b.cookie == cookie; })) return;
  if (bound_.size() >= kMaxBound) bound_.erase(bound_.begin());
  bound_.push_back({st.st_ino, cookie});
}

UnixSockets::Verdict UnixSockets::judge(const struct stat& file) {
  const FileIdentity wanted{file.st_dev, file.st_ino};
  for (const std::string& path : listed_) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && FileIdentity{st.st_dev, st.st_ino} == wanted) return Verdict::Listed;
  }
  // The run's own sockets, forgetting those that are gone.
  bool found = false;
  std::erase_if(bound_, [&](const Bound& b) {
    if (found) return false;
    errno = 0;
    const auto identity = bound_file(b.inode, b.cookie);
    if (identity && *identity == wanted) found = true;
    return !identity && (errno == ENOENT || errno == ESTALE);
  });
  return found ? Verdict::Own : Verdict::Unlisted;
}

}  // namespace quorvin::sandbox
