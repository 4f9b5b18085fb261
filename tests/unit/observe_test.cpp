/*
 * Tests the sandbox's lexical path normalisation and its bounded record of which file names were
 * accessed, and how.
 */
#include "sandbox/observe.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvin::sandbox {
namespace {

TEST(LexicallyNormal, DotsAndRepeatedSlashesGoNeverAboveTheRoot) {
  // A .. at the root stays at the root, while a component that merely starts with .. is an
  // ordinary name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a/./b//c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../../etc", "/etc"}, {"/", "/"}, {"//", "/"},
      {"/a/..", "/"},           {"/a/b/..x", "/a/b/..x"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(lexically_normal(path), want) << path;
}

TEST(ObservedFiles, AccessesAddUpAndNamesPastTheBoundAreCountedNotKept) {
  ObservedFiles files;
  files.add("/a", kRead);
  files.add("/a", kWrite);
  EXPECT_EQ(files.names().at("/a"), kRead | kWrite);
  // Fills up to kMaxNames. A new name past the bound only raises dropped() and is not stored.
  for (std::size_t i = files.names().size(); i < ObservedFiles::kMaxNames; ++i) files.add("/n" + std::to_string(i), kRead);
  files.add("/over", kRead);
  files.add("/a", kExecute);  // a name already kept still gathers its accesses
  EXPECT_EQ(files.names().size(), ObservedFiles::kMaxNames);
  EXPECT_FALSE(files.names().contains("/over"));
  EXPECT_EQ(files.dropped(), 1U);
  EXPECT_EQ(files.names().at("/a"), kRead | kWrite | kExecute);
}

}  // namespace
}  // namespace quorvin::sandbox
