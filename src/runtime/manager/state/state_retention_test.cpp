#include "runtime/manager/state/state_retention.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/state_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::writeFile;
using testing::TestSQLiteState;

// 2027-01-15T12:00:00Z.
constexpr std::int64_t kNow = 1'800'000'000 - (1'800'000'000 % 86400) + 43200;
constexpr std::int64_t kMidnight = kNow - 43200;

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : sfs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = testing::validConfig();
    config.stateRoot = tree / "state";
    config.runtimeDataRoot = tree / "data-root";
    config.releaseRoot = tree / "releases";
    config.inbox = tree / "inbox";
    config.backupDays = 1;
    for (const char* d : {"data", "cache", "backups"}) sfs::create_directories(config.stateRoot + "/" + d);
    sfs::create_directories(config.runtimeDataRoot + "/data");
    auto db = database::OpenSQLite(config.runtimeDataRoot + "/data/archive.sqlite", true);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(database::Migrate(Context::background(), *db));
    db->close();
    auto built = NewSQLiteState<TestSQLiteState>("correct horse battery staple", {}, 0, 0, "", config,
                                                 std::make_shared<testing::RecordingStateNeighbours>(log));
    ASSERT_TRUE(built) << built.error().text();
    state = *built;
    state->clock = [this] { return clock; };
  }
  // A published backup whose manifest says it was created at `at`.
  Snapshot backupAt(time::Instant at) {
    clock = at;
    auto made = state->Snapshot(Context::background(), nullptr);
    EXPECT_TRUE(made) << made.error().text();
    clock = time::Instant::fromUnix(kNow);
    return made ? *made : Snapshot{};
  }
  [[nodiscard]] std::string backups() const { return config.stateRoot + "/backups"; }
  [[nodiscard]] std::string file(const Snapshot& s) const { return backups() + "/" + s.id + ".zorvstate"; }
  PruneResult prune(std::size_t limit = kRetentionInventoryLimit) {
    PruneResult r = detail::pruneBackups(Context::background(), *state, limit);
    // Whatever the outcome, the pass leaves no workspace behind.
    EXPECT_FALSE(sfs::exists(config.stateRoot + "/data/snapshot-workspace.json"));
    EXPECT_EQ(namesIn(config.stateRoot + "/cache"), std::vector<std::string>{});
    return r;
  }

  fs::testing::TestTree tree;
  Config config;
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  std::shared_ptr<TestSQLiteState> state;
  time::Instant clock = time::Instant::fromUnix(kNow);
};

TEST_F(RetentionTest, RemovesOnlyVerifiedOldUnprotectedBackups) {
  PruneResult empty = prune();
  ASSERT_TRUE(empty.status) << empty.status.error().text();
  EXPECT_TRUE(empty.removed.empty());

  // A single old backup stays: it is the newest.
  const Snapshot old = backupAt(time::Instant::fromUnix(kMidnight - 10 * 86400));
  EXPECT_TRUE(prune().removed.empty());

  const Snapshot lastSecond = backupAt(time::Instant::fromUnix(kMidnight - 1, 999'000'000));
  const Snapshot today = backupAt(time::Instant::fromUnix(kMidnight));
  const Snapshot newest = backupAt(time::Instant::fromUnix(kNow));
  // Left alone by the listing.
  writeFile(backups() + "/notes.txt", "x", 0600);
  writeFile(backups() + "/.pending-" + old.id, "x", 0600);
  sfs::create_directories(backups() + "/abnormal-" + old.id);
  writeFile(backups() + "/" + old.id, "x", 0600);

  // The activation journal's snapshot survives at any age.
  Manager journals;
  journals.config = config;
  journals.now = [] { return time::Instant::fromUnix(kNow); };
  journals.write = writeDocumentDurable;
  Journal j;
  j.operationId = "5b0c3a2e-7f1d-4c8a-9e6b-2d4f6a8c0e1f";
  j.operation = "activate";
  j.snapshot = old;
  ASSERT_TRUE(journals.save(j, "inactive"));
  PruneResult kept = prune();
  ASSERT_TRUE(kept.status) << kept.status.error().text();
  EXPECT_EQ(kept.removed, std::vector<std::string>{lastSecond.id});
  EXPECT_TRUE(sfs::exists(file(old)));
  ASSERT_EQ(::unlink(journals.journalPath().c_str()), 0);

  PruneResult r = prune();
  ASSERT_TRUE(r.status) << r.status.error().text();
  std::vector<std::string> want = {old.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(r.removed, want);
  EXPECT_FALSE(sfs::exists(file(old)));
  EXPECT_FALSE(sfs::exists(file(lastSecond)));
  EXPECT_TRUE(sfs::exists(file(today)));
  EXPECT_TRUE(sfs::exists(file(newest)));
  EXPECT_TRUE(sfs::exists(backups() + "/notes.txt"));
  EXPECT_TRUE(sfs::exists(backups() + "/abnormal-" + old.id));

  // A held state-operation lock refuses at once.
  auto unlock = state->operationLock();
  ASSERT_TRUE(unlock);
  PruneResult held = detail::pruneBackups(Context::background(), *state, kRetentionInventoryLimit);
  EXPECT_FALSE(held.status);
  (*unlock)();
}

TEST_F(RetentionTest, APassThatFindsAProblemRemovesNothing) {
  const Snapshot a = backupAt(time::Instant::fromUnix(kMidnight - 5 * 86400));
  const Snapshot b = backupAt(time::Instant::fromUnix(kMidnight - 4 * 86400));
  const Snapshot c = backupAt(time::Instant::fromUnix(kNow));
  const std::vector<std::string> all = namesIn(backups());

  // The inventory bound.
  PruneResult bounded = prune(2);
  ASSERT_FALSE(bounded.status);
  EXPECT_EQ(bounded.status.error().text(), "state retention inventory exceeds limit");

  // A backup that no longer verifies stops every pass the same way.
  const std::string bytes = fs::testing::slurp(file(b));
  std::string flipped = bytes;
  flipped[flipped.size() / 2] ^= 1;
  writeFile(file(b), flipped, 0600);
  for (int pass = 0; pass < 2; ++pass) {
    PruneResult refused = prune();
    ASSERT_FALSE(refused.status);
    EXPECT_EQ(refused.status.error().text(), "state retention refused: a backup needs investigation");
    EXPECT_TRUE(refused.removed.empty());
  }
  writeFile(file(b), bytes, 0600);

  // A link in place of a backup, without following it.
  const std::string link = backups() + "/0f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182.zorvstate";
  ASSERT_EQ(::symlink(file(c).c_str(), link.c_str()), 0);
  PruneResult linked = prune();
  ASSERT_FALSE(linked.status);
  EXPECT_EQ(linked.status.error().text(), "state entry must be regular, never link/device/socket");
  ::unlink(link.c_str());

  // A creation time more than five minutes ahead of the clock.
  clock = time::Instant::fromUnix(kNow - 360);
  PruneResult ahead = prune();
  ASSERT_FALSE(ahead.status);
  EXPECT_EQ(ahead.status.error().text(), "backup retention creation time invalid");
  EXPECT_EQ(namesIn(backups()), all);

  // Four minutes ahead is accepted; a cancelled pass stops before removing.
  clock = time::Instant::fromUnix(kNow - 240);
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  PruneResult cancelled = detail::pruneBackups(ctx, *state, kRetentionInventoryLimit);
  ASSERT_FALSE(cancelled.status);
  EXPECT_EQ(cancelled.status.error().text(), ctx.err().error().text());
  EXPECT_EQ(namesIn(backups()), all);
  PruneResult passed = prune();
  ASSERT_TRUE(passed.status) << passed.status.error().text();
  std::vector<std::string> want = {a.id, b.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(passed.removed, want);
}

}  // namespace
}  // namespace zorv::manager
