/*
 * Tests the backup retention pass through detail::pruneBackups and SQLiteState::Prune on a fixture
 * that writes backups with chosen creation times against a clock it controls. The tests check
 * which backups go: protection of the newest backup and of the backups that journals name, the
 * UTC-day cut-off, and the id order of removals. They also check that any problem found during the
 * listing, the verification, the journal reads or the workspace record stops the pass before
 * anything is removed. Fault plans and crash tables inject I/O errors and crashes at each recorded
 * filesystem step. They then require the removals to form a prefix of the sorted plan, and
 * recovery to leave no workspace record and an empty cache. Two hooks, one for the verification
 * steps and one for removals, let tests act at exact points, and TearDown resets both.
 */
#include "runtime/manager/state/state_retention.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fault.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/state/state_restore.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "runtime/manager/state/state_verify.hpp"
#include "tests/support/backup_oracle.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/migration_builder.hpp"
#include "tests/support/retention_fixture.hpp"
#include "tests/support/state_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::writeFile;
using testing::TestSQLiteState;
using testing::retention::kMidnight;
using testing::retention::kNow;
using testing::retention::kPassphrase;

// The error text expected when a name shaped like a backup is a link, a directory or a FIFO; it is
// compared inside a child process, where gtest assertions would not reach the parent.
constexpr std::string_view kNotRegular = "state entry must be regular, never link/device/socket";

// Hex SHA-256 of the bytes, used to build Snapshot records that match the files on disk.
std::string shaOf(const std::string& bytes) {
  return encoding::hexEncode(crypto::sha256(std::string_view(bytes)));
}

// Sorted, so a directory's contents before and after a pass compare equal whatever order the
// iterator yields.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : sfs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class RetentionTest : public testing::retention::RetentionFixture {
 protected:
  // The hooks are process-wide and capture test locals, so both are cleared before the next test
  // runs.
  void TearDown() override {
    detail::setVerifyStepHook(nullptr);
    detail::setRemovalHook(nullptr);
  }
  // Saves an inactive activation journal whose snapshot is s; its path.
  std::string saveActivationJournalWith(const Snapshot& s) const {
    // Fixed at kNow with durable writes; save with "inactive" writes a journal whose snapshot is
    // s, and the path is returned so the test can unlink it and lift the protection.
    Manager m;
    m.config = config;
    m.now = [] { return time::Instant::fromUnix(kNow); };
    m.write = writeDocumentDurable;
    Journal j;
    j.operationId = "5b0c3a2e-7f1d-4c8a-9e6b-2d4f6a8c0e1f";
    j.operation = "activate";
    j.snapshot = s;
    EXPECT_TRUE(m.save(j, "inactive"));
    return m.journalPath();
  }
  void removeJournals() const {
    // The three journal documents the pass reads under data/; removing all of them between cases
    // leaves no protection from an earlier case.
    for (const char* doc : {"journal.json", "state-restore.json", "initial-migration.json"}) {
      sfs::remove(config.stateRoot + "/data/" + doc);
    }
  }
  void removeBackups() const {
    // Removes everything in the backups directory, directories included, so each case starts
    // empty.
    for (const auto& e : sfs::directory_iterator(backups())) sfs::remove_all(e.path());
  }
  // The backups directory as a stash holds it, and back.
  void copyBackups(const std::string& from, const std::string& to) const {
    // The target is emptied first so that no file from an earlier run is left beside the copy.
    sfs::remove_all(to);
    sfs::create_directories(to);
    for (const auto& e : sfs::directory_iterator(from))
      sfs::copy(e.path(), to + "/" + e.path().filename().string());
  }
  // True when the file named by id verifies as the backup it says it is.
  bool verifies(const std::string& id) {
    const std::string path = backups() + "/" + id + ".zorvstate";
    // The digest comes from the file itself, so this checks that the archive verifies under its
    // own id, not against any earlier record; the schema version is fixed at 1.
    const Snapshot s{.id = id, .sha256 = shaOf(fs::testing::slurp(path)), .schemaVersion = 1};
    fs::testing::TestTree scratch;
    auto verified = verifyFileAt(Context::background(), *state, s, path, scratch.path());
    EXPECT_TRUE(verified) << id << ": " << verified.error().text();
    return bool(verified);
  }
  [[nodiscard]] std::string backups() const { return config.stateRoot + "/backups"; }
  [[nodiscard]] std::string file(const Snapshot& s) const { return backups() + "/" + s.id + ".zorvstate"; }
  // Every pass made through this wrapper must end with no workspace record and an empty cache,
  // whether it succeeds or fails; tests that expect something left behind call
  // detail::pruneBackups directly.
  PruneResult prune(std::size_t limit = kRetentionInventoryLimit,
                    const Context& ctx = Context::background()) {
    PruneResult r = detail::pruneBackups(ctx, *state, limit);
    // Whatever the outcome, the pass leaves no workspace behind.
    EXPECT_FALSE(sfs::exists(config.stateRoot + "/data/snapshot-workspace.json"));
    EXPECT_EQ(namesIn(config.stateRoot + "/cache"), std::vector<std::string>{});
    return r;
  }
};

TEST_F(RetentionTest, RemovesOnlyVerifiedOldUnprotectedBackups) {
  // An empty backups directory is a successful pass with nothing removed.
  PruneResult empty = prune();
  ASSERT_TRUE(empty.status) << empty.status.error().text();
  EXPECT_TRUE(empty.removed.empty());

  // A single old backup stays: it is the newest.
  const Snapshot old = backupAt(time::Instant::fromUnix(kMidnight - 10 * 86400));
  EXPECT_TRUE(prune().removed.empty());

  // The fixture's retention puts the last instant before today's UTC midnight out of range, while
  // midnight itself is kept; so lastSecond is the first backup to go once old is protected.
  const Snapshot lastSecond = backupAt(time::Instant::fromUnix(kMidnight - 1, 999'000'000));
  const Snapshot today = backupAt(time::Instant::fromUnix(kMidnight));
  const Snapshot newest = backupAt(time::Instant::fromUnix(kNow));
  // Left alone by the listing.
  writeFile(backups() + "/notes.txt", "x", 0600);
  writeFile(backups() + "/.pending-" + old.id, "x", 0600);
  sfs::create_directories(backups() + "/abnormal-" + old.id);
  writeFile(backups() + "/" + old.id, "x", 0600);

  // The activation journal's snapshot survives at any age.
  const std::string journal = saveActivationJournalWith(old);
  PruneResult kept = prune();
  ASSERT_TRUE(kept.status) << kept.status.error().text();
  EXPECT_EQ(kept.removed, std::vector<std::string>{lastSecond.id});
  EXPECT_TRUE(sfs::exists(file(old)));
  // Unlinking the journal lifts old's protection for the next pass.
  ASSERT_EQ(::unlink(journal.c_str()), 0);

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
  // One flipped bit in the middle breaks b's digest; both passes refuse alike, so a refusal is not
  // remembered between passes.
  flipped[flipped.size() / 2] ^= 1;
  writeFile(file(b), flipped, 0600);
  for (int pass = 0; pass < 2; ++pass) {
    PruneResult refused = prune();
    ASSERT_FALSE(refused.status);
    EXPECT_EQ(refused.status.error().text(), "state retention refused: a backup needs investigation");
    EXPECT_TRUE(refused.removed.empty());
  }
  // The original bytes are restored so that the cases below start from a set that verifies.
  writeFile(file(b), bytes, 0600);

  // A link in place of a backup, without following it.
  const std::string link = backups() + "/0f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182.zorvstate";
  // A symlink with a backup's name that points at the newest file; the pass must reject the entry
  // itself and not verify its target.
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
  // a (five days back) and b (four days back) are both out of range; c is the newest and stays.
  std::vector<std::string> want = {a.id, b.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(passed.removed, want);
}

// A restore journal of this enrollment that names the snapshot.
stateRestoreJournal restoreOf(const Config& config, const Snapshot& snapshot) {
  // A completed restore journal carrying this config's identity, so that it is accepted and its
  // snapshot is protected; the table and file digests are fixed placeholders.
  return {.formatVersion = 2,
          .identity = config.identity,
          .id = "11111111-2222-4333-8444-555555555555",
          .snapshot = snapshot,
          .phase = std::string(kPhaseComplete),
          .tables = testing::emptyArchiveDigests(),
          .files = {{"database.gz", {1, std::string(64, '0')}},
                    {"private-environment.json", {1, std::string(64, '0')}}},
          .storageProvider = ""};
}

// Removals are reported, and carried out, in ascending id order, so expected lists are sorted the
// same way.
std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(RetentionTest, NewestIsTheLatestInstantThenTheGreaterId) {
  const time::Instant old = time::Instant::fromUnix(kMidnight - 3 * 86400);
  struct Case {
    std::string name;
    time::Instant first;
    time::Instant second;
  };
  // The first case ties on the instant, so only the id decides; the second makes the second backup
  // later even though its creation-time text sorts first.
  const Case cases[] = {
      {"equal creation times", old, old},
      // As text "...:00.5Z" sorts before "...:00Z".
      {"half a second later", old, old + std::chrono::milliseconds(500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeBackups();
    const Snapshot a = backupAt(c.first);
    const Snapshot b = backupAt(c.second);
    // The second backup is the newest when it is later, or when the times are equal and its id is
    // greater; the other backup is the one removed.
    const bool bNewest = c.second > c.first || b.id > a.id;
    PruneResult r = prune();
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(r.removed, std::vector<std::string>{bNewest ? a.id : b.id});
  }
}

TEST_F(RetentionTest, SevenDaysKeepTodayAndTheSixDaysBefore) {
  // build() makes the state again with a seven-day retention.
  config.backupDays = 7;
  build();
  // Seven days count today plus six whole UTC days before it, so the first kept instant is
  // midnight six days back; one nanosecond earlier is removed.
  const time::Instant firstKept = time::Instant::fromUnix(kMidnight - 6 * 86400);
  const Snapshot kept = backupAt(firstKept);
  const Snapshot gone = backupAt(firstKept - std::chrono::nanoseconds(1));
  backupAt(time::Instant::fromUnix(kNow));
  PruneResult r = prune();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.removed, std::vector<std::string>{gone.id});
  EXPECT_TRUE(sfs::exists(file(kept)));
}

// Each of the three journals, on its own, protects a 300-day-old backup.
TEST_F(RetentionTest, EachJournalsSnapshotSurvivesAtAnyAge) {
  struct Case {
    std::string name;
    std::function<void(const Snapshot&)> protect;
  };
  const Case cases[] = {
      {"activation journal", [&](const Snapshot& s) { saveActivationJournalWith(s); }},
      {"restore journal",
       [&](const Snapshot& s) {
         writeFile(config.stateRoot + "/data/state-restore.json", json::encode(restoreOf(config, s), true),
                   0600);
       }},
      {"initial-migration journal",
       [&](const Snapshot& s) {
         migrationJournal j = testing::completeMigration(config);
         j.snapshot = s;
         testing::writeMigration(config, j, std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeBackups();
    removeJournals();
    const Snapshot old = backupAt(time::Instant::fromUnix(kMidnight - 300 * 86400));
    backupAt(time::Instant::fromUnix(kNow));
    c.protect(old);
    PruneResult r = prune();
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_TRUE(r.removed.empty());
    EXPECT_TRUE(sfs::exists(file(old)));
  }
}

// Every reader of a journal opens "<id as written>.zorvstate": a braced id
// protects the braced file, not the canonical one.
TEST_F(RetentionTest, AJournalProtectsTheSpellingItWrites) {
  const Snapshot old = backupAt(time::Instant::fromUnix(kMidnight - 30 * 86400));
  backupAt(time::Instant::fromUnix(kNow));
  // The same archive, resealed with the manifest id rewritten to the braced spelling, so that it
  // verifies under the braced file name.
  const std::string braced = "{" + old.id + "}";
  const std::string sealed =
      zorv::testing::reseal(fs::testing::slurp(file(old)), kPassphrase, zorv::testing::TarFormat::Ustar,
                            [&](std::vector<zorv::testing::TarEntry>& entries) {
                              for (auto& e : entries) {
                                if (e.name != "manifest.json") continue;
                                const std::string quoted = "\"" + old.id + "\"";
                                const std::size_t at = e.content.find(quoted);
                                // A failed ASSERT here returns only from the lambda, not from the
                                // test.
                                ASSERT_NE(at, std::string::npos);
                                e.content.replace(at, quoted.size(), "\"" + braced + "\"");
                              }
                            });
  writeFile(backups() + "/" + braced + ".zorvstate", sealed, 0600);
  ASSERT_TRUE(verifies(braced));
  migrationJournal j = testing::completeMigration(config);
  j.snapshot = Snapshot{.id = braced, .sha256 = shaOf(sealed), .schemaVersion = 1};
  testing::writeMigration(config, j, std::nullopt);

  PruneResult r = prune();
  ASSERT_TRUE(r.status) << r.status.error().text();
  // The canonical file is removed even though the journal's snapshot has the same id apart from
  // the braces; protection matches the exact spelling.
  EXPECT_EQ(r.removed, std::vector<std::string>{old.id});
  EXPECT_TRUE(sfs::exists(backups() + "/" + braced + ".zorvstate"));
}

// A journal that cannot be read, or that fails its checks, stops the pass with that journal's own
// error, and every backup stays.
TEST_F(RetentionTest, AJournalThatDoesNotReadStopsThePass) {
  const Snapshot old = backupAt(time::Instant::fromUnix(kMidnight - 30 * 86400));
  backupAt(time::Instant::fromUnix(kNow));
  const std::vector<std::string> all = namesIn(backups());
  struct Case {
    std::string name;
    std::function<void()> lay;
    std::string wantError;
  };
  const Case cases[] = {
      {"empty activation journal", [&] { writeFile(config.stateRoot + "/data/journal.json", "", 0600); },
       "regular bounded file required: journal.json"},
      {"restore journal of another profile",
       [&] {
         stateRestoreJournal j = restoreOf(config, old);
         j.identity.profileId = "other";
         writeFile(config.stateRoot + "/data/state-restore.json", json::encode(j, true), 0600);
       },
       "state restore journal scope/schema invalid"},
      {"migration paused",
       [&] {
         // A migration journal must be in an accepted phase; "paused" is rejected.
         migrationJournal j = testing::completeMigration(config);
         j.phase = "paused";
         testing::writeMigration(config, j, std::nullopt);
       },
       "migration journal phase invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeJournals();
    c.lay();
    PruneResult r = prune();
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().text(), c.wantError);
    EXPECT_TRUE(r.removed.empty());
    EXPECT_EQ(namesIn(backups()), all);
  }
}

TEST_F(RetentionTest, AnEntryThatIsNoRegularFileStopsThePass) {
  backupAt(time::Instant::fromUnix(kMidnight - 30 * 86400));
  backupAt(time::Instant::fromUnix(kNow));
  const std::vector<std::string> all = namesIn(backups());
  const std::string odd = backups() + "/0f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182.zorvstate";
  struct Case {
    std::string name;
    std::function<void()> lay;
  };
  const Case cases[] = {
      {"directory", [&] { sfs::create_directory(odd); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.lay();
    // In a child: an open that waited for a writer would end the test in
    // time instead of hanging it.
    const int code = testing::inChild([&] {
      PruneResult r = detail::pruneBackups(Context::background(), *state, kRetentionInventoryLimit);
      const std::string got = r.status ? "success" : r.status.error().text();
      if (got == kNotRegular && r.removed.empty()) return 0;
      std::fprintf(stderr, "got \"%s\" with %zu removed\n", got.c_str(), r.removed.size());
      return 1;
    });
    EXPECT_EQ(code, 0);
    // sfs::remove deletes the empty directory or the FIFO, so the next case starts from the
    // original two backups.
    sfs::remove(odd);
    EXPECT_EQ(namesIn(backups()), all);
  }
}

// An end reached inside verification must surface as ErrCanceled or ErrDeadlineExceeded, not as a
// failed verification.
TEST_F(RetentionTest, AContextEndedWhileVerifyingIsTheContextsOwnError) {
  backupAt(time::Instant::fromUnix(kMidnight - 30 * 86400));
  backupAt(time::Instant::fromUnix(kNow));
  const std::vector<std::string> all = namesIn(backups());
  struct Case {
    std::string name;
    std::string step;
    bool deadline;
  };
  const Case cases[] = {
      {"cancelled once hashed", "hashed", false},
      {"cancelled once extracted", "extracted", false},
      {"limit expires once hashed", "hashed", true},
      {"limit expires once extracted", "extracted", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is far enough for the pass to reach the step first.
    auto [ctx, cancel] = c.deadline ? Context::background().withTimeout(std::chrono::seconds(5))
                                    : Context::background().withCancel();
    bool ended = false;
    // The hook acts once, at the named step: it either cancels, or sleeps until the five-second
    // limit ends the wait.
    detail::setVerifyStepHook([&, ctx = ctx, cancel = cancel](std::string_view step) {
      if (step != c.step || ended) return;
      ended = true;
      // Bounded: the limit ends the wait.
      if (c.deadline) {
        (void)ctx.sleepFor(std::chrono::seconds(30));
      } else {
        cancel();
      }
    });
    PruneResult r = prune(kRetentionInventoryLimit, ctx);
    detail::setVerifyStepHook(nullptr);
    // cancel is called in every case, including after the timeout context has already expired.
    cancel();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(is(r.status.error(), c.deadline ? ErrDeadlineExceeded() : ErrCanceled()))
        << r.status.error().text();
    EXPECT_TRUE(r.removed.empty());
    EXPECT_EQ(namesIn(backups()), all);
  }
}

// The removal hook cancels right after the first file goes, so the pass stops before the second
// and reports only the removal already done.
TEST_F(RetentionTest, ACancellationBetweenRemovalsReturnsWhatWasRemoved) {
  const Snapshot a = backupAt(time::Instant::fromUnix(kMidnight - 30 * 86400));
  const Snapshot b = backupAt(time::Instant::fromUnix(kMidnight - 20 * 86400));
  backupAt(time::Instant::fromUnix(kNow));
  const std::vector<std::string> planned = sorted({a.id, b.id});
  auto [ctx, cancel] = Context::background().withCancel();
  detail::setRemovalHook([cancel = cancel](std::string_view) { cancel(); });
  PruneResult r = detail::pruneBackups(ctx, *state, kRetentionInventoryLimit);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(is(r.status.error(), ErrCanceled())) << r.status.error().text();
  // The first removal is the lower id of the two planned.
  EXPECT_EQ(r.removed, std::vector<std::string>{planned[0]});
  EXPECT_FALSE(sfs::exists(backups() + "/" + planned[0] + ".zorvstate"));
  EXPECT_TRUE(sfs::exists(backups() + "/" + planned[1] + ".zorvstate"));
}

TEST_F(RetentionTest, TheDirectoryIsFlushedOnlyAfterARemoval) {
  backupAt(time::Instant::fromUnix(kNow));
  // The steps on the backups directory and its backups; the workspace's
  // clearing flushes the directory once at the end of every pass.
  auto onBackups = [&](const std::vector<fs::testing::SeenStep>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) {
      if (s.path.find("/.pending-") == std::string::npos) out.emplace_back(fs::fault::stepName(s.step));
    }
    return out;
  };
  const fs::fault::Plan inBackups{
      .at = 0, .action = fs::fault::Action::fail, .prefix = backups(), .traceFd = -1};
  auto none = fs::testing::stepsOf(inBackups, [&] { EXPECT_TRUE(prune().status); });
  ASSERT_TRUE(none) << none.error().text();
  // With nothing old, the only step is the workspace clearing's flush of the backups directory.
  EXPECT_EQ(onBackups(*none), std::vector<std::string>{"dir-flush"});

  const Snapshot old = backupAt(time::Instant::fromUnix(kMidnight - 30 * 86400));
  auto one = fs::testing::stepsOf(inBackups, [&] { EXPECT_TRUE(prune().status); });
  ASSERT_TRUE(one) << one.error().text();
  // An unlink, the pass's own flush after it, then the clearing's flush.
  EXPECT_EQ(onBackups(*one), (std::vector<std::string>{"unlink", "dir-flush", "dir-flush"}));
  ASSERT_FALSE(one->empty());
  EXPECT_EQ(one->front().path, file(old));
}

TEST_F(RetentionTest, AnUnreadableWorkspaceRecordBlocksThePass) {
  backupAt(time::Instant::fromUnix(kMidnight - 30 * 86400));
  backupAt(time::Instant::fromUnix(kNow));
  const std::vector<std::string> all = namesIn(backups());
  const std::string record = config.stateRoot + "/data/snapshot-workspace.json";
  // A record that does not parse as a workspace; the pass refuses, and it neither removes the
  // record nor touches the backups.
  writeFile(record, "{}", 0600);
  PruneResult r = detail::pruneBackups(Context::background(), *state, kRetentionInventoryLimit);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "invalid state backup workspace; investigation required");
  EXPECT_EQ(namesIn(backups()), all);
  EXPECT_EQ(fs::testing::slurp(record), "{}");
}

// Two old backups to remove and the newest to keep, laid again from a stash
// before every run.
class RetentionStepsTest : public RetentionTest {
 protected:
  // Two out-of-range backups to remove and the newest to keep; all three are copied to the stash
  // so that each run can lay them again.
  void SetUp() override {
    RetentionTest::SetUp();
    const Snapshot a = backupAt(time::Instant::fromUnix(kMidnight - 30 * 86400));
    const Snapshot b = backupAt(time::Instant::fromUnix(kMidnight - 20 * 86400));
    newest = backupAt(time::Instant::fromUnix(kNow));
    planned = sorted({a.id, b.id});
    copyBackups(backups(), stash());
  }
  [[nodiscard]] std::string stash() const { return tree / "stash"; }
  void relay() const { copyBackups(stash(), backups()); }
  // The planned ids whose files are gone; the rest are as they were.
  std::vector<std::string> gone() {
    std::vector<std::string> out;
    for (const std::string& name : namesIn(stash())) {
      const std::string path = backups() + "/" + name;
      if (!sfs::exists(path)) {
        out.push_back(name.substr(0, name.size() - std::string_view(".zorvstate").size()));
      } else {
        EXPECT_EQ(fs::testing::slurp(path), fs::testing::slurp(stash() + "/" + name)) << name;
      }
    }
    return out;
  }

  Snapshot newest;
  std::vector<std::string> planned;
};

// The steps counted are those on the workspace record and the locks, and
// those on the backups; the verification extracts in between, each backup's
// dozen writes and removals in the scratch directory, would only repeat
// "crashed while verifying" at a full pass's cost per step.
TEST_F(RetentionStepsTest, ACrashAtAnyStepLeavesAPrefixOfThePlan) {
  // First the steps under data/, which hold the workspace record and the locks, then those under
  // backups.
  for (const std::string& prefix : {config.stateRoot + "/data", backups()}) {
    SCOPED_TRACE(prefix);
    fs::testing::CrashTable table;
    table.prefix = prefix;
    table.trees = {config.stateRoot, config.runtimeDataRoot};
    // Each crash point starts again from the three stashed backups.
    table.prepare = [&] { relay(); };
    table.operation = [&] { return state->Prune(Context::background()).status; };
    // Recovery runs after each crash, before the check.
    table.recover = [&](const fs::testing::CrashRun&) { return state->RecoverBackupWorkspace(); };
    table.check = [&](const fs::testing::CrashRun& run) {
      SCOPED_TRACE(run.n);
      EXPECT_FALSE(sfs::exists(config.stateRoot + "/data/snapshot-workspace.json"));
      EXPECT_EQ(namesIn(config.stateRoot + "/cache"), std::vector<std::string>{});
      const std::vector<std::string> removed = gone();
      ASSERT_LE(removed.size(), planned.size());
      // The removed files must be a leading part of the sorted plan; a crash between the two
      // unlinks leaves exactly planned[0] gone.
      EXPECT_EQ(removed, std::vector<std::string>(planned.begin(), planned.begin() + removed.size()));
      // Nothing but the backups is left there: no pending file.
      EXPECT_EQ(namesIn(backups()).size(), 3 - removed.size());
    };
    auto steps = fs::testing::runCopyTable(table);
    ASSERT_TRUE(steps) << steps.error().text();
    // The final uncrashed run of the table removes both planned backups.
    EXPECT_GT(steps->size(), 2u);
    EXPECT_EQ(gone(), planned);
  }
  EXPECT_TRUE(verifies(newest.id));
}

TEST_F(RetentionStepsTest, AnIoErrorAtAStepEndsThePass) {
  const fs::fault::Plan counting{
      .at = 0, .action = fs::fault::Action::fail, .prefix = config.stateRoot, .traceFd = -1};
  // One full run records every step and its position; each case then fails at one chosen position
  // with EIO.
  auto steps = fs::testing::stepsOf(counting, [&] { EXPECT_TRUE(prune().status); });
  ASSERT_TRUE(steps) << steps.error().text();
  ASSERT_EQ(gone(), planned);
  // The position (from 1) of the first or last step matching.
  auto position = [&](bool last, const std::function<bool(const fs::testing::SeenStep&)>& match) {
    std::uint64_t found = 0;
    for (std::size_t i = 0; i < steps->size(); ++i) {
      if (match((*steps)[i]) && (last || found == 0)) found = i + 1;
    }
    EXPECT_NE(found, 0u) << "no such step";
    return found;
  };
  auto unlinkOf = [](std::string path) {
    return [path](const fs::testing::SeenStep& s) {
      return s.step == fs::fault::Step::unlink && s.path == path;
    };
  };
  // A member the verification unpacked and left for the pass to remove.
  auto extractRemoval = [&](const fs::testing::SeenStep& s) {
    return s.step == fs::fault::Step::unlink && s.path.starts_with(config.stateRoot + "/cache/.snapshot-") &&
           s.path.find("/.restore-") != std::string::npos && s.path.ends_with("/database.gz");
  };
  struct Case {
    std::string name;
    std::uint64_t at;
    std::vector<std::string> removed;
    bool recordLeft;
  };
  const Case cases[] = {
      {"unlink of the second backup",
       position(false, unlinkOf(backups() + "/" + planned[1] + ".zorvstate")),
       {planned[0]},
       false},
      {"removal of a verification extract", position(false, extractRemoval), {}, false},
      // The pass itself succeeded: the clearing's error is the result, and
      // its record waits for the next begin or the recovery.
      {"removal of the workspace record",
       position(true, unlinkOf(config.stateRoot + "/data/snapshot-workspace.json")), planned, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay();
    PruneResult r;
    auto seen = fs::testing::stepsOf(
        {.at = c.at, .action = fs::fault::Action::fail, .prefix = config.stateRoot, .traceFd = -1},
        [&] { r = detail::pruneBackups(Context::background(), *state, kRetentionInventoryLimit); });
    ASSERT_TRUE(seen) << seen.error().text();
    // The run must reach the chosen step, or no fault was injected.
    ASSERT_GE(seen->size(), c.at);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().sysErrno(), EIO) << r.status.error().text();
    EXPECT_EQ(r.removed, c.removed);
    EXPECT_EQ(gone(), c.removed);
    EXPECT_EQ(sfs::exists(config.stateRoot + "/data/snapshot-workspace.json"), c.recordLeft);
    // Recovery must clear the record and the cache whatever step failed.
    ASSERT_TRUE(state->RecoverBackupWorkspace());
    EXPECT_FALSE(sfs::exists(config.stateRoot + "/data/snapshot-workspace.json"));
    EXPECT_EQ(namesIn(config.stateRoot + "/cache"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zorv::manager
