#pragma once

// Operator-confirmed recovery after the Runtime backend ended abnormally:
// the Manager's read-only plan, the observed identities it offers, and the
// operator's confirmation. Only form is checked here; every identity is
// compared again at recovery time.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::managerwire {

struct AbnormalRecoverySelection {
  std::string journalOperationId;
  std::string processRecordSha256;
  std::string buildId;
  std::string hostBootId;

  [[nodiscard]] Status Validate() const;

  bool operator==(const AbnormalRecoverySelection&) const = default;
};

constexpr auto jsonFields(json::Tag<AbnormalRecoverySelection>) {
  using json::field;
  using S = AbnormalRecoverySelection;
  return json::record<S>("AbnormalRecoverySelection", field("journalOperationId", &S::journalOperationId),
                         field("processRecordSha256", &S::processRecordSha256), field("buildId", &S::buildId),
                         field("hostBootId", &S::hostBootId));
}

struct AbnormalRecovery {
  std::string journalOperationId;
  std::string processRecordSha256;
  std::string buildId;
  std::string hostBootId;
  bool confirmPlantSafe = false;
  bool acknowledgeUnconfirmedClosure = false;

  [[nodiscard]] Status Validate() const;

  bool operator==(const AbnormalRecovery&) const = default;
};

constexpr auto jsonFields(json::Tag<AbnormalRecovery>) {
  using json::field;
  using R = AbnormalRecovery;
  return json::record<R>("AbnormalRecovery", field("journalOperationId", &R::journalOperationId),
                         field("processRecordSha256", &R::processRecordSha256), field("buildId", &R::buildId),
                         field("hostBootId", &R::hostBootId), field("confirmPlantSafe", &R::confirmPlantSafe),
                         field("acknowledgeUnconfirmedClosure", &R::acknowledgeUnconfirmedClosure));
}

struct AbnormalRecoveryPlan {
  json::Int formatVersion = 0;
  std::string feature;
  // "available", "not-required" or "blocked".
  std::string state;
  std::string reasonCode;
  std::string releaseName;
  std::string manifestSha256;
  std::optional<AbnormalRecoverySelection> selection;
  // Absent is not false: an answer must say that it started nothing.
  std::optional<bool> servicesStarted;
  std::optional<bool> plcContacted;

  // The operator side's check of the Manager's answer.
  [[nodiscard]] Status Validate() const;

  bool operator==(const AbnormalRecoveryPlan&) const = default;
};

constexpr auto jsonFields(json::Tag<AbnormalRecoveryPlan>) {
  using json::field;
  using json::omitEmpty;
  using P = AbnormalRecoveryPlan;
  return json::record<P>(
      "AbnormalRecoveryPlan", field("formatVersion", &P::formatVersion), field("feature", &P::feature),
      field("state", &P::state), field("reasonCode", &P::reasonCode, omitEmpty),
      field("releaseName", &P::releaseName, omitEmpty),
      field("manifestSha256", &P::manifestSha256, omitEmpty), field("selection", &P::selection, omitEmpty),
      field("servicesStarted", &P::servicesStarted), field("plcContacted", &P::plcContacted));
}

}  // namespace zorv::managerwire
