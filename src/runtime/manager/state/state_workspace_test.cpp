/*
 * Tests the workspace functions against a temporary state root that holds data, cache and backups
 * directories, checking record bytes, file modes and which entries remain. Fixture helpers build
 * the same paths the code builds and can plant a leftover workspace with a record, a populated
 * scratch tree and a pending file. fs::fault makes a chosen filesystem step under a path prefix
 * fail or exit. The crash table repeats an operation stopped at each of its steps, then runs a
 * recovery and a check. The lock tests take the state-operation lock through
 * lockfile::CreateLockFile, as recovery does.
 */
#include "runtime/manager/state/state_workspace.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs/dir.hpp"
#include "base/fs/fault.hpp"
#include "core/lockfile/lockfile.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::writeFile;

// A fixed canonical UUID for planted workspaces, so a freshly drawn id can be told apart from it.
const std::string kOldId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kInvalid = "invalid state backup workspace; investigation required";

// 8-4-4-4-12 lower-case hex digits.
bool canonicalUuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symlink, so a dangling link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t permOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Masking with 07777 drops the file-type bits and keeps the permission and special bits, so a
  // directory made with 0700 compares equal to 0700.
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  // Sorted so that listings compare equal whatever order the directory returns.
  std::sort(names.begin(), names.end());
  return names;
}

// The state-operation lock as the state controller takes it.
OperationLock lockAt(const std::string& path) {
  // Sharing the File through shared_ptr keeps the closure copyable, as std::function requires; the
  // lock is held until the returned function closes it.
  return [path]() -> Result<std::function<void()>> {
    auto held = std::make_shared<fs::File>(ZORV_TRY(lockfile::CreateLockFile(path)));
    return std::function<void()>([held] { (void)held->close(); });
  };
}

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = testing::validConfig();
    config_.stateRoot = tree_ / "state";
    reset();
  }

  // An empty state root: data, cache and backups.
  void reset() {
    // Removing the whole root first gives every case a fresh tree, with no entries left by an
    // earlier loop pass.
    ASSERT_TRUE(fs::removeAll(config_.stateRoot));
    for (const char* d : {"data", "cache", "backups"}) {
      std::filesystem::create_directories(config_.stateRoot + "/" + d);
    }
  }

  [[nodiscard]] std::string at(std::string_view rel) const {
    return config_.stateRoot + "/" + std::string(rel);
  }
  [[nodiscard]] std::string record() const { return at("data/snapshot-workspace.json"); }
  [[nodiscard]] std::string scratch(const std::string& id) const { return at("cache/.snapshot-" + id); }
  [[nodiscard]] std::string pending(const std::string& id) const { return at("backups/.pending-" + id); }

  // Mode 0600 matches what begin writes.
  void writeRecord(std::string_view body) { writeFile(record(), body, 0600); }

  // A workspace as a backup in progress leaves it: the record, a scratch
  // directory with content and a pending archive.
  void leaveWorkspace(const std::string& id) {
    // The identity fields must match testing::validConfig, since load refuses a record of another
    // project or profile.
    writeRecord(fmt::format(R"({{"formatVersion":1,"projectId":"plant-7","profileId":"line.a","id":"{}",)"
                            R"("live":true}})",
                            id));
    std::filesystem::create_directories(scratch(id) + "/state/data");
    writeFile(scratch(id) + "/database.gz", "db");
    writeFile(scratch(id) + "/state/data/x", "x");
    writeFile(pending(id), "partial archive", 0600);
  }

  void expectNoWorkspace() {
    EXPECT_FALSE(exists(record()));
    EXPECT_EQ(namesIn(at("cache")), std::vector<std::string>{});
    EXPECT_EQ(namesIn(at("backups")), std::vector<std::string>{});
  }

  fs::testing::TestTree tree_;
  Config config_;
};

TEST_F(WorkspaceTest, BeginWritesTheRecordAndTheScratchDirectory) {
  for (bool live : {false, true}) {
    SCOPED_TRACE(live);
    auto begun = beginSnapshotWorkspace(config_, live);
    ASSERT_TRUE(begun) << begun.error().text();
    EXPECT_TRUE(canonicalUuid(begun->id)) << begun->id;
    EXPECT_EQ(begun->scratchDir, scratch(begun->id));
    EXPECT_EQ(permOf(begun->scratchDir), 0700u);
    EXPECT_EQ(permOf(record()), 0600u);
    // Pins the writer's exact output: two-space indent, key order as declared in jsonFields, and a
    // trailing newline; fmt prints live as true or false.
    EXPECT_EQ(slurp(record()),
              fmt::format("{{\n  \"formatVersion\": 1,\n  \"projectId\": \"plant-7\",\n"
                          "  \"profileId\": \"line.a\",\n  \"id\": \"{}\",\n  \"live\": {}\n}}\n",
                          begun->id, live));
    auto loaded = loadSnapshotWorkspace(config_);
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_TRUE(loaded->has_value());
    // Compares every field through the defaulted operator==.
    EXPECT_EQ(**loaded, (snapshotWorkspace{1, config_.identity, begun->id, live}));
    ASSERT_TRUE(clearSnapshotWorkspace(config_));
    expectNoWorkspace();
  }
}

TEST_F(WorkspaceTest, NoRecordIsNoWorkspace) {
  auto loaded = loadSnapshotWorkspace(config_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(clearSnapshotWorkspace(config_));
  // With no record, recovery only takes and releases the lock.
  EXPECT_TRUE(RecoverBackupWorkspace(config_, lockAt(at("data/state-operation.lock"))));
}

TEST_F(WorkspaceTest, AnUnreadableRecordBlocksBeginClearAndRecovery) {
  // The valid body from which the unknown-key and duplicate-key variants are made by replacing its
  // closing brace.
  const std::string good = fmt::format(
      R"({{"formatVersion":1,"projectId":"plant-7","profileId":"line.a","id":"{}","live":false}})", kOldId);
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"another project",
       fmt::format(
           R"({{"formatVersion":1,"projectId":"plant-8","profileId":"line.a","id":"{}","live":false}})",
           kOldId)},
      {"another profile",
       fmt::format(
           R"({{"formatVersion":1,"projectId":"plant-7","profileId":"line.b","id":"{}","live":false}})",
           kOldId)},
      {"non-UUID id",
       R"({"formatVersion":1,"projectId":"plant-7","profileId":"line.a","id":"../../etc","live":false})"},
      {"empty id", R"({"formatVersion":1,"projectId":"plant-7","profileId":"line.a","id":"","live":false})"},
      {"format 2",
       fmt::format(
           R"({{"formatVersion":2,"projectId":"plant-7","profileId":"line.a","id":"{}","live":false}})",
           kOldId)},
      {"format missing",
       fmt::format(R"({{"projectId":"plant-7","profileId":"line.a","id":"{}","live":false}})", kOldId)},
      {"unknown key", good.substr(0, good.size() - 1) + R"(,"scratch":"/tmp"})"},
      {"duplicate key", good.substr(0, good.size() - 1) + R"(,"live":true})"},
      {"not JSON", "{"},
      {"trailing content", good + "{}"},
  };
  // Each pass plants an unacceptable record beside real entries; all four entry points must return
  // the same error and leave the record, scratch and pending untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    writeRecord(c.body);
    std::filesystem::create_directories(scratch(kOldId));
    writeFile(pending(kOldId), "partial");

    auto loaded = loadSnapshotWorkspace(config_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), kInvalid);
    Status cleared = clearSnapshotWorkspace(config_);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().text(), kInvalid);
    auto begun = beginSnapshotWorkspace(config_, true);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().text(), kInvalid);
    Status recovered = RecoverBackupWorkspace(config_, lockAt(at("data/state-operation.lock")));
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().text(), kInvalid);

    EXPECT_EQ(slurp(record()), c.body);
    EXPECT_TRUE(exists(scratch(kOldId)));
    EXPECT_TRUE(exists(pending(kOldId)));
  }
}

TEST_F(WorkspaceTest, AnAcceptedUuidFormStillNamesOnlyItsOwnEntries) {
  // The braced form names the workspace's entries as it is written.
  const std::string id = "{" + kOldId + "}";
  leaveWorkspace(id);
  writeFile(pending(kOldId), "another backup's pending file");
  ASSERT_TRUE(clearSnapshotWorkspace(config_));
  EXPECT_FALSE(exists(record()));
  EXPECT_FALSE(exists(scratch(id)));
  EXPECT_FALSE(exists(pending(id)));
  EXPECT_TRUE(exists(pending(kOldId)));
}

TEST_F(WorkspaceTest, BeginRemovesTheWorkspaceLeftBehindButNoFinishedBackup) {
  leaveWorkspace(kOldId);
  // A finished archive carries the id without the .pending- prefix, so it is not part of the
  // workspace and must survive begin.
  writeFile(at("backups/" + kOldId + ".zorvstate"), "published");
  auto begun = beginSnapshotWorkspace(config_, false);
  ASSERT_TRUE(begun) << begun.error().text();
  EXPECT_NE(begun->id, kOldId);
  EXPECT_EQ(namesIn(at("cache")), std::vector<std::string>{".snapshot-" + begun->id});
  EXPECT_EQ(namesIn(at("backups")), std::vector<std::string>{kOldId + ".zorvstate"});
  auto loaded = loadSnapshotWorkspace(config_);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->id, begun->id);
}

TEST_F(WorkspaceTest, ClearingCompletesOneStoppedHalfWay) {
  struct Case {
    const char* what;
    bool scratchLeft;
    bool pendingLeft;
  } cases[] = {
      {"all left", true, true},
      {"scratch removed", false, true},
      {"scratch and pending removed", false, false},
      {"pending never written", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    leaveWorkspace(kOldId);
    if (!c.scratchLeft) {
      ASSERT_TRUE(fs::removeAll(scratch(kOldId)));
    }
    if (!c.pendingLeft) {
      ASSERT_TRUE(fs::removeFile(pending(kOldId)));
    }
    Status cleared = clearSnapshotWorkspace(config_);
    ASSERT_TRUE(cleared) << cleared.error().text();
    expectNoWorkspace();
  }
}

TEST_F(WorkspaceTest, ClearingStopsAtItsFirstErrorAndKeepsTheRecord) {
  leaveWorkspace(kOldId);
  // A pending entry that cannot be unlinked as a file.
  ASSERT_TRUE(fs::removeFile(pending(kOldId)));
  // A directory in the pending slot makes removeFile fail; the scratch tree was removed before it,
  // and the record is kept so the next clearing retries.
  std::filesystem::create_directories(pending(kOldId));
  Status cleared = clearSnapshotWorkspace(config_);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().text(), fmt::format("remove {}: is a directory", pending(kOldId)));
  EXPECT_TRUE(exists(record()));
  EXPECT_FALSE(exists(scratch(kOldId)));
}

TEST_F(WorkspaceTest, BeginThatCannotMakeItsScratchDirectoryLeavesNoRecord) {
  leaveWorkspace(kOldId);
  // The first step beneath cache that begin takes after clearing the old
  // workspace is its mkdir.
  std::uint64_t oldSteps = 0;
  // The first run only counts clearing's steps under cache; the second fails the step right after
  // them, the mkdir, with EIO.
  fs::fault::arm({.at = 0, .prefix = at("cache")});
  ASSERT_TRUE(clearSnapshotWorkspace(config_));
  oldSteps = fs::fault::counted();
  leaveWorkspace(kOldId);
  fs::fault::arm({.at = oldSteps + 1, .action = fs::fault::Action::fail, .prefix = at("cache")});
  auto begun = beginSnapshotWorkspace(config_, true);
  fs::fault::disarm();
  ASSERT_FALSE(begun);
  const std::string& text = begun.error().text();
  EXPECT_TRUE(text.starts_with("mkdir " + at("cache/.snapshot-"))) << text;
  EXPECT_TRUE(text.ends_with(": input/output error")) << text;
  EXPECT_EQ(begun.error().sysErrno(), EIO);
  // Begin's own clean-up after the failed mkdir must have removed its record as well as the old
  // workspace.
  expectNoWorkspace();
}

TEST_F(WorkspaceTest, RecoveryIsRefusedWhileTheOperationLockIsHeld) {
  leaveWorkspace(kOldId);
  const std::string lock = at("data/state-operation.lock");
  // A second holder of the lock, so recovery's attempt is refused rather than waited for.
  auto held = lockfile::CreateLockFile(lock);
  ASSERT_TRUE(held) << held.error().text();
  Status refused = RecoverBackupWorkspace(config_, lockAt(lock));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "resource temporarily unavailable");
  EXPECT_TRUE(exists(record()));
  EXPECT_TRUE(exists(pending(kOldId)));

  ASSERT_TRUE(held->close());
  ASSERT_TRUE(RecoverBackupWorkspace(config_, lockAt(lock)));
  expectNoWorkspace();
  // Released again: the lock can be taken at once.
  EXPECT_TRUE(lockfile::CreateLockFile(lock));
}

// Begin and clear stopped after each of their durable steps, or failing at
// it; the next recovery or begin leaves nothing of the old workspace.
TEST_F(WorkspaceTest, CrashAtEveryStepIsRecovered) {
  enum class Op { begin, clear };
  enum class Recovery { recover, begin };
  struct Case {
    Op op;
    Recovery recovery;
    fs::fault::Action action;
  };
  std::vector<Case> cases;
  for (Op op : {Op::begin, Op::clear}) {
    // Six cases in all: each operation stopped by exit and followed by recovery or by a new begin,
    // plus each stopped by a failure and followed by recovery.
    for (Recovery r : {Recovery::recover, Recovery::begin}) cases.push_back({op, r, fs::fault::Action::exit});
    // A failed step returns its error through the operation's own clean-up.
    cases.push_back({op, Recovery::recover, fs::fault::Action::fail});
  }
  const std::string lock = at("data/state-operation.lock");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} then {}, {}", c.op == Op::begin ? "begin" : "clear",
                             c.recovery == Recovery::recover ? "recovery" : "begin",
                             c.action == fs::fault::Action::exit ? "exit" : "fail"));
    std::string newId;
    fs::testing::CrashTable table;
    table.action = c.action;
    table.prefix = config_.stateRoot;
    // Each run starts from a fresh tree with the old workspace planted.
    table.prepare = [&] {
      reset();
      leaveWorkspace(kOldId);
    };
    table.operation = [&]() -> Status {
      if (c.op == Op::clear) return clearSnapshotWorkspace(config_);
      ZORV_TRY(beginSnapshotWorkspace(config_, true));
      return ok();
    };
    table.recover = [&](const fs::testing::CrashRun&) -> Status {
      if (c.recovery == Recovery::recover) return RecoverBackupWorkspace(config_, lockAt(lock));
      // The new begin passes live=false, unlike the stopped begin, so the check can tell its
      // record from any record the stopped run left.
      BegunWorkspace begun = ZORV_TRY(beginSnapshotWorkspace(config_, false));
      newId = begun.id;
      return ok();
    };
    // Backups must always end empty; after recovery no record or scratch remains, and after a new
    // begin only its own record and scratch directory remain.
    table.check = [&](const fs::testing::CrashRun& run) {
      SCOPED_TRACE(run.n);
      EXPECT_EQ(namesIn(at("backups")), std::vector<std::string>{});
      if (c.recovery == Recovery::recover) {
        EXPECT_FALSE(exists(record()));
        EXPECT_EQ(namesIn(at("cache")), std::vector<std::string>{});
        return;
      }
      auto loaded = loadSnapshotWorkspace(config_);
      ASSERT_TRUE(loaded && loaded->has_value());
      EXPECT_EQ((*loaded)->id, newId);
      EXPECT_FALSE((*loaded)->live);
      EXPECT_EQ(namesIn(at("cache")), std::vector<std::string>{".snapshot-" + newId});
    };
    auto steps = fs::testing::runCrashTable(table);
    ASSERT_TRUE(steps) << steps.error().text();

    // Only clearing's step list is compared, because begin's paths hold a freshly drawn id.
    if (c.op != Op::clear) continue;
    // The record goes last, so that a clearing stopped anywhere is repeated.
    std::vector<std::string> seen;
    for (const auto& s : *steps) {
      seen.push_back(
          fmt::format("{} {}", fs::fault::stepName(s.step), s.path.substr(config_.stateRoot.size() + 1)));
    }
    const std::string sc = "cache/.snapshot-" + kOldId;
    // The scratch tree goes depth-first, files before their parents, then the pending file, the
    // flushes of cache and backups, and last the record and its directory flush.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "unlink " + sc + "/database.gz",
                        "unlink " + sc + "/state/data/x",
                        "unlink " + sc + "/state/data",
                        "unlink " + sc + "/state",
                        "unlink " + sc,
                        "unlink backups/.pending-" + kOldId,
                        "dir-flush cache",
                        "dir-flush backups",
                        "unlink data/snapshot-workspace.json",
                        "dir-flush data",
                    }));
  }
}

}  // namespace
}  // namespace zorv::manager
