/*
 * Tests how a launch is traced to what the kernel will really run. parse_shebang reads a '#!' line
 * as Linux does, and loader_program finds the program named after the dynamic loader's options.
 * plan_launch follows a LaunchCall through paths, symlinks, descriptors, scripts and the loader,
 * producing the chain of real files and the names path rules may match. within_roots and
 * strictly_within_roots test path containment by whole components.
 */
#include "sandbox/launch.hpp"
#include "sandbox/metadata.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvin::sandbox {
namespace {

namespace fs = std::filesystem;

// The head is the kernel's 256-byte buffer including '#!'. Only space and tab separate words, and
// the argument is the rest of the line with trailing blanks trimmed, inner spaces kept. A line
// that fills the buffer without ending its interpreter is refused, but a long argument is cut:
// after '#!/bin/sh ' it keeps 245 bytes.
TEST(ParseShebang, ReadsTheLineAsTheKernelDoes) {
  struct Case {
    std::string head;
    std::optional<std::string> interpreter;
    std::optional<std::string> argument = std::nullopt;
  };
  const std::string filled_line = "#!" + std::string(254, 'x');  // the whole buffer, no end to its word
  const Case cases[] = {
      {"#!/bin/sh\necho", "/bin/sh"},
      {"#! /usr/bin/python3 -u\n", "/usr/bin/python3", "-u"},
      {"#!\t/usr/bin/env\tpython3 -u  \t\n", "/usr/bin/env", "python3 -u"},
      // Only space and tab separate: any other white space belongs to the name.
      {"#!\f/usr/bin/python3\n", "\f/usr/bin/python3"},
      {"#!/usr/bin/python3\v\n", "/usr/bin/python3\v"},
      // A NUL ends the interpreter, and a NUL before the newline hides the newline.
      {std::string("#!/x/mine\0/../usr/bin/python3\n", 30), "/x/mine"},
      {std::string("#!/bin/sh -e\0rest\n", 18), "/bin/sh", "-e"},
      {"#!/bin/sh", "/bin/sh"},  // no newline: the file's end (zeros) ends it
      {"#!", std::nullopt},
      {"#!   \t\n", std::nullopt},
      {"#!\n/bin/sh\n", std::nullopt},
      {"# !/bin/sh\n", std::nullopt},
      {"\x7f" "ELF", std::nullopt},
      {filled_line, std::nullopt},  // cut off: the kernel refuses to guess
      {"#!/bin/sh " + std::string(300, 'a'), "/bin/sh", std::string(245, 'a')},
  };
  for (const auto& c : cases) {
    const auto got = parse_shebang(c.head);
    ASSERT_EQ(got.has_value(), c.interpreter.has_value()) << c.head;
    if (!got) continue;
    EXPECT_EQ(got->interpreter, *c.interpreter) << c.head;
    EXPECT_EQ(got->argument, c.argument) << c.head;
  }
}

// argv[0] is the loader itself. '--argv0', '--library-path' and '--preload' skip their values,
// flags like '--list' are skipped, and '--' ends the options. '--help', an unknown double-dash
// word, a missing value or no program give nothing.
TEST(LoaderProgram, OnlyDoubleDashWordsAreOptions) {
  using Argv = std::vector<std::string>;
  const std::pair<Argv, std::optional<std::string>> cases[] = {
      {{"ld.so", "/usr/bin/id"}, "/usr/bin/id"},
      {{"ld.so", "-d/id"}, "-d/id"},  // a single dash is no option of the loader's
      {{"ld.so", "--argv0", "true", "/usr/bin/id", "x"}, "/usr/bin/id"},
      {{"ld.so", "--library-path", "/l", "--preload", "/p", "--list", "--inhibit-cache", "p"}, "p"},
      {{"ld.so", "--", "--weird"}, "--weird"},
      {{"ld.so", "--argv0"}, std::nullopt},
      {{"ld.so", "--help", "/usr/bin/id"}, std::nullopt},
      {{"ld.so", "--no-such-option", "/usr/bin/id"}, std::nullopt},
      {{"ld.so"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [argv, want] : cases) EXPECT_EQ(loader_program(argv), want) << (argv.size() > 1 ? argv[1] : "");
}

// Launches planned from this process's own point of view, on a real tree of files.
class PlanLaunch : public ::testing::Test {
 protected:
  // The tree holds ELF stubs, symlinks, scripts with an absolute and a relative interpreter, a
  // chain of scripts, a self-pointing link and a loader stub. The working directory then moves
  // into it so relative paths and interpreters resolve there.
  void SetUp() override {
    char pattern[] = "/tmp/quorvin-launch-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    file("bin/tool", "\x7f" "ELF");
    link("bin/alias", "tool");
    fs::create_directories(root_ / "a/b/c");
    link("lnk", "a/b/c");
    file("interp/real", "\x7f" "ELF");
    link("interp/py", "real");
    file("py.script", "#!" + (root_ / "interp/py").string() + " -u\n");
    file("rel.script", "#!interp/py\n");
    // Each chain/sN names chain/sN+1 as its interpreter, and s7 is an ELF stub that ends the
    // chain.
    for (int i = 0; i < 7; ++i) file("chain/s" + std::to_string(i), "#!" + (root_ / ("chain/s" + std::to_string(i + 1))).string() + "\n");
    file("chain/s7", "\x7f" "ELF");
    link("loop", "loop");
    file("lib/ld-linux-x86-64.so.2", "\x7f" "ELF");
    // A script whose interpreter is the loader: the loader's program is the line's argument.
    file("ld.script", "#!" + (root_ / "lib/ld-linux-x86-64.so.2").string() + " " + (root_ / "bin/alias").string() + "\n");
    // The view is opened with this process's id in both places, so plans see this process's
    // working directory and descriptors.
    auto view = TaskView::open(::getpid(), ::getpid());
    ASSERT_TRUE(view.has_value());
    view_.emplace(std::move(*view));
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  void file(const std::string& name, const std::string& content) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name, std::ios::binary) << content;
    // owner_all makes each file executable by its owner, so no case fails on the execute bit.
    fs::permissions(root_ / name, fs::perms::owner_all);
  }
  void link(const std::string& name, const std::string& target) {
    fs::create_directories((root_ / name).parent_path());
    fs::create_symlink(target, root_ / name);
  }
  [[nodiscard]] std::string at(const std::string& name) const { return (root_ / name).string(); }

  // An empty argv defaults to the path alone, and the one dirfd fills both descriptor slots of the
  // LaunchCall.
  std::expected<LaunchPlan, LaunchFailure> plan(const std::string& path, std::vector<std::string> argv = {},
                                                int dirfd = -1, int flags = 0) {
    if (argv.empty()) argv = {path};
    return plan_launch(*view_, LaunchCall{path, dirfd, dirfd, flags}, argv);
  }

  fs::path root_;
  fs::path old_cwd_;
  std::optional<TaskView> view_;
};

TEST_F(PlanLaunch, NamesTheFilesTheKernelWillRun) {
  struct Case {
    std::string path;
    std::vector<std::string> real;   // of each file, in order
    std::vector<std::string> paths;  // the names path globs may match
    std::vector<std::string> argv = {};
  };
  // lnk leads to a/b/c. Two '..' climb to a and miss a/bin/tool (ENOENT), while three reach the
  // root's bin/tool. chain/s2 runs five scripts, s2 through s6, before the s7 stub. The loader
  // case takes its program, bin/alias, from argv after '--argv0 x'.
  const Case cases[] = {
      {at("bin/tool"), {at("bin/tool")}, {at("bin/tool")}},
      {at("bin/alias"), {at("bin/tool")}, {at("bin/alias"), at("bin/tool")}},
      // `..` is physical: after a link it climbs from where the link led.
      {"./lnk/../../bin/tool", {}, {}},
      {"lnk/../../../bin/tool", {at("bin/tool")}, {at("bin/tool")}},
      {at("a/../bin/tool"), {at("bin/tool")}, {at("bin/tool")}},  // a spelled path is no name of its own
      {at("py.script"), {at("py.script"), at("interp/real")}, {at("py.script"), at("interp/py"), at("interp/real")}},
      // A relative interpreter is found from the working directory, like the kernel finds it.
      {at("rel.script"), {at("rel.script"), at("interp/real")}, {at("rel.script"), at("interp/real")}},
      // Five scripts in a chain run; the sixth level is the kernel's ELOOP (below).
      {at("chain/s2"),
       {at("chain/s2"), at("chain/s3"), at("chain/s4"), at("chain/s5"), at("chain/s6"), at("chain/s7")},
       {}},
      {at("lib/ld-linux-x86-64.so.2"),
       {at("lib/ld-linux-x86-64.so.2"), at("bin/tool")},
       {},
       {"ld", "--argv0", "x", "bin/alias"}},
      {at("ld.script"), {at("ld.script"), at("lib/ld-linux-x86-64.so.2"), at("bin/tool")}, {}},
  };
  for (const auto& c : cases) {
    const auto got = plan(c.path, c.argv);
    // An empty real list marks a case that must fail with ENOENT.
    if (c.real.empty()) {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().error, ENOENT) << c.path;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().detail;
    std::vector<std::string> real;
    for (const auto& step : got->files) real.push_back(step.real);
    EXPECT_EQ(real, c.real) << c.path;
    // An empty paths list in a case means its names are not checked.
    if (!c.paths.empty()) {
      EXPECT_EQ(got->paths, c.paths) << c.path;
    }
  }
}

// Kernel errors are mirrored: ENOENT for an empty or missing path and ENOTDIR through a file.
// ELOOP covers a self-loop, a symlink under AT_SYMLINK_NOFOLLOW and six nested scripts, and
// ENAMETOOLONG covers 5000 bytes. A loader whose program cannot be named as a path is a refusal
// carrying EACCES, not a kernel error.
TEST_F(PlanLaunch, FailsAsTheKernelWouldOrRefusesWhatItCannotName) {
  struct Case {
    std::string path;
    int error;
    bool refusal;
    std::vector<std::string> argv = {};
    int flags = 0;
  };
  const Case cases[] = {
      {at("missing"), ENOENT, false},
      {"", ENOENT, false},
      {at("bin/tool/x"), ENOTDIR, false},
      {at("loop"), ELOOP, false},
      {at("bin/alias"), ELOOP, false, {}, AT_SYMLINK_NOFOLLOW},
      {at("chain/s1"), ELOOP, false},  // six scripts: one more than the kernel runs
      {std::string(5000, 'a'), ENAMETOOLONG, false},
      {at("lib/ld-linux-x86-64.so.2"), EACCES, true, {"ld", "tool"}},  // searched in the library path
      {at("lib/ld-linux-x86-64.so.2"), EACCES, true, {"ld", at("missing")}},
  };
  for (const auto& c : cases) {
    const auto got = plan(c.path, c.argv, -1, c.flags);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().error, c.error) << c.path;
    EXPECT_EQ(got.error().refusal, c.refusal) << c.path;
  }
}

// A relative path resolves against the directory descriptor. An empty path with AT_EMPTY_PATH
// names the descriptor's own file.
TEST_F(PlanLaunch, DescriptorsNameTheFileTheyHold) {
  const int dir = ::open(at("bin").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // execveat relative to a directory descriptor, not the working directory.
  auto got = plan("alias", {}, dir);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->files.back().real, at("bin/tool"));
  ::close(dir);

  const int tool = ::open(at("bin/tool").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(tool, 0);
  got = plan("", {}, tool, AT_EMPTY_PATH);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->files.front().real, at("bin/tool"));
  // /dev/fd and /proc/self lead to the caller's own descriptors.
  for (const std::string& path : {"/dev/fd/" + std::to_string(tool), "/proc/self/fd/" + std::to_string(tool),
                                 "/proc/thread-self/fd/" + std::to_string(tool)}) {
    got = plan(path);
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(got->files.front().real, at("bin/tool")) << path;
  }
  ::close(tool);

  // A memfd has no file on disk, so its real name is the text the kernel shows for it, with '
  // (deleted)' appended.
  const int memfd = ::memfd_create("payload", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  got = plan("", {}, memfd, AT_EMPTY_PATH);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->files.front().real, "/memfd:payload (deleted)");
  ::close(memfd);
}

// A root holds a path equal to it or continuing with '/' after it, so /home/u/project2 and
// /etc/one.conf.d/x are outside. '/tmp/' still holds /tmp/x, '/' holds everything and an empty
// list holds nothing.
TEST(WithinRoots, ATreeHoldsItselfAndWhatLiesBeneathByWholeComponents) {
  const std::vector<std::string> roots{"/home/u/project", "/tmp/", "/etc/one.conf"};
  const std::pair<const char*, bool> cases[] = {
      {"/home/u/project", true},        {"/home/u/project/a/b", true},  {"/home/u/project2", false},
      {"/home/u/projec", false},        {"/home/u", false},             {"/tmp/x", true},
      {"/etc/one.conf", true},          {"/etc/one.conf.d/x", false},   {"/", false},
  };
  for (const auto& [name, inside] : cases) EXPECT_EQ(within_roots(name, roots), inside) << name;
  EXPECT_TRUE(within_roots("/anything", {"/"}));
  EXPECT_FALSE(within_roots("/anything", {}));
}

// strictly_within_roots excludes each root itself, even when spelled with a trailing slash, so '/'
// is strictly within nothing. /etc/one.conf/x counts as beneath /etc/one.conf because only the
// path text is compared.
TEST(WithinRoots, StrictlyWithinLeavesTheRootsThemselvesOut) {
  const std::vector<std::string> roots{"/home/u/project", "/tmp/", "/etc/one.conf"};
  const std::pair<const char*, bool> cases[] = {
      {"/home/u/project", false},   {"/home/u/project/a", true}, {"/home/u/project2", false},
      {"/home/u", false},           {"/tmp/x", true},            {"/tmp/", false},
      {"/etc/one.conf", false},     {"/etc/one.conf/x", true},   {"/etc/one.confx", false},
  };
  for (const auto& [name, inside] : cases) EXPECT_EQ(strictly_within_roots(name, roots), inside) << name;
  EXPECT_TRUE(strictly_within_roots("/x", {"/"}));
  EXPECT_FALSE(strictly_within_roots("/", {"/"}));
}

}  // namespace
}  // namespace quorvin::sandbox
