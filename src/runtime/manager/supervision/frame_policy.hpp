#pragma once

// A frame policy carried by an install or a compiled transfer changes the
// backend's FRAME_ALLOWED_ORIGINS inside the operation's state preparation,
// so that a failed activation takes the change back with the state snapshot
// like any other change of the Runtime's state.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/managerwire/frame_policy.hpp"
#include "runtime/manager/releases/activation.hpp"

namespace zorv::manager {

struct framePolicyPlan {
  // The Manager's own state controller; empty for an empty plan.
  std::shared_ptr<PlainStateController> state;
  // Canonical, sorted, without duplicates.
  std::vector<std::string> origins;
  // The origins differ from the effective ones.
  bool changed = false;
};

// No policy gives an empty plan without looking at anything. Otherwise the
// Manager's state controller must be the plain controller itself, since
// only a change inside its transaction is taken back by its restore
// ("transactional Runtime frame policy controller required").
Result<framePolicyPlan> planFramePolicy(const Manager& manager,
                                        const std::optional<managerwire::FramePolicy>& policy);

// Wraps the operation's state controller when the plan is changed; only
// Prepare is its own.
class framePolicyState final : public StateController {
 public:
  framePolicyState(std::shared_ptr<StateController> inner, framePolicyPlan plan);

  // The inner preparation first; then the effective settings with the
  // planned origins are written as the override file. A failure after the
  // inner preparation keeps its flag, and a failed write reports a
  // possible change.
  PrepareResult Prepare(const Context& ctx, const Release* current, const Release& candidate,
                        const manager::Snapshot& snapshot) override;
  Status Restore(const Context& ctx, const manager::Snapshot& snapshot) override;
  Result<manager::Snapshot> Snapshot(const Context& ctx, const Release* current) override;
  Status ValidateChange(const Context& ctx, const Release* current, const Release& candidate) override;

  [[nodiscard]] const framePolicyPlan& plan() const { return plan_; }
  [[nodiscard]] const std::shared_ptr<StateController>& inner() const { return inner_; }

 private:
  std::shared_ptr<StateController> inner_;
  framePolicyPlan plan_;
};

}  // namespace zorv::manager
