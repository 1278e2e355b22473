#pragma once

// The Manager's project feature vocabulary in its three catalog generations,
// and the checks that a project's required features are served. Every list is
// built fresh and returned in ascending byte order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::managerwire {
struct Native34ProviderProfile;
}

namespace zorv::manager {

struct Config;
struct RuntimeContract;

using FeatureList = std::vector<std::string>;

// v1: the operating system's groups; the platform form adds the linux-amd64
// group. OS words are "linux" and "windows"; any other gets the base group.
FeatureList projectFeaturesForOS(std::string_view os);
FeatureList projectFeaturesForPlatform(std::string_view os, std::string_view arch);
// v2 of a platform.
FeatureList projectFeaturesV2ForPlatform(std::string_view os, std::string_view arch);
// v3 with an optional reviewed provider profile.
FeatureList projectFeaturesV3ForProvider(std::string_view os, std::string_view arch,
                                         const managerwire::Native34ProviderProfile* profile);
// v3 with this Manager's own reviewed profile for the platform, when one exists.
FeatureList projectFeaturesV3ForPlatform(std::string_view os, std::string_view arch);

// At most 32 entries of the feature rule, none repeated.
Status validateProjectFeatures(const FeatureList& features);

// Every required feature must be supported; the first one missing, in the
// required list's order, is named in "runtime_manager_upgrade_required".
Status requireProjectFeatures(const FeatureList& required, const FeatureList& supported);
Status requireProjectFeaturesV2(const FeatureList& required, const FeatureList& supported);
Status requireProjectFeaturesV3(const FeatureList& required, const FeatureList& supported);

// The rules tying a contract's catalog version to the features it may
// require. A null contract is "no contract".
Status validateProjectFeatureCatalogVersion(const RuntimeContract* contract);

// The version rules, then the contract's required features against the
// supported list in the contract's generation. Without a supported list (not
// the same as an empty one) this Manager's linux-amd64 list of that generation
// applies.
Status requireRuntimeContractFeaturesWithSupport(const RuntimeContract* contract,
                                                 const std::optional<FeatureList>& supported);

// What the host's enrollment and protected documents demand of any Manager
// that is to run it, in a fixed order, not sorted.
FeatureList enrolledHostProjectFeatures(const Config& config);

}  // namespace zorv::manager
