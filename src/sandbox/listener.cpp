/*
 * Wraps the seccomp notification descriptor's ioctls: receive takes the next trapped call,
 * still_valid checks that its id still waits, and answer sends the reply, either continuing the
 * call or failing it with an errno. If a reply cannot be delivered and the caller has not gone,
 * end_unanswered ends the caller's whole process through a pidfd and warns.
 */
#include "sandbox/listener.hpp"

#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "sandbox/proc_files.hpp"
#include "sandbox/supervisor_types.hpp"

namespace quorvin::sandbox {

void Listener::prefer_sync_wakeup() const {
  constexpr unsigned long kSetFlags = _IOW(SECCOMP_IOC_MAGIC, 4, std::uint64_t);
  constexpr unsigned long kSyncWakeUp = 1;
  ::ioctl(fd_.get(), kSetFlags, kSyncWakeUp);
}

std::expected<seccomp_notif, int> Listener::receive() const {
  seccomp_notif notif{};
  if (::ioctl(fd_.get(), SECCOMP_IOCTL_NOTIF_RECV, &notif) != 0) return std::unexpected(errno);
  return notif;
}

bool Listener::still_valid(std::uint64_t id) const {
  std::uint64_t cookie = id;
  return ::ioctl(fd_.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &cookie) == 0;
}

int Listener::answer(const seccomp_notif& notif, Reply reply) const {
  seccomp_notif_resp resp{};
  resp.id = notif.id;
  resp.val = reply.value;
  // The kernel takes the errno negated; go_on leaves both value and error at 0, as the continue
  // flag requires.
  resp.error = reply.proceed ? 0 : -reply.error;
  resp.flags = reply.proceed ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
  while (::ioctl(fd_.get(), SECCOMP_IOCTL_NOTIF_SEND, &resp) != 0) {
    // An interrupted send is simply retried.
    if (errno == EINTR) continue;
    const int err = errno;
    // ENOENT means the caller is gone, so nothing is stuck.
    if (err != ENOENT) end_unanswered(notif, err);
    return err;
  }
  return 0;
}

void Listener::end_unanswered(const seccomp_notif& notif, int err) const {
  const auto tid = static_cast<pid_t>(notif.pid);
  const auto tgid = thread_group(tid);
  // The pidfd names the whole thread group; without a known group it stays -1 and no signal is
  // sent.
  const common::UniqueFd process(tgid ? static_cast<int>(::syscall(SYS_pidfd_open, *tgid, 0)) : -1);
  // Checked after the pidfd is taken: while the call still waits, its thread lives, and the
  // thread group's id cannot have been handed to another process.
  const bool waiting = still_valid(notif.id);
  const bool ended = process && waiting && ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) == 0;
  if (!waiting) return;  // it went away after all: nothing is stuck
  common::log::warn(kSupervisorTarget, "answer to process {} could not be delivered: {}; {}", tid,
                    common::SysError::of("", err).description(),
                    ended ? "its process was ended" : "its process could not be ended");
}

}  // namespace quorvin::sandbox
