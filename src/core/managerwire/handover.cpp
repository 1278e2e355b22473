/*
 * Checks the initial handover from a legacy installation to the Runtime: the operator's request
 * and the status the Manager reports for it. Validate checks a request's form; ValidateIntent then
 * refuses any password, while ValidateExecution requires one for actions that log in to the
 * Runtime. HandoverStatus::Validate checks that a status echoes the reviewed request and that its
 * legacy and migration records agree. CheckAction then requires the request's expected digest to
 * match the status and the action to be allowed by the permitted table.
 */
#include "core/managerwire/handover.hpp"

#include <algorithm>
#include <array>

#include "core/managerwire/patterns.hpp"

namespace zorv::managerwire {
namespace {

// Byte limits for the Runtime credentials, enforced by singleLine.
constexpr std::size_t kMaxUserBytes = 64;
constexpr std::size_t kMaxPasswordBytes = 256;

// Every action a request may name; status is the only one sent without a state digest.
constexpr std::array<std::string_view, 8> kActions = {
    "status",        "check-candidate", "stop",         "resume",
    "complete-stop", "prepare-data",    "install-data", "abort-data",
};

// The legacy journal phases besides inactive; the status check refuses any other legacy phase.
constexpr std::array<std::string_view, 15> kLegacyJournalPhases = {
    "acquiring",
    "drained",
    "fencing",
    "verifying_release",
    "disabling_restart_gateway",
    "disabling_restart_api",
    "stopping_gateway",
    "stopping_api",
    "stopped",
    "recovery_required",
    "restoring",
    "restoring_api",
    "restoring_gateway",
    "restore_required",
    "restored",
};

bool singleLine(std::string_view s, std::size_t maxBytes) {
  // Refuses NUL, CR and LF; the explicit length 3 keeps the NUL in the set, where a plain literal
  // would end.
  return s.size() <= maxBytes && s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace

bool isLegacyJournalPhase(std::string_view phase) {
  return std::ranges::find(kLegacyJournalPhases, phase) != kLegacyJournalPhases.end();
}

namespace {

Status checkLegacy(const HandoverLegacy& l, const ManagerHandover& request) {
  // An inactive legacy side carries no request id and no progress flags.
  if (l.phase == "inactive") {
    if (!l.requestId.empty() || l.commandsReleased || l.sessionsClosed || l.stopped) {
      return fail("inactive legacy state contains authority");
    }
    return ok();
  }
  if (!isLegacyJournalPhase(l.phase)) {
    return fail("unknown legacy handover phase");
  }
  // Stopped exactly in the stopped phase, and a stop is only recorded after
  // the commands were released and the sessions closed.
  if (l.requestId != request.legacyRequestId || l.stopped != (l.phase == "stopped") ||
      (l.stopped && !(l.commandsReleased && l.sessionsClosed))) {
    return fail("legacy handover proof inconsistent");
  }
  return ok();
}

Status checkMigration(const HandoverMigration& m) {
  if (m.phase == "inactive") {
    if (!m.id.empty() || !m.snapshotId.empty() || !m.snapshotSha256.empty() || m.copyConfirmed) {
      return fail("inactive migration contains imported state");
    }
    return ok();
  }
  // Capturing or aborted: a migration id is required, but no snapshot, digest or copy
  // confirmation.
  if (m.phase == "capturing" || m.phase == "aborted") {
    if (!validUUID(m.id) || !m.snapshotId.empty() || !m.snapshotSha256.empty() || m.copyConfirmed) {
      return fail("unfinished migration contains installed state");
    }
    return ok();
  }
  // From prepared on, the snapshot must have an id and a digest; only complete also requires the
  // copy to be confirmed.
  if (m.phase == "prepared" || m.phase == "installing" || m.phase == "complete") {
    if (!validUUID(m.id) || !validUUID(m.snapshotId) || !sha256Pattern.matches(m.snapshotSha256) ||
        (m.phase == "complete" && !m.copyConfirmed)) {
      return fail("verified migration snapshot/copy required");
    }
    return ok();
  }
  return fail("unknown initial migration phase");
}

// Aborted counts as idle, so data can be prepared again after an abort.
bool migrationIdle(const HandoverMigration& m) { return m.phase == "inactive" || m.phase == "aborted"; }

// Restored counts as no longer active, so complete-stop and resume are refused once the legacy
// side is restored.
bool legacyActive(const HandoverLegacy& l) { return l.phase != "inactive" && l.phase != "restored"; }

// Gates each action on the recorded phases; status never reaches here. Example: with both sides
// inactive, check-candidate is allowed, and stop too once the candidate is checked; after the
// legacy side stops, prepare-data needs an idle migration, and install-data needs the copy
// confirmed in prepared or installing.
bool permitted(const HandoverStatus& s, std::string_view action) {
  const HandoverLegacy& l = s.legacy;
  const HandoverMigration& m = s.migration;
  if (action == "check-candidate") return l.phase == "inactive" && m.phase == "inactive";
  if (action == "stop") return s.candidateChecked && l.phase == "inactive" && m.phase == "inactive";
  if (action == "complete-stop") return s.candidateChecked && legacyActive(l) && migrationIdle(m);
  if (action == "resume") return legacyActive(l) && migrationIdle(m);
  if (action == "prepare-data") return s.candidateChecked && l.stopped && migrationIdle(m);
  if (action == "abort-data") return l.stopped && (m.phase == "capturing" || m.phase == "prepared");
  if (action == "install-data") {
    return l.stopped && m.copyConfirmed && (m.phase == "prepared" || m.phase == "installing");
  }
  return false;
}

}  // namespace

// Only stop and resume log in to the Runtime, so only they may carry Runtime credentials.
bool ManagerHandover::NeedsRuntimeAuth() const { return action == "stop" || action == "resume"; }

Status ManagerHandover::Validate() const {
  if (!validUUID(legacyRequestId) || !identifierPattern.matches(releaseName) ||
      !identifierPattern.matches(buildId) || !singleLine(runtimeUser, kMaxUserBytes) ||
      !singleLine(runtimePassword, kMaxPasswordBytes)) {
    return fail("exact signed initial handover and bounded Runtime authentication required");
  }
  if (std::ranges::find(kActions, action) == kActions.end())
    return fail("unsupported initial handover action");
  // A status request carries no digest; every other action must name the state digest the operator
  // reviewed.
  if (action == "status") {
    if (!expectedStateSha256.empty()) return fail("status cannot claim prior handover state");
  } else if (!sha256Pattern.matches(expectedStateSha256)) {
    return fail("reviewed initial handover state required");
  }
  // Other actions must carry neither user nor password, so credentials cannot travel with them.
  if (NeedsRuntimeAuth()) {
    if (runtimeUser.empty()) return fail("explicit Runtime administrator required");
  } else if (!runtimeUser.empty() || !runtimePassword.empty()) {
    return fail("unexpected Runtime authentication for initial handover");
  }
  return ok();
}

Status ManagerHandover::ValidateIntent() const {
  ZORV_TRY(Validate());
  // The intent form carries no password, even for stop or resume; the sentence places password
  // entry on the operator PC.
  if (!runtimePassword.empty()) return fail("Runtime password must be entered only on the operator PC");
  return ok();
}

Status ManagerHandover::ValidateExecution() const {
  ZORV_TRY(Validate());
  // The executed form must carry the password whenever the action logs in; a user alone, which
  // Validate accepts, is not enough.
  if (NeedsRuntimeAuth() && runtimePassword.empty()) {
    return fail("Runtime administrator password required on the operator PC");
  }
  return ok();
}

Status HandoverStatus::Validate(std::string_view wantProject, std::string_view wantProfile,
                                const ManagerHandover& request) const {
  // A status must repeat the reviewed project, profile and request identities exactly and carry a
  // well-formed state digest.
  if (!request.Validate() || !identifierPattern.matches(wantProject) ||
      !identifierPattern.matches(wantProfile) || formatVersion != 1 || projectId != wantProject ||
      profileId != wantProfile || legacyRequestId != request.legacyRequestId ||
      releaseName != request.releaseName || buildId != request.buildId ||
      !sha256Pattern.matches(stateSha256)) {
    return fail("initial handover status differs from reviewed project/candidate");
  }
  ZORV_TRY(checkLegacy(legacy, request));
  ZORV_TRY(checkMigration(migration));
  // Commands released and sessions closed are recorded together; any migration beyond idle needs a
  // checked candidate and a stopped legacy owner.
  if (legacy.commandsReleased != legacy.sessionsClosed ||
      !(migrationIdle(migration) || (candidateChecked && legacy.stopped))) {
    return fail("migration requires a checked candidate and recorded original owner shutdown");
  }
  return ok();
}

Status HandoverStatus::CheckAction(const ManagerHandover& request) const {
  // Passes the status's own project and profile, so this checks the request identities and
  // internal consistency, not which project the caller expected.
  ZORV_TRY(Validate(projectId, profileId, request));
  if (request.action == "status") return ok();
  // A changed digest means the state moved since the operator reviewed it, so the action is
  // refused before the permission table is consulted.
  if (request.expectedStateSha256 != stateSha256) {
    return fail("initial handover state changed; inspect before another action");
  }
  if (!permitted(*this, request.action))
    return fail("initial handover action is not permitted in the reviewed state");
  return ok();
}

}  // namespace zorv::managerwire
