/*
 * Wraps another processNeighbours and passes each check and step on to it unchanged, both the
 * arguments and the result. A test derives from the wrapper and overrides only the slots its case
 * is about, and every other call reaches the wrapped set.
 */
#pragma once

// Test-only: the supervisor's neighbours passed on to another set, so that a
// test replaces only the slots it is about.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager::testing {

// Every override here is a plain pass-through, so a subclass that overrides nothing behaves
// exactly like the wrapped set.
class ForwardingProcessNeighbours : public processNeighbours {
 public:
  // Takes shared ownership of the target, which must not be null because every call dereferences
  // it without a check.
  explicit ForwardingProcessNeighbours(std::shared_ptr<processNeighbours> to) : to_(std::move(to)) {}

  Status checkReleaseRecovery(const Context& ctx, const Config& c, const Release& r) override {
    return to_->checkReleaseRecovery(ctx, c, r);
  }
  Status stateRestoreComplete(const Config& c) override { return to_->stateRestoreComplete(c); }
  Status migrationNotPending(const Config& c) override { return to_->migrationNotPending(c); }
  Result<InitialExitEvidence> initialProductionExitEvidence(const Context& ctx, std::uint32_t uid,
                                                            std::uint32_t gid, const Config& c) override {
    return to_->initialProductionExitEvidence(ctx, uid, gid, c);
  }
  Result<Release> ValidateRelease(const Context& ctx, std::string_view name, const Config& c) override {
    return to_->ValidateRelease(ctx, name, c);
  }
  Status requireReadyHistoryReader(const Context& ctx, const BackendEnvironment& s, const Config& c,
                                   const Release& r) override {
    return to_->requireReadyHistoryReader(ctx, s, c, r);
  }
  Result<std::vector<std::string>> prepareCompiledStartup(const Context& ctx, const Config& c,
                                                          const Release& r) override {
    return to_->prepareCompiledStartup(ctx, c, r);
  }
  Status claimInitialOwner(std::string_view op, const Config& c, const Release& r) override {
    return to_->claimInitialOwner(op, c, r);
  }
  Status refuseInitialOwnerStart(std::string_view op, const Config& c, const Release& r) override {
    return to_->refuseInitialOwnerStart(op, c, r);
  }

 private:
  // Shared ownership keeps the wrapped set alive for as long as a wrapper still forwards to it.
  std::shared_ptr<processNeighbours> to_;
};

}  // namespace zorv::manager::testing
