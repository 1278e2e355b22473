// The daily backup end to end: the stand-in backend under the real
// supervisor, the real state controller over a real SQLite archive, and one
// tick of the daemon's scheduler.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/time/clock.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/state/backup_schedule.hpp"
#include "runtime/manager/state/state_archive.hpp"
#include "runtime/manager/state/state_verify.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/boot_fixture.hpp"
#include "tests/support/instant.hpp"
#include "tests/support/process_fixture.hpp"
#include "tests/support/state_doubles.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;

using zorv::testing::at;

// Builds a full Manager over a SQLite-backed state controller and a real process supervisor, with
// every clock read going to one fake clock, so the scheduler's warm-up and the backup's timestamps
// can be set exactly.
class BackupStandIn : public testing::BootFixture {
 protected:
  void SetUp() override {
    BootFixture::SetUp();
    clock.set(at("2026-12-14T10:00:00Z"));
    config.backupDays = 7;
    for (const char* dir : {"/data", "/cache", "/backups"}) {
      std::filesystem::create_directories(config.stateRoot + dir);
    }
    std::filesystem::create_directories(config.runtimeDataRoot + "/data");
    auto db = database::OpenSQLite(config.runtimeDataRoot + "/data/archive.sqlite", true);
    ASSERT_TRUE(db) << db.error().text();
    // The archive is migrated and closed before the Runtime is started, so the test keeps no
    // handle open on it.
    ASSERT_TRUE(database::Migrate(Context::background(), *db));
    db->close();
    fakes::installFakeRuntime(rel.dir + "/payload");
    fakes::writeScenario(config.runtimeDataRoot, "projectId=plant-7\nbuildId=build-1\nprotocolVersion=1\n");
    selectRel();

    auto built =
        NewSQLiteState<testing::TestSQLiteState>("correct horse battery staple", {}, 0, 0, "", config,
                                                 std::make_shared<testing::RecordingStateNeighbours>(log));
    ASSERT_TRUE(built) << built.error().text();
    real = *built;
    // The state controller and the Manager both read the fake clock, so snapshot and schedule
    // timestamps follow clock.set and clock.advance.
    real->clock = [this] { return clock.now(); };
    processNeighbours = std::make_shared<testing::RecordingProcessNeighbours>();
    processNeighbours->validated = rel.release();
    auto supervised = NewProcessServices(config, ProcessOptions{}, processNeighbours);
    ASSERT_TRUE(supervised) << supervised.error().text();
    supervisor = *supervised;
    ASSERT_TRUE(supervisor->save(testing::stoppedRecord(rel.name)));
    auto made = New(supervisor, real, neighbours, config);
    ASSERT_TRUE(made) << made.error().text();
    manager = *made;
    manager.now = [this] { return clock.now(); };
  }
  void TearDown() override {
    // Cleared because the hook's lambda captures the finished test's locals by reference.
    detail::setSnapshotStepHook(nullptr);
    // A backend a failed test left running is no longer needed.
    if (supervisor && ProcessServicesTestAccess::holdsChild(*supervisor)) {
      ::kill(ProcessServicesTestAccess::childPid(*supervisor), SIGKILL);
    }
  }

  time::FakeClock clock;
  std::shared_ptr<testing::TestSQLiteState> real;
  std::shared_ptr<testing::RecordingProcessNeighbours> processNeighbours;
  std::shared_ptr<ProcessServices> supervisor;
  Manager manager;
};

TEST_F(BackupStandIn, ATickAfterBootTakesAVerifiedOnlineBackupOfTheRunningBackend) {
  const Context ctx = Context::background();
  // A backup from before the retention period, taken while nothing runs.
  clock.set(at("2026-12-01T10:00:00Z"));
  // Taken with the clock thirteen days back, outside the seven-day retention set in SetUp, so the
  // test can expect the automatic backup's pruning to delete it.
  auto old = real->Snapshot(ctx, nullptr);
  ASSERT_TRUE(old) << old.error().text();
  clock.set(at("2026-12-14T10:00:00Z"));

  auto booted = manager.Boot(ctx);
  ASSERT_TRUE(booted) << booted.error().text();
  EXPECT_EQ(booted->state, "active");
  // Keeps the launched backend's pid, so the final observation can show that the backup did not
  // restart it.
  const fakes::FakeReport launched = fakes::waitListening(config.runtimeDataRoot);

  // Whether another process held the Runtime owner lock while the backup
  // was being sealed: the stand-in holds it as long as it runs.
  std::atomic<int> ownerHeld{-1};
  const std::string ownerLock = config.runtimeDataRoot + "/data/runtime-owner.lock";
  // At the "sealed" step the hook tries to take the owner lock itself: a failure (1) means the
  // running backend still held it, so the backup was sealed while the backend ran.
  detail::setSnapshotStepHook([&](std::string_view step) {
    if (step == "sealed") ownerHeld = lockfile::CreateLockFile(ownerLock) ? 0 : 1;
  });

  auto [run, endRun] = Context::background().withCancel();
  {
    // The daemon lives in this block, so its destructor cancels and joins any task before endRun
    // and the checks below.
    Daemon daemon(manager, DaemonOptions{});
    daemon.clock = &clock;
    // startedAt is now and the clock then moves by exactly the default 60 s warm-up, so this
    // single tick passes the warm-up gate at its first chance.
    daemon.startedAt = clock.now();
    // scheduleBackup returns early unless the stored status is "active".
    daemon.set(*booted);
    clock.advance(60s);
    daemon.scheduleBackup(run);
    std::shared_ptr<CompletionSignal> done;
    {
      std::lock_guard lock(daemon.backupMu);
      // Read under backupMu because the task clears backupDone under that lock when it ends.
      done = daemon.backupDone;
    }
    ASSERT_TRUE(done);
    // The assertion expects sleepFor to return false once the task closes its signal. It fails
    // only if the task runs past 120 s.
    ASSERT_FALSE(done->closed.sleepFor(120s)) << "backup task did not end within 120 s";
    std::lock_guard lock(daemon.mu);
    // Empty means runAutomaticBackup reported success. Any failure leaves a code here.
    EXPECT_EQ(daemon.backupFailure, "");
  }
  endRun();
  EXPECT_EQ(ownerHeld.load(), 1);

  Result<backupSchedule> record = readBackupSchedule(true, config);
  ASSERT_TRUE(record) << record.error().text();
  const AutomaticBackupStatus& s = record->status;
  EXPECT_EQ(s.state, "completed");
  EXPECT_EQ(s.failureCode, "");
  EXPECT_EQ(s.retentionFailureCode, "");
  // The tick ran one minute after boot, because the clock was advanced by 60 s before it.
  EXPECT_EQ(s.lastSuccessAt, at("2026-12-14T10:01:00Z"));
  ASSERT_TRUE(s.snapshot);
  fs::testing::TestTree scratch;
  const std::string archive = config.stateRoot + "/backups/" + s.snapshot->id + ".zorvstate";
  // The archive the schedule names is opened and checked against the snapshot record, and it must
  // carry the build the scenario set up.
  auto verified = verifyFileAt(ctx, *real, *s.snapshot, archive, scratch.path());
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->manifest.sourceBuildId, "build-1");
  // The old snapshot's archive is gone: retention ran as part of the same automatic backup.
  EXPECT_FALSE(std::filesystem::exists(config.stateRoot + "/backups/" + old->id + ".zorvstate"));

  // The backend ran on throughout: the same process, still admitted.
  auto observed = manager.Observe(ctx);
  ASSERT_TRUE(observed) << observed.error().text();
  EXPECT_EQ(observed->state, "active");
  EXPECT_EQ(observed->processId, launched.pid);
  // Stops the backend so TearDown finds no child to kill.
  ASSERT_TRUE(manager.Stop(ctx));
}

}  // namespace
}  // namespace zorv::manager
