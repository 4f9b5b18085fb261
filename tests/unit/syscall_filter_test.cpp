#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <cerrno>

#include "sandbox/seccomp.hpp"
#include "sandbox/syscall_table.hpp"

namespace quorvin::sandbox {
namespace {

TEST(SyscallTable, NamesEachCallAndTheErrorItsFamilyGets) {
  struct Case {
    int nr;
    const char* name;
    CallFamily family;
    int error;
  };
  constexpr Case kCases[] = {
      {SYS_read, "read", CallFamily::Listed, 0},
      {SYS_execveat, "execveat", CallFamily::Listed, 0},
      {469, "file_setattr", CallFamily::Listed, 0},
      {SYS_io_uring_setup, "io_uring_setup", CallFamily::IoUring, ENOSYS},
      {SYS_keyctl, "keyctl", CallFamily::Keyrings, ENOSYS},
      {SYS_shmget, "shmget", CallFamily::SysvIpc, ENOSYS},
      {SYS_mq_open, "mq_open", CallFamily::MessageQueues, ENOSYS},
      {SYS_setns, "setns", CallFamily::Namespaces, EPERM},
      {SYS_mount, "mount", CallFamily::Mounts, EPERM},
      {SYS_reboot, "reboot", CallFamily::SystemAdmin, EPERM},
      {SYS_bpf, "bpf", CallFamily::KernelSurface, EPERM},
      {SYS_open_by_handle_at, "open_by_handle_at", CallFamily::FileHandles, EPERM},
      {SYS_clone3, "clone3", CallFamily::HiddenArgs, ENOSYS},
      {SYS_openat2, "openat2", CallFamily::HiddenArgs, ENOSYS},
      {SYS_uselib, "uselib", CallFamily::Obsolete, ENOSYS},
  };
  for (const Case& c : kCases) {
    const SyscallEntry* entry = find_syscall(c.nr);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->name, c.name);
    EXPECT_EQ(entry->family, c.family) << c.name;
    EXPECT_EQ(family_errno(entry->family), c.error) << c.name;
    EXPECT_EQ(refusal_errno(c.nr), c.error == 0 ? ENOSYS : c.error) << c.name;
  }
  // A number the table does not know: refused as on a kernel without it.
  for (const int nr : {335 + 2, 470, 1000, -1}) {
    EXPECT_EQ(find_syscall(nr), nullptr) << nr;
    EXPECT_EQ(refusal_errno(nr), ENOSYS) << nr;
  }
  EXPECT_EQ(syscall_name(470), "syscall 470");
}

TEST(SyscallTable, CoversEveryNumberOfThisArchitectureUpToTheNewestListed) {
  // Numbers 337-423 were never given out on x86-64.
  for (int nr = 0; nr <= 469; ++nr) {
    if (nr > 336 && nr < 424) continue;
    EXPECT_NE(find_syscall(nr), nullptr) << nr;
  }
}

TEST(Filters, EveryCombinationBuildsWithinTheKernelsBound) {
  for (int bits = 0; bits < 16; ++bits) {
    const FilterOptions options{.kernel_pin = (bits & 1) != 0,
                                .guard_metadata = (bits & 2) != 0,
                                .observe_files = (bits & 4) != 0,
                                .record_calls = (bits & 8) != 0};
    auto filters = build_filters(options);
    ASSERT_TRUE(filters) << bits << ": " << filters.error();
    // A recording run has no list: the gate records and refuses what the list would, and
    // the argument checks stand apart.
    EXPECT_EQ(filters->list.code.empty(), options.record_calls) << bits;
    EXPECT_EQ(filters->checks.code.empty(), !options.record_calls) << bits;
    for (const FilterProgram* program : {&filters->list, &filters->checks, &filters->gate}) {
      EXPECT_LE(program->code.size(), 4096U) << bits;
    }
    EXPECT_FALSE(filters->gate.code.empty());
  }
}

}  // namespace
}  // namespace quorvin::sandbox
