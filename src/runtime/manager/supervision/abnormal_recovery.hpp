#pragma once

// Operator-confirmed recovery after an abnormal end of the Runtime.

#include <cstdint>
#include <string>

#include "base/json/record.hpp"
#include "runtime/manager/state/state_records.hpp"

namespace zorv::manager {

// The receipt of one recovery; also the activation journal's
// abnormalRecovery member.
struct AbnormalRecoveryReceipt {
  std::string requestId;
  std::string priorOperationId;
  std::string previousRecoveryId;
  std::string releaseName;
  std::string buildId;
  json::Int processId = 0;
  std::string processRecordSha256;
  std::string hostBootId;
  bool operatorConfirmedPlantSafe = false;
  bool operatorAcknowledgedUnconfirmedClosure = false;
  bool priorClosureVerified = false;
  std::string phase;
  std::string createdAt;
  Snapshot backup;
  friend bool operator==(const AbnormalRecoveryReceipt&, const AbnormalRecoveryReceipt&) = default;
};

constexpr auto jsonFields(json::Tag<AbnormalRecoveryReceipt>) {
  using json::field;
  using R = AbnormalRecoveryReceipt;
  return json::record<R>(
      "AbnormalRecoveryReceipt", field("requestId", &R::requestId),
      field("priorOperationId", &R::priorOperationId),
      field("previousRecoveryId", &R::previousRecoveryId, json::omitEmpty),
      field("releaseName", &R::releaseName), field("buildId", &R::buildId), field("processId", &R::processId),
      field("processRecordSha256", &R::processRecordSha256), field("hostBootId", &R::hostBootId),
      field("operatorConfirmedPlantSafe", &R::operatorConfirmedPlantSafe),
      field("operatorAcknowledgedUnconfirmedClosure", &R::operatorAcknowledgedUnconfirmedClosure),
      field("priorClosureVerified", &R::priorClosureVerified), field("phase", &R::phase),
      field("createdAt", &R::createdAt), field("backup", &R::backup));
}

}  // namespace zorv::manager
