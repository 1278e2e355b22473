#pragma once

// The read-only plan an operator reviews before confirming a recovery after
// an abnormal end of the Runtime backend: whether a recovery is needed and
// possible, and exactly which observed state it would act on. It starts no
// process, writes no file and contacts no PLC. The release check here is the
// one the recovery itself repeats under the activation lock.

#include <optional>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/managerwire/abnormal_recovery.hpp"
#include "runtime/manager/releases/release.hpp"

namespace zorv::manager {

struct Manager;
struct Journal;
struct AbnormalRecoveryReceipt;

// What the supervisor observed of a release's backend for a plan.
struct abnormalOwnerPlan {
  // The four identities a recovery would act on; set when required.
  std::optional<managerwire::AbnormalRecoverySelection> selection;
  // The backend's state is unknown and its recorded owner is proven gone.
  bool required = false;
};

// The capability of the Manager's Services that a plan needs; found by a
// run-time type check, and missing services mean no plan can be offered.
class abnormalRecoveryPlanner {
 public:
  virtual ~abnormalRecoveryPlanner() = default;
  // No recovery is required when the release's backend can be inspected;
  // otherwise the recorded owner's identities once the owner inspection
  // passed, or that inspection's error. The receipt is the journal's, when
  // it carries one from an earlier recovery.
  virtual Result<abnormalOwnerPlan> planAbnormalOwner(const Context& ctx, const Release& release,
                                                      std::string_view journalOperationId,
                                                      const AbnormalRecoveryReceipt* receipt) = 0;
};

// Never fails: every problem is a "blocked" plan with its reason code. Takes
// the activation lock without waiting for the whole observation.
managerwire::AbnormalRecoveryPlan AbnormalRecoveryPlan(const Manager& manager, const Context& ctx);

// The retained release a recovery of the journal may restart, or the
// OperationError that forbids it. The caller holds the activation lock.
Result<Release> abnormalRecoveryRelease(const Manager& manager, const Context& ctx, const Journal& journal);

}  // namespace zorv::manager
