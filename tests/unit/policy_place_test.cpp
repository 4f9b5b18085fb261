#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/policy_place.hpp"

namespace quorvin::cli {
namespace {

namespace fs = std::filesystem;
using policy::GrantMode;
using policy::LandlockGrant;

// A tree with a granted directory, one outside it, and links between them both ways.
class PolicyPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quorvin-policy-place-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "granted" / "sub");
    fs::create_directories(root_ / "outside");
    for (const auto* file : {"granted/p.toml", "granted/sub/p.toml", "outside/p.toml"}) std::ofstream(root_ / file) << "x";
    fs::create_symlink(root_ / "outside" / "p.toml", root_ / "granted" / "link.toml");
    fs::create_symlink(root_ / "granted" / "p.toml", root_ / "outside" / "into.toml");
    fs::create_symlink("../granted/sub", root_ / "outside" / "dirlink");
    fs::create_symlink("loop", root_ / "outside" / "loop");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string at(const char* name) const { return (root_ / name).string(); }
  fs::path root_;
};

TEST_F(PolicyPlace, RefusesWhatTheAgentCouldRewriteOrReplace) {
  const std::vector<LandlockGrant> grants{{"/usr", GrantMode::Read}, {at("granted"), GrantMode::ReadWriteNoExec}};
  struct Case {
    std::string policy;
    const char* says;  // nullptr: the agent cannot change it
  };
  const Case cases[] = {
      {at("outside/p.toml"), nullptr},
      {at("granted/p.toml"), "the policy file lies inside the write grant"},
      {at("granted/sub/p.toml"), "the policy file lies inside the write grant"},
      // The file is outside, but its name is looked up where the agent may rename.
      {at("granted/link.toml"), "the policy file is looked up in"},
      // Links followed: the file reached lies inside.
      {at("outside/into.toml"), "the policy file lies inside the write grant"},
      {at("outside/dirlink/p.toml"), "the policy file lies inside the write grant"},
      // Leaving the granted directory by "..": no entry in it is looked up.
      {at("granted/../outside/p.toml"), nullptr},
      // But a name looked up in it (that the agent could make a link) on the way counts.
      {at("granted/sub/../../outside/p.toml"), "the policy file is looked up in"},
  };
  for (const auto& c : cases) {
    const auto problem = writable_policy(c.policy, grants);
    if (c.says == nullptr) {
      EXPECT_FALSE(problem) << c.policy << ": " << problem.value_or("");
    } else {
      ASSERT_TRUE(problem) << c.policy;
      EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
      EXPECT_NE(problem->find("'" + at("granted") + "'"), std::string::npos) << *problem;
      EXPECT_NE(problem->find("--allow-writable-policy"), std::string::npos) << *problem;
    }
  }
}

TEST_F(PolicyPlace, OnlyWriteGrantsCountAndAFileGrantIsOne) {
  const std::string policy = at("outside/p.toml");
  EXPECT_FALSE(writable_policy(policy, {}));
  EXPECT_FALSE(writable_policy(policy, {{at("outside"), GrantMode::Read}}));
  for (const auto mode : {GrantMode::Write, GrantMode::ReadWrite, GrantMode::ReadWriteNoExec}) {
    EXPECT_TRUE(writable_policy(policy, {{policy, mode}}));
    EXPECT_TRUE(writable_policy(policy, {{at("outside"), mode}}));
    EXPECT_TRUE(writable_policy(policy, {{"/", mode}}));
    // A neighbour's name is no prefix of a tree.
    EXPECT_FALSE(writable_policy(policy, {{at("outsid"), mode}}));
  }
}

TEST_F(PolicyPlace, ARelativeNameStartsAtTheWorkingDirectory) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(root_ / "granted");
  EXPECT_TRUE(writable_policy("p.toml", {{at("granted"), GrantMode::Write}}));
  EXPECT_FALSE(writable_policy("../outside/p.toml", {{at("granted"), GrantMode::Write}}));
  fs::current_path(old_cwd);
}

TEST_F(PolicyPlace, ALoopOfLinksIsJudgedByItsNameAlone) {
  EXPECT_TRUE(writable_policy(at("outside/loop"), {{at("outside"), GrantMode::Write}}));
  EXPECT_FALSE(writable_policy(at("outside/loop"), {{at("granted"), GrantMode::Write}}));
}

}  // namespace
}  // namespace quorvin::cli
