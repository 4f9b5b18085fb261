#include "sandbox/proc_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin::sandbox {
namespace {

using namespace std::string_view_literals;

struct NumberCase {
  std::string_view text;
  std::string_view label;
  std::optional<std::uint32_t> value;
};
constexpr NumberCase kNumbers[] = {
    {"Name:\tsh\nTgid:\t42\nPPid:\t1\n", "Tgid:", 42},
    {"Name:\tsh\nPPid:\t1\n", "PPid:", 1},
    {"Uid:\t1000\t1000\t1000\t1000\n", "Uid:", 1000},   // the real id: the first column
    {"Tgid:  7", "Tgid:", 7},                           // no trailing newline
    {"Name:\tTgid: 9\nTgid:\t3\n", "Tgid:", 3},         // only at the start of a line
    {"Tgid:\tx\n", "Tgid:", std::nullopt},
    {"Tgid:\n", "Tgid:", std::nullopt},
    {"Name:\tsh\n", "Tgid:", std::nullopt},
};

TEST(ProcFiles, StatusNumber) {
  for (const auto& c : kNumbers) EXPECT_EQ(status_number(c.text, c.label), c.value) << c.text;
}

struct CmdlineCase {
  std::string_view raw;
  std::vector<std::string> words;
};

TEST(ProcFiles, SplitCmdline) {
  const CmdlineCase cases[] = {
      {"sh\0-c\0echo hi\0"sv, {"sh", "-c", "echo hi"}},
      {"sh\0\0x"sv, {"sh", "x"}},  // an empty word is dropped; the last may lack its NUL
      {""sv, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_cmdline(c.raw), c.words);
}

TEST(ProcFiles, OwnProcess) {
  EXPECT_EQ(read_status(::getpid()).tgid, ::getpid());
  EXPECT_EQ(read_status(::getpid()).ppid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(thread_group(::gettid()), ::getpid());
}

}  // namespace
}  // namespace quorvin::sandbox
