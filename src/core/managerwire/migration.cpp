/*
 * Checks the two takeover payloads for form and for the caller's scope. Apart from a migration
 * status, each Validate first builds the copy package's Scope from the caller's project and
 * profile plus the payload's own ids, and fails if that scope fails. It then branches on action.
 * Members that belong to other actions are refused, so each action admits exactly one shape.
 */
#include "core/managerwire/migration.hpp"

#include "core/managerwire/patterns.hpp"

// A failed scope, receipt or proof check of the copy packages is reported
// with the payload's own sentence: the operator is told which request member
// is wrong, not which inner rule it broke.

namespace zorv::managerwire {
namespace {

// A key proof counts only if it passes its own check and its challenge names exactly this project,
// profile and capture; ids are compared as plain strings, so a capture id that differs only in
// letter case fails.
bool issuedFor(const originalcopy::KeyProof& proof, const originalcopy::Scope& scope) {
  const originalcopy::Scope& issued = proof.challenge.scope;
  return proof.Validate() && issued.projectId == scope.projectId && issued.profileId == scope.profileId &&
         issued.captureId == scope.captureId;
}

}  // namespace

recoverycopy::Scope ManagerMigration::Scope(std::string_view projectId, std::string_view profileId) const {
  return {std::string(projectId), std::string(profileId), migrationId, legacyRequestId};
}

Status ManagerMigration::Validate(std::string_view projectId, std::string_view profileId) const {
  if (action == "status") {
    // Status is a read, so every mutation member must be absent; the scope is never built, so
    // status passes with empty ids.
    if (!migrationId.empty() || !legacyRequestId.empty() || recoveryCopy) {
      return fail("migration status cannot contain mutation or transfer data");
    }
    return ok();
  }
  // The scope is built before the action branch, so an unknown action with a bad scope reports the
  // scope error, not the unsupported-action error.
  const recoverycopy::Scope scope = Scope(projectId, profileId);
  if (!scope.Validate()) return fail("exact migration and stopped old-owner identities required");
  if (action == "export") {
    if (recoveryCopy) return fail("migration export cannot confirm an existing receipt");
    return ok();
  }
  if (action == "confirm-copy") {
    if (!recoveryCopy || !recoveryCopy->Validate(scope)) {
      return fail("verified saved recovery copy with the exact migration scope required");
    }
    return ok();
  }
  return fail("unsupported initial migration recovery action");
}

Status OriginalCutoverSelection::Validate() const {
  if (!validUUID(legacyRequestId) || !identifierPattern.matches(releaseName)) {
    return fail("exact legacy operation UUID and signed release name required");
  }
  return ok();
}

originalcopy::Scope ManagerOriginal::Scope(std::string_view projectId, std::string_view profileId) const {
  return {std::string(projectId), std::string(profileId), captureId};
}

Status ManagerOriginal::Validate(std::string_view projectId, std::string_view profileId) const {
  const originalcopy::Scope scope = Scope(projectId, profileId);
  if (!scope.Validate()) return fail("exact original-capture identity required");
  if (action == "prepare-cutover") {
    // Cutover preparation carries only a valid selection; a copy receipt, key proof or key request
    // id sent with it is refused.
    if (originalCopy || keyProof || !keyRequestId.empty() || !cutover || !cutover->Validate()) {
      return fail("exact original recovery preparation selection required");
    }
    return ok();
  }
  // From here on, each check refuses one stray member for all remaining actions, in order:
  // cutover, then key data, then receipt.
  if (cutover) return fail("unexpected original recovery preparation selection");
  if (action == "key-challenge") {
    if (originalCopy || keyProof || !validUUID(keyRequestId)) {
      return fail("exact original recovery-key challenge UUID required");
    }
    return ok();
  }
  if (action == "confirm-key") {
    if (originalCopy || !keyRequestId.empty() || !keyProof || !issuedFor(*keyProof, scope)) {
      return fail("exact issued original recovery-key proof required");
    }
    return ok();
  }
  if (keyProof || !keyRequestId.empty()) return fail("unexpected original recovery-key proof data");
  if (action == "confirm-copy") {
    if (!originalCopy || !originalCopy->Validate(scope))
      return fail("exact saved original-copy receipt required");
    return ok();
  }
  if (originalCopy) return fail("unexpected original-copy receipt");
  if (action == "status" || action == "capture" || action == "verify" || action == "export") return ok();
  return fail("unsupported original recovery helper action");
}

}  // namespace zorv::managerwire
