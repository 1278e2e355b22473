#pragma once

// The owners of the daemon's control commands, as the dispatcher reaches
// them: one operation per command, plus the checks the dispatcher runs
// around them. Production forwards each to the Manager and its subsystems;
// tests put a double here to block or fail any one of them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/managerwire/abnormal_recovery.hpp"
#include "core/managerwire/initialization.hpp"
#include "core/managerwire/install.hpp"
#include "core/managerwire/presentation_request.hpp"
#include "core/managerwire/project_feature_catalog.hpp"
#include "core/managerwire/runtime_endpoint.hpp"
#include "core/managerwire/signing_trust.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/project_feature_catalog.hpp"
#include "runtime/manager/releases/project_replacement.hpp"

namespace zorv::manager {

class CommandOwners {
 public:
  virtual ~CommandOwners() = default;

  // The checks around the commands.
  virtual zorv::Status requireProjectScope(const Manager& manager, const Identity& scope) = 0;
  virtual zorv::Status requireControlScope(const Manager& manager, const Identity& scope,
                                           std::string_view command) = 0;
  // Whether a Manager software operation is pending; an error counts as
  // pending.
  virtual Result<bool> softwarePending(const Config& config) = 0;
  virtual Result<BootStatus> Observe(const Context& ctx, const Manager& manager) = 0;

  // Read-only commands.
  virtual DeploymentResult ProjectDeployment(const Manager& manager) = 0;
  virtual Result<managerwire::SigningTrustStatus> signingTrustStatus(const Config& config) = 0;
  virtual Result<managerwire::RuntimeEndpoint> RuntimeEndpoint(const Context& ctx, const Manager& manager,
                                                               const Identity& scope,
                                                               std::string_view requestId) = 0;
  virtual managerwire::AbnormalRecoveryPlan AbnormalRecoveryPlan(const Context& ctx,
                                                                 const Manager& manager) = 0;
  virtual CatalogResult<managerwire::ProjectFeatureCatalogV2> ProjectFeatureCatalog(
      const Context& ctx, std::string_view managerVersion) = 0;
  virtual CatalogResult<managerwire::ProjectFeatureCatalogV3> ProjectFeatureCatalogV3(
      const Context& ctx, std::string_view managerVersion) = 0;

  // Mutating commands.
  virtual Result<BootStatus> Stop(const Context& ctx, const Manager& manager) = 0;
  virtual Result<BootStatus> Boot(const Context& ctx, const Manager& manager) = 0;
  // The staged release.
  virtual Result<Release> StageProjectInbox(const Context& ctx, const Manager& manager, const Identity& ids,
                                            const managerwire::ManagerInstall& install) = 0;
  virtual zorv::Status InstallProject(const Context& ctx, const Manager& manager, const Identity& ids,
                                      const managerwire::ManagerInstall& install) = 0;
  virtual JournalResult Activate(const Context& ctx, const Manager& manager, std::string_view release) = 0;
  virtual JournalResult Rollback(const Context& ctx, const Manager& manager) = 0;
  virtual JournalResult Recover(const Context& ctx, const Manager& manager) = 0;
  virtual PruneResult Prune(const Context& ctx, PlainStateController& state) = 0;
  virtual PresentationResult Presentation(const Context& ctx, const Manager& manager,
                                          std::string_view requestId, const Identity& scope,
                                          const managerwire::PresentationRequest& request) = 0;
  virtual Result<managerwire::SigningTrustStatus> addSigningKey(
      const Manager& manager, const managerwire::ManagerSigningTrust& request) = 0;
  virtual JournalResult recoverAbnormal(const Context& ctx, const Manager& manager,
                                        std::string_view requestId, bool keepReceipt,
                                        const managerwire::AbnormalRecovery& confirmation) = 0;
  virtual Result<managerwire::InitializationStatus> InitializeRuntime(
      const Context& ctx, const Manager& manager, const managerwire::ManagerInitialization& request) = 0;
};

// The answer's `staged` member for a staged release and the request's
// install member.
managerwire::StagedPackage stagedPackage(const Release& release, const managerwire::ManagerInstall& install);

// The owners as the running Manager provides them.
std::shared_ptr<CommandOwners> productionCommandOwners();

}  // namespace zorv::manager
