// The recovery in two halves. The first (steps 1 to 11) only checks, takes
// the safety backup and writes inside the request's own directory D: a
// failure there leaves the journal and the backend record as they were. The
// second (steps 12 to 17) changes the journal, the record and the backend,
// saving the journal before each step a crash could interrupt; a failure
// there marks the receipt and the journal as failed, keeping the start and
// admission flags that tell whether a backend may have run.

#include "runtime/manager/supervision/abnormal_recovery.hpp"

#include <optional>
#include <string>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "base/time/time.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/daemon_lock_linux.hpp"
#include "runtime/manager/directories.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/supervision/abnormal_recovery_plan.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

// receipt.json holds one receipt; the journal's own bound is far above it.
constexpr std::size_t kReceiptLimit = 65536;

bool snapshotVerified(const Snapshot& s) {
  return managerwire::identifierPattern.matches(s.id) && managerwire::sha256Pattern.matches(s.sha256) &&
         s.schemaVersion >= 1;
}

// Step 8: <stateRoot>/backups/abnormal-<requestId>, created by one mkdir
// that fails when it exists, so that no two requests share a directory.
Result<std::string> createBackupDirectory(const Config& config, std::string_view requestId) {
  const std::string backups = text::join(config.stateRoot, "backups");
  ZORV_TRY(mkdirAllExact(backups, 0700));
  ZORV_TRY(checkTrustedPath(backups, config.production()));
  std::string dir = text::join(backups, "abnormal-" + std::string(requestId));
  ZORV_TRY(fs::mkdir(dir, 0700));
  ZORV_TRY(syncDirectory(backups));
  return dir;
}

class recovery {
 public:
  recovery(const Manager& m, const Context& ctx, std::string_view requestId, bool keepReceipt,
           const managerwire::AbnormalRecovery& confirmation)
      : m_(m), ctx_(ctx), requestId_(requestId), keepReceipt_(keepReceipt), a_(confirmation) {}

  JournalResult run() {
    Status checked = prepare();
    if (!checked) return {journal_, checked};
    Status done = commit();
    if (!done) markFailed();
    return {journal_, done};
  }

 private:
  // Steps 3 to 11, under the activation lock the caller took.
  Status prepare() {
    JournalResult read = m_.readJournal();
    journal_ = read.journal;
    ZORV_TRY(read.status);
    if (!journal_.current || journal_.operationId != a_.journalOperationId ||
        journal_.current->manifest.buildId != a_.buildId) {
      return fail(Error::operation("runtime_abnormal_recovery_scope_invalid",
                                   "Recupero anomalo non ammesso: operazione, dati o tentativi di avvio "
                                   "richiedono una verifica esplicita."));
    }
    services_ = dynamic_cast<abnormalRecoveryServices*>(m_.services.get());
    if (services_ == nullptr) {
      return fail(Error::operation("runtime_abnormal_recovery_unavailable",
                                   "Recupero anomalo non disponibile su questo sistema."));
    }
    release_ = ZORV_TRY(abnormalRecoveryRelease(m_, ctx_, journal_));
    const AbnormalRecoveryReceipt* earlier =
        journal_.abnormalRecovery ? &*journal_.abnormalRecovery : nullptr;
    Result<abnormalOwner> owner = services_->inspectAbnormalOwner(ctx_, release_, a_, earlier);
    if (!owner) {
      return fail(Error::operation(
          "runtime_abnormal_owner_unconfirmed",
          "Recupero anomalo fermato: assenza e identita del precedente backend non confermate.",
          owner.error()));
    }
    owner_ = *owner;
    dir_ = ZORV_TRY(createBackupDirectory(m_.config, requestId_));
    ZORV_TRY(m_.writeJSON(text::join(dir_, "journal-before.json"), journal_, 0600, kMaxJournalBytes));
    Snapshot backup = ZORV_TRY(takeBackup());
    receipt_ = buildReceipt(backup);
    return writeReceipt();
  }

  // Step 10.
  Result<Snapshot> takeBackup() {
    Result<Snapshot> snapshot = m_.state->Snapshot(ctx_, &release_);
    if (!snapshot) {
      return fail(Error::operation("runtime_abnormal_backup_failed",
                                   "Backup di sicurezza non completato; Runtime non avviato.",
                                   snapshot.error()));
    }
    if (!snapshotVerified(*snapshot)) return fail("verified abnormal recovery backup required");
    return snapshot;
  }

  // Step 11.
  AbnormalRecoveryReceipt buildReceipt(const Snapshot& backup) const {
    return {.requestId = requestId_,
            .priorOperationId = journal_.operationId,
            .previousRecoveryId = journal_.abnormalRecovery ? journal_.abnormalRecovery->requestId : "",
            .releaseName = release_.name,
            .buildId = a_.buildId,
            .processId = owner_.ProcessID,
            .processRecordSha256 = a_.processRecordSha256,
            .hostBootId = a_.hostBootId,
            .operatorConfirmedPlantSafe = true,
            .operatorAcknowledgedUnconfirmedClosure = true,
            .priorClosureVerified = false,
            .phase = "prepared",
            .createdAt = time::formatRfc3339(m_.now().toUtc()),
            .backup = backup};
  }

  // Steps 12 to 17. From the first save on the journal carries the receipt
  // as it stands, so every later save records its phase too.
  Status commit() {
    journal_.abnormalRecovery = receipt_;
    armed_ = true;
    ZORV_TRY(m_.save(journal_, "recovering_abnormal"));
    ZORV_TRY(services_->retireAbnormalOwner(ctx_, release_, a_, owner_, dir_));
    ZORV_TRY(setReceiptPhase("record_retired"));
    ZORV_TRY(m_.point(&release_, journal_.operationId));
    journal_.current = release_;
    journal_.candidate = release_;
    journal_.startAttempted = true;
    ZORV_TRY(m_.save(journal_, "starting"));
    ZORV_TRY(m_.services->StartFenced(ctx_, release_));
    ZORV_TRY(m_.services->Ready(ctx_, release_));
    journal_.enableAttempted = true;
    ZORV_TRY(m_.save(journal_, "enabling"));
    ZORV_TRY(m_.services->Enable(ctx_, release_));
    return finish();
  }

  // Step 17 on a copy: until the last save lands, the journal the failure
  // marking writes still says that a start and an admission were tried.
  Status finish() {
    ZORV_TRY(setReceiptPhase("active"));
    Journal done = journal_;
    done.candidate.reset();
    done.startAttempted = false;
    done.enableAttempted = false;
    done.servicesStopped = false;
    done.failureCode.clear();
    if (!keepReceipt_) done.abnormalRecovery.reset();
    ZORV_TRY(m_.save(done, "active"));
    journal_ = std::move(done);
    return ok();
  }

  Status setReceiptPhase(std::string_view phase) {
    receipt_.phase = std::string(phase);
    journal_.abnormalRecovery = receipt_;
    return writeReceipt();
  }

  Status writeReceipt() const {
    return m_.writeJSON(text::join(dir_, "receipt.json"), receipt_, 0600, kReceiptLimit);
  }

  // Runs once, for a failure from the first journal save on (that save's
  // own failure included); its own write errors never replace the error
  // that ended the recovery.
  void markFailed() {
    if (!armed_) return;
    armed_ = false;
    receipt_.phase = "failed";
    journal_.abnormalRecovery = receipt_;
    journal_.failureCode = "runtime_abnormal_recovery_failed";
    (void)writeReceipt();
    (void)m_.save(journal_, "recovery_failed");
  }

  const Manager& m_;
  const Context& ctx_;
  std::string requestId_;
  bool keepReceipt_;
  const managerwire::AbnormalRecovery& a_;
  abnormalRecoveryServices* services_ = nullptr;
  Journal journal_;
  Release release_;
  abnormalOwner owner_;
  std::string dir_;
  AbnormalRecoveryReceipt receipt_;
  bool armed_ = false;
};

}  // namespace

JournalResult recoverAbnormal(const Manager& manager, const Context& ctx, std::string_view requestId,
                              bool keepReceipt, const managerwire::AbnormalRecovery& confirmation) {
  if (!managerwire::validUUID(requestId) || !confirmation.Validate()) {
    return {{}, fail("scoped abnormal recovery acknowledgement required")};
  }
  Result<ReleaseFunc> unlock = manager.locked();
  if (!unlock) return {{}, fail(unlock.error())};
  JournalResult out = recovery(manager, ctx, requestId, keepReceipt, confirmation).run();
  (*unlock)();
  return out;
}

JournalResult RecoverAbnormalOffline(const Manager& manager, const Context& ctx, std::string_view requestId,
                                     const managerwire::AbnormalRecovery& confirmation) {
  Result<fs::File> lock = DirectControlLock(manager.config);
  if (!lock) return {{}, fail(lock.error())};
  Context scoped = ctx.withValue<offlineScopeKey>(
      abnormalOfflineScope{.StateRoot = manager.config.stateRoot, .Identity = manager.config.identity});
  JournalResult out = recoverAbnormal(manager, scoped, requestId, false, confirmation);
  (void)lock->close();
  return out;
}

bool isAbnormalOfflineOwner(const Context& ctx, const Config& enrollment) {
  std::optional<abnormalOfflineScope> scope = ctx.value<offlineScopeKey>();
  return scope && scope->StateRoot == enrollment.stateRoot &&
         scope->Identity.projectId == enrollment.identity.projectId &&
         scope->Identity.profileId == enrollment.identity.profileId;
}

}  // namespace zorv::manager
