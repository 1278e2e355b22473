#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/publish_unix.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::TestTree;

TEST(ReplaceDurableTest, ReplacesAndReportsRenameErrors) {
  TestTree t;
  std::ofstream(t / "pointer.json") << "old";
  std::ofstream(t / ".pointer.tmp") << "new";
  ASSERT_TRUE(replaceDurable(t / ".pointer.tmp", t / "pointer.json"));
  EXPECT_EQ(slurp(t / "pointer.json"), "new");
  EXPECT_FALSE(std::filesystem::exists(t / ".pointer.tmp"));

  EXPECT_EQ(replaceDurable(t / "gone", t / "pointer.json").error().text(),
            "rename " + (t / "gone") + " " + (t / "pointer.json") + ": no such file or directory");
  EXPECT_EQ(syncDirectory(t / "gone").error().text(), "open " + (t / "gone") + ": no such file or directory");
  EXPECT_TRUE(syncDirectory(t.path()));
}

TEST(PublishDirectoryTest, NeverReplaces) {
  TestTree t;
  std::filesystem::create_directories(t / "stage/bin");
  std::filesystem::create_directories(t / "emptyRelease");
  std::filesystem::create_directories(t / "fullRelease/keep");

  // rename(2) alone would replace the empty directory.
  for (std::string existing : {"emptyRelease", "fullRelease"}) {
    auto r = publishDirectory(t / "stage", t / existing);
    ASSERT_FALSE(r) << existing;
    EXPECT_EQ(r.error().text(), "file exists");
    EXPECT_TRUE(std::filesystem::exists(t / "stage/bin"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(t / "emptyRelease"));
  EXPECT_TRUE(std::filesystem::exists(t / "fullRelease/keep"));

  ASSERT_TRUE(publishDirectory(t / "stage", t / "release-1"));
  EXPECT_TRUE(std::filesystem::exists(t / "release-1/bin"));
  EXPECT_FALSE(std::filesystem::exists(t / "stage"));
}

}  // namespace
}  // namespace zorv::manager
