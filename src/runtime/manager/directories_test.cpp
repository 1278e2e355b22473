#include "runtime/manager/directories.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t permOf(const std::string& p) { return fs::lstat(p).value().perm(); }

TEST(MkdirAllExactTest, ExactModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (Case c : {Case{022, 0700}, Case{077, 0755}, Case{0, 0750}}) {
    TestTree t;
    UmaskGuard g(c.umask);
    ASSERT_TRUE(mkdirAllExact(t / "a/b/c", c.mode));
    for (std::string p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(permOf(t / p), c.mode) << p;
  }
}

TEST(MkdirAllExactTest, ExistingEntries) {
  TestTree t;
  ASSERT_EQ(::mkdir((t / "open").c_str(), 0755), 0);
  ASSERT_TRUE(mkdirAllExact(t / "open", 0700));
  EXPECT_EQ(permOf(t / "open"), 0755u);
  ASSERT_TRUE(mkdirAllExact(t / "open/new", 0700));
  EXPECT_EQ(permOf(t / "open"), 0755u);
  EXPECT_EQ(permOf(t / "open/new"), 0700u);

  std::ofstream(t / "file") << "x";
  ASSERT_EQ(::symlink("open", (t / "link").c_str()), 0);
  EXPECT_EQ(mkdirAllExact(t / "file", 0700).error().text(), "directory required: " + (t / "file"));
  EXPECT_EQ(mkdirAllExact(t / "link", 0700).error().text(), "directory required: " + (t / "link"));
  // Below a file the lstat itself fails, and only absence leads to a create.
  EXPECT_EQ(mkdirAllExact(t / "file/x/y", 0700).error().text(),
            "lstat " + (t / "file/x/y") + ": not a directory");
}

// A stop or an I/O error at any step leaves each directory of the chain
// absent or whole (its mode set whatever the umask, its owner the
// creator's), and the next run completes the chain.
TEST(MkdirAllExactTest, AStopAtEachStepLeavesNoDirectoryOrAWholeOne) {
  TestTree t;
  const std::string root = t / "crash";
  const std::vector<std::string> chain = {root + "/a", root + "/a/b", root + "/a/b/c"};
  // The umask takes bits the mode asks for: a directory never given its
  // mode shows.
  UmaskGuard g(077);
  for (fs::fault::Action action : {fs::fault::Action::exit, fs::fault::Action::fail}) {
    SCOPED_TRACE(action == fs::fault::Action::exit ? "exit" : "fail");
    fs::testing::CrashTable table;
    table.action = action;
    table.prefix = root;
    table.prepare = [&] {
      ASSERT_TRUE(fs::removeAll(root));
      ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    };
    table.operation = [&] { return mkdirAllExact(chain.back(), 0755); };
    table.recover = [&](const fs::testing::CrashRun& run) -> Status {
      SCOPED_TRACE(run.n);
      for (const std::string& p : chain) {
        auto st = fs::lstat(p);
        if (!st) {
          EXPECT_TRUE(st.error().isNotFound()) << p << ": " << st.error().text();
          continue;
        }
        EXPECT_TRUE(st->isDir()) << p;
        EXPECT_EQ(st->perm(), 0755u) << p;
        EXPECT_EQ(st->uid, ::geteuid()) << p;
      }
      return mkdirAllExact(chain.back(), 0755);
    };
    table.check = [&](const fs::testing::CrashRun& run) {
      SCOPED_TRACE(run.n);
      for (const std::string& p : chain) EXPECT_EQ(permOf(p), 0755u) << p;
    };
    auto steps = fs::testing::runCrashTable(table);
    ASSERT_TRUE(steps) << steps.error().text();
  }
}

TEST(CheckSpaceTest, AvailableBytesAreEnough) {
  TestTree t;
  EXPECT_TRUE(checkSpace(t.path(), 0));
  EXPECT_EQ(checkSpace(t.path(), UINT64_MAX).error().text(),
            "insufficient space for verified release and recovery reserve");
  EXPECT_EQ(checkSpace(t / "missing", 1).error().text(), "no such file or directory");

  // Free space moves while other processes write: the exact count must pass
  // on at least one of a few tries on a quiet file system.
  bool exactPassed = false;
  for (int i = 0; i < 5 && !exactPassed; ++i) {
    struct statfs sf {};
    ASSERT_EQ(::statfs("/dev/shm", &sf), 0);
    std::uint64_t avail = static_cast<std::uint64_t>(sf.f_bavail) * static_cast<std::uint64_t>(sf.f_bsize);
    exactPassed = checkSpace("/dev/shm", avail).has_value() && !checkSpace("/dev/shm", avail + 1).has_value();
  }
  EXPECT_TRUE(exactPassed);
}

}  // namespace
}  // namespace zorv::manager
