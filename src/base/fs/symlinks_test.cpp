/*
 * Checks resolveLinks against relative, absolute, chained, dangling and looping links, and the
 * exact text of each failure.
 */
#include "base/fs/symlinks.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/test_tree.hpp"

namespace zorv::fs {
namespace {

using testing::TestTree;

TEST(ResolveLinksTest, FollowsEveryElement) {
  TestTree t;
  ASSERT_EQ(::mkdir((t / "real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((t / "real/bin").c_str(), 0755), 0);
  std::ofstream(t / "real/bin/tool") << "x";
  ASSERT_EQ(::symlink("real", (t / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("tool", (t / "real/bin/relative").c_str()), 0);
  ASSERT_EQ(::symlink((t / "real/bin/tool").c_str(), (t / "absolute").c_str()), 0);
  // Climbs out of real with "..", passes a ".", and lands on another link, so this path resolves
  // through two links.
  ASSERT_EQ(::symlink("../real/./bin/relative", (t / "real/up").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (t / "dangling").c_str()), 0);
  // A link naming itself: each lookup finds it again, until more than 255 links have been
  // followed.
  ASSERT_EQ(::symlink("loop", (t / "loop").c_str()), 0);

  const std::string tool = t / "real/bin/tool";
  struct Case {
    std::string path;
    std::string want;  // the resolved path, or the error text
    bool ok;
  };
  // Failures name the path as resolved so far. The dirlink case reports real/bin/missing, and the
  // dangling case reports the target it was sent to.
  const std::vector<Case> cases = {
      {tool, tool, true},
      {t / "dirlink/bin/relative", tool, true},
      {t / "absolute", tool, true},
      {t / "real/up", tool, true},
      {t / "real/bin/../bin/./tool", tool, true},
      {t / "dirlink/bin/missing", "lstat " + (t / "real/bin/missing") + ": no such file or directory", false},
      {t / "dangling", "lstat " + (t / "missing") + ": no such file or directory", false},
      {t / "real/bin/tool/x", "lstat " + tool + "/x: not a directory", false},
      {t / "loop", "too many links", false},
      {"relative/tool", "absolute path required: relative/tool", false},
  };
  for (const auto& c : cases) {
    auto got = resolveLinks(c.path);
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace zorv::fs
