// The daemon's life: start-up under the single-instance lock, the periodic
// observation, and the final stop with evidence.

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/process/resident.hpp"
#include "base/wait.hpp"
#include "runtime/manager/boot.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/daemon/daemon_commands.hpp"
#include "runtime/manager/daemon/daemon_linux.hpp"
#include "runtime/manager/daemon/leftovers.hpp"
#include "runtime/manager/daemon_lock_linux.hpp"
#include "runtime/manager/state/backup_schedule.hpp"
#include "runtime/manager/supervision/host_control_worker.hpp"
#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;

// One observation may take at most this long.
constexpr std::chrono::seconds kObservationLimit{3};

bool inRange(const DurationOption& option, std::chrono::nanoseconds& value) {
  value = option.effective(value);
  return value >= option.min && value <= option.max;
}

// One line on standard error in one write; nothing is left to report a
// failed write to.
void printError(std::string_view prefix, const Error& err) {
  const std::string line = std::string(prefix) + err.text() + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Waits until ctx has ended; the tasks it stands for end on their own.
void awaitEnd(const Context& ctx) {
  while (!ctx.done()) (void)ctx.sleepFor(1h);
}

}  // namespace

zorv::Status checkDaemonOptions(DaemonOptions& options) {
  const bool backupTimings = inRange(kBackupWarmup, options.BackupWarmup) &&
                             inRange(kBackupTimeout, options.BackupTimeout) &&
                             inRange(kBackupRetryInterval, options.BackupRetryInterval);
  if (!backupTimings) return fail("bounded automatic backup timing required");
  if (!inRange(kPollInterval, options.PollInterval) || !inRange(kShutdownTimeout, options.ShutdownTimeout)) {
    return fail("bounded daemon timing required");
  }
  return ok();
}

void Daemon::observe(const Context& ctx) {
  // A command, a backup or the start-up pass is at work: its own outcome is
  // published, and this tick has nothing to add.
  if (!operation.tryLock()) return;
  struct Unlock {
    OperationLock& lock;
    ~Unlock() { lock.release(); }
  } unlock{operation};
  if (!monitor) return;
  JournalResult read = Manager.readJournal();
  if (!read.status) {
    fail(read.status.error());
    return;
  }
  const Journal& journal = read.journal;
  if (journal.phase == "inactive" && !journal.current) {
    set(BootStatus{.state = "inactive"});
    return;
  }
  if (journal.phase == "active" && journal.current) {
    auto* boot = dynamic_cast<BootServices*>(Manager.services.get());
    if (boot == nullptr) {
      fail(Error::msg("boot controller unavailable"));
      return;
    }
    Result<BackendState> backend = boot->Inspect(ctx, *journal.current);
    if (!backend) {
      // Cancelled, not timed out: the daemon is shutting down, and the final
      // stop publishes what the backend is left in.
      if (const zorv::Status why = ctx.err(); !why && is(why.error(), ErrCanceled())) return;
      fail(backend.error());
      return;
    }
    set(inspectedStatus(*journal.current, *backend));
    return;
  }
  // Until a command settles the interrupted operation there is nothing new
  // to observe; the ticks stay quiet.
  monitor = false;
  fail(recoveryRequired());
}

zorv::Status Daemon::Serve(const Context& run) {
  if (!Manager.services || !Manager.state || !commands) return zorv::fail("Manager controller required");
  ZORV_TRY(checkDaemonOptions(Options));
  auto owner = lockManagerOwner(Manager.config);
  if (!owner)
    return zorv::fail(
        Error::operation("runtime_manager_already_running", "Manager gia avviato", owner.error()));
  fs::File ownerLock = std::move(*owner);

  sweepLeftovers(Manager.config, Manager.now(), [](const Error& e) { printError("Zorv cleanup: ", e); });
  if (zorv::Status swept = sweepCompiledIncoming(run, Manager.config); !swept) {
    printError("Zorv cleanup: ", swept.error());
  }

  HostControlStop stopWorker =
      ZORV_TRY(startHostControl(*this, run, hostControlSeams ? *hostControlSeams : HostControlSeams{}));
  // Every way out from here stops the worker before the lock is let go.
  struct WorkerGuard {
    HostControlStop stop;
    ~WorkerGuard() { stop(); }
  } worker{stopWorker};

  // A settling failure does not stop the start: the status reports it until
  // a later backup task succeeds.
  if (zorv::Status settled = recoverAutomaticBackup(Manager); !settled) {
    std::lock_guard lock(mu);
    backupFailure = "runtime_backup_recovery_failed";
  }
  startedAt = clock->now();
  ControlListener listener = ZORV_TRY(listenControl(Manager.config));
  ControlTasks tasks = ZORV_TRY(
      startControlTasks(run, std::move(listener),
                        [this](const Context& ctx, const ControlRequest& r) { return execute(ctx, r); }));
  if (Options.ControlReady) Options.ControlReady();

  operation.wait();
  set(BootStatus{.state = "starting"});
  Result<BootStatus> first =
      Options.InitialObserveOnly ? commands->Observe(run, Manager) : commands->Boot(run, Manager);
  if (first) {
    monitor = true;
    set(*first);
  } else {
    fail(first.error());
  }
  operation.release();
  // Start-up and the first boot ran code the idle daemon does not run again;
  // it need not stay resident for the daemon's whole life.
  (void)process::releaseStartupCode();

  // A tick that comes late is not made up for: the next one is due a full
  // interval after the last one ended. Its waits on the backend share one
  // wake-up for the life of the loop.
  std::optional<WaitScope> waits(std::in_place);
  while (!run.done()) {
    if (!run.sleepFor(Options.PollInterval)) break;
    auto [tick, endTick] = run.withTimeout(kObservationLimit);
    observe(tick);
    endTick();
    scheduleBackup(run);
  }

  waits.reset();
  worker.stop();
  tasks.closeListener();
  awaitEnd(tasks.acceptEnded->closed);
  tasks.connections->wait();
  lockOperation();
  auto [stopCtx, endStop] = run.withoutCancel().withTimeout(Options.ShutdownTimeout);
  set(BootStatus{.state = "stopping"});
  Result<BootStatus> stopped = commands->Stop(stopCtx, Manager);
  zorv::Status result = ok();
  if (stopped) {
    set(*stopped);
  } else {
    fail(stopped.error());
    result = zorv::fail(stopped.error());
  }
  operation.release();
  endStop();
  joinBackup();
  return result;
}

}  // namespace zorv::manager
