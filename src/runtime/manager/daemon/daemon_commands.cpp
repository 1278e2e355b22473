/*
 * Provides the production CommandOwners: a class with no state in an anonymous namespace, whose
 * overrides each pass their arguments straight to a Manager member or to a free function in the
 * manager namespace. Where the callee takes the project and profile separately, the override
 * unpacks them from the Identity. The dispatcher reaches the commands only through the shared
 * pointer that productionCommandOwners returns, so a test can wrap or replace that object. No
 * ordering or locking happens here; whatever a command needs in that regard rests with the
 * dispatcher and the callees.
 */
#include "runtime/manager/daemon/daemon_commands.hpp"

#include "runtime/manager/boot.hpp"
#include "runtime/manager/compiled/compiled_transfer_actions.hpp"
#include "runtime/manager/releases/install.hpp"
#include "runtime/manager/releases/signing_trust.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/state/initialization.hpp"
#include "runtime/manager/supervision/abnormal_recovery.hpp"
#include "runtime/manager/supervision/abnormal_recovery_plan.hpp"

namespace zorv::manager {

namespace {

// Forwards each command to the Manager and the subsystem that owns it.
class ManagerCommandOwners final : public CommandOwners {
 public:
  zorv::Status requireProjectScope(const Manager& m, const Identity& scope) override {
    // The Identity is split into projectId and profileId because the free function takes them as
    // separate arguments.
    return manager::requireProjectScope(m, scope.projectId, scope.profileId);
  }
  zorv::Status requireControlScope(const Manager& m, const Identity& scope,
                                   std::string_view command) override {
    return manager::requireControlScope(m, scope.projectId, scope.profileId, command);
  }
  // Passes the callee's Result through unchanged; treating an error as pending is left to the
  // caller, as the interface states.
  Result<bool> softwarePending(const Config& config) override { return manager::softwarePending(config); }
  Result<BootStatus> Observe(const Context& ctx, const Manager& m) override { return m.Observe(ctx); }

  DeploymentResult ProjectDeployment(const Manager& m) override { return manager::ProjectDeployment(m); }
  Result<managerwire::SigningTrustStatus> signingTrustStatus(const Config& config) override {
    return manager::signingTrustStatus(config);
  }
  Result<managerwire::RuntimeEndpoint> RuntimeEndpoint(const Context& ctx, const Manager& m,
                                                       const Identity& scope,
                                                       std::string_view requestId) override {
    return m.RuntimeEndpoint(ctx, scope.projectId, scope.profileId, requestId);
  }
  managerwire::AbnormalRecoveryPlan AbnormalRecoveryPlan(const Context& ctx, const Manager& m) override {
    // The free function takes the Manager before the context, the reverse of this override's
    // order, so the arguments are swapped here.
    return manager::AbnormalRecoveryPlan(m, ctx);
  }
  CatalogResult<managerwire::ProjectFeatureCatalogV2> ProjectFeatureCatalog(
      const Context& ctx, std::string_view version) override {
    return manager::ProjectFeatureCatalog(ctx, version);
  }
  CatalogResult<managerwire::ProjectFeatureCatalogV3> ProjectFeatureCatalogV3(
      const Context& ctx, std::string_view version) override {
    return manager::ProjectFeatureCatalogV3(ctx, version);
  }

  Result<BootStatus> Stop(const Context& ctx, const Manager& m) override { return m.Stop(ctx); }
  Result<BootStatus> Boot(const Context& ctx, const Manager& m) override { return m.Boot(ctx); }
  Result<Release> StageProjectInbox(const Context& ctx, const Manager& m, const Identity& ids,
                                    const managerwire::ManagerInstall& install) override {
    return manager::StageProjectInbox(ctx, m, ids, install);
  }
  zorv::Status InstallProject(const Context& ctx, const Manager& m, const Identity& ids,
                              const managerwire::ManagerInstall& install) override {
    // Only the status of the install result is returned; whatever else the callee reports is
    // dropped at this point.
    return manager::InstallProject(ctx, m, ids, install).status;
  }
  JournalResult Activate(const Context& ctx, const Manager& m, std::string_view release) override {
    return m.Activate(ctx, release);
  }
  JournalResult Rollback(const Context& ctx, const Manager& m) override { return m.Rollback(ctx); }
  JournalResult Recover(const Context& ctx, const Manager& m) override { return m.Recover(ctx); }
  // Prune works on the state controller passed in, not on a Manager, so this command does not go
  // through the Manager at all.
  PruneResult Prune(const Context& ctx, PlainStateController& state) override { return state.Prune(ctx); }
  PresentationResult Presentation(const Context& ctx, const Manager& m, std::string_view requestId,
                                  const Identity& scope,
                                  const managerwire::PresentationRequest& request) override {
    return manager::Presentation(ctx, m, requestId, scope, request);
  }
  Result<managerwire::SigningTrustStatus> addSigningKey(
      const Manager& m, const managerwire::ManagerSigningTrust& request) override {
    return manager::addSigningKey(m, request);
  }
  JournalResult recoverAbnormal(const Context& ctx, const Manager& m, std::string_view requestId,
                                bool keepReceipt,
                                const managerwire::AbnormalRecovery& confirmation) override {
    // The context moves to second place here as well, behind the Manager, to match the callee's
    // parameter order.
    return manager::recoverAbnormal(m, ctx, requestId, keepReceipt, confirmation);
  }
  Result<managerwire::InitializationStatus> InitializeRuntime(
      const Context& ctx, const Manager& m, const managerwire::ManagerInitialization& request) override {
    return manager::InitializeRuntime(ctx, m, request);
  }
};

}  // namespace

// Each call builds a new instance; since the class keeps no state, separate instances behave the
// same.
std::shared_ptr<CommandOwners> productionCommandOwners() { return std::make_shared<ManagerCommandOwners>(); }

}  // namespace zorv::manager
