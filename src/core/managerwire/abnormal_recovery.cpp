/*
 * Checks the form of abnormal Runtime recovery messages: the operator's selection of observed
 * identities, the operator's confirmation, and the Manager's read-only plan. The selection and
 * confirmation checks share one identity helper, and an available plan also runs its selection's
 * own check. Each check fails with one fixed sentence, so a caller learns which rule group failed
 * but not which field.
 */
#include "core/managerwire/abnormal_recovery.hpp"

#include <algorithm>
#include <array>

#include "core/managerwire/patterns.hpp"

namespace zorv::managerwire {
namespace {

// The only reason codes a blocked plan may carry; any other code, including the not-required one,
// fails as a closed-state error.
constexpr std::array<std::string_view, 6> kBlockedReasons = {
    "runtime_abnormal_recovery_observation_failed", "runtime_abnormal_recovery_scope_invalid",
    "runtime_abnormal_release_unverified",          "runtime_recovery_checkpoint_pending",
    "runtime_abnormal_recovery_unavailable",        "runtime_abnormal_owner_unconfirmed",
};

bool identities(std::string_view journalOperationId, std::string_view processRecordSha256,
                std::string_view buildId, std::string_view hostBootId) {
  // The tests show validUUID also accepting braced and URN forms, while sha256Pattern refuses
  // upper-case hex.
  return validUUID(journalOperationId) && sha256Pattern.matches(processRecordSha256) &&
         identifierPattern.matches(buildId) && validUUID(hostBootId);
}

// True only for an explicit false: null or missing counts as unanswered, so a plan without these
// gates fails.
bool presentFalse(const std::optional<bool>& gate) { return gate.has_value() && !*gate; }

}  // namespace

Status AbnormalRecoverySelection::Validate() const {
  if (!identities(journalOperationId, processRecordSha256, buildId, hostBootId)) {
    return fail("exact abnormal recovery observation identities required");
  }
  return ok();
}

Status AbnormalRecovery::Validate() const {
  if (!identities(journalOperationId, processRecordSha256, buildId, hostBootId) || !confirmPlantSafe ||
      !acknowledgeUnconfirmedClosure) {
    return fail("explicit scoped abnormal Runtime recovery and plant-safety acknowledgement required");
  }
  return ok();
}

Status AbnormalRecoveryPlan::Validate() const {
  if (formatVersion != 1 || feature != "operator-abnormal-runtime-recovery-plan-v1" ||
      !presentFalse(servicesStarted) || !presentFalse(plcContacted)) {
    return fail("explicit read-only abnormal recovery plan required");
  }
  if (state == "available") {
    if (!reasonCode.empty() || !identifierPattern.matches(releaseName) ||
        !sha256Pattern.matches(manifestSha256) || !selection || !selection->Validate()) {
      return fail("available abnormal recovery plan requires exact selection without acknowledgement");
    }
    return ok();
  }
  // Checked before state and reason, so a blocked plan with a release name fails as carrying a
  // selection rather than as a closed-state error.
  if (selection || !releaseName.empty() || !manifestSha256.empty()) {
    return fail("unavailable abnormal recovery plan must not carry a recoverable selection");
  }
  if ((state == "not-required" && reasonCode == "runtime_abnormal_recovery_not_required") ||
      (state == "blocked" && std::ranges::find(kBlockedReasons, reasonCode) != kBlockedReasons.end())) {
    return ok();
  }
  return fail("closed abnormal recovery plan state/reason required");
}

}  // namespace zorv::managerwire
