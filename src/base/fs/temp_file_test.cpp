/*
 * Checks that a TempFile ends either renamed into place or removed, leaving no stray names in its
 * directory.
 */
#include "base/fs/temp_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/test_tree.hpp"

namespace zorv::fs {
namespace {

using testing::slurp;
using testing::TestTree;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TempFileTest, CommitReplacesTheDestination) {
  TestTree t;
  std::ofstream(t / "dest") << "old";
  // Both sync modes replace the same destination, so the second commit overwrites the first one's
  // content.
  for (DirSync sync : {DirSync::no, DirSync::yes}) {
    auto tmp = TempFile::create(t.path(), ".tmp-");
    ASSERT_TRUE(tmp);
    EXPECT_TRUE(tmp->path().starts_with(t / ".tmp-"));
    EXPECT_EQ(lstat(tmp->path())->perm(), 0600u);
    ASSERT_TRUE(tmp->write("new"));
    ASSERT_TRUE(tmp->commit(t / "dest", sync));
  }
  EXPECT_EQ(slurp(t / "dest"), "new");
  // Only dest remains: each temporary name was renamed away, not left beside it.
  EXPECT_EQ(entries(t.path()), std::vector<std::string>{"dest"});
}

TEST(TempFileTest, CommitNoReplaceKeepsAnExistingDestination) {
  TestTree t;
  auto first = TempFile::create(t.path(), ".tmp-");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write("first"));
  ASSERT_TRUE(first->commitNoReplace(t / "dest", DirSync::yes));
  {
    auto second = TempFile::create(t.path(), ".tmp-");
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->write("second"));
    // Fails on the existing dest. Leaving the block destroys second, which removes its temporary
    // file.
    auto kept = second->commitNoReplace(t / "dest", DirSync::yes);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().text(), "rename " + second->path() + " " + (t / "dest") + ": file exists");
  }
  EXPECT_EQ(slurp(t / "dest"), "first");
  EXPECT_EQ(entries(t.path()), std::vector<std::string>{"dest"});
}

TEST(TempFileTest, RemovedUnlessCommitted) {
  TestTree t;
  {
    auto tmp = TempFile::create(t.path(), ".tmp-");
    ASSERT_TRUE(tmp);
    ASSERT_TRUE(tmp->write("partial"));
  }
  // A temporary that is never committed is removed when it goes out of scope.
  EXPECT_TRUE(entries(t.path()).empty());
  {
    auto tmp = TempFile::create(t.path(), ".tmp-");
    ASSERT_TRUE(tmp);
    // A rename that fails for a missing destination directory leaves the temporary armed, so it is
    // removed as well.
    auto failed = tmp->commit(t / "no/such/dir/dest", DirSync::yes);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("rename " + tmp->path() + " "));
  }
  EXPECT_TRUE(entries(t.path()).empty());
  // Creation in a missing directory surfaces the open error, classified as not-found.
  EXPECT_TRUE(TempFile::create(t / "missing", ".tmp-").error().isNotFound());
}

}  // namespace
}  // namespace zorv::fs
