/*
 * Tests the original installation's updater lock: where its file lives for a managed installation
 * and for an unmanaged compose project, that one holder excludes any other until it closes the
 * file, and which paths and files the lock refuses. Each test works inside a test tree with a
 * legacy root and a run/lock directory, and points the unmanaged lock path into that tree so no
 * case touches the host's own lock directory. The errors are compared by text, so a changed
 * message fails these tests.
 */
#include "runtime/manager/legacy/original_installation_capture_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/error_text.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;
using fs::testing::writeFile;

// kLock is reported for any lock file that fails protection, and kLockDir for a lock directory
// that fails it.
const std::string kLock = "protected original update lock required";
const std::string kLockDir = "protected original update lock directory required";

class UpdaterLock : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents come before children because mkdir does not create missing parents and fails on a
    // directory that already exists.
    for (const char* dir : {"legacy", "legacy/releases", "legacy/releases/zorv-runtime", "run", "run/lock"}) {
      ASSERT_EQ(::mkdir((tree / dir).c_str(), 0755), 0) << dir;
    }
    // Starts from the production paths and changes only the unmanaged lock, so the production
    // layout stays under test everywhere else.
    paths = productionLegacyPaths();
    paths.unmanagedUpdateLock = tree / "run/lock/r4417-0018-update.lock";
    managed.legacyRoot = tree / "legacy";
    managed.paths = &paths;
    // The unmanaged capture is the managed one plus a compose source and an updater tool; the
    // first test shows that both must name the one supported updater, or the lock is refused.
    unmanaged = managed;
    UnmanagedComposeSource source;
    source.composeProject = "r4417-0018";
    unmanaged.policy.unmanaged = source;
    unmanaged.policy.tools["/usr/local/libexec/r4417-update"] = std::string(64, 'a');
  }

  std::string managedLock() const { return tree / "legacy/releases/zorv-runtime/update.lock"; }

  TestTree tree{"/var/lib"};
  LegacyPaths paths;
  originalInstallationCapture managed;
  originalInstallationCapture unmanaged;
};

TEST_F(UpdaterLock, PathFollowsTheInstallationKind) {
  // Managed: update.lock under releases/zorv-runtime of the legacy root. Unmanaged:
  // paths.unmanagedUpdateLock, which in production is /run/lock/r4417-0018-update.lock.
  EXPECT_EQ(managed.updateLockPath().value_or("?"), managedLock());
  EXPECT_EQ(unmanaged.updateLockPath().value_or("?"), paths.unmanagedUpdateLock);
  originalInstallationCapture production = unmanaged;
  production.paths = &productionLegacyPaths();
  EXPECT_EQ(production.updateLockPath().value_or("?"), "/run/lock/r4417-0018-update.lock");
  const std::string unsupported = "original unmanaged updater lock protocol is not supported";
  originalInstallationCapture other = unmanaged;
  // Another compose project, or the same tool digest at another path below, gives the same
  // unsupported error from updateLockPath and from lockUpdate.
  other.policy.unmanaged->composeProject = "plant";
  EXPECT_EQ(errorText(other.updateLockPath()), unsupported);
  EXPECT_EQ(errorText(other.lockUpdate(false)), unsupported);
  other = unmanaged;
  other.policy.tools = {{"/usr/local/bin/r4417-update", std::string(64, 'a')}};
  EXPECT_EQ(errorText(other.updateLockPath()), unsupported);
}

TEST_F(UpdaterLock, IsExclusiveUntilTheHolderCloses) {
  // Both modes share the locking behaviour; production adds only the lock directory rule tested
  // further down.
  for (bool production : {false, true}) {
    auto first = managed.lockUpdate(production);
    ASSERT_TRUE(first) << errorText(first);
    // The returned file has a fixed name and was created private, with mode 0600.
    EXPECT_EQ(first->name(), "original-runtime-update-lock");
    auto stat = first->stat();
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->perm(), 0600u);
    // The second attempt fails at once with an error instead of waiting for the holder.
    EXPECT_EQ(errorText(managed.lockUpdate(production)), "another original Runtime operation is active");
    ASSERT_TRUE(first->close());
    EXPECT_TRUE(managed.lockUpdate(production));
  }
}

TEST_F(UpdaterLock, RefusesLinkedAncestorsAndUnprotectedFiles) {
  const std::string ancestry = "original path ancestry must contain real directories";
  // Relative paths, the root and paths with ".." are refused as inexact before the disk is looked
  // at; a missing ancestor below counts as not a real directory.
  EXPECT_EQ(errorText(noCapturePathLinks("relative/update.lock")), "exact selected original path required");
  EXPECT_EQ(errorText(noCapturePathLinks("/")), "exact selected original path required");
  EXPECT_EQ(errorText(noCapturePathLinks(tree / "legacy/../legacy/x.lock")),
            "exact selected original path required");
  EXPECT_EQ(errorText(noCapturePathLinks(tree / "missing/x.lock")), ancestry);
  // "linked" points at the real legacy root, so only the link in the ancestry makes the next lock
  // fail.
  ASSERT_EQ(::symlink((tree / "legacy").c_str(), (tree / "linked").c_str()), 0);
  EXPECT_EQ(
      errorText(lockOriginalUpdateFile(tree / "linked/releases/zorv-runtime/update.lock", false, paths)),
      ancestry);
  // Creates the managed lock file, which the checks below change one property at a time.
  EXPECT_TRUE(lockOriginalUpdateFile(managedLock(), false, paths));

  // A second hard link raises the file's link count to two.
  ASSERT_EQ(::link(managedLock().c_str(), (tree / "legacy/second").c_str()), 0);
  EXPECT_EQ(errorText(managed.lockUpdate(false)), kLock) << "two links";
  ASSERT_EQ(::unlink((tree / "legacy/second").c_str()), 0);
  ASSERT_EQ(::chmod(managedLock().c_str(), 0620), 0);
  EXPECT_EQ(errorText(managed.lockUpdate(false)), kLock) << "group-writable";
  ASSERT_EQ(::chmod(managedLock().c_str(), 0600), 0);
  // Chowning to user 65534 gives the file an owner other than the one the lock expects.
  ASSERT_EQ(::chown(managedLock().c_str(), 65534, 65534), 0);
  EXPECT_EQ(errorText(managed.lockUpdate(false)), kLock) << "another owner";
  ASSERT_EQ(::unlink(managedLock().c_str()), 0);
  // A FIFO would block an ordinary open until a writer appears; the lock must refuse it without
  // waiting.
  ASSERT_EQ(::mkfifo(managedLock().c_str(), 0600), 0);
  EXPECT_EQ(errorText(managed.lockUpdate(false)), kLock) << "a FIFO, opened without waiting";
  ASSERT_EQ(::unlink(managedLock().c_str()), 0);
  ASSERT_EQ(::symlink((tree / "elsewhere").c_str(), managedLock().c_str()), 0);
  EXPECT_FALSE(managed.lockUpdate(false)) << "a final link";
  // The link's target was not created, so the lock does not follow a link in the last component.
  EXPECT_NE(::access((tree / "elsewhere").c_str(), F_OK), 0);
}

TEST_F(UpdaterLock, SharedLockDirectoryNeedsItsStickyBitInProduction) {
  const std::string dir = tree / "run/lock";
  // With the sticky bit (01777) the world-writable shared lock directory is accepted in
  // production.
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  auto held = unmanaged.lockUpdate(true);
  EXPECT_TRUE(held) << errorText(held);
  if (held) {
    ASSERT_TRUE(held->close());
  }
  // The same directory without the sticky bit, and below, owned by user 65534, are both refused
  // with kLockDir.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_EQ(errorText(unmanaged.lockUpdate(true)), kLockDir);
  // The exception is the shared lock directory's alone.
  ASSERT_EQ(::chmod((tree / "legacy/releases/zorv-runtime").c_str(), 01777), 0);
  // Any error will do: the check is only that the sticky-bit exception does not reach the managed
  // release directory.
  EXPECT_NE(errorText(managed.lockUpdate(true)), "");
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(errorText(unmanaged.lockUpdate(true)), kLockDir);
}

}  // namespace
}  // namespace zorv::manager
