#pragma once

// The shared vocabulary of the initial handover from the legacy installation
// to the current Runtime: one requested action, the reviewed state, and the
// operator side's checks of both.

#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::managerwire {

struct ManagerHandover {
  std::string action;
  std::string legacyRequestId;
  std::string releaseName;
  std::string buildId;
  // The stateSha256 of the status the operator reviewed; empty for "status".
  std::string expectedStateSha256;
  std::string runtimeUser;
  // Entered only on the operator's PC, never sent.
  std::string runtimePassword;

  // "stop" and "resume" need the Runtime administrator's authentication.
  [[nodiscard]] bool NeedsRuntimeAuth() const;
  [[nodiscard]] Status Validate() const;
  // The request as it travels: without a password.
  [[nodiscard]] Status ValidateIntent() const;
  // The request as it is executed on the operator's PC.
  [[nodiscard]] Status ValidateExecution() const;

  bool operator==(const ManagerHandover&) const = default;
};

constexpr auto jsonFields(json::Tag<ManagerHandover>) {
  using json::field;
  using json::omitEmpty;
  using H = ManagerHandover;
  return json::record<H>("ManagerHandover", field("action", &H::action),
                         field("legacyRequestId", &H::legacyRequestId), field("releaseName", &H::releaseName),
                         field("buildId", &H::buildId),
                         field("expectedStateSha256", &H::expectedStateSha256, omitEmpty),
                         field("runtimeUser", &H::runtimeUser, omitEmpty),
                         field("runtimePassword", &H::runtimePassword, omitEmpty));
}

struct HandoverLegacy {
  // "inactive" or a phase of the legacy cutover journal.
  std::string phase;
  std::string requestId;
  bool commandsReleased = false;
  bool sessionsClosed = false;
  bool stopped = false;

  bool operator==(const HandoverLegacy&) const = default;
};

constexpr auto jsonFields(json::Tag<HandoverLegacy>) {
  using json::field;
  using L = HandoverLegacy;
  return json::record<L>("HandoverLegacy", field("phase", &L::phase),
                         field("requestId", &L::requestId, json::omitEmpty),
                         field("commandsReleased", &L::commandsReleased),
                         field("sessionsClosed", &L::sessionsClosed), field("stopped", &L::stopped));
}

struct HandoverMigration {
  std::string phase;
  std::string id;
  std::string snapshotId;
  std::string snapshotSha256;
  bool copyConfirmed = false;

  bool operator==(const HandoverMigration&) const = default;
};

constexpr auto jsonFields(json::Tag<HandoverMigration>) {
  using json::field;
  using json::omitEmpty;
  using M = HandoverMigration;
  return json::record<M>("HandoverMigration", field("phase", &M::phase), field("id", &M::id, omitEmpty),
                         field("snapshotId", &M::snapshotId, omitEmpty),
                         field("snapshotSha256", &M::snapshotSha256, omitEmpty),
                         field("copyConfirmed", &M::copyConfirmed));
}

struct HandoverStatus {
  json::Int formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string legacyRequestId;
  std::string releaseName;
  std::string buildId;
  // Names this state.
  std::string stateSha256;
  bool candidateChecked = false;
  HandoverLegacy legacy;
  HandoverMigration migration;

  // This status against the reviewed request, for the given scope.
  [[nodiscard]] Status Validate(std::string_view projectId, std::string_view profileId,
                                const ManagerHandover& request) const;
  // Whether the request's action is permitted in this status.
  [[nodiscard]] Status CheckAction(const ManagerHandover& request) const;

  bool operator==(const HandoverStatus&) const = default;
};

constexpr auto jsonFields(json::Tag<HandoverStatus>) {
  using json::field;
  using S = HandoverStatus;
  return json::record<S>("HandoverStatus", field("formatVersion", &S::formatVersion),
                         field("projectId", &S::projectId), field("profileId", &S::profileId),
                         field("legacyRequestId", &S::legacyRequestId), field("releaseName", &S::releaseName),
                         field("buildId", &S::buildId), field("stateSha256", &S::stateSha256),
                         field("candidateChecked", &S::candidateChecked), field("legacy", &S::legacy),
                         field("migration", &S::migration));
}

// One of the phases a legacy cutover journal passes through ("inactive" is
// not one: no journal is written for it).
[[nodiscard]] bool isLegacyJournalPhase(std::string_view phase);

}  // namespace zorv::managerwire
