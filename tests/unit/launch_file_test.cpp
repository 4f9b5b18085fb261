/*
 * Tests inspect_launch_file. It resolves a path to the real file it names, following symlink
 * chains and '..', and reads at most the first 256 bytes of a regular file so a '#!' line can be
 * seen. A device, FIFO or directory is resolved but its head is left empty. A missing path, or one
 * passing through a regular file, gives no result.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "policy/launch_file.hpp"

namespace quorvin::policy {
namespace {

namespace fs = std::filesystem;

TEST(LaunchFile, RealPathAndHeadOfWhatALaunchNames) {
  // The process id in the name keeps concurrent runs apart, and any tree left from an earlier run
  // is removed first.
  const fs::path root = fs::temp_directory_path() / ("launch-file-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin/tool") << "#!/bin/sh\necho hi\n";
  std::ofstream(root / "bin/big") << std::string(1000, 'x');
  fs::create_symlink("tool", root / "bin/alias");
  fs::create_symlink("bin/alias", root / "chain");
  fs::create_symlink("/dev/null", root / "device");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0700), 0);
  // The /proc/self/fd directory handle, opened O_PATH, is what inspect_launch_file is given
  // alongside each path.
  const int fd_dir = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd_dir, 0);

  struct Case {
    std::string path;
    bool found;
    std::string real;
    std::optional<std::string> head;
  };
  const std::string tool = (root / "bin/tool").string();
  const Case cases[] = {
      {tool, true, tool, "#!/bin/sh\necho hi\n"},
      {(root / "bin/alias").string(), true, tool, "#!/bin/sh\necho hi\n"},
      {(root / "chain").string(), true, tool, "#!/bin/sh\necho hi\n"},
      {(root / "bin/../bin/tool").string(), true, tool, "#!/bin/sh\necho hi\n"},
      // Only the first bytes, where the kernel looks for a `#!` line.
      {(root / "bin/big").string(), true, (root / "bin/big").string(), std::string(256, 'x')},
      // Never opened for reading: a device or FIFO could act on an open or block it.
      {(root / "device").string(), true, "/dev/null", std::nullopt},
      {(root / "fifo").string(), true, (root / "fifo").string(), std::nullopt},
      {(root / "bin").string(), true, (root / "bin").string(), std::nullopt},
      {(root / "missing").string(), false, "", std::nullopt},
      {(root / "bin/tool/x").string(), false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto file = inspect_launch_file(c.path.c_str(), fd_dir);
    ASSERT_EQ(file.has_value(), c.found);
    if (!file) continue;
    EXPECT_EQ(file->real, c.real);
    EXPECT_EQ(file->head, c.head);
  }
  ::close(fd_dir);
  fs::remove_all(root);
}

}  // namespace
}  // namespace quorvin::policy
