#pragma once

// Project compatibility of Manager code: which project features the
// Runtime's state on disk requires of any Manager that is to run this
// device, and whether another Manager release serves them, asked of its own
// executable.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/managerwire/project_feature_catalog.hpp"

namespace zorv::manager {

struct Config;
struct Release;
class SoftwareUpdater;
struct SoftwareRelease;

// The gate before a project release runs on a production device: a release
// that requires "recovery-bootstrap-v1" may run only when the Manager side is
// fully prepared for it; every other release passes without a file read.
Status checkReleaseRecovery(const Context& ctx, const Config& config, const Release& release);

// Builds the gate's updater for an enrollment.
using ReleaseRecoveryUpdaterFactory = std::function<Result<std::shared_ptr<SoftwareUpdater>>(const Config&)>;
// checkReleaseRecovery with its updater built by build; only tests pass
// another.
Status checkReleaseRecoveryWith(const Context& ctx, const Config& config, const Release& release,
                                const ReleaseRecoveryUpdaterFactory& build);
// The fixed installation's updater, from the private settings at that path.
Result<std::shared_ptr<SoftwareUpdater>> releaseRecoveryUpdater(const Config& config,
                                                                std::string_view privateSettings);

// The checks proper: the Manager unit is current, no service, native or
// recovery refresh is unfinished, and both the running Manager and the
// protected recovery executable serve the release's required features.
Status verifyRecoveryForRelease(const SoftwareUpdater& u, const Context& ctx, const Release& release);

// The features the state on disk requires, sorted and unique.
Result<std::vector<std::string>> requiredProjectFeatures(const SoftwareUpdater& u, const Context& ctx);

// Nothing to do when nothing is required; else verifyProjectRequirements.
Status verifyProjectCompatibility(const SoftwareUpdater& u, const Context& ctx,
                                  const SoftwareRelease& release);

// Whether the release serves every required feature, asked in the dialect
// the list calls for, and its executable did not change meanwhile.
Status verifyProjectRequirements(const SoftwareUpdater& u, const Context& ctx,
                                 const std::vector<std::string>& required, const SoftwareRelease& release);

using CatalogJudge = std::function<Status(const managerwire::ProjectFeatureCatalogV3&)>;

Result<managerwire::ProjectFeatureCatalogV3> probeSoftwareUpdateFeatureCatalogV3(
    const SoftwareUpdater& u, const Context& ctx, const SoftwareRelease& release);
Result<managerwire::ProjectFeatureCatalogV3> probeProjectFeatureCatalogV3(const SoftwareUpdater& u,
                                                                          const Context& ctx,
                                                                          const SoftwareRelease& release);
// The common runner of both version-3 probes.
Result<managerwire::ProjectFeatureCatalogV3> probeFeatureCatalogV3(const SoftwareUpdater& u,
                                                                   const Context& ctx,
                                                                   const CatalogJudge& judge,
                                                                   const SoftwareRelease& release);
Result<managerwire::ProjectFeatureCatalogV2> probeProjectFeatureCatalogV2(const SoftwareUpdater& u,
                                                                          const Context& ctx,
                                                                          const SoftwareRelease& release);
// The legacy self-test's projectFeatures.
Result<std::vector<std::string>> probeProjectFeatures(const SoftwareUpdater& u, const Context& ctx,
                                                      const SoftwareRelease& release);

// The workspace prefixes of the probes under <stateRoot>/cache.
inline constexpr std::string_view kProbeWorkspacePrefixes[] = {
    ".manager-project-catalog-v3-", ".manager-project-catalog-v2-", ".manager-project-check-"};

}  // namespace zorv::manager
