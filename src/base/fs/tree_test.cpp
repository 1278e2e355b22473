/*
 * Exercises the descriptor-based tree operations against a real temporary directory. Some tests
 * use the tree hook to act at the moment another account's swap would land, and then check that
 * nothing outside the tree changed. Tests that use the hook install it with Hooked, so that a
 * failing assertion cannot leave it set for the next test. The mode checks rely on UmaskScope
 * holding a known umask for the test's length.
 */
#include "base/fs/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/dir.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::fs {
namespace {

using testing::TestTree;

// Uses lstat, so a link is described as itself. A failed call records a test failure and returns
// the zeroed struct, so the caller's checks then compare against zeros.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Sets the hook for one test and clears it on every way out.
class Hooked {
 public:
  explicit Hooked(std::function<void(TreeStep, const std::string&)> hook) { setTreeHook(std::move(hook)); }
  ~Hooked() { setTreeHook(nullptr); }
};

// ::umask returns the previous mask, which the destructor puts back.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FsTree, NewDirectoriesGetExactlyTheirModeAndOwner) {
  TestTree t;
  // With mask 077, an exact 0755 shows the mode was set after the create, while a non-exact mode
  // loses its group and other bits.
  UmaskScope mask(077);
  File parent = openDirectory(t.path()).value();
  auto made =
      makeDirectoryAt(parent, "shared", {.mode = 0755, .exactMode = true, .owner = Owner{65534, 65533}});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->name(), t / "shared");
  struct stat st = statOf(t / "shared");
  EXPECT_EQ(st.st_mode & 07777, 0755U);
  EXPECT_EQ(st.st_uid, 65534U);
  EXPECT_EQ(st.st_gid, 65533U);
  // The name now exists, so mkdir itself fails with EEXIST and the default NewDirectory options
  // are never used.
  EXPECT_EQ(errorText(makeDirectoryAt(parent, "shared", {})), "mkdir " + (t / "shared") + ": file exists");

  ASSERT_TRUE(makeDirectoryAt(parent, "masked", {.mode = 0750, .exactMode = false, .owner = std::nullopt}));
  // 0750 with 077 masked off gives 0750 & ~077 = 0700.
  EXPECT_EQ(statOf(t / "masked").st_mode & 07777, 0700U) << "the umask applies when the mode is not exact";

  // A chain: existing directories are kept as they are, new ones made.
  ASSERT_TRUE(makeDirectories(t / "masked/a/b", {.mode = 0711, .exactMode = true, .owner = std::nullopt}));
  // "masked" already existed, so it keeps 0700 even though 0711 was asked for the chain.
  EXPECT_EQ(statOf(t / "masked").st_mode & 07777, 0700U);
  EXPECT_EQ(statOf(t / "masked/a").st_mode & 07777, 0711U);
  EXPECT_EQ(statOf(t / "masked/a/b").st_mode & 07777, 0711U);
  // The link points at a real directory, yet makeDirectories must still refuse it rather than
  // follow it.
  ASSERT_EQ(::symlink("masked", (t / "link").c_str()), 0);
  testing::writeFile(t / "file", "x");
  for (const char* rel : {"link", "file"}) {
    EXPECT_EQ(errorText(makeDirectories(t / rel, {})), "mkdir " + (t / rel) + ": not a directory") << rel;
  }
}

// Whoever can write the parent swaps the new directory between its creation
// and its opening; nothing the swap points at may change.
TEST(FsTree, ADirectorySwappedAfterItsCreationIsNeitherChownedNorChmodded) {
  TestTree t;
  const std::string victimFile = t / "victim-file";
  const std::string victimDir = t / "victim-dir";
  testing::writeFile(victimFile, "x", 0644);
  ASSERT_EQ(::mkdir(victimDir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((t / "parent").c_str(), 0777), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> swap;
  };
  const std::vector<Case> cases = {
      {"link to a file",
       [&](const std::string& p) { ASSERT_EQ(::symlink(victimFile.c_str(), p.c_str()), 0); }},
      {"link to a directory",
       [&](const std::string& p) { ASSERT_EQ(::symlink(victimDir.c_str(), p.c_str()), 0); }},
      {"a directory of another account",
       [&](const std::string& p) {
         // This is still a directory, but it is not the one this process made, so it must be
         // refused like the others.
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
      {"a regular file", [&](const std::string& p) { testing::writeFile(p, "planted"); }},
  };
  File parent = openDirectory(t / "parent").value();
  for (const auto& c : cases) {
    // The same name is used each round. The removeAll at the end clears whatever was swapped in,
    // so the next case can create it again.
    const std::string made = t / "parent/new";
    int reached = 0;
    Hooked hook([&](TreeStep step, const std::string& path) {
      if (step != TreeStep::directoryCreated) return;
      ++reached;
      EXPECT_EQ(path, made);
      // rmdir succeeds only while the entry is still the empty directory that was just made. The
      // swap then takes its name.
      ASSERT_EQ(::rmdir(path.c_str()), 0);
      c.swap(path);
    });
    auto r = makeDirectoryAt(parent, "new", {.mode = 0700, .exactMode = true, .owner = Owner{65534, 65534}});
    EXPECT_EQ(reached, 1) << c.name;
    EXPECT_EQ(errorText(r), "directory replaced while it was created: " + made) << c.name;
    // Both victims must keep owner 0 and their original modes. A chown or chmod that followed the
    // swap would change one of them.
    for (const std::string& victim : {victimFile, victimDir}) {
      struct stat st = statOf(victim);
      EXPECT_EQ(st.st_uid, 0U) << c.name;
      EXPECT_EQ(st.st_mode & 07777, victim == victimFile ? 0644U : 0755U) << c.name;
    }
    ASSERT_TRUE(removeAll(made));
  }
}

// The tree's own directory is swapped for a link after it was listed: the
// removal goes on through the directory it opened and never into the link.
TEST(FsTree, ADirectorySwappedForALinkDuringRemovalLeavesItsTargetAlone) {
  TestTree t;
  TestTree outside;
  // outside/b mirrors tree/a/b by name, so a removal that followed the link into outside would
  // find and delete b/keep.
  ASSERT_EQ(::mkdir((outside / "b").c_str(), 0700), 0);
  testing::writeFile(outside / "b/keep", "x");
  ASSERT_EQ(::mkdir((t / "tree").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "tree/a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "tree/a/b").c_str(), 0700), 0);
  testing::writeFile(t / "tree/a/b/file", "x");
  int swapped = 0;
  Hooked hook([&](TreeStep step, const std::string& path) {
    if (step != TreeStep::directoryListed || path != t / "tree/a") return;
    ++swapped;
    // The listed directory is moved aside, and a link to outside takes its name after its names
    // were read.
    ASSERT_EQ(::rename(path.c_str(), (t / "moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), path.c_str()), 0);
  });
  Status st = removeAll(t / "tree");
  EXPECT_EQ(swapped, 1);
  // The removal empties the directory through the descriptor it already holds. Removing the entry
  // "a" then meets the link and fails.
  EXPECT_EQ(errorText(st), "remove " + (t / "tree/a") + ": not a directory");
  EXPECT_EQ(statOf(outside / "b/keep").st_size, 1);
  // The moved directory lost b, which shows the work went through the opened descriptor and not
  // through the path.
  EXPECT_NE(::access((t / "moved/b").c_str(), F_OK), 0) << "the opened directory was emptied";
  EXPECT_EQ(statOf(t / "tree/a").st_mode & S_IFMT, static_cast<mode_t>(S_IFLNK));
  // The second pass finds the link as an ordinary entry and removes only the link itself.
  EXPECT_TRUE(removeAll(t / "tree"));
  EXPECT_EQ(statOf(outside / "b/keep").st_size, 1) << "the link is removed as itself";
}

// The walk visits depth first in byte order, sees links, pipes and files as
// themselves, and stops at the first error of its own or of the visitor.
TEST(FsTree, RenameNoReplaceAtMovesOnlyToAFreeNameBeneathAPathHandle) {
  TestTree t;
  testing::writeFile(t / "a", "a");
  testing::writeFile(t / "b", "b");
  // An O_PATH handle grants no read access, and the rename must still work beneath it.
  auto dir = open(t.path(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(dir);
  EXPECT_EQ(renameNoReplaceAt(*dir, "a", "b").error().sysErrno(), EEXIST);
  ASSERT_TRUE(renameNoReplaceAt(*dir, "a", "c"));
  EXPECT_EQ(testing::slurp(t / "c"), "a");
  EXPECT_EQ(testing::slurp(t / "b"), "b");
  EXPECT_TRUE(lstat(t / "a").error().isNotFound());
}

TEST(FsTree, WalkVisitsInOrderWithoutFollowingLinks) {
  TestTree t;
  // top/a is made last, so the expected order comes from sorting the names and not from the order
  // they were created.
  for (const char* d : {"top", "top/b", "top/b/c", "top/a"}) ASSERT_EQ(::mkdir((t / d).c_str(), 0700), 0);
  testing::writeFile(t / "top/b/c/f", "12345");
  testing::writeFile(t / "top/z", "");
  // The link points outside the tree. The walk must report it as "l" and never list /etc.
  ASSERT_EQ(::symlink("/etc", (t / "top/b/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "top/b/pipe").c_str(), 0600), 0);
  File parent = openDirectory(t.path()).value();
  std::vector<std::string> seen;
  Status st = walkTreeAt(parent, "top", [&](const std::string& path, const FileInfo& info) -> Status {
    // Any kind other than directory, link or regular file is shown as "p"; only the fifo falls
    // into that case here.
    std::string kind = info.isDir() ? "d" : info.isSymlink() ? "l" : info.isRegular() ? "f" : "p";
    seen.push_back(path + " " + kind + (info.isRegular() ? std::to_string(info.size) : ""));
    return ok();
  });
  ASSERT_TRUE(st) << st.error().text();
  // "c" sorts before "link" and "pipe", so top/b/c and its file come before the other entries of
  // top/b.
  EXPECT_EQ(seen, (std::vector<std::string>{"top d", "top/a d", "top/b d", "top/b/c d", "top/b/c/f f5",
                                            "top/b/link l", "top/b/pipe p", "top/z f0"}));

  seen.clear();
  st = walkTreeAt(parent, "top", [&](const std::string& path, const FileInfo&) -> Status {
    seen.push_back(path);
    return path == "top/b" ? fail("refused") : ok();
  });
  EXPECT_EQ(errorText(st), "refused");
  // top/b is the last path seen, so its entries were never visited after the visitor failed.
  EXPECT_EQ(seen.back(), "top/b");
  // A missing name fails at the walk's own lstat, and the path is built from the parent's name.
  EXPECT_EQ(errorText(walkTreeAt(parent, "none", [](const std::string&, const FileInfo&) { return ok(); })),
            "lstat " + (t / "none") + ": no such file or directory");
}

}  // namespace
}  // namespace zorv::fs
