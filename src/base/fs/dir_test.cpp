/*
 * Builds a small tree with files, a nested directory and a symbolic link pointing at a second
 * tree, then checks readDirNames, bounded and unbounded, on one open descriptor. It then removes
 * the tree with removeAll and checks that the link's target survives and that removing an already
 * missing path still succeeds.
 */
#include "base/fs/dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "tests/support/test_tree.hpp"

namespace zorv::fs {
namespace {

TEST(FsDir, ListsInByteOrderAndRemovesTreesWithoutFollowingLinks) {
  testing::TestTree rootTree, outsideTree;
  std::string root = rootTree.path();
  std::string outside = outsideTree.path();
  ASSERT_TRUE(mkdirAll(root + "/b/c/d", 0700).has_value());
  for (const char* name : {"/a", "/B", "/b/c/x"}) {
    ASSERT_TRUE(open(root + name, O_WRONLY | O_CREAT, 0600).has_value());
  }
  ASSERT_TRUE(open(outside + "/keep", O_WRONLY | O_CREAT, 0600).has_value());
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/b/link").c_str()), 0);

  File d = open(root, O_RDONLY | O_DIRECTORY).value();
  // Byte order puts the uppercase "B" ahead of "a" and "b". "b" is listed as a plain name, though
  // it is a directory with its own entries.
  EXPECT_EQ(readDirNames(d).value(), (std::vector<std::string>{"B", "a", "b"}));
  // A second listing of the same descriptor starts over.
  EXPECT_EQ(readDirNames(d).value().size(), 3u);
  // A bounded listing stops at its bound and still sorts what it read.
  for (std::size_t limit : {0, 2, 3, 4}) {
    SCOPED_TRACE(limit);
    auto some = readDirNames(d, limit).value();
    // Three names exist, so limit 4 yields all three and limit 0 yields an empty vector.
    EXPECT_EQ(some.size(), std::min<std::size_t>(limit, 3));
    EXPECT_TRUE(std::is_sorted(some.begin(), some.end()));
  }

  ASSERT_TRUE(removeAll(root).has_value());
  EXPECT_TRUE(lstat(root).error().isNotFound());
  // b/link was removed as a link, so the file in the tree it pointed to is still there.
  EXPECT_TRUE(lstat(outside + "/keep").has_value());
  EXPECT_TRUE(removeAll(root).has_value());
  // The outside tree is removed through the same call once the check on it is done.
  ASSERT_TRUE(removeAll(outside).has_value());
}

}  // namespace
}  // namespace zorv::fs
