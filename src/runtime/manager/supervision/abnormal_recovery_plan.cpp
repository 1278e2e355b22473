/*
 * Builds the read-only plan for recovering a Runtime backend that ended abnormally.
 * AbnormalRecoveryPlan takes the activation lock for a query. planLocked then reads the journal,
 * checks through abnormalRecoveryRelease that the retained release may be restarted, and asks the
 * services, found by a run-time cast to abnormalRecoveryPlanner, for the owner plan, whose
 * selection it checks against the journal and release. ProcessServices::planAbnormalOwner, under
 * its own mutex, reports that no recovery is needed when the backend can be inspected. Otherwise
 * it builds the selection from the host boot id and the record digest and runs the owner
 * inspection with it.
 */
#include "runtime/manager/supervision/abnormal_recovery_plan.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>

#include "core/managerwire/patterns.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/supervision/abnormal_recovery.hpp"
#include "runtime/manager/supervision/abnormal_recovery_linux.hpp"
#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager {
namespace {

// Reason codes shared by the plan and abnormalRecoveryRelease, where they also serve as
// OperationError codes.
constexpr std::string_view kNotRequired = "runtime_abnormal_recovery_not_required";
constexpr std::string_view kScopeInvalid = "runtime_abnormal_recovery_scope_invalid";
constexpr std::string_view kReleaseUnverified = "runtime_abnormal_release_unverified";

// Every unsuccessful path answers this unless it says otherwise.
managerwire::AbnormalRecoveryPlan defaultPlan() {
  return {.formatVersion = 1,
          .feature = "operator-abnormal-runtime-recovery-plan-v1",
          .state = "blocked",
          .reasonCode = "runtime_abnormal_recovery_observation_failed",
          .releaseName = {},
          .manifestSha256 = {},
          .selection = std::nullopt,
          .servicesStarted = false,
          .plcContacted = false};
}

// Starts from defaultPlan, so the format, the feature and the false services and PLC flags are the
// same in every answer; only state and reason change.
managerwire::AbnormalRecoveryPlan answer(std::string_view state, std::string_view reasonCode) {
  managerwire::AbnormalRecoveryPlan plan = defaultPlan();
  plan.state = std::string(state);
  plan.reasonCode = std::string(reasonCode);
  return plan;
}

// Only an interrupted or ended operation that neither touched the data nor
// tried to start anything may be recovered by restarting the same release.
bool recoverableShape(const Journal& j) {
  // Any other phase, such as starting or inactive, is refused.
  constexpr std::array<std::string_view, 4> kPhases = {"active", "stop_failed", "recovery_failed",
                                                       "recovering_abnormal"};
  if (std::ranges::find(kPhases, j.phase) == kPhases.end()) return false;
  // A recovery needs a current release to restart and a journal operation id in UUID form.
  if (!j.current || !managerwire::validUUID(j.operationId)) return false;
  if (j.stateMayHaveChanged || j.startAttempted || j.enableAttempted) return false;
  // Only an active journal must also have no candidate, no failure code and no stopped services;
  // stop_failed may carry all three and still pass.
  return j.phase != "active" || (!j.candidate && j.failureCode.empty() && !j.servicesStopped);
}

// The launch pointer of an "active" journal must name the validated release
// under the journal's own operation.
Status requireMatchingPointer(const Manager& m, const Journal& j, const Release& release) {
  // Every pointer mismatch gets one code and message. A read or parse error is kept as the cause,
  // while a field mismatch has none.
  auto mismatch = [](std::optional<Error> cause) {
    return fail(Error::operation(
        std::string(kScopeInvalid),
        "Recupero anomalo non ammesso: il puntatore non corrisponde al journal attivo.", std::move(cause)));
  };
  // Bounded read: a missing or oversized pointer is a mismatch, with its read error as the cause.
  Result<std::string> bytes = readBoundedFile(m.pointerPath(), kMaxLaunchPointerBytes);
  if (!bytes) return mismatch(bytes.error());
  LaunchPointer p;
  if (Status st = strictJSON(*bytes, p); !st) return mismatch(st.error());
  // All five fields must agree, including the operation id, so a pointer left by another operation
  // is refused.
  if (p.formatVersion != 1 || p.releaseName != release.name || p.buildId != release.manifest.buildId ||
      p.manifestSha256 != release.manifestSha256 || p.operationId != j.operationId) {
    return mismatch(std::nullopt);
  }
  return ok();
}

managerwire::AbnormalRecoveryPlan planLocked(const Manager& m, const Context& ctx) {
  // A journal that cannot be read gives the default observation-failed plan.
  JournalResult read = m.readJournal();
  if (!read.status) return defaultPlan();
  const Journal& j = read.journal;
  // Only an inactive journal with no current release needs nothing. An inactive journal with a
  // current release falls through and is refused by the shape check.
  if (j.phase == "inactive" && !j.current) return answer("not-required", kNotRequired);
  Result<Release> release = abnormalRecoveryRelease(m, ctx, j);
  if (!release) {
    managerwire::AbnormalRecoveryPlan plan = defaultPlan();
    // The reason is the OperationError code when the failure carries one, such as the scope,
    // release or checkpoint codes; any other error keeps the default reason.
    if (std::optional<OperationError> op = findOperationError(release.error())) plan.reasonCode = op->code;
    return plan;
  }
  auto* planner = dynamic_cast<abnormalRecoveryPlanner*>(m.services.get());
  if (planner == nullptr) return answer("blocked", "runtime_abnormal_recovery_unavailable");
  // The receipt points into the journal, which lives for the rest of this call.
  const AbnormalRecoveryReceipt* receipt = j.abnormalRecovery ? &*j.abnormalRecovery : nullptr;
  Result<abnormalOwnerPlan> owner = planner->planAbnormalOwner(ctx, *release, j.operationId, receipt);
  // Any owner failure reads as owner unconfirmed, including a missing record without a receipt.
  if (!owner) return answer("blocked", "runtime_abnormal_owner_unconfirmed");
  if (!owner->required) return answer("not-required", kNotRequired);
  const std::optional<managerwire::AbnormalRecoverySelection>& s = owner->selection;
  // The selection is checked again here. A planner answer that is malformed, missing, or names
  // another operation or build is blocked with the default reason.
  if (!s || !s->Validate() || s->journalOperationId != j.operationId ||
      s->buildId != release->manifest.buildId) {
    return defaultPlan();
  }
  managerwire::AbnormalRecoveryPlan plan = answer("available", "");
  plan.releaseName = release->name;
  plan.manifestSha256 = release->manifestSha256;
  plan.selection = s;
  return plan;
}

}  // namespace

managerwire::AbnormalRecoveryPlan AbnormalRecoveryPlan(const Manager& manager, const Context& ctx) {
  // When the lock cannot be taken, for example because another holder has it, the default plan is
  // returned without reading anything.
  Result<ReleaseFunc> unlock = manager.lockedForQuery();
  if (!unlock) return defaultPlan();
  managerwire::AbnormalRecoveryPlan plan = planLocked(manager, ctx);
  (*unlock)();
  return plan;
}

Result<Release> abnormalRecoveryRelease(const Manager& manager, const Context& ctx, const Journal& journal) {
  // The checks run in this order and stop at the first failure, so a journal of the wrong shape is
  // refused before any release is read.
  if (!recoverableShape(journal)) {
    return fail(Error::operation(std::string(kScopeInvalid),
                                 "Recupero anomalo non ammesso: verificare la transazione interrotta."));
  }
  constexpr std::string_view kUnverified = "Identita della release conservata non verificata.";
  // Validates the release the journal names, and a failure becomes the cause of the unverified
  // error.
  Result<Release> release = manager.validateRelease(ctx, journal.current->name);
  if (!release) {
    return fail(Error::operation(std::string(kReleaseUnverified), std::string(kUnverified), release.error()));
  }
  // A valid release whose manifest digest differs from the journal's is refused without a cause.
  if (release->manifestSha256 != journal.current->manifestSha256) {
    return fail(Error::operation(std::string(kReleaseUnverified), std::string(kUnverified)));
  }
  // Only an active journal is checked against the launch pointer; a recovering_abnormal journal
  // may have no pointer at all.
  if (journal.phase == "active") ZORV_TRY(requireMatchingPointer(manager, journal, *release));
  if (Status st = manager.neighbours->checkReleaseRecovery(ctx, manager.config, *release); !st) {
    return fail(Error::operation("runtime_recovery_checkpoint_pending",
                                 "Verifica del checkpoint di recupero richiesta.", st.error()));
  }
  return release;
}

Result<abnormalOwnerPlan> ProcessServices::planAbnormalOwner(const Context& ctx, const Release& release,
                                                             std::string_view journalOperationId,
                                                             const AbnormalRecoveryReceipt* receipt) {
  std::lock_guard lock(mu);
  // A backend that can still be inspected needs no recovery: the empty plan has required false.
  if (inspectLocked(ctx, release)) return abnormalOwnerPlan{};
  std::string bootId = ZORV_TRY(readHostBootId());
  std::string digest;
  // The digest is taken from the data record when that record can be read.
  if (Result<std::string> bytes = readBoundedFile(recordPath(config_), kRecordLimit); bytes) {
    digest = processRecordDigest(*bytes);
  } else if (bytes.error().isNotFound() && receipt != nullptr) {
    // An earlier, interrupted recovery already retired the record.
    digest = receipt->processRecordSha256;
  } else {
    // Any other read error fails the plan, including a missing record without a receipt.
    return fail(bytes.error());
  }
  managerwire::AbnormalRecoverySelection selection{.journalOperationId = std::string(journalOperationId),
                                                   .processRecordSha256 = digest,
                                                   .buildId = release.manifest.buildId,
                                                   .hostBootId = bootId};
  ZORV_TRY(selection.Validate());
  // The operator's confirmations stay false. The owner inspection then checks the record against
  // this digest and that the recorded process is gone, and any refusal becomes the plan's error.
  const managerwire::AbnormalRecovery reviewed{.journalOperationId = selection.journalOperationId,
                                               .processRecordSha256 = selection.processRecordSha256,
                                               .buildId = selection.buildId,
                                               .hostBootId = selection.hostBootId,
                                               .confirmPlantSafe = false,
                                               .acknowledgeUnconfirmedClosure = false};
  ZORV_TRY(inspectAbnormalOwnerLocked(ctx, release, reviewed, receipt));
  return abnormalOwnerPlan{.selection = std::move(selection), .required = true};
}

}  // namespace zorv::manager
