/*
 * Plans and applies a frame-origin change to the backend settings. planFramePolicy compares the
 * canonical requested origins with the sorted origins found in the effective settings, and it
 * keeps the Manager's plain state controller in the plan. framePolicyState wraps the operation's
 * controller. Its Prepare runs the inner preparation, reloads the effective settings from the
 * plan's controller, puts in the joined origins, validates the result and writes it as the
 * override file. Snapshot, Restore and ValidateChange are passed on unchanged to the inner
 * controller.
 */
#include "runtime/manager/supervision/frame_policy.hpp"

#include <algorithm>
#include <utility>

#include "core/webframes/policy.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/supervision/environment.hpp"

namespace zorv::manager {

namespace {

std::string joined(const std::vector<std::string>& origins) {
  std::string out;
  for (const auto& o : origins) {
    if (!out.empty()) out += ' ';
    out += o;
  }
  return out;
}

}  // namespace

Result<framePolicyPlan> planFramePolicy(const Manager& manager,
                                        const std::optional<managerwire::FramePolicy>& policy) {
  // Returns before reading the controller or the override file, so a damaged file cannot fail an
  // operation that carries no policy.
  if (!policy) return framePolicyPlan{};
  std::optional<std::vector<std::string>> origins = ZORV_TRY(managerwire::CanonicalOrigins(policy));
  // The cast fails for a wrapper even when the wrapper holds a plain controller, so only the
  // Manager's own controller qualifies.
  auto plain = std::dynamic_pointer_cast<PlainStateController>(manager.state);
  if (!plain) return fail("transactional Runtime frame policy controller required");
  BackendEnvironment env = ZORV_TRY(loadBackendEnvironment(plain->privateEnvironment(), plain->config()));
  auto current = env.find(std::string(kFrameOriginsVariable));
  std::vector<std::string> effective = ZORV_TRY(
      webframes::Parse(current == env.end() ? std::string_view() : std::string_view(current->second)));
  std::sort(effective.begin(), effective.end());
  framePolicyPlan plan;
  plan.state = std::move(plain);
  plan.origins = origins.value_or(std::vector<std::string>{});
  plan.changed = plan.origins != effective;
  return plan;
}

framePolicyState::framePolicyState(std::shared_ptr<StateController> inner, framePolicyPlan plan)
    : inner_(std::move(inner)), plan_(std::move(plan)) {}

PrepareResult framePolicyState::Prepare(const Context& ctx, const Release* current, const Release& candidate,
                                        const manager::Snapshot& snapshot) {
  // A failed inner preparation is returned as it is, with its own change flag.
  PrepareResult inner = inner_->Prepare(ctx, current, candidate, snapshot);
  if (!inner.status) return inner;
  if (!plan_.state) return {inner.changed, fail("transactional Runtime frame policy controller required")};
  const PlainStateController& plain = *plan_.state;
  // The settings are loaded again at preparation time, not reused from planning, so an override
  // damaged since planning fails here with the inner flag kept.
  auto env = loadBackendEnvironment(plain.privateEnvironment(), plain.config());
  if (!env) return {inner.changed, fail(env.error())};
  (*env)[std::string(kFrameOriginsVariable)] = joined(plan_.origins);
  if (auto valid = validateBackendEnvironment(*env); !valid) return {inner.changed, valid};
  // The result reports a change even when the write fails, since a failed write may have altered
  // the state. The 0600 mode and the read limit match what the loader accepts.
  return {true, atomicJSON(backendEnvironmentPath(plain.config()), *env, 0600, kBackendEnvironmentReadLimit)};
}

Status framePolicyState::Restore(const Context& ctx, const manager::Snapshot& snapshot) {
  return inner_->Restore(ctx, snapshot);
}

Result<manager::Snapshot> framePolicyState::Snapshot(const Context& ctx, const Release* current) {
  return inner_->Snapshot(ctx, current);
}

Status framePolicyState::ValidateChange(const Context& ctx, const Release* current,
                                        const Release& candidate) {
  return inner_->ValidateChange(ctx, current, candidate);
}

}  // namespace zorv::manager
