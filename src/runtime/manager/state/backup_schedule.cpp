/*
 * Keeps the daily automatic backup's JSON record on disk and runs one attempt at a time.
 * readBackupSchedule loads and checks the record, or gives an idle default when the file is
 * missing. automaticBackupDue decides from the record whether an attempt may start.
 * runAutomaticBackup takes the manager's lock, marks the record running and writes it, then runs
 * the online backup and retention and writes the outcome back. At start-up, recoverAutomaticBackup
 * clears a leftover snapshot workspace and turns a record left running into completed or
 * interrupted. automaticBackupStatus and withRememberedBackupFailure build the reported status and
 * never fail.
 */
#include "runtime/manager/state/backup_schedule.hpp"

#include <utility>

#include "base/encoding/encoding.hpp"
#include "base/text/paths.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/boot.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/state/state_workspace.hpp"
#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager {

namespace {

// Only the phases a written record may hold. "idle" is left out, so a file that says idle is
// refused; idle exists only as the in-memory default for a missing file.
bool knownPhase(const std::string& state) {
  return state == "failed" || state == "running" || state == "completed" || state == "interrupted";
}

// The snapshot id must be a UUID, the digest must match sha256Pattern (the tests show that
// upper-case hex and short digests fail) and the schema version must be exactly 1.
bool validSnapshotReference(const Snapshot& s) {
  return wirepatterns::validUUID(s.id) && wirepatterns::sha256Pattern.matches(s.sha256) &&
         s.schemaVersion == 1;
}

// Null for any other controller type, a wrapper around a plain controller included. Callers treat
// null as automatic backup being disabled.
PlainStateController* plainState(const Manager& manager) {
  return dynamic_cast<PlainStateController*>(manager.state.get());
}

Status writeSchedule(const Manager& manager, const backupSchedule& record) {
  // Written with mode 0600 and the same size limit the reader applies, so every record that is
  // written can be read back.
  return manager.writeJSON(backupSchedulePath(manager.config), record, 0600, kBackupScheduleLimit);
}

// Matches by error identity through is(), not by text. A plain error whose message reads "context
// canceled" still counts as a failure, not an interruption.
bool contextEnded(const Error& err) { return is(err, ErrCanceled()) || is(err, ErrDeadlineExceeded()); }

// Steps 5 to 9 of an attempt whose record says "running": the checks that the
// live Runtime may be backed up, the backup, then retention. The record is
// updated in place; step 8 writes it.
Status attemptBackup(const Context& ctx, const Manager& manager, PlainStateController& state,
                     backupSchedule& record) {
  Result<bool> pending = softwarePending(manager.config);
  // A failed read of the software state refuses the backup just as a pending update does.
  if (!pending || *pending) return fail("Manager software update prevents automatic backup");

  SelectedRelease selection = ZORV_TRY(manager.selected(ctx));
  auto* services = dynamic_cast<BootServices*>(manager.services.get());
  if (services == nullptr || !selection.release) {
    return fail("selected live Runtime required for automatic backup");
  }
  const Release& release = *selection.release;
  // A fenced API is no reason to wait: the online backup reads the
  // database, not the API.
  const BackendState backend = ZORV_TRY(services->Inspect(ctx, release));
  // Each of these three conditions fails the attempt; it is not skipped. The caller then records a
  // retry at now plus the retry delay.
  if (backend.Stopped || !backend.AdmissionEnabled || backend.MaintenanceSuspended) {
    return fail("automatic backup waits for an active Runtime");
  }

  Snapshot taken = ZORV_TRY(state.SnapshotLive(ctx, &release));
  record.status.snapshot = std::move(taken);
  record.status.lastSuccessAt = manager.now().toUtc();
  // Made durable before retention. If the process dies during Prune, the record already holds the
  // snapshot and a lastSuccessAt no earlier than lastAttemptAt, and recovery settles it as
  // completed. The state still reads "running" at this point.
  ZORV_TRY(writeSchedule(manager, record));

  // The backup stands whatever retention does; a failed pass is only noted.
  if (PruneResult pruned = state.Prune(ctx); !pruned.status) {
    record.status.retentionFailureCode = "runtime_backup_retention_failed";
  }
  // Set only in memory; runAttemptLocked writes the final record.
  record.status.state = "completed";
  return ok();
}

}  // namespace

std::string backupSchedulePath(const Config& config) {
  return text::join(config.stateRoot, "data/automatic-backup.json");
}

Result<backupSchedule> readBackupSchedule(bool enabled, const Config& config) {
  Result<std::string> bytes = readBoundedFile(backupSchedulePath(config), kBackupScheduleLimit);
  if (!bytes) {
    // Only not-found gives the default (format 1, the config's identity, the given flag, "idle").
    // Any other read error fails, a directory at the path included.
    if (bytes.error().isNotFound()) {
      return backupSchedule{
          .formatVersion = 1, .identity = config.identity, .status = {.enabled = enabled, .state = "idle"}};
    }
    return fail(bytes.error());
  }
  backupSchedule record;
  // Both the stored enabled and the caller's flag must be true. A record seen while the flag is
  // false, or one marked disabled, is treated as belonging to another scope. Decode errors produce
  // the same scope message.
  if (!strictJSON(*bytes, record) || record.formatVersion != 1 || record.identity != config.identity ||
      !record.status.enabled || !enabled) {
    return fail("automatic backup schedule scope invalid");
  }
  const AutomaticBackupStatus& s = record.status;
  if (!knownPhase(s.state)) return fail("automatic backup schedule phase invalid");
  // Scope and phase are checked first, so a record wrong in both phase and identity reports the
  // phase error.
  if (!wirepatterns::validUUID(s.attemptId) || s.lastAttemptAt.isZero() ||
      (s.snapshot && !validSnapshotReference(*s.snapshot))) {
    return fail("automatic backup schedule identity invalid");
  }
  return record;
}

// Formats the instant in UTC and keeps the first ten characters. For example, 22:30 at -03:00 is
// 01:30 UTC, so it yields the following calendar date.
std::string backupDay(time::Instant t) { return time::formatRfc3339Seconds(t.toUtc()).substr(0, 10); }

bool automaticBackupDue(time::Instant now, const backupSchedule& record) {
  const AutomaticBackupStatus& s = record.status;
  if (!s.enabled) return false;
  // A success earlier on the same UTC day blocks the attempt even when the retry time has passed.
  // Example: success at 01:00, nextAttemptAt 09:00, now 10:00 gives false.
  if (!s.lastSuccessAt.isZero() && backupDay(s.lastSuccessAt) == backupDay(now)) return false;
  // A zero nextAttemptAt sets no limit. A nonzero one is reached inclusively: now equal to it is
  // due.
  return s.nextAttemptAt.isZero() || now >= s.nextAttemptAt;
}

AutomaticBackupStatus unreadableBackupSchedule() {
  return AutomaticBackupStatus{
      .enabled = true, .state = "failed", .failureCode = "runtime_backup_schedule_invalid"};
}

AutomaticBackupStatus automaticBackupStatus(const Manager& manager) {
  // When the controller is not plain, the flag is false. A missing file then reports disabled
  // idle, and an existing file is refused and reported as unreadable.
  Result<backupSchedule> record = readBackupSchedule(plainState(manager) != nullptr, manager.config);
  if (!record) return unreadableBackupSchedule();
  AutomaticBackupStatus status = std::move(record->status);
  // A bad workspace record overrides the phase and code but keeps the record's times and snapshot.
  if (!loadSnapshotWorkspace(manager.config)) {
    status.state = "failed";
    status.failureCode = "runtime_backup_workspace_invalid";
  }
  return status;
}

AutomaticBackupStatus withRememberedBackupFailure(AutomaticBackupStatus status,
                                                  const std::string& remembered) {
  // Only "running" and "idle" are replaced, since neither states an outcome. Completed, failed and
  // interrupted records keep their own code.
  if (!remembered.empty() && (status.state == "running" || status.state == "idle")) {
    status.state = "failed";
    status.failureCode = remembered;
  }
  return status;
}

Status recoverAutomaticBackup(const Manager& manager) {
  PlainStateController* state = plainState(manager);
  if (state == nullptr) return ok();
  // Workspace recovery comes first, so a leftover workspace is cleared even when the record then
  // fails to read. A workspace error returns before the record is read or written.
  ZORV_TRY(RecoverBackupWorkspace(manager.config, [state] { return state->operationLock(); }));
  backupSchedule record = ZORV_TRY(readBackupSchedule(true, manager.config));
  AutomaticBackupStatus& s = record.status;
  // A missing file reads as the idle default, so no record is created here.
  if (s.state != "running") return ok();
  // Example: lastAttemptAt 10:00 and lastSuccessAt 10:00:05 with a snapshot means this attempt's
  // backup was saved, so the record is completed. Equal times count as well. A success 24 hours
  // before the attempt, or a success time with no snapshot, leads to interrupted.
  if (s.snapshot && !s.lastSuccessAt.isZero() && s.lastSuccessAt >= s.lastAttemptAt) {
    // The backup of that attempt is saved; only its retention may not have
    // run, and it runs again after tomorrow's backup.
    s.state = "completed";
    s.failureCode.clear();
    // Zero, so the due rule decides by the UTC day alone; today's success blocks another attempt.
    s.nextAttemptAt = {};
    s.retentionFailureCode = "runtime_backup_retention_interrupted";
  } else {
    // Due at once, so the next attempt follows the daemon's warm-up.
    s.state = "interrupted";
    s.failureCode = "runtime_backup_interrupted";
    // Setting nextAttemptAt to now makes the record due at once.
    s.nextAttemptAt = manager.now().toUtc();
  }
  return writeSchedule(manager, record);
}

namespace {

// Steps 2 to 10 of an attempt, under the activation lock.
Status runAttemptLocked(const Context& ctx, const Manager& manager, std::chrono::nanoseconds retry) {
  // A shared-pointer cast keeps the controller alive for the whole attempt.
  auto state = std::dynamic_pointer_cast<PlainStateController>(manager.state);
  if (!state) return fail("online database backup controller unavailable");
  backupSchedule record = ZORV_TRY(readBackupSchedule(true, manager.config));
  // An attempt that is not due returns ok without writing or calling anything.
  if (!automaticBackupDue(manager.now(), record)) return ok();

  AutomaticBackupStatus& s = record.status;
  s.state = "running";
  // Each attempt gets a fresh id. Recovery compares times against this attempt's lastAttemptAt.
  s.attemptId = encoding::newUuid();
  s.lastAttemptAt = manager.now().toUtc();
  s.nextAttemptAt = {};
  // Clearing the codes keeps an earlier attempt's failure or retention code from surviving into
  // this one.
  s.failureCode.clear();
  s.retentionFailureCode.clear();
  // Written before any check runs. A crash from here on leaves "running" for recovery to settle,
  // and every service call sees that state.
  ZORV_TRY(writeSchedule(manager, record));

  // From here on every outcome reaches the record.
  Status result = attemptBackup(ctx, manager, *state, record);
  if (!result) {
    const bool interrupted = contextEnded(result.error());
    s.state = interrupted ? "interrupted" : "failed";
    s.failureCode = interrupted ? "runtime_backup_interrupted" : "runtime_backup_failed";
    // Example: with a 15-minute retry, an attempt that failed at 10:00 is due again at 10:15.
    s.nextAttemptAt = manager.now().toUtc() + retry;
  }
  Status written = writeSchedule(manager, record);
  if (!written) {
    // If the attempt succeeded but this final write failed, only the write's error is returned. If
    // both failed, the attempt's error is joined with the write's, attempt first.
    if (result) return written;
    return fail(join({result.error(), written.error()}));
  }
  return result;
}

}  // namespace

Status runAutomaticBackup(const Context& ctx, const Manager& manager, std::chrono::nanoseconds retry) {
  // When the lock cannot be taken, nothing is read or written.
  ReleaseFunc unlock = ZORV_TRY(manager.locked());
  Status result = runAttemptLocked(ctx, manager, retry);
  // Released on every path, because ZORV_TRY inside runAttemptLocked only returns from that
  // function.
  unlock();
  return result;
}

}  // namespace zorv::manager
