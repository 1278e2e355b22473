/*
 * Tests the durable file helpers. replaceDurable and syncDirectory are checked on success and on
 * missing paths, and publishDirectory is checked to refuse any existing target, even an empty one.
 * A crash table runs two writeDocumentDurable calls once per recorded step, either failing that
 * step with EIO or exiting right after it. It then checks that each document is wholly old or
 * wholly new, and that the second never turns new before the first. It also checks that a failed
 * run leaves no temporary file, and that each document takes the steps write, flush, rename and
 * directory flush.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/dir.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/publish_unix.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::fault::Action;
using fs::fault::Step;
using fs::testing::slurp;
using fs::testing::TestTree;

// The temporary file must be gone after the rename, and errors name the system call with its
// paths.
TEST(ReplaceDurableTest, ReplacesAndReportsRenameErrors) {
  TestTree t;
  std::ofstream(t / "pointer.json") << "old";
  std::ofstream(t / ".pointer.tmp") << "new";
  ASSERT_TRUE(replaceDurable(t / ".pointer.tmp", t / "pointer.json"));
  EXPECT_EQ(slurp(t / "pointer.json"), "new");
  EXPECT_FALSE(std::filesystem::exists(t / ".pointer.tmp"));

  // A missing source fails at the rename, before any directory sync.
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
    // Both the empty and the full target are refused with EEXIST, and the stage stays where it
    // was.
    EXPECT_EQ(r.error().text(), "file exists");
    EXPECT_TRUE(std::filesystem::exists(t / "stage/bin"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(t / "emptyRelease"));
  EXPECT_TRUE(std::filesystem::exists(t / "fullRelease/keep"));

  ASSERT_TRUE(publishDirectory(t / "stage", t / "release-1"));
  EXPECT_TRUE(std::filesystem::exists(t / "release-1/bin"));
  // On success the stage is moved, not copied: its old name no longer exists.
  EXPECT_FALSE(std::filesystem::exists(t / "stage"));
}

// Two documents replaced one after the other, as an operation saves its
// journal and then its pointer. Each N of the table either fails step N with
// EIO or ends the process right after it; the documents must then be wholly
// old or wholly new, the second never new before the first.
TEST(DurableCrashTable, TwoDocumentsAreOldOrNewAtEveryStep) {
  TestTree t;
  const std::string dir = t / "docs";
  const std::string first = dir + "/first.json";
  const std::string second = dir + "/second.json";
  // The new second document is longer than the old one, so a mix of old and new bytes cannot equal
  // either whole value.
  const std::string oldFirst = R"({"v":"first, as it was"})", newFirst = R"({"v":"first, replaced"})";
  const std::string oldSecond = R"({"v":"second, as it was"})",
                    newSecond = R"({"v":"second, replaced by a longer one"})";
  // The steps of one document: write, flush, rename, directory flush.
  constexpr std::uint64_t kFirstRename = 3, kSecondRename = 7, kSteps = 8;

  for (Action action : {Action::fail, Action::exit}) {
    SCOPED_TRACE(action == Action::fail ? "fail" : "exit");
    fs::testing::CrashTable table;
    table.action = action;
    table.prefix = dir;
    // Runs before every numbered run, restoring both old documents in a fresh directory.
    table.prepare = [&] {
      ASSERT_TRUE(fs::removeAll(dir));
      std::filesystem::create_directories(dir);
      std::ofstream(first) << oldFirst << "\n";
      std::ofstream(second) << oldSecond << "\n";
    };
    // The second write starts only once the first has returned ok, so any failure in the first
    // leaves the second old.
    table.operation = [&]() -> Status {
      ZORV_TRY(writeDocumentDurable(first, newFirst, 0600, 4096));
      return writeDocumentDurable(second, newSecond, 0600, 4096);
    };
    table.check = [&](const fs::testing::CrashRun& run) {
      SCOPED_TRACE(run.n);
      // The last step whose effect may stand.
      std::uint64_t done = !run.reached ? kSteps : action == Action::exit ? run.n : run.n - 1;
      // done counts the steps whose effects may stand, numbered from 1: all eight when the run
      // never reached step n, n on exit, n - 1 on fail. Exiting after step 3 gives done 3, so
      // first is new and second old; failing step 3 gives done 2, so both are old. The expected
      // text ends in the newline that both prepare and writeDocumentDurable add.
      EXPECT_EQ(slurp(first), (done >= kFirstRename ? newFirst : oldFirst) + "\n");
      EXPECT_EQ(slurp(second), (done >= kSecondRename ? newSecond : oldSecond) + "\n");
      // After an exit nothing removes the temporary file, so the file count applies only to
      // failures.
      if (action == Action::exit) return;
      // A failed write leaves no temporary file behind.
      std::size_t files = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
      EXPECT_EQ(files, 2u);
      // A run past the last step is the unfaulted run, which must succeed.
      if (!run.reached) {
        EXPECT_FALSE(run.error.has_value());
        return;
      }
      // Steps are numbered from 1, so step n is steps[n - 1]. The expected error names a rename
      // with both paths and a write by its path. Both flush kinds are named "sync".
      const fs::testing::SeenStep& s = run.steps[run.n - 1];
      const std::string what = s.step == Step::rename
                                   ? fmt::format("rename {} {}", s.path, s.other)
                                   : fmt::format("{} {}", s.step == Step::write ? "write" : "sync", s.path);
      EXPECT_EQ(run.error, what + ": input/output error");
    };

    auto steps = fs::testing::runCrashTable(table);
    ASSERT_TRUE(steps.has_value()) << steps.error().text();
    // Exactly four steps per document, and nothing else reaches the gate.
    ASSERT_EQ(steps->size(), kSteps);
    for (std::size_t doc = 0; doc < 2; ++doc) {
      const std::string& target = doc == 0 ? first : second;
      // Each document's steps start at doc * 4. The same ".state-" temporary file in the target's
      // directory is written, flushed and renamed onto the target, and then that directory is
      // flushed.
      const fs::testing::SeenStep* s = &(*steps)[doc * 4];
      const std::string tmp = s[0].path;
      EXPECT_TRUE(tmp.starts_with(dir + "/.state-")) << tmp;
      EXPECT_EQ(s[0].step, Step::write);
      EXPECT_EQ(s[1].step, Step::flush);
      EXPECT_EQ(s[1].path, tmp);
      EXPECT_EQ(s[2].step, Step::rename);
      EXPECT_EQ(s[2].path, tmp);
      EXPECT_EQ(s[2].other, target);
      EXPECT_EQ(s[3].step, Step::dirFlush);
      EXPECT_EQ(s[3].path, dir);
    }
  }
}

}  // namespace
}  // namespace zorv::manager
