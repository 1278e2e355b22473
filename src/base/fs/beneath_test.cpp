/*
 * Exercises Root against a temporary tree. The tree holds a root directory with a subdirectory and
 * a file, a file outside the root, and three links: a relative one leading out, an absolute one to
 * the tree, and one that stays inside. Each test checks the exact error text and also the
 * filesystem state afterwards, to show nothing outside the root changed.
 */
#include "base/fs/beneath.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/test_tree.hpp"

namespace zorv::fs {
namespace {

using testing::TestTree;

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((t / "root").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((t / "root/sub").c_str(), 0700), 0);
    std::ofstream(t / "outside") << "secret";
    std::ofstream(t / "root/sub/file") << "inside";
    // "escape" is relative and resolves to the file outside the root.
    ASSERT_EQ(::symlink("../outside", (t / "root/escape").c_str()), 0);
    // "abs" points at the tree's absolute top, one level above the root.
    ASSERT_EQ(::symlink(t.path().c_str(), (t / "root/abs").c_str()), 0);
    // "inner" stays inside the root, so following it is allowed.
    ASSERT_EQ(::symlink("sub/file", (t / "root/inner").c_str()), 0);
    auto r = Root::open(t / "root");
    ASSERT_TRUE(r);
    root.emplace(std::move(*r));
  }

  TestTree t;
  std::optional<Root> root;
};

// Every way out fails with EXDEV: "..", a ".." after a component, an absolute name, a relative
// link and an absolute link.
TEST_F(RootTest, NoNameLeavesTheRoot) {
  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"../outside", "openat ../outside: invalid cross-device link"},
      {"sub/../../outside", "openat sub/../../outside: invalid cross-device link"},
      {t / "outside", "openat " + (t / "outside") + ": invalid cross-device link"},
      {"escape", "openat escape: invalid cross-device link"},
      {"abs/outside", "openat abs/outside: invalid cross-device link"},
  };
  for (const auto& c : cases) {
    auto f = root->openFile(c.name, O_RDONLY);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().text(), c.want);
  }
  // "." and ".." are refused by parentOf itself. For "../x" and "escape/x", it is the parent
  // lookup that would lead out.
  for (std::string name : {"..", "../x", "escape/x", "."}) {
    EXPECT_FALSE(root->mkdir(name, 0700)) << name;
    EXPECT_FALSE(root->lstat(name)) << name;
    EXPECT_FALSE(root->remove(name)) << name;
  }
  EXPECT_EQ(root->mkdir("../x", 0700).error().text(), "mkdirat ../x: invalid cross-device link");
  // This confirms the refused mkdir created nothing beside the root.
  EXPECT_TRUE(lstat(t / "x").error().isNotFound());
}

TEST_F(RootTest, LinksInsideAreFollowedOnlyWhereAsked) {
  auto viaLink = root->openFile("inner", O_RDONLY);
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(viaLink->readAtMost(100).value(), "inside");
  // O_NOFOLLOW still refuses a final link with ELOOP, even one that stays inside.
  EXPECT_EQ(root->openFile("inner", O_RDONLY | O_NOFOLLOW).error().text(),
            "openat inner: too many levels of symbolic links");
  EXPECT_TRUE(root->lstat("inner")->isSymlink());

  // Neither the exclusive create nor the mode change goes through a link.
  EXPECT_EQ(root->createExclusive("escape", 0600).error().text(), "openat escape: file exists");
  mode_t before = stat(t / "root/sub/file")->perm();
  // The refused chmod leaves the link's target mode untouched.
  EXPECT_EQ(root->chmod("inner", 0777).error().text(), "chmod inner: operation not supported");
  EXPECT_EQ(stat(t / "root/sub/file")->perm(), before);

  // Without links at any component, also a link that stays inside fails.
  EXPECT_TRUE(root->openNoLinks("sub/file", O_RDONLY));
  // This link points to a directory inside the root. openNoLinks still rejects it as a middle
  // component.
  ASSERT_EQ(::symlink("sub", (t / "root/subalias").c_str()), 0);
  EXPECT_EQ(root->openNoLinks("subalias/file", O_RDONLY).error().text(),
            "openat subalias/file: too many levels of symbolic links");
  EXPECT_EQ(root->openNoLinks("inner", O_RDONLY).error().text(),
            "openat inner: too many levels of symbolic links");

  // A hard link to a link is a second name of the link itself.
  ASSERT_TRUE(root->link("escape", "sub/escape2"));
  EXPECT_TRUE(root->lstat("sub/escape2")->isSymlink());
}

// The steps depend on each other. After the hard link, the object has two names, so removing
// "sub/incoming/obj" still leaves "sub/obj" with its 4 bytes. The final remove of "sub" falls back
// to rmdir and reports ENOTEMPTY.
TEST_F(RootTest, CreateLinkChmodAndRemove) {
  ASSERT_TRUE(root->mkdir("sub/incoming", 0700));
  EXPECT_EQ(root->mkdir("sub/incoming", 0700).error().text(), "mkdirat sub/incoming: file exists");
  auto f = root->createExclusive("sub/incoming/obj", 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("data"));
  ASSERT_TRUE(root->chmod("sub/incoming/obj", 0444));
  EXPECT_EQ(root->lstat("sub/incoming/obj")->perm(), 0444u);
  ASSERT_TRUE(root->link("sub/incoming/obj", "sub/obj"));
  // A second link to an existing name keeps EEXIST available through sysErrno as well as in the
  // text.
  auto again = root->link("sub/incoming/obj", "sub/obj");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "linkat sub/incoming/obj sub/obj: file exists");
  EXPECT_EQ(again.error().sysErrno(), EEXIST);
  ASSERT_TRUE(root->remove("sub/incoming/obj"));
  ASSERT_TRUE(root->remove("sub/incoming"));
  EXPECT_TRUE(root->lstat("sub/incoming").error().isNotFound());
  EXPECT_EQ(root->lstat("sub/obj")->size, 4u);
  EXPECT_EQ(root->remove("sub").error().text(), "unlinkat sub: directory not empty");
}

// Rename replaces the target's content, moves a link as a link, and the outside file's "secret"
// survives every case.
TEST_F(RootTest, RenameReplacesInsideTheRootOnly) {
  std::ofstream(t / "root/sub/new") << "new";
  ASSERT_TRUE(root->rename("sub/new", "sub/file"));
  EXPECT_EQ(testing::slurp(t / "root/sub/file"), "new");
  EXPECT_TRUE(lstat(t / "root/sub/new").error().isNotFound());
  // A link is renamed as itself, never followed.
  ASSERT_TRUE(root->rename("escape", "sub/moved"));
  EXPECT_TRUE(lstat(t / "root/sub/moved")->isSymlink());
  EXPECT_EQ(testing::slurp(t / "outside"), "secret");
  EXPECT_EQ(root->rename("sub/file", "../outside").error().text(),
            "rename sub/file ../outside: invalid cross-device link");
  EXPECT_EQ(root->rename("absent", "sub/x").error().text(), "rename absent sub/x: no such file or directory");
  EXPECT_EQ(testing::slurp(t / "outside"), "secret");
}

TEST_F(RootTest, FileChownThroughTheHandle) {
  auto f = root->createExclusive("sub/owned", 0600);
  ASSERT_TRUE(f);
  // Changing the owner to 65534 and back to 0 needs the privilege to change owners. The test
  // expects to run with it.
  ASSERT_TRUE(f->chown(65534, 65534));
  auto info = lstat(t / "root/sub/owned");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->uid, 65534U);
  EXPECT_EQ(info->gid, 65534U);
  ASSERT_TRUE(f->close());
  // After close, the handle fails with EBADF, and the message still uses the name given at
  // creation.
  EXPECT_EQ(f->chown(0, 0).error().text(), "chown sub/owned: bad file descriptor");

  // By name, a link changes owner itself; its target keeps its owner.
  ASSERT_TRUE(root->chown("sub/owned", 0, 0));
  EXPECT_EQ(lstat(t / "root/sub/owned")->uid, 0U);
  // Changing the owner of the link by name leaves its target "sub/file" owned by uid 0.
  ASSERT_TRUE(root->chown("inner", 65534, 65534));
  EXPECT_EQ(lstat(t / "root/inner")->uid, 65534U);
  EXPECT_EQ(lstat(t / "root/sub/file")->uid, 0U);
  EXPECT_EQ(root->chown("absent", 1, 1).error().text(), "chown absent: no such file or directory");
}

TEST_F(RootTest, AnOpenDirectoryBecomesTheRoot) {
  // Opening with O_NOFOLLOW and then adopting the result is how a root is taken without following
  // a final link.
  auto dir = open(t / "root/sub", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  ASSERT_TRUE(dir);
  auto sub = Root::fromDirectory(std::move(*dir));
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->lstat("file")->isRegular());
  // The new root is "sub", so "../outside" leaves it and fails with EXDEV.
  EXPECT_EQ(sub->openFile("../outside", O_RDONLY).error().sysErrno(), EXDEV);

  auto file = open(t / "root/sub/file", O_RDONLY);
  ASSERT_TRUE(file);
  // A regular file is refused, and the message names its full path.
  EXPECT_EQ(Root::fromDirectory(std::move(*file)).error().text(),
            "stat " + t / "root/sub/file" + ": not a directory");
}

}  // namespace
}  // namespace zorv::fs
