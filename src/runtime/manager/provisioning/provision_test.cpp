#include "runtime/manager/provisioning/provision.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/fs/tree.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(UserDirectoryTest, CreatesOrAcceptsOnlyPrivateDirectories) {
  TestTree t;
  const std::string kRequired = "private enrolled user directory required: ";
  const std::string fresh = t / "fresh";
  ASSERT_TRUE(userDirectory(fresh, 65534, 65533));
  struct stat st {};
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_EQ(st.st_uid, 65534U);
  EXPECT_EQ(st.st_gid, 65533U);
  EXPECT_TRUE(userDirectory(fresh, 65534, 0)) << "the group of an existing directory is not checked";

  ASSERT_EQ(::mkdir((t / "group").c_str(), 0750), 0);
  ASSERT_EQ(::chown((t / "group").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkdir((t / "foreign").c_str(), 0700), 0);
  writeFile(t / "file", "x", 0600);
  ASSERT_EQ(::symlink("fresh", (t / "link").c_str()), 0);
  for (const char* rel : {"group", "foreign", "file", "link"}) {
    auto s = userDirectory(t / rel, 65534, 65534);
    EXPECT_EQ(s ? "" : s.error().text(), kRequired + (t / rel)) << rel;
  }
  ASSERT_EQ(::lstat((t / "group").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750U) << "an existing directory is not repaired";

  auto s = userDirectory(t / "missing/child", 65534, 65534);
  EXPECT_EQ(s ? "" : s.error().text(), "mkdir " + (t / "missing/child") + ": no such file or directory");
}

// The backend account can write the parent: it swaps the new directory for
// a link to a file of root's between the create and the change of owner.
TEST(UserDirectoryTest, ADirectorySwappedForALinkNeverPassesRootsOwnership) {
  TestTree t;
  const std::string victim = t / "victim";
  writeFile(victim, "root's", 0600);
  ASSERT_EQ(::mkdir((t / "data").c_str(), 0700), 0);
  ASSERT_EQ(::chown((t / "data").c_str(), 65534, 65534), 0);
  const std::string made = t / "data/requests";
  int swapped = 0;
  fs::setTreeHook([&](fs::TreeStep step, const std::string& path) {
    if (step != fs::TreeStep::directoryCreated) return;
    ++swapped;
    ASSERT_EQ(path, made);
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  });
  Status s = userDirectory(made, 65534, 65534);
  fs::setTreeHook(nullptr);
  EXPECT_EQ(swapped, 1);
  EXPECT_EQ(s ? "" : s.error().text(), "directory replaced while it was created: " + made);
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0U);
  EXPECT_EQ(st.st_gid, 0U);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
}

}  // namespace
}  // namespace zorv::manager
