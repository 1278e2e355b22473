/*
 * Tests the fault hook by arming a plan in this process, calling real wrappers on a temporary
 * tree, and then checking the count, the error text, the state left on disk, the trace records and
 * the callback's view. Each test scopes an Armed guard so that the hook is lowered before the test
 * makes its own checks. Between them the tests cover four behaviors: failure at step 1 for each
 * wrapper, counting only beneath a prefix with tracing, callbacks after each counted step, and
 * inertness once disarmed.
 */
#include "base/fs/fault.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/beneath.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::fs {
namespace {

using testing::TestTree;
namespace fsys = std::filesystem;

// Arms the hook in this process for one test and lowers it on every way out.
class Armed {
 public:
  // arm also resets the count to 0. The destructor disarms even when an ASSERT leaves the scope
  // early.
  explicit Armed(fault::Plan plan) { fault::arm(std::move(plan)); }
  ~Armed() { fault::disarm(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

// Every wrapper that makes a durable step fails at its step with the error
// it gives for EIO and leaves the file system as it was.
TEST(FaultHook, EachWrapperFailsItsStepWithItsOwnErrorAndChangesNothing) {
  TestTree t;
  std::ofstream(t / "file") << "old";
  fsys::create_directories(t / "dir");
  // This suffix matches the ": text" that the wrappers add for EIO after their "op path" part.
  const std::string eio = ": input/output error";

  struct Case {
    std::string name;
    fault::Step step;
    std::function<Status()> run;
    std::string error;
  };
  auto root = Root::open(t.path());
  ASSERT_TRUE(root.has_value());
  auto file = open(t / "file", O_WRONLY | O_APPEND);
  ASSERT_TRUE(file.has_value());
  auto top = openDirectory(t.path());
  ASSERT_TRUE(top.has_value());
  // The renameNoReplace cases expect the bare system text because those wrappers build their
  // errors with Error::sysBare.
  const std::vector<Case> cases = {
      {"write", fault::Step::write, [&] { return file->write("new"); }, "write " + (t / "file") + eio},
      {"sync", fault::Step::flush, [&] { return file->sync(); }, "sync " + (t / "file") + eio},
      {"syncDirectory", fault::Step::dirFlush, [&] { return syncDirectory(t.path()); },
       "sync " + t.path() + eio},
      {"rename", fault::Step::rename, [&] { return rename(t / "file", t / "moved"); },
       "rename " + (t / "file") + " " + (t / "moved") + eio},
      {"renameNoReplace", fault::Step::rename, [&] { return renameNoReplace(t / "file", t / "moved"); },
       "input/output error"},
      {"renameNoReplaceAt", fault::Step::rename, [&] { return renameNoReplaceAt(*top, "file", "moved"); },
       "input/output error"},
      {"remove", fault::Step::unlink, [&] { return remove(t / "file"); }, "remove " + (t / "file") + eio},
      {"removeFile", fault::Step::unlink, [&] { return removeFile(t / "file"); },
       "remove " + (t / "file") + eio},
      {"mkdir", fault::Step::mkdir, [&] { return mkdir(t / "made", 0700); }, "mkdir " + (t / "made") + eio},
      {"Root::mkdir", fault::Step::mkdir, [&] { return root->mkdir("dir/made", 0700); },
       "mkdirat dir/made" + eio},
      {"Root::remove", fault::Step::unlink, [&] { return root->remove("dir"); }, "unlinkat dir" + eio},
      {"Root::link", fault::Step::link, [&] { return root->link("file", "dir/linked"); },
       "linkat file dir/linked" + eio},
      {"makeDirectoryAt", fault::Step::mkdir,
       [&]() -> Status {
         // ZORV_TRY returns early on failure; on success the lambda discards the value and returns
         // ok() so that it fits the case's Status signature.
         ZORV_TRY(makeDirectoryAt(*top, "made", {.mode = 0700, .exactMode = true, .owner = {}}));
         return ok();
       },
       "mkdir " + (t / "made") + eio},
      {"removeTreeAt", fault::Step::unlink, [&] { return removeTreeAt(*top, "dir"); },
       "remove " + (t / "dir") + eio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st;
    {
      // With at = 1 and no prefix, the first gate any wrapper reaches fails. The hook is disarmed
      // at the closing brace, before the checks below run.
      Armed armed({.at = 1, .action = fault::Action::fail, .prefix = {}, .traceFd = -1});
      st = c.run();
      // A count of exactly 1 shows that the wrapper returned at its gate without reaching another
      // counted step.
      EXPECT_EQ(fault::counted(), 1u);
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(st.error().sysErrno(), EIO);
    // The gate fails before the system call runs, so the file, the directory and every target name
    // are left as they were.
    EXPECT_EQ(testing::slurp(t / "file"), "old");
    EXPECT_TRUE(fsys::is_directory(t / "dir"));
    EXPECT_FALSE(fsys::exists(t / "moved") || fsys::exists(t / "made") || fsys::exists(t / "dir/made") ||
                 fsys::exists(t / "dir/linked"));
  }
}

// The trace names each step with absolute paths whatever form the wrapper
// was given, and a prefix leaves other paths uncounted.
TEST(FaultHook, TracesAbsolutePathsAndCountsOnlyBeneathThePrefix) {
  TestTree t;
  fsys::create_directories(t / "in");
  fsys::create_directories(t / "inside");
  std::ofstream(t / "out") << "x";
  // An in-memory file holds the trace. The hook's writes advance its offset, which is why the
  // trace is read back with pread at offset 0.
  int trace = ::memfd_create("trace", MFD_CLOEXEC);
  ASSERT_GE(trace, 0);
  UniqueFd traceFd(trace);
  auto root = Root::open(t.path());
  ASSERT_TRUE(root.has_value());
  {
    // at = 0 only counts. arm cleans the trailing slash off the prefix, and beneath then requires
    // a '/' after the prefix, so "inside" does not match "in".
    Armed armed({.at = 0, .action = fault::Action::fail, .prefix = t / "in/", .traceFd = trace});
    ASSERT_TRUE(root->mkdir("in/a", 0700));
    ASSERT_TRUE(mkdir(t / "inside/b", 0700));  // a sibling sharing the prefix's letters
    // The source lies outside the prefix, but the destination is beneath it, and either path is
    // enough for the step to count.
    ASSERT_TRUE(rename(t / "out", t / "in/out"));
    ASSERT_TRUE(syncDirectory(t / "in"));
    // Three steps count: mkdir in/a, the rename and the directory flush. The opens inside
    // syncDirectory pass no gate.
    EXPECT_EQ(fault::counted(), 3u);
  }
  std::string got(4096, '\0');
  ssize_t n = ::pread(trace, got.data(), got.size(), 0);
  ASSERT_GT(n, 0);
  got.resize(static_cast<std::size_t>(n));
  using namespace std::string_literals;
  // Each record has three NUL-terminated fields; only the rename's second field is non-empty. in/a
  // was given relative to the root descriptor and is traced as an absolute path.
  EXPECT_EQ(got, "mkdir\0"s + (t / "in/a") + "\0\0"s + "rename\0"s + (t / "out") + "\0"s + (t / "in/out") +
                     "\0"s + "dir-flush\0"s + (t / "in") + "\0\0"s);
}

// The callback comes after each counted step, once its effect is there
// (a failed step's too), and its own steps count for nothing.
TEST(FaultHook, CallsBackAfterEachCountedStep) {
  TestTree t;
  std::vector<std::string> seen;
  {
    Armed armed({.at = 2,
                 .action = fault::Action::fail,
                 .prefix = t / "in",
                 .traceFd = -1,
                 .afterStep = [&](std::uint64_t n) {
                   // This records the step number together with which of in/a and in/b exist at
                   // that moment.
                   seen.push_back(std::to_string(n) + (fsys::exists(t / "in/a") ? " a" : "") +
                                  (fsys::exists(t / "in/b") ? " b" : ""));
                   // This mkdir runs with the callback flag set, so the hook neither counts it nor
                   // fails it.
                   EXPECT_TRUE(mkdir(t / ("in/made-" + std::to_string(n)), 0700));
                 }});
    // std::filesystem bypasses the wrappers, so creating in does not count.
    ASSERT_TRUE(fsys::create_directories(t / "in"));
    EXPECT_TRUE(mkdir(t / "in/a", 0700));
    // Counted step 2 fails with EIO before its mkdir, yet the callback still runs and sees "2 a"
    // without b.
    EXPECT_FALSE(mkdir(t / "in/b", 0700));
    EXPECT_TRUE(mkdir(t / "in/c", 0700));
    // out is outside the prefix, so only a, b and c count: 3 in total.
    EXPECT_TRUE(mkdir(t / "out", 0700));
    EXPECT_EQ(fault::counted(), 3u);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1 a", "2 a", "3 a"}));
  EXPECT_TRUE(fsys::exists(t / "in/made-3"));
}

// Unarmed, nothing counts and nothing fails.
TEST(FaultHook, DisarmedIsInert) {
  TestTree t;
  { Armed armed({.at = 1, .action = fault::Action::fail, .prefix = {}, .traceFd = -1}); }
  // Once disarmed, Gate skips reach entirely and the count stays at the 0 that arm set.
  EXPECT_TRUE(mkdir(t / "d", 0700));
  EXPECT_TRUE(syncDirectory(t / "d"));
  EXPECT_EQ(fault::counted(), 0u);
}

}  // namespace
}  // namespace zorv::fs
