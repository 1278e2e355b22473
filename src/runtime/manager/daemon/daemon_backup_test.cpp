// The backup scheduler and its task, without the daemon's loop: each tick is
// one scheduleBackup call, and the Manager's clock and the daemon's are
// moved together.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/time/clock.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/state/backup_schedule.hpp"
#include "tests/support/boot_fixture.hpp"
#include "tests/support/instant.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;

using zorv::testing::at;

// Boots a running Runtime through BootFixture and points the Manager's clock at the fake clock.
// Each test then gets a daemon on the same fake, started now and already "active", and only has to
// move the clock and call tick.
class SchedulerTest : public testing::BootFixture {
 protected:
  void SetUp() override {
    BootFixture::SetUp();
    clock.set(at("2026-12-14T10:00:00Z"));
    selectRel();
    run(true);
    bm.now = [this] { return clock.now(); };
    daemon = makeDaemon({});
  }
  void TearDown() override {
    // The daemon goes first. Its destructor cancels and joins any task, which may still be using
    // runCtx.
    daemon.reset();
    cancelRun();
  }

  std::unique_ptr<Daemon> makeDaemon(DaemonOptions options) {
    auto d = std::make_unique<Daemon>(bm, std::move(options));
    d->clock = &clock;
    d->startedAt = clock.now();
    d->set(BootStatus{.state = "active", .releaseName = rel.name});
    return d;
  }

  void tick() { daemon->scheduleBackup(runCtx); }
  // The signal of the attempt the last tick started, if it started one.
  std::shared_ptr<CompletionSignal> started() {
    std::lock_guard lock(daemon->backupMu);
    return daemon->backupDone;
  }
  // Waits for the attempt's task to end; 10 s at most.
  static void awaitDone(const std::shared_ptr<CompletionSignal>& done) {
    ASSERT_TRUE(done);
    ASSERT_FALSE(done->closed.sleepFor(10s)) << "backup task did not end within 10 s";
  }
  // One tick that starts an attempt, run to its end.
  void attempt() {
    tick();
    awaitDone(started());
  }
  [[nodiscard]] bool operationFree() {
    // Probes without waiting. A successful probe is released at once, so the probe leaves the lock
    // as it found it.
    if (!daemon->operation.tryLock()) return false;
    daemon->operation.release();
    return true;
  }
  [[nodiscard]] backupSchedule record() const {
    auto r = readBackupSchedule(true, config);
    EXPECT_TRUE(r) << r.error().text();
    // An unreadable record fails the test through EXPECT and yields an empty record.
    return r.value_or(backupSchedule{});
  }
  [[nodiscard]] std::string failure() {
    std::lock_guard lock(daemon->mu);
    return daemon->backupFailure;
  }
  // Resolves once the blocked SnapshotLive double has been entered.
  std::future<void> whenSnapshotLiveBlocks() {
    // Makes the SnapshotLive double block, and resolves the future when the log sees it entered. A
    // test can then know the task is inside the backup and holding the operation lock.
    state->blockSnapshotLive = true;
    auto entered = std::make_shared<std::promise<void>>();
    log->onCall = [entered](const std::string& name) {
      if (name == "SnapshotLive") entered->set_value();
    };
    return entered->get_future();
  }

  time::FakeClock clock;
  Context runCtx = Context::background();
  CancelFunc cancelRun;
  std::unique_ptr<Daemon> daemon;

 public:
  SchedulerTest() { std::tie(runCtx, cancelRun) = Context::background().withCancel(); }
};

TEST_F(SchedulerTest, FirstAttemptFollowsTheWarmup) {
  // 59 s is one second short of the 60 s default warm-up, so the tick returns before touching the
  // lock or the record.
  clock.advance(59s);
  tick();
  EXPECT_FALSE(started());
  EXPECT_TRUE(operationFree());
  EXPECT_FALSE(std::filesystem::exists(backupSchedulePath(config)));

  // At exactly 60 s the gate opens, because the check is now < startedAt + warm-up.
  clock.advance(1s);
  attempt();
  EXPECT_EQ(record().status.state, "completed");
  EXPECT_EQ(record().status.lastAttemptAt, at("2026-12-14T10:01:00Z"));
  // The ended task has cleared its bookkeeping, so started() is empty again.
  EXPECT_FALSE(started());
  EXPECT_TRUE(operationFree());
  EXPECT_EQ(failure(), "");
}

TEST_F(SchedulerTest, NothingStartsWhenAGateIsClosed) {
  clock.advance(1h);
  struct Case {
    std::string name;
    std::function<void()> close;
    std::function<void()> reopen;
  };
  const auto [otherDone, closeOther] = Context::background().withCancel();
  const auto [otherAttempt, cancelOther] = Context::background().withCancel();
  // Each case closes one gate of scheduleBackup, ticks, and reopens it. After all six, a tick with
  // every gate open must still start an attempt.
  const Case cases[] = {
      {"run context ended", [&] { cancelRun(); },
       [&] { std::tie(runCtx, cancelRun) = Context::background().withCancel(); }},
      {"status not active", [&] { daemon->set(BootStatus{.state = "fenced"}); },
       [&] { daemon->set(BootStatus{.state = "active"}); }},
      {"attempt running",
       [&] {
         std::lock_guard lock(daemon->backupMu);
         daemon->backupCancel = cancelOther;
         // Bookkeeping from a foreign attempt sets backupCancel, so the tick returns. started()
         // would return this very signal, which is why that case skips the started() check.
         daemon->backupDone = std::make_shared<CompletionSignal>(CompletionSignal{otherDone, closeOther});
       },
       [&] {
         std::lock_guard lock(daemon->backupMu);
         daemon->backupCancel.reset();
         daemon->backupDone.reset();
       }},
      {"before the retry time",
       [&] {
         std::lock_guard lock(daemon->backupMu);
         // One nanosecond ahead is enough, because the gate is now < backupRetryAt.
         daemon->backupRetryAt = clock.now() + 1ns;
       },
       [&] {
         std::lock_guard lock(daemon->backupMu);
         daemon->backupRetryAt = {};
       }},
      {"operation lock held", [&] { daemon->operation.wait(); }, [&] { daemon->operation.release(); }},
      {"backup lock held", [&] { daemon->backupMu.lock(); }, [&] { daemon->backupMu.unlock(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.close();
    // Only the case that holds the operation lock itself leaves it busy. Every other gate returns
    // before tryLock, or releases what it took.
    const bool lockHeld = c.name == "operation lock held";
    // On a thread of its own: this one may hold the backup lock.
    auto ticked = std::async(std::launch::async, [&] { tick(); });
    ASSERT_EQ(ticked.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(operationFree(), !lockHeld);
    c.reopen();
    if (c.name != "attempt running") {
      EXPECT_FALSE(started());
    }
    EXPECT_FALSE(std::filesystem::exists(backupSchedulePath(config)));
    // An empty call log shows that no gate let a backup begin.
    EXPECT_TRUE(log->calls.empty());
  }
  attempt();
  EXPECT_EQ(record().status.state, "completed");
}

TEST_F(SchedulerTest, UnreadableOrNotDueRecordReleasesTheOperationLock) {
  clock.advance(1h);
  // With "{}" as the record the tick must release the operation lock and leave the file exactly as
  // written.
  fs::testing::writeFile(backupSchedulePath(config), "{}");
  tick();
  EXPECT_FALSE(started());
  EXPECT_TRUE(operationFree());
  EXPECT_EQ(fs::testing::slurp(backupSchedulePath(config)), "{}");

  std::filesystem::remove(backupSchedulePath(config));
  attempt();
  const std::string done = fs::testing::slurp(backupSchedulePath(config));
  // An hour later the day's backup has already succeeded, so the record is not due, and the file
  // stays byte for byte the same.
  clock.advance(1h);
  tick();
  EXPECT_FALSE(started());
  EXPECT_TRUE(operationFree());
  EXPECT_EQ(fs::testing::slurp(backupSchedulePath(config)), done);
}

TEST_F(SchedulerTest, TaskHoldsTheOperationLockUntilItEnds) {
  clock.advance(1h);
  std::future<void> blocked = whenSnapshotLiveBlocks();
  tick();
  auto done = started();
  ASSERT_TRUE(done);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(operationFree());
  {
    std::lock_guard lock(daemon->backupMu);
    ASSERT_TRUE(daemon->backupCancel);
    (*daemon->backupCancel)();
  }
  awaitDone(done);
  // The task closes its signal last, after releasing the operation lock, so the lock is already
  // free here. The join only reaps the thread.
  daemon->joinBackup();
  EXPECT_TRUE(operationFree());
}

TEST_F(SchedulerTest, SuccessWaitsForTheNextUtcDay) {
  clock.set(at("2026-12-14T02:00:00Z"));
  // startedAt an hour back puts the warm-up behind, so the first tick starts at once.
  daemon->startedAt = clock.now() - 1h;
  attempt();
  EXPECT_EQ(record().status.lastSuccessAt, at("2026-12-14T02:00:00Z"));
  // Ticks through the rest of that UTC day, up to its last nanosecond, start nothing after a
  // success.
  for (auto when : {"2026-12-14T02:00:01Z", "2026-12-14T12:00:00Z", "2026-12-14T23:59:59.999999999Z"}) {
    clock.set(at(when));
    tick();
    EXPECT_FALSE(started()) << when;
  }
  clock.set(at("2026-12-15T00:00:00Z"));
  attempt();
  EXPECT_EQ(record().status.lastSuccessAt, at("2026-12-15T00:00:00Z"));
}

TEST_F(SchedulerTest, StoppedRuntimeFailsOnceEveryRetryInterval) {
  clock.advance(1h);
  // With the world emptied the backup fails, and the record shows runtime_backup_failed.
  boot->plain().setWorld({});
  time::Instant first = clock.now();
  for (int i = 0; i < 3; ++i) {
    attempt();
    backupSchedule r = record();
    EXPECT_EQ(r.status.state, "failed");
    EXPECT_EQ(r.status.failureCode, "runtime_backup_failed");
    // Each failure sets backupRetryAt to now plus the 15 min default, so attempt i runs at first +
    // i × 15 min. One nanosecond earlier the tick starts nothing, and the final 1 ns advance opens
    // the gate for the next loop.
    EXPECT_EQ(r.status.lastAttemptAt, first + i * 15min);
    // The daemon remembers one generic code for any failed task, separate from the record's
    // specific code.
    EXPECT_EQ(failure(), "runtime_backup_outcome_unconfirmed");
    clock.advance(15min - 1ns);
    tick();
    EXPECT_FALSE(started());
    clock.advance(1ns);
  }
  // Once the Runtime runs again a success clears the remembered failure.
  run(true);
  attempt();
  EXPECT_EQ(record().status.state, "completed");
  EXPECT_EQ(failure(), "");
}

TEST_F(SchedulerTest, CommandCancelsABlockedBackup) {
  clock.advance(1h);
  std::future<void> blocked = whenSnapshotLiveBlocks();
  // Runs in the task once it sees the cancellation: lockOperation holds the
  // backup lock while it waits, so this tick must return at once.
  std::atomic<bool> tickReturned{false};
  // Starts true, so the check below also fails if afterUnblocked never ran.
  std::atomic<bool> tickStarted{true};
  state->afterUnblocked = [&] {
    auto ticked = std::async(std::launch::async, [&] {
      tick();
      // Still inside the task, which holds the operation lock until runAutomaticBackup returns, so
      // this tryLock is expected to fail.
      tickStarted = daemon->operation.tryLock();
      if (tickStarted) daemon->operation.release();
    });
    if (ticked.wait_for(10s) != std::future_status::ready) {
      std::fprintf(stderr, "a tick waited for the backup lock\n");
      // Aborts instead of asserting, because this runs inside the task and a blocked tick would
      // otherwise hang the suite.
      std::abort();
    }
    tickReturned = true;
  };
  tick();
  auto done = started();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  // lockOperation cancels the blocked task, then waits for the operation lock. It holds backupMu
  // meanwhile, which is why the tick in afterUnblocked must return without starting.
  auto locked = std::async(std::launch::async, [&] { daemon->lockOperation(); });
  ASSERT_EQ(locked.wait_for(10s), std::future_status::ready);
  // The task has released the lock: the command holds it now.
  EXPECT_FALSE(operationFree());
  EXPECT_TRUE(tickReturned.load());
  EXPECT_FALSE(tickStarted.load());
  awaitDone(done);
  // The test acts as the command here, and releasing the lock is the caller's job.
  daemon->operation.release();

  backupSchedule r = record();
  EXPECT_EQ(r.status.state, "interrupted");
  EXPECT_EQ(r.status.failureCode, "runtime_backup_interrupted");
  // A cancelled attempt is retried after the 15 min default, both in the record and in
  // backupRetryAt.
  EXPECT_EQ(r.status.nextAttemptAt, clock.now() + 15min);
  {
    std::lock_guard lock(daemon->backupMu);
    EXPECT_EQ(daemon->backupRetryAt, clock.now() + 15min);
    EXPECT_FALSE(daemon->backupCancel);
    EXPECT_FALSE(daemon->backupDone);
  }
  EXPECT_EQ(failure(), "runtime_backup_outcome_unconfirmed");
  // The status as the daemon reads it from disk.
  daemon->Manager.neighbours = productionNeighbours();
  ControlResponse status = daemon->Status();
  ASSERT_TRUE(status.automaticBackup);
  EXPECT_EQ(status.automaticBackup->state, "interrupted");
  EXPECT_EQ(status.automaticBackup->failureCode, "runtime_backup_interrupted");
}

TEST_F(SchedulerTest, EndOfRunOrTimeLimitInterrupts) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds timeout;
    bool endRun;
  };
  // With 0 ns the 30 min default timeout applies, so only the ended run context can interrupt.
  // With 100 ms the attempt ends by its own limit while the run goes on.
  const Case cases[] = {{"run context ends", 0ns, true}, {"time limit of 100 ms", 100ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(backupSchedulePath(config));
    // Replacing the daemon destroys the previous one, which joins its task before the new case
    // starts.
    daemon = makeDaemon({.BackupTimeout = c.timeout});
    clock.advance(1h);
    std::future<void> blocked = whenSnapshotLiveBlocks();
    tick();
    auto done = started();
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    if (c.endRun) cancelRun();
    awaitDone(done);
    EXPECT_EQ(record().status.state, "interrupted");
    EXPECT_EQ(record().status.failureCode, "runtime_backup_interrupted");
    // A fresh run context, because the first case ended the old one.
    std::tie(runCtx, cancelRun) = Context::background().withCancel();
  }
}

TEST_F(SchedulerTest, TaskLeavesAnotherAttemptsBookkeepingAlone) {
  clock.advance(1h);
  std::future<void> blocked = whenSnapshotLiveBlocks();
  tick();
  auto done = started();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  const auto [otherDone, closeOther] = Context::background().withCancel();
  const auto [otherAttempt, cancelOther] = Context::background().withCancel();
  auto other = std::make_shared<CompletionSignal>(CompletionSignal{otherDone, closeOther});
  const time::Instant retryAt = clock.now() + 1h;
  {
    std::lock_guard lock(daemon->backupMu);
    CancelFunc own = *daemon->backupCancel;
    daemon->backupCancel = cancelOther;
    daemon->backupDone = other;
    daemon->backupRetryAt = retryAt;
    // Cancels the task after backupDone has been pointed at another signal. On ending, the task
    // must then leave all three fields as set here.
    own();
  }
  awaitDone(done);
  {
    std::lock_guard lock(daemon->backupMu);
    EXPECT_EQ(daemon->backupDone, other);
    ASSERT_TRUE(daemon->backupCancel);
    EXPECT_EQ(daemon->backupRetryAt, retryAt);
    daemon->backupCancel.reset();
    daemon->backupDone.reset();
  }
  // The task neither cancelled the other attempt nor closed its signal.
  EXPECT_FALSE(otherDone.done());
  EXPECT_FALSE(otherAttempt.done());
  // The task releases the operation lock whoever's bookkeeping is in place.
  EXPECT_TRUE(operationFree());
}

TEST_F(SchedulerTest, DaemonDestroyedRightAfterACancellingCommand) {
  clock.advance(1h);
  std::future<void> blocked = whenSnapshotLiveBlocks();
  tick();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  auto locked = std::async(std::launch::async, [&] { daemon->lockOperation(); });
  ASSERT_EQ(locked.wait_for(10s), std::future_status::ready);
  // By now the task has handed the operation lock to the command, so the destructor only cancels
  // and joins. The record still shows the interruption.
  daemon.reset();
  EXPECT_EQ(record().status.state, "interrupted");
}

}  // namespace
}  // namespace zorv::manager
