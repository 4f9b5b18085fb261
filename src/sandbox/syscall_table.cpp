#include "sandbox/syscall_table.hpp"

#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

namespace quorvin::sandbox {
namespace {

#define LISTED(call) SyscallEntry{SYS_##call, #call, CallFamily::Listed}
#define OUT(call, family) SyscallEntry{SYS_##call, #call, CallFamily::family}
#define NUMBERED(nr, call, family) SyscallEntry{nr, #call, CallFamily::family}

// Grouped by why; calls newer than the C library's headers by number (x86-64).
constexpr SyscallEntry kTable[] = {
    // What ordinary user-space programs use: C and C++ toolchains, Python, Node, a JVM, Go
    // binaries, git, package managers, terminal programs. Some are judged further by the
    // trapping filter: launches always, socket calls under egress pinning, metadata changes
    // inside a confined filesystem, creations with a set-id mode, terminal input injection,
    // namespace flags of clone and unshare, and other processes' resource limits.
    LISTED(read), LISTED(write), LISTED(open), LISTED(close), LISTED(stat), LISTED(fstat), LISTED(lstat),
    LISTED(poll), LISTED(lseek), LISTED(mmap), LISTED(mprotect), LISTED(munmap), LISTED(brk),
    LISTED(rt_sigaction), LISTED(rt_sigprocmask), LISTED(rt_sigreturn), LISTED(ioctl), LISTED(pread64),
    LISTED(pwrite64), LISTED(readv), LISTED(writev), LISTED(access), LISTED(pipe), LISTED(select),
    LISTED(sched_yield), LISTED(mremap), LISTED(msync), LISTED(mincore), LISTED(madvise), LISTED(dup),
    LISTED(dup2), LISTED(pause), LISTED(nanosleep), LISTED(getitimer), LISTED(alarm), LISTED(setitimer),
    LISTED(getpid), LISTED(sendfile), LISTED(socket), LISTED(connect), LISTED(accept), LISTED(sendto),
    LISTED(recvfrom), LISTED(sendmsg), LISTED(recvmsg), LISTED(shutdown), LISTED(bind), LISTED(listen),
    LISTED(getsockname), LISTED(getpeername), LISTED(socketpair), LISTED(setsockopt), LISTED(getsockopt),
    LISTED(clone), LISTED(fork), LISTED(vfork), LISTED(execve), LISTED(exit), LISTED(wait4), LISTED(kill),
    LISTED(uname), LISTED(fcntl), LISTED(flock), LISTED(fsync), LISTED(fdatasync), LISTED(truncate),
    LISTED(ftruncate), LISTED(getdents), LISTED(getcwd), LISTED(chdir), LISTED(fchdir), LISTED(rename),
    LISTED(mkdir), LISTED(rmdir), LISTED(creat), LISTED(link), LISTED(unlink), LISTED(symlink),
    LISTED(readlink), LISTED(chmod), LISTED(fchmod), LISTED(chown), LISTED(fchown), LISTED(lchown),
    LISTED(umask), LISTED(gettimeofday), LISTED(getrlimit), LISTED(getrusage), LISTED(sysinfo), LISTED(times),
    LISTED(ptrace), LISTED(getuid), LISTED(getgid), LISTED(setuid), LISTED(setgid), LISTED(geteuid),
    LISTED(getegid), LISTED(setpgid), LISTED(getppid), LISTED(getpgrp), LISTED(setsid), LISTED(setreuid),
    LISTED(setregid), LISTED(getgroups), LISTED(setgroups), LISTED(setresuid), LISTED(getresuid),
    LISTED(setresgid), LISTED(getresgid), LISTED(getpgid), LISTED(setfsuid), LISTED(setfsgid), LISTED(getsid),
    LISTED(capget), LISTED(capset), LISTED(rt_sigpending), LISTED(rt_sigtimedwait), LISTED(rt_sigqueueinfo),
    LISTED(rt_sigsuspend), LISTED(sigaltstack), LISTED(utime), LISTED(mknod), LISTED(personality),
    LISTED(statfs), LISTED(fstatfs), LISTED(getpriority), LISTED(setpriority), LISTED(sched_setparam),
    LISTED(sched_getparam), LISTED(sched_setscheduler), LISTED(sched_getscheduler),
    LISTED(sched_get_priority_max), LISTED(sched_get_priority_min), LISTED(sched_rr_get_interval),
    LISTED(mlock), LISTED(munlock), LISTED(mlockall), LISTED(munlockall), LISTED(prctl), LISTED(arch_prctl),
    LISTED(adjtimex), LISTED(setrlimit), LISTED(sync), LISTED(gettid), LISTED(readahead), LISTED(setxattr),
    LISTED(lsetxattr), LISTED(fsetxattr), LISTED(getxattr), LISTED(lgetxattr), LISTED(fgetxattr),
    LISTED(listxattr), LISTED(llistxattr), LISTED(flistxattr), LISTED(removexattr), LISTED(lremovexattr),
    LISTED(fremovexattr), LISTED(tkill), LISTED(time), LISTED(futex), LISTED(sched_setaffinity),
    LISTED(sched_getaffinity), LISTED(set_thread_area), LISTED(io_setup), LISTED(io_destroy),
    LISTED(io_getevents), LISTED(io_submit), LISTED(io_cancel), LISTED(get_thread_area), LISTED(epoll_create),
    LISTED(remap_file_pages), LISTED(getdents64), LISTED(set_tid_address), LISTED(restart_syscall),
    LISTED(fadvise64), LISTED(timer_create), LISTED(timer_settime), LISTED(timer_gettime),
    LISTED(timer_getoverrun), LISTED(timer_delete), LISTED(clock_gettime), LISTED(clock_getres),
    LISTED(clock_nanosleep), LISTED(exit_group), LISTED(epoll_wait), LISTED(epoll_ctl), LISTED(tgkill),
    LISTED(utimes), LISTED(mbind), LISTED(set_mempolicy), LISTED(get_mempolicy), LISTED(waitid),
    LISTED(ioprio_set), LISTED(ioprio_get), LISTED(inotify_init), LISTED(inotify_add_watch),
    LISTED(inotify_rm_watch), LISTED(migrate_pages), LISTED(openat), LISTED(mkdirat), LISTED(mknodat),
    LISTED(fchownat), LISTED(futimesat), LISTED(newfstatat), LISTED(unlinkat), LISTED(renameat), LISTED(linkat),
    LISTED(symlinkat), LISTED(readlinkat), LISTED(fchmodat), LISTED(faccessat), LISTED(pselect6), LISTED(ppoll),
    LISTED(unshare), LISTED(set_robust_list), LISTED(get_robust_list), LISTED(splice), LISTED(tee),
    LISTED(sync_file_range), LISTED(vmsplice), LISTED(move_pages), LISTED(utimensat), LISTED(epoll_pwait),
    LISTED(signalfd), LISTED(timerfd_create), LISTED(eventfd), LISTED(fallocate), LISTED(timerfd_settime),
    LISTED(timerfd_gettime), LISTED(accept4), LISTED(signalfd4), LISTED(eventfd2), LISTED(epoll_create1),
    LISTED(dup3), LISTED(pipe2), LISTED(inotify_init1), LISTED(preadv), LISTED(pwritev),
    LISTED(rt_tgsigqueueinfo), LISTED(recvmmsg), LISTED(prlimit64), LISTED(clock_adjtime), LISTED(syncfs),
    LISTED(sendmmsg), LISTED(getcpu), LISTED(process_vm_readv), LISTED(process_vm_writev), LISTED(kcmp),
    LISTED(sched_setattr), LISTED(sched_getattr), LISTED(renameat2), LISTED(seccomp), LISTED(getrandom),
    LISTED(memfd_create), LISTED(execveat), LISTED(membarrier), LISTED(mlock2), LISTED(copy_file_range),
    LISTED(preadv2), LISTED(pwritev2), LISTED(pkey_mprotect), LISTED(pkey_alloc), LISTED(pkey_free),
    LISTED(statx), LISTED(io_pgetevents), LISTED(rseq), NUMBERED(335, uretprobe, Listed), NUMBERED(336, uprobe,
    Listed), LISTED(pidfd_send_signal), LISTED(pidfd_open), LISTED(close_range), LISTED(pidfd_getfd),
    LISTED(faccessat2), LISTED(process_madvise), LISTED(epoll_pwait2), LISTED(landlock_create_ruleset),
    LISTED(landlock_add_rule), LISTED(landlock_restrict_self), LISTED(futex_waitv),
    LISTED(set_mempolicy_home_node), NUMBERED(451, cachestat, Listed), NUMBERED(452, fchmodat2, Listed),
    NUMBERED(453, map_shadow_stack, Listed), NUMBERED(454, futex_wake, Listed), NUMBERED(455, futex_wait,
    Listed), NUMBERED(456, futex_requeue, Listed), NUMBERED(462, mseal, Listed), NUMBERED(463, setxattrat,
    Listed), NUMBERED(464, getxattrat, Listed), NUMBERED(465, listxattrat, Listed), NUMBERED(466, removexattrat,
    Listed), NUMBERED(468, file_getattr, Listed), NUMBERED(469, file_setattr, Listed),
    // io_uring: its operations (opens, extended attributes, sockets, connects) are no system
    // calls a filter sees, so nothing else here could judge them. Programs fall back to
    // ordinary calls, as on kernels built without it.
    OUT(io_uring_setup, IoUring), OUT(io_uring_enter, IoUring), OUT(io_uring_register, IoUring),
    // Kernel keyrings: the user's persistent keyring is reachable by user id from any session,
    // so no per-key rule can fence it. The agent also starts in a new, empty session keyring.
    OUT(add_key, Keyrings), OUT(request_key, Keyrings), OUT(keyctl, Keyrings),
    // System V IPC: segments, semaphores and queues are found by key, not by name in any tree,
    // so Landlock cannot keep the agent from another program's objects of the same user.
    OUT(shmget, SysvIpc), OUT(shmat, SysvIpc), OUT(shmctl, SysvIpc), OUT(semget, SysvIpc), OUT(semop, SysvIpc),
    OUT(semctl, SysvIpc), OUT(shmdt, SysvIpc), OUT(msgget, SysvIpc), OUT(msgsnd, SysvIpc), OUT(msgrcv, SysvIpc),
    OUT(msgctl, SysvIpc), OUT(semtimedop, SysvIpc),
    // POSIX message queues, for the same reason (their names live in a filesystem of their own
    // that the agent's grants never name).
    OUT(mq_open, MessageQueues), OUT(mq_unlink, MessageQueues), OUT(mq_timedsend, MessageQueues),
    OUT(mq_timedreceive, MessageQueues), OUT(mq_notify, MessageQueues), OUT(mq_getsetattr, MessageQueues),
    // Joining another namespace. Creating one (unshare, clone's namespace flags) is refused by
    // argument: inside a user namespace of its own the agent holds capabilities over its own
    // mounts and network stack, a large kernel surface that no coding workload needs.
    OUT(setns, Namespaces),
    // Mounts and root changes: only a process with capabilities may make them, and the agent
    // never has any; refused as for an ordinary user.
    OUT(pivot_root, Mounts), OUT(chroot, Mounts), OUT(mount, Mounts), OUT(umount2, Mounts), OUT(open_tree,
    Mounts), OUT(move_mount, Mounts), OUT(fsopen, Mounts), OUT(fsconfig, Mounts), OUT(fsmount, Mounts),
    OUT(fspick, Mounts), OUT(mount_setattr, Mounts), NUMBERED(467, open_tree_attr, Mounts),
    // Administering the machine: clocks, modules, swap, reboot, names, accounting, quotas, the
    // kernel log, port I/O. Refused as for an ordinary user.
    OUT(syslog, SystemAdmin), OUT(vhangup, SystemAdmin), OUT(acct, SystemAdmin), OUT(settimeofday, SystemAdmin),
    OUT(swapon, SystemAdmin), OUT(swapoff, SystemAdmin), OUT(reboot, SystemAdmin), OUT(sethostname,
    SystemAdmin), OUT(setdomainname, SystemAdmin), OUT(iopl, SystemAdmin), OUT(ioperm, SystemAdmin),
    OUT(init_module, SystemAdmin), OUT(delete_module, SystemAdmin), OUT(quotactl, SystemAdmin),
    OUT(clock_settime, SystemAdmin), OUT(kexec_load, SystemAdmin), OUT(finit_module, SystemAdmin),
    OUT(kexec_file_load, SystemAdmin), OUT(quotactl_fd, SystemAdmin),
    // Interfaces that are known ways into the kernel rather than tools of a coding workload:
    // BPF programs, performance events, userfaultfd, whole-filesystem notification marks,
    // local descriptor tables.
    OUT(modify_ldt, KernelSurface), OUT(perf_event_open, KernelSurface), OUT(fanotify_init, KernelSurface),
    OUT(fanotify_mark, KernelSurface), OUT(bpf, KernelSurface), OUT(userfaultfd, KernelSurface),
    // File handles: opening by handle bypasses path lookup, and with it every path rule.
    OUT(name_to_handle_at, FileHandles), OUT(open_by_handle_at, FileHandles),
    // Calls whose flags sit behind a pointer, where a filter cannot see them and another thread
    // could change them after any check: clone3 (namespace flags; the C library, Go and Rust
    // fall back to clone) and openat2 (a creation mode; everyone falls back to openat).
    OUT(clone3, HiddenArgs), OUT(openat2, HiddenArgs),
    // Judged as not needed and left out: secret memory areas, releasing a dying process's
    // memory, mount listings, security-module attributes.
    OUT(memfd_secret, Rare), OUT(process_mrelease, Rare), NUMBERED(457, statmount, Rare), NUMBERED(458,
    listmount, Rare), NUMBERED(459, lsm_get_self_attr, Rare), NUMBERED(460, lsm_set_self_attr, Rare),
    NUMBERED(461, lsm_list_modules, Rare),
    // Removed from the kernel or never implemented on x86-64: the kernel answers ENOSYS itself.
    OUT(uselib, Obsolete), OUT(ustat, Obsolete), OUT(sysfs, Obsolete), OUT(_sysctl, Obsolete),
    OUT(create_module, Obsolete), OUT(get_kernel_syms, Obsolete), OUT(query_module, Obsolete), OUT(nfsservctl,
    Obsolete), OUT(getpmsg, Obsolete), OUT(putpmsg, Obsolete), OUT(afs_syscall, Obsolete), OUT(tuxcall,
    Obsolete), OUT(security, Obsolete), OUT(lookup_dcookie, Obsolete), OUT(epoll_ctl_old, Obsolete),
    OUT(epoll_wait_old, Obsolete), OUT(vserver, Obsolete),
};

#undef LISTED
#undef OUT
#undef NUMBERED

constexpr auto kSorted = [] {
  auto sorted = std::to_array(kTable);
  std::ranges::sort(sorted, {}, &SyscallEntry::nr);
  return sorted;
}();
static_assert(std::ranges::adjacent_find(kSorted, {}, &SyscallEntry::nr) == kSorted.end(), "a call listed twice");
static_assert(kSorted.back().nr <= kMaxJudgedCall);

}  // namespace

std::span<const SyscallEntry> syscall_table() { return kSorted; }

const SyscallEntry* find_syscall(int nr) {
  const auto it = std::ranges::lower_bound(kSorted, nr, {}, &SyscallEntry::nr);
  return it != kSorted.end() && it->nr == nr ? &*it : nullptr;
}

std::string syscall_name(int nr) {
  const SyscallEntry* entry = find_syscall(nr);
  return entry ? std::string(entry->name) : fmt::format("syscall {}", nr);
}

int family_errno(CallFamily family) {
  switch (family) {
    case CallFamily::Listed: return 0;
    case CallFamily::Namespaces:
    case CallFamily::Mounts:
    case CallFamily::SystemAdmin:
    case CallFamily::KernelSurface:
    case CallFamily::FileHandles: return EPERM;
    case CallFamily::IoUring:
    case CallFamily::Keyrings:
    case CallFamily::SysvIpc:
    case CallFamily::MessageQueues:
    case CallFamily::HiddenArgs:
    case CallFamily::Rare:
    case CallFamily::Obsolete: return ENOSYS;
  }
  return ENOSYS;
}

std::string_view family_reason(CallFamily family) {
  switch (family) {
    case CallFamily::Listed: return "listed";
    case CallFamily::IoUring: return "io_uring is refused";
    case CallFamily::Keyrings: return "kernel keyrings are refused";
    case CallFamily::SysvIpc: return "System V IPC is refused";
    case CallFamily::MessageQueues: return "POSIX message queues are refused";
    case CallFamily::Namespaces: return "namespaces are refused";
    case CallFamily::Mounts: return "mounts are refused";
    case CallFamily::SystemAdmin: return "administering the machine is refused";
    case CallFamily::KernelSurface: return "refused kernel interface";
    case CallFamily::FileHandles: return "file handles are refused";
    case CallFamily::HiddenArgs: return "flags behind a pointer; the older call works";
    case CallFamily::Rare: return "not in the list";
    case CallFamily::Obsolete: return "obsolete";
  }
  return "not in the list";
}

int refusal_errno(int nr) {
  const SyscallEntry* entry = find_syscall(nr);
  return entry && entry->family != CallFamily::Listed ? family_errno(entry->family) : ENOSYS;
}

}  // namespace quorvin::sandbox
