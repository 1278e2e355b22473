/*
 * Tests the daemon's life from start-up to final stop: the periodic observe tick, the bounds that
 * checkDaemonOptions enforces, and Serve. InspectedServices stands in for the boot services. It
 * answers Inspect with a value the test sets, or waits until its context ends, and records each
 * inspected release so a test can wait for ticks that run on Serve's thread. ServeTest runs Serve
 * on an async thread under a run context the test cancels. It learns through ControlReady that the
 * control socket is listening, and reads the published statuses back from the fixture's events.
 * ServeWithOwners installs recording command owners that can block one named call until the test
 * releases it, which holds the daemon in a chosen phase.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/io/reader.hpp"
#include "core/presentation/store.hpp"
#include "runtime/manager/boot.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/daemon/daemon_execute_test_support.hpp"
#include "runtime/manager/daemon/daemon_linux.hpp"
#include "runtime/manager/daemon/daemon_test_support.hpp"
#include "runtime/manager/daemon_lock_linux.hpp"
#include "runtime/manager/state/backup_schedule.hpp"
#include "runtime/manager/supervision/host_control.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/support/lock_holder.hpp"

namespace zorv::manager {
namespace {

// Services that answer Inspect with what the test sets, or wait until the
// context ends when told to.
class InspectedServices final : public BootServices {
 public:
  // Inspect returns this value unless waitForDeadline is set; each case of a table test replaces
  // it.
  Result<BackendState> answer = BackendState{.Stopped = true};
  // When set, Inspect sleeps up to 10 s or until its context ends, then fails. The tick's time
  // limit or the run's cancellation, not the answer, decides what observe sees.
  bool waitForDeadline = false;
  // Release names passed to Inspect, in call order and guarded by mu; awaitInspections counts
  // them.
  std::vector<std::string> inspected;

  Status Enable(const Context&, const Release&) override { return fail("unexpected Enable"); }
  Result<StopEvidence> FenceAndStop(const Context&, const Release*, StopProof) override {
    return fail("unexpected FenceAndStop");
  }
  Status Ready(const Context&, const Release&) override { return fail("unexpected Ready"); }
  Status StartFenced(const Context&, const Release&) override { return fail("unexpected StartFenced"); }
  // The call is recorded and any waiter woken before the answer, so a test on another thread sees
  // that a tick began even when the answer never comes.
  Result<BackendState> Inspect(const Context& ctx, const Release& release) override {
    {
      std::lock_guard lock(mu);
      inspected.push_back(release.name);
      arrived.notify_all();
    }
    if (waitForDeadline) {
      // Bounded by the observation's own limit, which the test sets short.
      (void)ctx.sleepFor(std::chrono::seconds(10));
      // When the sleep was cut short, this returns the context's own error (deadline or
      // cancellation); only a full 10 s sleep reaches the explicit failure below.
      ZORV_TRY(ctx.err());
      return fail("the observation's context never ended");
    }
    return answer;
  }
  // Whether n inspections have begun within 20 s; Serve's ticks run them on
  // another thread.
  bool awaitInspections(std::size_t n) {
    std::unique_lock lock(mu);
    // The predicate form ignores spurious wake-ups and returns true at once if n inspections
    // already happened.
    return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return inspected.size() >= n; });
  }

 private:
  std::mutex mu;
  std::condition_variable arrived;
};

// InspectedServices replaces the Manager's services, and monitoring starts on, as it would after a
// successful first boot. release is the entry that journals name as current.
class Observe : public testing::DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    inspect = std::make_shared<InspectedServices>();
    daemon->Manager.services = inspect;
    daemon->monitor = true;
    release.name = "r1-0123456789abcdef";
    release.manifest.buildId = "b1";
  }
  // Saves a journal in the given phase, naming release as current only when withCurrent is set;
  // observe reads it back through the Manager.
  void journal(const std::string& phase, bool withCurrent) {
    Journal j;
    j.operationId = "5b0c3a2e-7f1d-4c8a-9e6b-2d4f6a8c0e1f";
    j.operation = "activate";
    if (withCurrent) j.current = release;
    ASSERT_TRUE(daemon->Manager.save(j, phase));
  }
  std::shared_ptr<InspectedServices> inspect;
  Release release;
};

TEST_F(Observe, PublishesWhatTheJournalAndTheBackendShow) {
  const std::string recovery = "runtime_recovery_required";
  struct Case {
    std::string name;
    std::string phase;  // empty: an unreadable journal
    bool current = true;
    Result<BackendState> backend = BackendState{.Stopped = true};
    BootStatus want;
    // False only for journals whose phase and current release do not match; observe then turns
    // monitoring off besides reporting recovery required.
    bool monitorAfter = true;
  };
  const BootStatus base{.releaseName = "r1-0123456789abcdef", .buildId = "b1"};
  auto with = [&](std::string name, json::Int pid) {
    BootStatus s = base;
    s.state = std::move(name);
    s.processId = pid;
    return s;
  };
  // The phase "active" with a release goes through Inspect. "inactive" without a release publishes
  // "inactive" without inspecting. Every other pairing reports runtime_recovery_required and stops
  // monitoring. A failed inspection instead publishes the backend's own code and keeps monitoring
  // on.
  const std::vector<Case> cases = {
      {"no release", "inactive", false, {}, {.state = "inactive"}},
      {"stopped", "active", true, BackendState{.Stopped = true}, with("stopped", 0)},
      {"maintenance", "active", true,
       BackendState{.ProcessID = 9, .AdmissionEnabled = false, .MaintenanceSuspended = true},
       with("maintenance", 9)},
      {"fenced", "active", true, BackendState{.ProcessID = 9, .AdmissionEnabled = false}, with("fenced", 9)},
      {"active", "active", true, BackendState{.ProcessID = 9, .AdmissionEnabled = true}, with("active", 9)},
      {"inspection failed",
       "active",
       true,
       fail(Error::operation("runtime_backend_unreachable", "backend unreachable")),
       {.state = "recovery_required",
        .failureCode = "runtime_backend_unreachable",
        .message = "backend unreachable"}},
      {"intermediate phase",
       "stopping",
       true,
       {},
       {.state = "recovery_required",
        .failureCode = recovery,
        .message = "Operazione Runtime interrotta; recupero richiesto"},
       false},
      {"inactive naming a release",
       "inactive",
       true,
       {},
       {.state = "recovery_required",
        .failureCode = recovery,
        .message = "Operazione Runtime interrotta; recupero richiesto"},
       false},
      {"active without a release",
       "active",
       false,
       {},
       {.state = "recovery_required",
        .failureCode = recovery,
        .message = "Operazione Runtime interrotta; recupero richiesto"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    daemon->monitor = true;
    // "starting" is published first so that each case's expected status differs from the last one.
    // Without that change it might not be published, and the following clear leaves only observe's
    // event to count.
    daemon->set(BootStatus{.state = "starting"});
    events.clear();
    journal(c.phase, c.current);
    inspect->answer = c.backend;
    daemon->observe(Context::background());
    // Exactly one publication per observe, whatever the case.
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0], c.want);
    EXPECT_EQ(daemon->monitor, c.monitorAfter);
    // The lock is free again.
    ASSERT_TRUE(daemon->operation.tryLock());
    daemon->operation.release();
    // An unchanged next tick prints nothing; with the observation off it does
    // not even read the journal.
    daemon->observe(Context::background());
    EXPECT_EQ(events.size(), 1U);
  }
}

TEST_F(Observe, SkipsAndFailures) {
  // Held lock, observation off: the tick does nothing, not even a read.
  writeJournal("not json");
  // Holding the operation lock makes observe return at once, as when a command or backup is
  // running.
  ASSERT_TRUE(daemon->operation.tryLock());
  daemon->observe(Context::background());
  daemon->operation.release();
  // With monitoring off, observe returns before reading the journal, so the unparseable journal is
  // never seen.
  daemon->monitor = false;
  daemon->observe(Context::background());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(inspect->inspected.empty());

  // An unreadable journal fails the tick; the next one tries again.
  daemon->monitor = true;
  // An unreadable journal publishes recovery_required, yet unlike a mismatched phase it leaves
  // monitoring on.
  daemon->observe(Context::background());
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].state, "recovery_required");
  EXPECT_TRUE(daemon->monitor);

  // Services without inspection.
  journal("active", true);
  // With these services the cast to BootServices in observe yields null, which is reported as
  // "boot controller unavailable".
  daemon->Manager.services = services;
  events.clear();
  daemon->observe(Context::background());
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].message, "boot controller unavailable");

  // An inspection that outlives the tick's limit ends with the limit.
  daemon->Manager.services = inspect;
  inspect->waitForDeadline = true;
  events.clear();
  // A 50 ms limit stands in for the tick's 3 s one. Inspect returns the deadline error, which is
  // no cancellation, so observe publishes recovery_required.
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::milliseconds(50));
  daemon->observe(ctx);
  cancel();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].state, "recovery_required");
  // One inspection only, of the journal's current release.
  EXPECT_EQ(inspect->inspected, std::vector<std::string>{release.name});
  // observe's Unlock guard released the operation lock on this failure path too.
  ASSERT_TRUE(daemon->operation.tryLock());
  daemon->operation.release();
}

// checkDaemonOptions writes each effective value back into the options. A zero takes the default,
// and both ends of each range pass.
TEST(DaemonOptions, ZeroIsTheDefaultAndEachBoundPasses) {
  using namespace std::chrono_literals;
  const std::string backup = "bounded automatic backup timing required";
  const std::string daemonTiming = "bounded daemon timing required";
  struct Case {
    std::string name;
    DaemonOptions options;
    std::string want;
  };
  // Backup timings are checked before the daemon timings, so a case with both wrong reports the
  // backup error.
  const std::vector<Case> cases = {
      {"all zero", {}, ""},
      {"lowest bounds",
       {.PollInterval = 10ms,
        .ShutdownTimeout = 1s,
        .BackupWarmup = 10ms,
        .BackupTimeout = 1s,
        .BackupRetryInterval = 1s},
       ""},
      {"highest bounds",
       {.PollInterval = 60s,
        .ShutdownTimeout = 600s,
        .BackupWarmup = 1h,
        .BackupTimeout = 1h,
        .BackupRetryInterval = 24h},
       ""},
      {"poll 5 ms", {.PollInterval = 5ms}, daemonTiming},
      {"poll 61 s", {.PollInterval = 61s}, daemonTiming},
      {"shutdown 601 s", {.ShutdownTimeout = 601s}, daemonTiming},
      {"shutdown -1 s", {.ShutdownTimeout = -1s}, daemonTiming},
      {"warm-up 2 h, poll wrong too", {.PollInterval = 5ms, .BackupWarmup = 2h}, backup},
      {"backup timeout 999 ms", {.BackupTimeout = 999ms}, backup},
      {"retry 24 h + 1 s", {.BackupRetryInterval = 24h + 1s}, backup},
  };
  // Taken by copy because checkDaemonOptions rewrites the options it is given.
  for (auto c : cases) {
    zorv::Status s = checkDaemonOptions(c.options);
    EXPECT_EQ(s ? "" : s.error().text(), c.want) << c.name;
  }
  // Default-constructed options hold zeros, and the check replaces each one with its default.
  DaemonOptions defaults;
  ASSERT_TRUE(checkDaemonOptions(defaults));
  EXPECT_EQ(defaults.PollInterval, 1s);
  EXPECT_EQ(defaults.ShutdownTimeout, 90s);
  EXPECT_EQ(defaults.BackupWarmup, 60s);
  EXPECT_EQ(defaults.BackupTimeout, 30min);
  EXPECT_EQ(defaults.BackupRetryInterval, 15min);
}

class ServeTest : public testing::DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    // The state root's data directory is created up front.
    std::filesystem::create_directories(daemon->Manager.config.stateRoot + "/data");
    // 10 ms is the lowest poll interval accepted, so ticks come fast.
    daemon->Options.PollInterval = std::chrono::milliseconds(10);
    // Serve calls ControlReady once control tasks run on the listener, after the sweeps and backup
    // recovery and before the first boot. Waiting on ready therefore means the socket answers and
    // start-up cleanup has happened.
    daemon->Options.ControlReady = [this] { ready.set_value(); };
  }
  // Serve on a thread of its own under a run context the test ends.
  void start() {
    auto [ctx, cancel] = Context::background().withCancel();
    run = ctx;
    endRun = cancel;
    // launch::async puts Serve on its own thread; the future's destructor blocks until Serve
    // returns.
    served = std::async(std::launch::async, [this] { return daemon->Serve(run); });
  }
  void TearDown() override {
    // A test that failed before finishing must not leave Serve running: the
    // future's destructor would wait for it without a limit.
    if (served.valid()) (void)finish();
  }
  zorv::Status finish() {
    endRun();
    // A Serve that ignores cancellation would hang the whole run, so the process aborts instead of
    // waiting.
    if (served.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "Serve did not return";
      std::abort();
    }
    return served.get();
  }
  [[nodiscard]] std::vector<std::string> states() const {
    std::vector<std::string> out;
    // Each status becomes its state, followed by its failure code when it has one, as in
    // "recovery_required runtime_recovery_required".
    for (const auto& e : events) out.push_back(e.state + (e.failureCode.empty() ? "" : " " + e.failureCode));
    return out;
  }
  [[nodiscard]] std::string socketPath() const { return controlSocketPath(daemon->Manager.config); }
  // Taking the owner lock succeeds only when no Serve still holds it.
  void expectOwnerLockFree() {
    auto again = lockManagerOwner(daemon->Manager.config);
    EXPECT_TRUE(again) << again.error().text();
  }

  Context run = Context::background();
  CancelFunc endRun;
  std::future<zorv::Status> served;
  std::promise<void> ready;
};

TEST_F(ServeTest, StartsServesAndStops) {
  auto listening = ready.get_future();
  start();
  ASSERT_EQ(listening.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  struct stat st {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read and write the control socket.
  EXPECT_EQ(st.st_mode & 07777, 0600);

  // Answered through the socket while the daemon runs; a second daemon is
  // refused and leaves the first one's socket alone.
  auto answer =
      remoteControl(Context::background(), 0, daemon->Manager.config,
                    ControlRequest{.requestId = "0f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182", .command = "status"});
  ASSERT_TRUE(answer) << answer.error().text();
  // The second daemon shares the Manager but fails at lockManagerOwner, before any sweep or
  // listener, so the first one's socket stays in place.
  Daemon second(daemon->Manager, DaemonOptions{.Version = std::string(kManagerVersion)});
  zorv::Status refused = second.Serve(Context::background());
  ASSERT_FALSE(refused);
  auto op = findOperationError(refused.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->code, "runtime_manager_already_running");
  EXPECT_EQ(op->message, "Manager gia avviato");
  EXPECT_EQ(::lstat(socketPath().c_str(), &st), 0);

  zorv::Status s = finish();
  EXPECT_TRUE(s) << s.error().text();
  // "starting" comes before the first boot, followed by that boot's result; "stopping" comes
  // before the final stop, followed by its result. Both results are "inactive" here.
  EXPECT_EQ(states(), (std::vector<std::string>{"starting", "inactive", "stopping", "inactive"}));
  // The socket is gone once Serve returns.
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  // The lock file stays; the lock does not.
  EXPECT_TRUE(std::filesystem::exists(managerOwnerLockPath(daemon->Manager.config)));
  expectOwnerLockFree();
}

TEST_F(ServeTest, AnInterruptedOperationIsReportedAndTheFinalStopFails) {
  // The phase is "stopping" and no release is named, so both the first boot and the final stop
  // fail with runtime_recovery_required.
  writeJournal(R"({"formatVersion":1,"operationId":"5b0c3a2e-7f1d-4c8a-9e6b-2d4f6a8c0e1f",)"
               R"("operation":"activate","phase":"stopping","updatedAt":"2026-12-14T10:00:00Z"})");
  auto listening = ready.get_future();
  start();
  ASSERT_EQ(listening.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  zorv::Status s = finish();
  // Serve returns the final stop's error as its own result.
  ASSERT_FALSE(s);
  auto op = findOperationError(s.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->code, "runtime_recovery_required");
  EXPECT_EQ(states(), (std::vector<std::string>{"starting", "recovery_required runtime_recovery_required",
                                                "stopping", "recovery_required runtime_recovery_required"}));
  // The single-instance lock is freed even when Serve fails.
  expectOwnerLockFree();
}

TEST_F(ServeTest, StartUpFailuresReleaseWhatWasTaken) {
  {
    // Options are checked before any lock or file.
    DaemonOptions bad{.PollInterval = std::chrono::milliseconds(5)};
    Daemon d(daemon->Manager, bad);
    EXPECT_FALSE(d.Serve(Context::background()));
    // The options are refused before lockManagerOwner runs, so not even the lock file exists.
    EXPECT_FALSE(std::filesystem::exists(managerOwnerLockPath(daemon->Manager.config)));
  }
  {
    // Another holder keeps the lock file locked for the length of this block.
    zorv::testing::LockHolder other(managerOwnerLockPath(daemon->Manager.config));
    zorv::Status s = daemon->Serve(Context::background());
    ASSERT_FALSE(s);
    EXPECT_EQ(findOperationError(s.error())->code, "runtime_manager_already_running");
  }
  {
    // A directory where the lock file belongs is refused like a held lock,
    // with the opener's own error as the cause.
    const std::string lockPath = managerOwnerLockPath(daemon->Manager.config);
    std::filesystem::remove(lockPath);
    std::filesystem::create_directory(lockPath);
    zorv::Status s = daemon->Serve(Context::background());
    ASSERT_FALSE(s);
    EXPECT_EQ(findOperationError(s.error())->code, "runtime_manager_already_running");
    // The cause is the opener's error, which names the lock path.
    ASSERT_TRUE(s.error().cause());
    EXPECT_NE(s.error().cause()->text().find(lockPath), std::string::npos) << s.error().cause()->text();
    std::filesystem::remove(lockPath);
  }
  {
    // Host control on needs the backend process supervisor: the worker does
    // not start, and nothing is left taken or created.
    daemon->Manager.config.runtimeDataRoot = tree / "data-root";
    daemon->Manager.config.hostControl = true;
    zorv::Status s = daemon->Serve(Context::background());
    ASSERT_FALSE(s);
    // startHostControl fails after the lock is taken; returning drops the lock file handle, which
    // the lock check below confirms.
    EXPECT_EQ(s.error().text(), "enrolled process services required for host control");
    EXPECT_FALSE(std::filesystem::exists(hostControlRoot(daemon->Manager.config)));
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
    expectOwnerLockFree();
    // Host control is turned off again so the last case fails only at the socket.
    daemon->Manager.config.hostControl = false;
  }
  // Something that is no stale socket of ours at the socket's path.
  fs::testing::writeFile(socketPath(), "keep", 0600);
  // The listener is refused and the file is left untouched. Start-up ends before the first
  // "starting" is set, so nothing is published.
  zorv::Status s = daemon->Serve(Context::background());
  ASSERT_FALSE(s);
  EXPECT_EQ(fs::testing::slurp(socketPath()), "keep");
  expectOwnerLockFree();
  EXPECT_TRUE(events.empty());
}

// A mutating request waits for the operation lock inside lockOperation,
// which holds the backup lock meanwhile; the scheduler, still in its
// warm-up, never takes it.
bool awaitWaitingCommand(Daemon& d) {
  // Polls for up to 20 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // On success the mutex is released at once, so the probe itself never holds a waiting command
    // back.
    if (!d.backupMu.try_lock()) return true;
    d.backupMu.unlock();
    std::this_thread::yield();
  }
  return false;
}

class ServeWithOwners : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    owners = std::make_shared<testing::execute::RecordingOwners>();
    // A shared future lets any blocked owner call wait on the same release.
    owners->release = released.get_future().share();
    daemon->commands = owners;
    // No tick changes the status within these tests.
    daemon->Options.PollInterval = std::chrono::seconds(60);
  }
  void TearDown() override {
    // The owner is unblocked even when a test fails before release, or Serve could not return and
    // finish would abort. A promise can be set only once, hence releasedOnce.
    if (!releasedOnce) released.set_value();
    ServeTest::TearDown();
  }
  void release() {
    releasedOnce = true;
    released.set_value();
  }
  // Whether the blocked owner call has been entered within 20 s.
  bool awaitBlocked() {
    return owners->entered.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }

  std::shared_ptr<testing::execute::RecordingOwners> owners;
  std::promise<void> released;
  bool releasedOnce = false;
};

TEST_F(ServeWithOwners, DuringTheFirstBootStatusAnswersStartingAndCommandsWait) {
  owners->blockOn = "Boot";
  start();
  // Boot is now blocked inside Serve, which holds the operation lock.
  ASSERT_TRUE(awaitBlocked());
  const Config& config = daemon->Manager.config;
  // status does not wait for the operation lock and answers with the "starting" published before
  // Boot.
  auto status = remoteControl(Context::background(), 0, config,
                              ControlRequest{.requestId = testing::execute::kOtherId, .command = "status"});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->boot.state, "starting");

  // The stop request waits for the operation lock until Boot returns, so it runs on its own
  // thread.
  auto stop = std::async(std::launch::async, [&] {
    return remoteControl(Context::background(), 0, config,
                         ControlRequest{.requestId = testing::execute::kId, .command = "stop"});
  });
  ASSERT_TRUE(awaitWaitingCommand(*daemon));
  // Stop has not reached the owners while Boot blocks.
  EXPECT_EQ(owners->calls(), std::vector<std::string>{"Boot"});
  release();
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto stopped = stop.get();
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_FALSE(stopped->error);
  EXPECT_EQ(owners->calls(), (std::vector<std::string>{"Boot", "Stop"}));
  EXPECT_TRUE(finish());
  // Boot's "active" is followed by the stop command's "working" and "stopped", then the final
  // stop's "stopping" and "stopped".
  EXPECT_EQ(states(),
            (std::vector<std::string>{"starting", "active", "working", "stopped", "stopping", "stopped"}));
}

TEST_F(ServeWithOwners, ObserveOnlyNeverStartsTheRuntime) {
  // With InitialObserveOnly, Serve calls Observe in place of Boot; the final stop still calls
  // Stop.
  daemon->Options.InitialObserveOnly = true;
  owners->observed = BootStatus{.state = "stopped", .releaseName = "r1", .buildId = "b1"};
  start();
  EXPECT_TRUE(finish());
  EXPECT_EQ(owners->calls(), (std::vector<std::string>{"Observe", "Stop"}));
  ASSERT_GE(events.size(), 2U);
  // events[0] is "starting"; Observe's answer is published unchanged after it.
  EXPECT_EQ(events[1], owners->observed);
}

TEST_F(ServeWithOwners, ShutdownStopsLastUnderItsOwnContextAndReleasesTheLockAfterIt) {
  owners->blockOn = "Stop";
  start();
  // The run is cancelled at once. After the first boot, Serve closes the listener and calls Stop
  // under a context that drops run's cancellation and is bounded by ShutdownTimeout.
  endRun();
  ASSERT_TRUE(awaitBlocked());
  // Listener closed, "stopping" published, the single-instance lock still
  // held while the final stop runs.
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  EXPECT_EQ(states(), (std::vector<std::string>{"starting", "active", "stopping"}));
  // While the final stop holds the daemon's lock, a direct control lock is refused with
  // runtime_manager_control_unavailable.
  auto direct = DirectControlLock(daemon->Manager.config);
  ASSERT_FALSE(direct);
  EXPECT_EQ(findOperationError(direct.error())->code, "runtime_manager_control_unavailable");
  ASSERT_EQ(owners->stopContexts.size(), 1U);
  const Context& stopCtx = owners->stopContexts[0];
  EXPECT_TRUE(run.done());
  // The stop context outlives run's cancellation because it comes from withoutCancel.
  EXPECT_FALSE(stopCtx.done());
  // Its only bound is the deadline that ShutdownTimeout set.
  ASSERT_TRUE(stopCtx.deadline().has_value());
  release();
  zorv::Status s = finish();
  EXPECT_TRUE(s) << s.error().text();
  EXPECT_EQ(states(), (std::vector<std::string>{"starting", "active", "stopping", "stopped"}));
  EXPECT_EQ(owners->calls(), (std::vector<std::string>{"Boot", "Stop"}));
  expectOwnerLockFree();
}

TEST_F(ServeTest, AnIdleDaemonPrintsNothingBetweenTicks) {
  auto inspect = std::make_shared<InspectedServices>();
  // Inspect reports the process and admission that Boot's status already carries, so each tick
  // derives an unchanged status and publishes nothing.
  inspect->answer = BackendState{.ProcessID = 9, .AdmissionEnabled = true};
  daemon->Manager.services = inspect;
  Release release;
  release.name = "r1-0123456789abcdef";
  release.manifest.buildId = "b1";
  Journal j;
  j.operationId = "5b0c3a2e-7f1d-4c8a-9e6b-2d4f6a8c0e1f";
  j.operation = "activate";
  j.current = release;
  ASSERT_TRUE(daemon->Manager.save(j, "active"));
  auto owners = std::make_shared<testing::execute::RecordingOwners>();
  owners->booted =
      BootStatus{.state = "active", .releaseName = release.name, .buildId = "b1", .processId = 9};
  owners->stopped = BootStatus{.state = "stopped", .releaseName = release.name, .buildId = "b1"};
  daemon->commands = owners;
  auto listening = ready.get_future();
  start();
  ASSERT_EQ(listening.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Five ticks have run, and the states still show "active" only once.
  ASSERT_TRUE(inspect->awaitInspections(5));
  EXPECT_TRUE(finish());
  EXPECT_EQ(states(), (std::vector<std::string>{"starting", "active", "stopping", "stopped"}));
}

// The shutdown cancels the tick's inspection with the run: that is no
// failure of the backend, and the final stop publishes its own outcome.
TEST_F(ServeTest, AShutdownDuringAnObservationPublishesNoRecoveryRequired) {
  auto inspect = std::make_shared<InspectedServices>();
  // Inspect blocks until the tick's 3 s limit or the run's end. finish cancels first, so observe
  // sees ErrCanceled and returns without publishing.
  inspect->waitForDeadline = true;
  daemon->Manager.services = inspect;
  Release release;
  release.name = "r1-0123456789abcdef";
  release.manifest.buildId = "b1";
  Journal j;
  j.operationId = "5b0c3a2e-7f1d-4c8a-9e6b-2d4f6a8c0e1f";
  j.operation = "activate";
  j.current = release;
  ASSERT_TRUE(daemon->Manager.save(j, "active"));
  auto owners = std::make_shared<testing::execute::RecordingOwners>();
  owners->booted =
      BootStatus{.state = "active", .releaseName = release.name, .buildId = "b1", .processId = 9};
  owners->stopped = BootStatus{.state = "stopped", .releaseName = release.name, .buildId = "b1"};
  daemon->commands = owners;
  start();
  ASSERT_TRUE(inspect->awaitInspections(1));
  EXPECT_TRUE(finish());
  EXPECT_EQ(states(), (std::vector<std::string>{"starting", "active", "stopping", "stopped"}));
}

TEST_F(ServeTest, AFailedBackupRecoveryIsReportedAndTheStartGoesOn) {
  const Config& config = daemon->Manager.config;
  // The schedule file holds no schedule, so recoverAutomaticBackup fails and Serve records
  // runtime_backup_recovery_failed before going on.
  fs::testing::writeFile(backupSchedulePath(config), "not a schedule", 0600);
  // The neighbours report the backup idle, yet the status shows the recorded recovery failure.
  neighbours->backupStatus = AutomaticBackupStatus{.enabled = true, .state = "idle"};
  auto listening = ready.get_future();
  start();
  ASSERT_EQ(listening.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ControlResponse r = daemon->Status();
  ASSERT_TRUE(r.automaticBackup);
  EXPECT_EQ(r.automaticBackup->state, "failed");
  EXPECT_EQ(r.automaticBackup->failureCode, "runtime_backup_recovery_failed");
  EXPECT_TRUE(finish());
}

TEST_F(ServeTest, ASweepFailureIsOneLineOnStandardErrorAndTheStartGoesOn) {
  const Config& config = daemon->Manager.config;
  // A regular file where the cache directory belongs makes sweepLeftovers fail; printError reports
  // it as one line with the cleanup prefix.
  std::filesystem::remove_all(config.stateRoot + "/cache");
  fs::testing::writeFile(config.stateRoot + "/cache", "", 0600);
  auto listening = ready.get_future();
  ::testing::internal::CaptureStderr();
  start();
  const bool listened = listening.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listened);
  EXPECT_EQ(printed, "Zorv cleanup: open " + config.stateRoot + "/cache: not a directory\n");
  EXPECT_TRUE(finish());
}

// A crash leftover in the compiled store counts against its budget: one as
// large as the budget refuses every object until a start clears it.
TEST_F(ServeTest, AStoreFullOfDeadTemporariesTakesObjectsAgainAfterAStart) {
  presentation::Store store = compiledStore(daemon->Manager.config).value();
  const std::string leftover = store.root + "/incoming/object-DEADTRANSFER";
  fs::testing::writeFile(leftover, "", 0600);
  // truncate grows the empty leftover to exactly the store's capacity without writing data, which
  // is enough to fill the budget.
  ASSERT_EQ(::truncate(leftover.c_str(), kCompiledStoreCapacity), 0);
  presentation::Artifact a;
  a.path = "web/app.js";
  a.role = "media";
  a.bytes = 1;
  a.sha256 = encoding::hexEncode(crypto::sha256("x"));
  io::BytesReader first("x");
  // One more byte is over the quota while the leftover counts against it.
  Result<bool> full = store.Put(Context::background(), &first, a);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "presentation store quota exceeded");

  auto listening = ready.get_future();
  // sweepCompiledIncoming removes the leftover during start-up, before ControlReady, so the Put
  // after the wait has room.
  start();
  ASSERT_EQ(listening.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  io::BytesReader second("x");
  Result<bool> stored = store.Put(Context::background(), &second, a);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(*stored);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(finish());
}

TEST_F(ServeTest, AStoreSweepFailureIsOneLineAndTheStartGoesOn) {
  presentation::Store store = compiledStore(daemon->Manager.config).value();
  // A missing incoming/ is an interrupted creation the store finishes; a
  // link in its place is no store of ours.
  std::filesystem::remove(store.root + "/incoming");
  // The link points at a path that is never created; the sweep refuses it rather than following
  // it.
  std::filesystem::create_directory_symlink(tree / "elsewhere", store.root + "/incoming");
  auto listening = ready.get_future();
  ::testing::internal::CaptureStderr();
  start();
  const bool listened = listening.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listened);
  EXPECT_EQ(printed, "Zorv cleanup: presentation paths must be plain directories without symlinks\n");
  EXPECT_TRUE(std::filesystem::is_symlink(store.root + "/incoming")) << "the sweep changes nothing";
  EXPECT_TRUE(finish());
}

// Host control needs the directory that holds the Runtime data root: the
// Manager creates only its own layout, never that one.
TEST_F(ServeTest, HostControlNeedsTheParentOfTheDataRoot) {
  Config c = daemon->Manager.config;
  c.hostControl = true;
  c.runtimeDataRoot = tree / "plant/data-root";
  // The process supervisor is what host control requires, as the earlier start-up case shows.
  auto supervisor = NewProcessServices(c, ProcessOptions{});
  ASSERT_TRUE(supervisor) << supervisor.error().text();
  auto built = New(*supervisor, state, neighbours, c);
  ASSERT_TRUE(built) << built.error().text();
  DaemonOptions options = daemon->Options;
  // Replacing the daemon keeps the fixture's options, including the 10 ms poll and ControlReady.
  daemon = std::make_unique<Daemon>(std::move(*built), options);

  zorv::Status s = daemon->Serve(Context::background());
  ASSERT_FALSE(s);
  // The data root's parent does not exist, so Serve fails before publishing anything or listening,
  // and creates nothing.
  EXPECT_EQ(s.error().text(), "lstat " + (tree / "plant") + ": no such file or directory");
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  EXPECT_FALSE(std::filesystem::exists(tree / "plant"));
  expectOwnerLockFree();

  std::filesystem::create_directory(tree / "plant");
  auto listening = ready.get_future();
  start();
  ASSERT_EQ(listening.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string root = hostControlRoot(c);
  // The top directory and its system and network branches are 0750; private and the request and
  // response directories are 0700.
  const std::pair<std::string, mode_t> modes[] = {{"", 0750},
                                                  {"/system", 0750},
                                                  {"/network", 0750},
                                                  {"/private", 0700},
                                                  {"/system/requests", 0700},
                                                  {"/network/requests", 0700},
                                                  {"/network/responses", 0700}};
  for (const auto& [rel, mode] : modes) {
    struct stat st {};
    ASSERT_EQ(::lstat((root + rel).c_str(), &st), 0) << rel;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << rel;
    EXPECT_EQ(st.st_mode & 07777, mode) << rel;
  }
  // Only the host control tree is laid out; the data root itself is still not created.
  EXPECT_FALSE(std::filesystem::exists(c.runtimeDataRoot));
  EXPECT_TRUE(finish());
}

}  // namespace
}  // namespace zorv::manager
