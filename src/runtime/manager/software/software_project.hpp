#pragma once

// Project compatibility of Manager code: which project features the
// Runtime's state on disk requires of any Manager that is to run this
// device, and whether another Manager release serves them, asked of its own
// executable.

#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/managerwire/project_feature_catalog.hpp"

namespace zorv::manager {

struct Config;
struct Release;
class SoftwareUpdater;
struct SoftwareRelease;

// Passes at once in development and for a release that does not require
// "recovery-bootstrap-v1". Otherwise the protected recovery executable must be
// a known signed Manager; nothing can confirm that yet, so it refuses.
Status checkReleaseRecovery(const Context& ctx, const Config& config, const Release& release);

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
