/*
 * Adapts the processNeighbours interface to the manager's own functions: each override passes its
 * arguments straight to the same-named function in the manager namespace and returns that result
 * unchanged. The held InitialOwnerHost is the shared state; it goes to the exit-evidence, claim
 * and refusal calls. Two slots reshape their data on the way: exit evidence packs uid and gid into
 * owner options, and compiled startup hands back only its environment list.
 */
#include "runtime/manager/supervision/process_neighbours.hpp"

#include "runtime/manager/compiled/compiled_startup.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/software/software_project.hpp"
#include "runtime/manager/state/history_mapping.hpp"
#include "runtime/manager/state/initial_owner.hpp"
#include "runtime/manager/state/migration_gate.hpp"
#include "runtime/manager/state/state_restore.hpp"

namespace zorv::manager {
namespace {

class ProductionProcessNeighbours final : public processNeighbours {
 public:
  // The host is taken by value and moved in, so each adapter keeps its own copy for its whole
  // life.
  explicit ProductionProcessNeighbours(InitialOwnerHost host) : host_(std::move(host)) {}
  Status checkReleaseRecovery(const Context& ctx, const Config& config, const Release& release) override {
    return manager::checkReleaseRecovery(ctx, config, release);
  }
  Status stateRestoreComplete(const Config& config) override { return manager::stateRestoreComplete(config); }
  Status migrationNotPending(const Config& config) override { return manager::migrationNotPending(config); }
  Result<InitialExitEvidence> initialProductionExitEvidence(const Context& ctx, std::uint32_t uid,
                                                            std::uint32_t gid,
                                                            const Config& config) override {
    // Only UID and GID are set; every other owner option stays as default construction leaves it.
    SQLiteStateOptions owner;
    owner.UID = uid;
    owner.GID = gid;
    return manager::initialProductionExitEvidence(ctx, config, owner, host_);
  }
  Result<Release> ValidateRelease(const Context& ctx, std::string_view name, const Config& config) override {
    return manager::ValidateRelease(ctx, name, config);
  }
  Status requireReadyHistoryReader(const Context& ctx, const BackendEnvironment& settings,
                                   const Config& config, const Release& release) override {
    return manager::requireReadyHistoryReader(ctx, settings, config, release);
  }
  Result<std::vector<std::string>> prepareCompiledStartup(const Context& ctx, const Config& config,
                                                          const Release& release) override {
    // A failure is passed straight back; on success the caller gets only the environment entries
    // and the rest of the startup is dropped.
    CompiledStartup startup = ZORV_TRY(manager::prepareCompiledStartup(ctx, config, release));
    return std::move(startup.environment);
  }
  Status claimInitialOwner(std::string_view operationId, const Config& config,
                           const Release& release) override {
    return manager::claimInitialOwner(operationId, config, release, host_);
  }
  Status refuseInitialOwnerStart(std::string_view operationId, const Config& config,
                                 const Release& release) override {
    return manager::refuseInitialOwnerStart(operationId, config, release, host_);
  }

 private:
  // Read by three slots: initialProductionExitEvidence, claimInitialOwner and
  // refuseInitialOwnerStart.
  InitialOwnerHost host_;
};

}  // namespace

// Each call builds a new adapter holding its own copy of host.
std::shared_ptr<processNeighbours> productionProcessNeighbours(const InitialOwnerHost& host) {
  return std::make_shared<ProductionProcessNeighbours>(host);
}

}  // namespace zorv::manager
