// The daemon's part of the daily automatic backup: the scheduler asked at
// every tick and the task it starts. The task holds the operation lock from
// the scheduler's try to its end, so it excludes every mutating command, the
// boot, the periodic observation and the final stop; lockOperation cancels it.

#include <malloc.h>

#include <exception>
#include <utility>

#include "base/crypto/thread.hpp"
#include "base/process/resident.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/state/backup_schedule.hpp"

namespace zorv::manager {

Daemon::~Daemon() {
  {
    std::lock_guard lock(backupMu);
    if (backupCancel) (*backupCancel)();
  }
  joinBackup();
}

void Daemon::joinBackup() {
  std::thread task;
  {
    std::lock_guard lock(backupMu);
    task = std::move(backupThread);
  }
  if (task.joinable()) task.join();
}

void Daemon::scheduleBackup(const Context& ctx) {
  if (ctx.done()) return;
  const time::Instant now = clock->now();
  if (now < startedAt + kBackupWarmup.effective(Options.BackupWarmup)) return;
  {
    std::lock_guard lock(mu);
    if (state.state != "active") return;
  }
  // Held by lockOperation while a command waits for a cancelled attempt:
  // this tick then has nothing to do.
  std::unique_lock backup(backupMu, std::try_to_lock);
  if (!backup.owns_lock()) return;
  if (backupCancel || now < backupRetryAt) return;
  if (!operation.tryLock()) return;

  const bool plain = dynamic_cast<PlainStateController*>(Manager.state.get()) != nullptr;
  Result<backupSchedule> record = readBackupSchedule(plain, Manager.config);
  if (!record || !automaticBackupDue(Manager.now(), *record)) {
    operation.release();
    return;
  }

  std::pair<Context, CancelFunc> limited = ctx.withTimeout(kBackupTimeout.effective(Options.BackupTimeout));
  const Context attempt = limited.first;
  const CancelFunc cancel = limited.second;
  std::pair<Context, CancelFunc> signal = Context::background().withCancel();
  auto done = std::make_shared<CompletionSignal>(CompletionSignal{signal.first, signal.second});
  // The previous task has cleared its bookkeeping, so at most its signal is
  // left to close: the join is short.
  if (backupThread.joinable()) backupThread.join();
  backupCancel = cancel;
  backupDone = done;
  try {
    backupThread = std::thread([this, attempt, cancel, done] { runBackupTask(attempt, cancel, done); });
  } catch (const std::exception&) {
    // No thread, no attempt: the next tick tries again.
    backupCancel.reset();
    backupDone.reset();
    cancel();
    done->close();
    operation.release();
  }
}

void Daemon::runBackupTask(const Context& ctx, const CancelFunc& cancel,
                           const std::shared_ptr<CompletionSignal>& done) {
  const auto retry = kBackupRetryInterval.effective(Options.BackupRetryInterval);
  const zorv::Status result = runAutomaticBackup(ctx, Manager, retry);
  // The crypto library's per-thread state goes now: its clean-up at the
  // thread's exit would fault back the library's code given back below.
  crypto::endThreadState();
  // What the backup freed stays with this thread's malloc arena otherwise,
  // and the daemon would idle on it until the next backup.
  (void)::malloc_trim(0);
  // So does the code it ran, page by page, which the idle daemon does not
  // run again until the next backup.
  (void)process::releaseStartupCode();
  cancel();
  {
    std::lock_guard lock(mu);
    backupFailure = result ? "" : "runtime_backup_outcome_unconfirmed";
  }
  operation.release();
  {
    std::lock_guard lock(backupMu);
    // Bookkeeping that names another attempt's signal is not this task's.
    if (backupDone == done) {
      backupCancel.reset();
      backupDone.reset();
      if (!result) backupRetryAt = clock->now() + retry;
    }
  }
  done->close();
}

}  // namespace zorv::manager
