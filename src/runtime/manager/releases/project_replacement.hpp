#pragma once

// The project a device runs and the protocol by which an operator replaces
// it: the deployment the confirmation is bound to, the scope checks of
// control requests, the protected list of admitted project identities, and
// the state controller wrapper that keeps the device's access while the
// project's data is replaced or restored.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/project_replacement.hpp"
#include "core/runtimecatalog/catalog.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/signing_trust.hpp"

namespace zorv::manager {

// <releaseRoot>/.project-admissions.json.
struct projectAdmissions {
  json::Int formatVersion = 0;
  Identity enrollment;
  std::vector<Identity> projects;
};

constexpr auto jsonFields(json::Tag<projectAdmissions>) {
  using json::field;
  using A = projectAdmissions;
  return json::record<A>("projectAdmissions", field("formatVersion", &A::formatVersion),
                         field("enrollment", &A::enrollment), field("projects", &A::projects));
}

inline constexpr std::size_t kProjectAdmissionsReadLimit = 131072;
inline constexpr std::size_t kMaxAdmittedProjects = 256;

std::string projectAdmissionsPath(const Config& config);

// A missing document reads as the enrollment's identity with nothing
// admitted.
Result<projectAdmissions> readProjectAdmissions(const TrustCheck& trust, const Config& config);

// The enrolled identity is admitted without reading anything.
Status projectAdmitted(std::string_view projectId, std::string_view profileId, const TrustCheck& trust,
                       const Config& config);

// Records an identity; an enrolled or already listed one writes nothing.
Status admitProject(const Manager& manager, std::string_view projectId, std::string_view profileId);

managerwire::ProjectDeployment deploymentFromJournal(const Manager& manager, const Journal& journal);

// The deployment beside the validator's verdict; empty beside a journal
// that cannot be read.
struct DeploymentResult {
  managerwire::ProjectDeployment deployment;
  Status status;
};
DeploymentResult ProjectDeployment(const Manager& manager);

// Refuses a scope that names another project than the running one.
Status requireProjectScope(const Manager& manager, std::string_view projectId, std::string_view profileId);

// As requireProjectScope, except that "recover" of an interrupted switch to
// an admitted project is accepted under that project's scope.
Status requireControlScope(const Manager& manager, std::string_view projectId, std::string_view profileId,
                           std::string_view command);

// The state controller of a switch to another project, or back to the
// previous one. Keep-data mode forwards to the inner controller; restore
// mode restores the snapshot it holds in place of preparing; replace mode
// empties the project's data but the device's access and history and loads
// the new project's catalog.
class replacementState final : public StateController {
 public:
  static std::shared_ptr<replacementState> keepData(std::shared_ptr<StateController> inner);
  static std::shared_ptr<replacementState> restoring(std::shared_ptr<StateController> inner,
                                                     std::shared_ptr<PlainStateController> plain,
                                                     manager::Snapshot stored);
  static std::shared_ptr<replacementState> replacing(std::shared_ptr<StateController> inner,
                                                     std::shared_ptr<PlainStateController> plain,
                                                     runtimecatalog::Catalog catalog);

  PrepareResult Prepare(const Context& ctx, const Release* current, const Release& candidate,
                        const manager::Snapshot& snapshot) override;
  Status Restore(const Context& ctx, const manager::Snapshot& snapshot) override;
  Result<manager::Snapshot> Snapshot(const Context& ctx, const Release* current) override;
  Status ValidateChange(const Context& ctx, const Release* current, const Release& candidate) override;

  [[nodiscard]] bool keepsData() const { return keep_; }
  [[nodiscard]] const std::shared_ptr<StateController>& inner() const { return inner_; }
  // The Manager's own plain controller in restore and replace mode, else none.
  [[nodiscard]] const std::shared_ptr<PlainStateController>& plain() const { return plain_; }
  [[nodiscard]] const std::optional<manager::Snapshot>& storedSnapshot() const { return stored_; }
  [[nodiscard]] const std::optional<runtimecatalog::Catalog>& catalog() const { return catalog_; }

 private:
  replacementState() = default;
  Result<database::DB> openDatabase(const Context& ctx);
  PrepareResult replaceProject(const Context& ctx);

  std::shared_ptr<StateController> inner_;
  std::shared_ptr<PlainStateController> plain_;
  std::optional<runtimecatalog::Catalog> catalog_;
  std::optional<manager::Snapshot> stored_;
  bool keep_ = false;
};

// The state controller for a switch to the candidate: keep-data within the
// running project, else restore mode with a snapshot, else replace mode with
// the candidate's initialization catalog. Only the plain state controller of
// this Manager itself may be wrapped for the last two.
Result<std::shared_ptr<StateController>> replacementController(
    const Manager& manager, std::shared_ptr<StateController> inner,
    const std::optional<manager::Snapshot>& restore, const Release& candidate);

}  // namespace zorv::manager
