#pragma once

// Operator-confirmed recovery after an abnormal end of the Runtime: the
// retained release is restarted only after every identity the operator
// reviewed was checked again, the old backend was proven gone, a verified
// state backup was taken and each step was recorded in the activation
// journal and in a receipt of the request's own safety backup directory.
// It never terminates a process and never changes the release.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/abnormal_recovery.hpp"
#include "runtime/manager/config.hpp"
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

struct Manager;
struct JournalResult;

// Marks the context of an offline recovery, run while no daemon runs.
struct abnormalOfflineScope {
  std::string StateRoot;
  manager::Identity Identity;
};

// The context key of that mark; only the offline entry sets it (and tests
// that stand in for one).
struct offlineScopeKey {
  using Value = abnormalOfflineScope;
};

// The procedure, under the activation lock for its whole run. The daemon
// keeps the receipt in the final journal; the offline entry removes it.
// Returns the journal in its final state, also beside an error.
JournalResult recoverAbnormal(const Manager& manager, const Context& ctx, std::string_view requestId,
                              bool keepReceipt, const managerwire::AbnormalRecovery& confirmation);

// The offline entry: holds manager-owner.lock, the proof that no daemon
// runs, and marks the context with the offline scope.
JournalResult RecoverAbnormalOffline(const Manager& manager, const Context& ctx, std::string_view requestId,
                                     const managerwire::AbnormalRecovery& confirmation);

// Whether ctx belongs to an offline recovery of exactly this enrollment's
// installation (state root, project and profile).
bool isAbnormalOfflineOwner(const Context& ctx, const Config& enrollment);

}  // namespace zorv::manager
