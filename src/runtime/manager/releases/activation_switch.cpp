// The release switch: activate, compensate, recover, rollback. Each switch
// is a table of phases; the journal is saved before every step that changes
// what a crash leaves, so that recover can always bring the current release
// back from what the journal's flags say.

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "base/encoding/encoding.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/compiled/compiled_activation.hpp"
#include "runtime/manager/compiled/compiled_recovery.hpp"
#include "runtime/manager/compiled/compiled_startup.hpp"
#include "runtime/manager/legacy/retained_copy_proof.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/activation_phases.hpp"
#include "runtime/manager/releases/compatibility.hpp"
#include "runtime/manager/releases/install.hpp"
#include "runtime/manager/releases/project_replacement.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// Deadline for the recovery that compensate runs. That recovery's context drops the caller's
// cancel, so this limit is what still bounds it.
constexpr auto kCompensationLimit = std::chrono::seconds(60);
// Deadline for the stop that recover's failure handler issues once the current release was
// restarted.
constexpr auto kHandlerStopLimit = std::chrono::seconds(30);

// Only these two phases mean no operation is in flight. Any other phase, such as "stopping",
// "stop_failed" or "recovery_failed", makes activate refuse and lets recoverLocked run the
// recovery.
bool settled(const Journal& j) { return j.phase == "active" || j.phase == "inactive"; }

// Two releases count as the same project only when both the project id and the profile id match. A
// changed profile alone is therefore another project, and needs the replacement path in activate
// and rollbackLocked.
bool sameProject(const Release& a, const Release& b) {
  return a.manifest.projectId == b.manifest.projectId && a.manifest.profileId == b.manifest.profileId;
}

// Points into the journal's optional, so the pointer stays valid only while that journal lives and
// its current is not reassigned. Null means no release has been active yet.
const Release* currentOf(const Journal& j) { return j.current ? &*j.current : nullptr; }

// The replacement wrapper need not be the outermost: an install that also
// changes the frame policy wraps it once more.
bool replacesProject(const StateController* state) {
  // Walks the chain of wrapped controllers until wrappedStateController yields null. Any
  // replacementState on the way allows a change of project.
  for (; state != nullptr; state = wrappedStateController(state)) {
    if (dynamic_cast<const replacementState*>(state) != nullptr) return true;
  }
  return false;
}

// A snapshot is accepted only if its id matches the identifier pattern and is neither "." nor
// "..", its digest matches the sha256 pattern, and its schema version is at least 1.
bool snapshotValid(const Snapshot& s) {
  return wirepatterns::identifierPattern.matches(s.id) && s.id != "." && s.id != ".." &&
         wirepatterns::sha256Pattern.matches(s.sha256) && s.schemaVersion >= 1;
}

// When the stop call itself failed, its error becomes the cause. When the call returned evidence
// that did not confirm the stop, the error carries no cause.
Error stopUnconfirmed(std::string_view code, std::string_view message, const Result<StopEvidence>& stop) {
  std::optional<Error> cause;
  if (!stop) cause = stop.error();
  return Error::operation(std::string(code), std::string(message), cause);
}

// Step 24, and on a failed save step 25's return to the journal as it was,
// for the compensation.
StepStatus commitFull(const Manager& m, Journal& j, const Release& candidate) {
  // Kept so that a failed save can put the in-memory journal back for the compensation's recovery.
  const Journal before = j;
  const bool sameName = j.current && j.current->name == candidate.name;
  const bool sameIdentity = j.current && sameProject(*j.current, candidate);
  // A forced re-activation of the current release keeps the old previous, so the rollback target
  // never becomes the release already running. Otherwise the old current becomes previous.
  j.previous = sameName ? before.previous : before.current;
  j.current = candidate;
  j.candidate.reset();
  // A project name handed to the Manager wins. Without one, the old name is kept only when the
  // candidate is the same project, and is cleared for another project.
  if (!m.candidateProjectName.empty()) {
    j.projectName = m.candidateProjectName;
  } else if (!sameIdentity) {
    j.projectName.clear();
  }
  // rollbackLocked reads this back into candidateProjectName, so rolling back restores the name
  // the previous release ran under.
  j.previousProjectName = before.projectName;
  j.stateMayHaveChanged = false;
  j.startAttempted = false;
  j.enableAttempted = false;
  // Confirmed only when the switch carried both a non-empty transfer id and a presentation base.
  j.compiledCommitConfirmed = !j.compiledTransferId.empty() && j.compiledPresentationBase.has_value();
  Status saved = m.save(j, "active");
  if (saved) return {};
  // The phase and updatedAt left in j by the failed save are kept. Every other field returns to
  // its value before the commit, so the journal again names the old current and the candidate.
  const std::string phase = j.phase;
  const std::string updatedAt = j.updatedAt;
  j = before;
  j.phase = phase;
  j.updatedAt = updatedAt;
  // Both flags are forced on, so the recovery treats the candidate as started and admitted. It
  // skips the restore forced before admission, and if Prepare changed the data, restoreData
  // refuses instead of overwriting them.
  j.startAttempted = true;
  j.enableAttempted = true;
  j.compiledCommitConfirmed = false;
  return std::unexpected(StepFailure{saved.error()});
}

}  // namespace

// Validates a release by name for the device purpose: trusted paths, compatibility with this
// Manager's config, and the compiled-release check handed to the neighbours.
Result<Release> Manager::validateRelease(const Context& ctx, std::string_view name) const {
  auto slot = [this](const Context& c, const CompiledReleaseCheck& check) {
    return neighbours->validateCompiledReleaseForPurpose(c, check);
  };
  const Config& cfg = config;
  return validateReleaseExpectedForPurpose(
      ctx, name, checkTrustedPath, [&cfg](const Manifest& m) { return Compatible(cfg, m); }, nullptr,
      releaseValidationPurpose::purposeDevice, config, slot);
}

// Runs the rows in order and stops at the first failure. A row with no compensation code returns
// its error with the journal as last saved, leaving any unsettled phase for a later Recover. A row
// with a code hands the step's error to compensate, which runs the recovery at once.
JournalResult runSwitchSteps(const Manager& manager, const Context& ctx, Journal& journal,
                             std::span<const SwitchStep> steps) {
  for (const SwitchStep& row : steps) {
    StepStatus done = row.act();
    if (done) continue;
    if (row.compensation.empty()) {
      // A failure without an error of its own is reported by the step's name, e.g. "stop failed".
      Error err = done.error().error ? *done.error().error : Error::msg(std::string(row.step) + " failed");
      return {journal, fail(std::move(err))};
    }
    return manager.compensate(ctx, row.compensation, done.error().error, journal);
  }
  return {journal, ok()};
}

// Fences and stops the current release, or none on a first activation, and accepts only a stop
// that confirmedStop matches to that release.
StepStatus stopForSwitch(const Manager& manager, const Context& ctx, Journal& journal,
                         std::string_view message) {
  const Release* current = currentOf(journal);
  auto stop = manager.services->FenceAndStop(ctx, current);
  if (confirmedStop(stop, current)) return {};
  // The journal is marked stop_failed so the next activation refuses until Recover runs. The
  // save's own result is dropped because the unconfirmed stop is the error reported.
  journal.failureCode = "runtime_stop_unconfirmed";
  (void)manager.save(journal, "stop_failed");
  return std::unexpected(StepFailure{stopUnconfirmed("runtime_stop_unconfirmed", message, stop)});
}

Status checkJournalRoom(const Journal& journal) {
  // Later saves add a failure code, flags and the snapshot; a journal that
  // cannot be read back would stop boot, recovery and activation for good.
  if (json::encode(journal, true).size() + 1 + kJournalGrowthBytes > kMaxJournalBytes) {
    return fail("journal.json exceeds its read limit");
  }
  return ok();
}

// Holds the single-instance lock for the whole activation and releases it after activate returns.
// If the lock cannot be had, an empty journal comes back with the lock's error.
JournalResult Manager::Activate(const Context& ctx, std::string_view name) const {
  auto unlock = locked();
  if (!unlock) return {{}, fail(unlock.error())};
  JournalResult out = activate(ctx, name, "install", false);
  (*unlock)();
  return out;
}

JournalResult Manager::activate(const Context& outer, std::string_view name, std::string_view operation,
                                bool force) const {
  // The change validation, the state's preparation and the start each
  // check the retained original copy of a converted device: the activation
  // reads it once while it stays the same file.
  const Context ctx = withRetainedCopyProofs(outer);
  // A presentation change still pending blocks every release change before the activation journal
  // is even read.
  auto presentation = readPresentationJournal(*this);
  if (!presentation) return {{}, fail(presentation.error())};
  if (*presentation && presentationPending(**presentation)) {
    return {
        {},
        fail(Error::operation("presentation_recovery_required",
                              "Recuperare l'aggiornamento della presentazione prima di cambiare release"))};
  }
  JournalResult read = readJournal();
  if (!read.status) return read;
  Journal journal = std::move(read.journal);
  // An unsettled journal means an interrupted operation, which only Recover settles. Activation
  // refuses and returns the journal untouched.
  if (!settled(journal)) {
    return {journal,
            fail(Error::operation("runtime_recovery_required",
                                  "Operazione interrotta: recuperare il Runtime prima di cambiare release"))};
  }
  auto candidate = validateRelease(ctx, name);
  if (!candidate) return {journal, fail(candidate.error())};
  // The recovery gate runs on the candidate before the current release is checked again.
  if (auto st = neighbours->checkReleaseRecovery(ctx, config, *candidate); !st) return {journal, st};
  // The re-validated current goes only into this copy. The journal read from disk is what every
  // refusal below returns.
  Journal validated = journal;
  if (journal.current) {
    auto fresh = validateRelease(ctx, journal.current->name);
    if (!fresh) return {journal, fail(fresh.error())};
    // The release on disk must still carry the manifest the journal recorded. Any change since its
    // activation refuses the switch.
    if (fresh->manifestSha256 != journal.current->manifestSha256) {
      return {journal, fail("active release journal signature identity mismatch")};
    }
    validated.current = std::move(*fresh);
  }
  const Release* current = currentOf(validated);
  // Moving to another project is allowed only through a controller chain that contains
  // replacementState.
  if (current != nullptr && !sameProject(*current, *candidate) && !replacesProject(state.get())) {
    return {journal, fail(Error::operation("runtime_project_replacement_required",
                                           "La sostituzione del progetto richiede conferma, backup e "
                                           "preparazione dei dati da Studio."))};
  }
  if (auto st = state->ValidateChange(ctx, current, *candidate); !st) return {journal, st};
  // Re-activating the running release without force only checks its readiness: no stop, no save,
  // no pointer write.
  if (!force && current != nullptr && current->name == candidate->name) {
    return {journal, services->Ready(ctx, *candidate)};
  }
  // When the compiled state can be reused, the code-only switch runs instead, without snapshot,
  // Prepare or restore.
  if (canReuseCompiledState(current, *candidate)) return activateCompiledCode(ctx, validated, *candidate);
  return runFullSwitch(ctx, validated, *candidate, operation);
}

// The full switch, steps 10 to 25: a new journal, then one row per phase.
JournalResult Manager::runFullSwitch(const Context& ctx, Journal read, const Release& candidate,
                                     std::string_view operation) const {
  // Each full switch starts a fresh journal with a new operation id. Only the releases and project
  // names carry over from the journal read.
  Journal j;
  j.formatVersion = 1;
  j.operationId = encoding::newUuid();
  j.operation = std::string(operation);
  j.current = read.current;
  j.previous = read.previous;
  j.candidate = candidate;
  j.projectName = read.projectName;
  j.previousProjectName = read.previousProjectName;
  // The compiled transfer fields come from the Manager's candidate fields and later decide
  // compiledCommitConfirmed in commitFull.
  j.compiledTransferId = candidateTransferID;
  j.compiledPresentationBase = candidatePresentationBase;
  j.phase = "stopping";
  // Checked before the first save, so a journal too large to read back fails with nothing stopped
  // and the journal and pointer on disk unchanged.
  if (auto st = checkJournalRoom(j); !st) return {read, st};
  // Saved before the stop, so a crash while stopping leaves an unsettled journal for Recover.
  if (auto st = save(j, "stopping"); !st) return {read, st};

  const Release* current = currentOf(j);
  Snapshot taken;
  PrepareResult prepared;
  // Turns a save's Status into the row's StepStatus.
  auto saveStep = [&](std::string_view phase) { return stepOf(save(j, phase)); };
  const std::vector<SwitchStep> steps = {
      {"stop",
       [&] {
         return stopForSwitch(
             *this, ctx, j,
             "Rilascio comandi, manutenzione e arresto backend non confermati; release invariata");
       },
       ""},
      {"stopped",
       [&] {
         // Recorded only after the stop was confirmed.
         j.servicesStopped = true;
         return saveStep("stopped");
       },
       ""},
      {"snapshot",
       [&]() -> StepStatus {
         auto snap = state->Snapshot(ctx, current);
         if (!snap) return std::unexpected(StepFailure{snap.error()});
         // An invalid snapshot fails without an error of its own, so the compensation reports
         // runtime_backup_failed with no cause.
         if (!snapshotValid(*snap)) return std::unexpected(StepFailure{});
         taken = *snap;
         return {};
       },
       "runtime_backup_failed"},
      {"backed_up",
       [&] {
         // The snapshot enters the journal only after it passed the checks, so a recovery never
         // restores from one that failed them.
         j.snapshot = taken;
         return saveStep("backed_up");
       },
       ""},
      {"preparing_state",
       [&] {
         // Saved before Prepare runs, so a crash inside Prepare leaves a journal whose recovery
         // restores the snapshot.
         j.stateMayHaveChanged = true;
         return saveStep("preparing_state");
       },
       ""},
      {"prepare",
       [&] {
         prepared = state->Prepare(ctx, current, candidate, taken);
         return stepOf(prepared.status);
       },
       "runtime_state_preparation_failed"},
      {"activating",
       [&] {
         // Narrowed to what Prepare reports. When Prepare changed nothing, a failure before the
         // start skips the restore.
         j.stateMayHaveChanged = prepared.changed;
         return saveStep("activating");
       },
       ""},
      {"point", [&] { return stepOf(point(&candidate, j.operationId)); }, "runtime_pointer_failed"},
      {"starting",
       [&] {
         j.servicesStopped = false;
         // Set before the save and kept in memory even if the save fails. The recovery then stops
         // the candidate and, since admission was not yet attempted, restores the data whatever
         // Prepare said.
         j.startAttempted = true;
         return saveStep("starting");
       },
       "runtime_journal_failed"},
      {"start", [&] { return stepOf(services->StartFenced(ctx, candidate)); }, "runtime_start_failed"},
      {"ready", [&] { return stepOf(services->Ready(ctx, candidate)); }, "runtime_readiness_failed"},
      {"committing", [&] { return saveStep("committing"); }, "runtime_journal_failed"},
      {"enabling",
       [&] {
         // Once admission is marked attempted, the recovery no longer forces a restore, and
         // changed data make it refuse instead.
         j.enableAttempted = true;
         return saveStep("enabling");
       },
       "runtime_journal_failed"},
      {"enable", [&] { return stepOf(services->Enable(ctx, candidate)); }, "runtime_admission_failed"},
      {"active", [&] { return commitFull(*this, j, candidate); }, "runtime_commit_failed"},
  };
  return runSwitchSteps(*this, ctx, j, steps);
}

JournalResult Manager::compensate(const Context& ctx, std::string_view code, std::optional<Error> stepError,
                                  Journal journal) const {
  // The step's code is set before the recovery, so a successful recovery leaves it in the settled
  // journal.
  journal.failureCode = std::string(code);
  // The release brought back serves its own selection, never the staged
  // presentation of the switch that failed.
  auto [bounded, cancel] =
      ctx.withoutCancel().withValue<StagedPresentationKey>(std::nullopt).withTimeout(kCompensationLimit);
  Status recovered = recover(bounded, journal);
  cancel();
  // On success, the message says whether a previous release runs again or nothing runs. The step's
  // code stays the operation code, with the step's error as its cause.
  if (recovered) {
    const char* message = journal.current ? "Aggiornamento rifiutato; release precedente recuperata"
                                          : "Aggiornamento rifiutato; backend fermo, dati conservati";
    return {journal, fail(Error::operation(std::string(code), message, stepError))};
  }
  // On failure, the step's error comes first and the recovery's error second, so
  // findOperationError still finds the step's code.
  return {journal,
          fail(join({Error::operation(std::string(code), "Aggiornamento Runtime non riuscito", stepError),
                     recovered.error()}))};
}

Status Manager::recover(const Context& ctx, Journal& journal) const {
  // Saving "recovering" first marks the journal unsettled. If even that save fails, the handler
  // below does not run.
  ZORV_TRY(save(journal, "recovering"));
  // Set by recoverSteps just before it starts the current release, so the handler only stops a
  // backend this recovery may have started.
  bool restarted = false;
  Status result = recoverSteps(ctx, journal, restarted);
  if (result) return result;
  // The failure handler: whatever ended the recovery, no backend of the
  // current release may be left running behind a journal that says so.
  if (restarted) {
    auto [bounded, cancel] = ctx.withoutCancel().withTimeout(kHandlerStopLimit);
    auto stop = services->FenceAndStop(bounded, currentOf(journal));
    // The journal records whether the handler's stop was confirmed.
    journal.servicesStopped = confirmedStop(stop, currentOf(journal));
    cancel();
  }
  // The failure state is saved with its result dropped, so the caller gets the recovery's own
  // error.
  journal.failureCode = "runtime_recovery_failed";
  (void)save(journal, "recovery_failed");
  return result;
}

Status Manager::recoverSteps(const Context& ctx, Journal& journal, bool& restarted) const {
  // If the start was attempted, the candidate may be running and is the one stopped. Otherwise the
  // current release is stopped, or none on a first activation.
  const Release* toStop =
      journal.startAttempted && journal.candidate ? &*journal.candidate : currentOf(journal);
  // Cleared until this stop is confirmed, so a save on a failure path does not claim a stopped
  // backend.
  journal.servicesStopped = false;
  auto stop = services->FenceAndStop(ctx, toStop);
  if (!confirmedStop(stop, toStop)) {
    return fail(stopUnconfirmed("runtime_recovery_stop_unconfirmed",
                                "Recupero fermato: arresto del backend non confermato", stop));
  }
  journal.servicesStopped = true;
  // A code-only switch is recovered without a restore. That holds only while the compiled state
  // between current and candidate is still reusable.
  if (journal.codeStateReuse &&
      (!journal.candidate || !canReuseCompiledState(currentOf(journal), *journal.candidate))) {
    return fail("compiled code-only recovery compatibility is no longer valid");
  }
  // A candidate that was started but not admitted may have written data, so the data are marked
  // changed and saved before the restore. A code-only switch is exempt.
  if (journal.startAttempted && !journal.enableAttempted && !journal.codeStateReuse) {
    journal.stateMayHaveChanged = true;
    ZORV_TRY(save(journal, "recovering"));
  }
  if (journal.stateMayHaveChanged) ZORV_TRY(restoreData(ctx, journal));
  // The current release is re-validated after any restore and must still carry its recorded
  // manifest before the pointer is written back to it.
  if (journal.current) {
    Release fresh = ZORV_TRY(validateRelease(ctx, journal.current->name));
    if (fresh.manifestSha256 != journal.current->manifestSha256) {
      return fail("previous release signature identity mismatch");
    }
    journal.current = std::move(fresh);
  }
  // The pointer is written with the journal's operation id, which a settled journal and the
  // pointer then share.
  ZORV_TRY(point(currentOf(journal), journal.operationId));
  if (journal.current) {
    // The candidate is stopped and the data are settled: from here on the
    // backend that may run is the current release's, so a crash must leave
    // a journal whose recovery stops that one, not the candidate again.
    if (journal.startAttempted) {
      journal.startAttempted = false;
      ZORV_TRY(save(journal, "recovering"));
    }
    // Set before the start, so the handler stops this release if its start, readiness or admission
    // fails.
    restarted = true;
    journal.servicesStopped = false;
    ZORV_TRY(services->StartFenced(ctx, *journal.current));
    ZORV_TRY(services->Ready(ctx, *journal.current));
    ZORV_TRY(services->Enable(ctx, *journal.current));
    journal.servicesStopped = false;
  }
  // The switch's leftovers are cleared so the settled journal describes only the current release.
  journal.candidate.reset();
  journal.startAttempted = false;
  journal.enableAttempted = false;
  journal.codeStateReuse = false;
  // An abnormal-recovery receipt still in flight is marked done by this recovery.
  if (journal.abnormalRecovery && journal.abnormalRecovery->phase != "active") {
    journal.abnormalRecovery->phase = "active";
  }
  return save(journal, journal.current ? "active" : "inactive");
}

Status Manager::restoreData(const Context& ctx, Journal& journal) const {
  // Commands may already have been admitted to the candidate. Its changed data are kept and the
  // backend stays stopped, rather than being overwritten.
  if (journal.enableAttempted) {
    return fail(
        Error::operation("runtime_state_recovery_required",
                         "Backend fermo: una migrazione con comandi gia ammessi richiede recupero dati "
                         "esplicito; nessun dato viene sovrascritto"));
  }
  // The release being restored must still be the one recorded, and the neighbours must confirm its
  // preserved history reader before any data are overwritten.
  if (journal.current) {
    Release fresh = ZORV_TRY(validateRelease(ctx, journal.current->name));
    if (fresh.manifestSha256 != journal.current->manifestSha256) {
      return fail("previous release signature identity mismatch before state recovery");
    }
    ZORV_TRY(neighbours->requirePreservedHistoryReader(ctx, *this, fresh));
  }
  // An abnormal recovery that restarted the same release keeps its own
  // backup of the data as it found them.
  std::optional<Snapshot> snapshot = journal.snapshot;
  if (journal.abnormalRecovery && journal.abnormalRecovery->phase != "active" && journal.current &&
      journal.candidate && journal.current->name == journal.candidate->name) {
    snapshot = journal.abnormalRecovery->backup;
  }
  // A missing snapshot fails the recovery before Restore is called.
  if (!snapshot) return fail("state recovery snapshot missing");
  if (auto st = state->Restore(ctx, *snapshot); !st) {
    return fail(Error::operation("runtime_state_restore_failed",
                                 "Ripristino dei dati non riuscito; backend fermo", st.error()));
  }
  // Cleared in memory only; the final save in recoverSteps persists it.
  journal.stateMayHaveChanged = false;
  return ok();
}

JournalResult Manager::Rollback(const Context& ctx) const {
  auto unlock = locked();
  if (!unlock) return {{}, fail(unlock.error())};
  JournalResult out = rollbackLocked(ctx);
  (*unlock)();
  return out;
}

JournalResult Manager::rollbackLocked(const Context& ctx) const {
  JournalResult read = readJournal();
  if (!read.status) return read;
  const Journal& journal = read.journal;
  // Rollback needs a settled active journal that names a previous release.
  if (journal.phase != "active" || !journal.previous) {
    return {journal,
            fail(Error::operation("runtime_rollback_unavailable",
                                  "Nessuna release precedente disponibile o Runtime da recuperare"))};
  }
  // A copy of the Manager carries the previous project name and, across projects, a wrapped state
  // controller, leaving this Manager unchanged.
  Manager copy = *this;
  copy.candidateProjectName = journal.previousProjectName;
  // Going back to another project restores the snapshot recorded by the switch that left it. That
  // snapshot is wrapped in a replacement controller that replacesProject accepts. Without it,
  // nothing is changed.
  if (journal.current && !sameProject(*journal.current, *journal.previous)) {
    if (!journal.snapshot)
      return {journal, fail("previous project backup unavailable; no project or data changed")};
    auto wrapped = replacementController(*this, state, journal.snapshot, *journal.previous);
    if (!wrapped) return {journal, fail(wrapped.error())};
    copy.state = *wrapped;
  }
  // The rollback is an ordinary non-forced activation of the previous release, so it re-validates
  // that release and may take the code-only switch.
  return copy.activate(ctx, journal.previous->name, "rollback", false);
}

JournalResult Manager::Recover(const Context& ctx) const {
  auto unlock = locked();
  if (!unlock) return {{}, fail(unlock.error())};
  JournalResult out = recoverLocked(ctx);
  (*unlock)();
  return out;
}

JournalResult Manager::recoverLocked(const Context& ctx) const {
  auto presentation = readPresentationJournal(*this);
  if (!presentation) return {{}, fail(presentation.error())};
  // Read before reconciliation, so a change pending here still counts even if
  // reconcilePresentation settles it.
  const bool pending = *presentation && presentationPending(**presentation);
  // Whoever recovers holds the single-instance lock, as every writer in the
  // release root does: a temporary there is an interrupted write's.
  auto cleared = clearPointerTemporaries(config);
  if (!cleared) return {{}, fail(cleared.error())};
  // Presentation reconciliation runs before the activation journal is read. Its failure ends the
  // call with an empty journal.
  if (auto st = neighbours->reconcilePresentation(ctx, *this); !st) return {{}, st};
  JournalResult read = readJournal();
  if (!read.status) return read;
  if (settled(read.journal)) {
    // A settled journal succeeds only when a presentation change was pending or pointer
    // temporaries were cleared. Otherwise the call reports nothing to recover.
    if (pending || *cleared) return read;
    return {read.journal, fail("no interrupted Runtime operation to recover")};
  }
  Journal journal = std::move(read.journal);
  // The recovery works on the journal read here and returns it as it left it.
  Status st = recover(ctx, journal);
  return {std::move(journal), std::move(st)};
}

}  // namespace zorv::manager
