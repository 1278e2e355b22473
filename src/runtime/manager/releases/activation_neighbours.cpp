/*
 * Supplies the production ManagerNeighbours. Each slot forwards its arguments unchanged to the
 * compiled-release, history, presentation, software or backup-schedule function of the same role.
 * The Manager thus consults those subsystems only through the interface it receives in New, in its
 * own order, while each subsystem keeps its checks and records.
 */
#include "runtime/manager/compiled/compiled_recovery.hpp"
#include "runtime/manager/compiled/compiled_release.hpp"
#include "runtime/manager/compiled/compiled_retention.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/software/software_project.hpp"
#include "runtime/manager/state/backup_schedule.hpp"
#include "runtime/manager/state/history_mapping.hpp"

namespace zorv::manager {

namespace {

// Has no fields, so one instance can serve every Manager copy that shares it.
class ProductionNeighbours final : public ManagerNeighbours {
 public:
  Status reconcilePresentation(const Context& ctx, const Manager& manager) override {
    return manager::reconcilePresentation(ctx, manager);
  }
  Status requirePreservedHistoryReader(const Context& ctx, const Manager& manager,
                                       const Release& release) override {
    return manager::requirePreservedHistoryReader(ctx, manager, release);
  }
  Result<Release> validateCompiledReleaseForPurpose(const Context& ctx,
                                                    const CompiledReleaseCheck& check) override {
    // The one slot whose target is named differently: the check goes to validateCompiledRelease as
    // given.
    return validateCompiledRelease(ctx, check);
  }
  Status reserveCompiledTransfer(const Context& ctx, const Manager& manager, std::string_view transferId,
                                 bool newTransfer, std::string_view releaseName,
                                 const presentation::Manifest& graph) override {
    return manager::reserveCompiledTransfer(ctx, manager, transferId, newTransfer, releaseName, graph);
  }
  Status checkReleaseRecovery(const Context& ctx, const Config& config, const Release& release) override {
    return manager::checkReleaseRecovery(ctx, config, release);
  }
  // Returns the backup status as a plain value, with no Status that could carry a failure.
  manager::AutomaticBackupStatus AutomaticBackupStatus(const Manager& manager) override {
    return automaticBackupStatus(manager);
  }
};

}  // namespace

// Each call makes a new stateless instance behind a shared pointer.
std::shared_ptr<ManagerNeighbours> productionNeighbours() { return std::make_shared<ProductionNeighbours>(); }

}  // namespace zorv::manager
