/*
 * Defines the feature lists a Manager advertises, in layers. The v1 list is built per OS and then
 * per platform. The v2 list adds its marker, a managed-OS endpoint and the linux-amd64 additions.
 * The v3 list adds its marker and extra features, plus native features chosen by the provider
 * profile's version. Separate checks bound and validate a project's required list, then require
 * every entry to be in a supported list; v2 and v3 supported lists must also be sorted, free of
 * duplicates and carry their markers. validateProjectFeatureCatalogVersion ties a contract's
 * catalog version to the markers it requires. enrolledHostProjectFeatures derives features from
 * files on the host and from config.
 */
#include "runtime/manager/releases/project_features.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "core/managerwire/patterns.hpp"
#include "core/managerwire/provider_profile.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/manifest.hpp"

namespace zorv::manager {
namespace {

// These marker features must appear in a supported list before it can be judged as a v2 or v3
// catalog.
constexpr std::string_view kCatalogV2 = "manager-project-feature-catalog-v2";
constexpr std::string_view kCatalogV3 = "manager-project-feature-catalog-v3";
// This bound applies to required lists and, in the v1 path, to supported lists as well. The
// linux-amd64 v1 list has 5 + 4 + 15 + 8 = 32 entries, which is exactly this limit.
constexpr std::size_t kMaxRequired = 32;
// The linux-amd64 v2 list has 32 + 1 + 1 + 4 = 38 entries, within this bound.
constexpr std::size_t kMaxSupportedV2 = 64;

using Group = std::vector<std::string_view>;

const Group kBase = {"fenced-runtime-admission-v1", "immutable-staging-v1", "sql-archive-sequences-v2",
                     "project-signing-trust-v1", "mysql-shadow-state-v1"};
const Group kManagedHosts = {"online-automatic-backup-v1", "runtime-initialization-v1",
                             "initial-owner-receipt-v1", "project-replacement-v1"};
const Group kWindowsHost = {
    "managed-host-control-v1",     "windows-host-recovery-v1",      "windows-state-root-lock-v1",
    "windows-initial-install-v1",  "windows-initial-remote-web-v1", "recovery-bootstrap-v1",
    "windows-recovery-refresh-v1", "windows-native-supervision-v1", "windows-native-enrollment-v1"};
// This group shares managed-host-control-v1 and recovery-bootstrap-v1 with the Windows group. A
// list only ever gets one of the two groups, so no duplicates arise.
const Group kLinuxHost = {"operator-abnormal-runtime-recovery-v1",
                          "managed-host-control-v1",
                          "unmanaged-owner-readback-v1",
                          "external-conversion-tool-v1",
                          "initial-migration-v2",
                          "initial-recovery-copy-v1",
                          "recovery-bootstrap-v1",
                          "service-template-v1",
                          "initial-candidate-check-v1",
                          "legacy-source-preflight-v1",
                          "original-recovery-gate-v1",
                          "original-host-materialization-v1",
                          "original-host-attributes-v2",
                          "original-unmanaged-compose-v1",
                          "original-source-enrollment-v1"};
const Group kLinuxAmd64 = {"compiled-presentation-v1",
                           "native-protocol-32-v1",
                           "manager-native-compatibility-refresh-v1",
                           "native-protocol-33-v1",
                           "manager-native-numeric-compatibility-v1",
                           "compiled-presentation-abi2-v1",
                           "typed-list-sources-v1",
                           "typed-list-catalog-bindings-v1"};
const Group kLinuxAmd64V2 = {"typed-list-write-limits-v1", "typed-resource-dispatch-v1", "history-mapping-v1",
                             "transactional-recipe-dispatch-v1"};

// The native feature families a historical reviewed profile adds, by the
// first Manager version that served each; versions compare as whole texts.
struct VersionRange {
  // The lower and upper bounds are compared as plain strings, not by numeric parts.
  std::string_view first;
  std::string_view last;
  Group features;
};
const VersionRange kProviderRanges[] = {
    {"0.47.21", "0.47.21", {"native-builder-image-anchors-v1", "native-runtime-personal-widget-layout-v1"}},
    {"0.47.22",
     "0.47.29",
     {"native-builder-image-anchors-v1", "native-runtime-personal-widget-layout-v1",
      "native-alarm-configuration-widgets-v1", "native-history-mapping-selection-v1",
      "native-project-global-pages-v1", "native-builder-auth-actions-v1"}},
    {"0.47.24", "0.47.29", {"native-variable-list-member-tree-v1"}},
    {"0.47.25", "0.47.29", {"extended-native-capacity-v1"}},
    {"0.47.26", "0.47.29", {"native-telemetry-monitoring-v1"}},
};

// Appends without removing duplicates; callers sort afterwards.
void add(FeatureList& list, const Group& group) { list.insert(list.end(), group.begin(), group.end()); }

FeatureList sorted(FeatureList list) {
  std::sort(list.begin(), list.end());
  return list;
}

bool isManagedOS(std::string_view os) { return os == "linux" || os == "windows"; }
bool isLinuxAmd64(std::string_view os, std::string_view arch) { return os == "linux" && arch == "amd64"; }

bool contains(const FeatureList& list, std::string_view feature) {
  return std::find(list.begin(), list.end(), feature) != list.end();
}

// Builds an operation error with the code runtime_manager_upgrade_required and a user-facing
// message that names the missing feature.
Error upgradeRequired(std::string_view feature) {
  return Error::operation(
      "runtime_manager_upgrade_required",
      fmt::format("Zorv Runtime Manager non compatibile: manca {}. Aggiornare il Manager prima del progetto.",
                  feature));
}

// Only the first missing feature, in the order of the required list, is reported.
Status requireEach(const FeatureList& required, const FeatureList& supported) {
  for (const auto& feature : required) {
    if (!contains(supported, feature)) return fail(upgradeRequired(feature));
  }
  return ok();
}

}  // namespace

// Every OS gets the base group. Linux and windows also get the managed group and their own host
// group. For example, "linux" yields 24 features, "windows" 18 and any other OS 5.
FeatureList projectFeaturesForOS(std::string_view os) {
  FeatureList list;
  add(list, kBase);
  if (isManagedOS(os)) add(list, kManagedHosts);
  if (os == "windows") add(list, kWindowsHost);
  if (os == "linux") add(list, kLinuxHost);
  return sorted(std::move(list));
}

FeatureList projectFeaturesForPlatform(std::string_view os, std::string_view arch) {
  FeatureList list = projectFeaturesForOS(os);
  if (isLinuxAmd64(os, arch)) add(list, kLinuxAmd64);
  return sorted(std::move(list));
}

// The v2 list extends the sorted v1 list, then sorts again after appending.
FeatureList projectFeaturesV2ForPlatform(std::string_view os, std::string_view arch) {
  FeatureList list = projectFeaturesForPlatform(os, arch);
  list.emplace_back(kCatalogV2);
  if (isManagedOS(os)) list.emplace_back("runtime-api-endpoint-v1");
  if (isLinuxAmd64(os, arch)) add(list, kLinuxAmd64V2);
  return sorted(std::move(list));
}

// The v3 list extends v2. On linux-amd64 with a profile, versions 0.47.30 and 0.47.32 add the
// Native34 variable features and return right away, skipping the profile's own features and the
// version ranges. Other versions add the profile's features plus those of every matching range.
FeatureList projectFeaturesV3ForProvider(std::string_view os, std::string_view arch,
                                         const managerwire::Native34ProviderProfile* profile) {
  FeatureList list = projectFeaturesV2ForPlatform(os, arch);
  list.emplace_back(kCatalogV3);
  if (isManagedOS(os)) list.emplace_back("runtime-frame-origin-policy-v1");
  if (isLinuxAmd64(os, arch)) {
    list.emplace_back("runtime-internal-variables-v1");
    if (profile != nullptr) {
      const std::string& version = profile->managerVersion;
      if (version == "0.47.30" || version == "0.47.32") {
        auto variables = managerwire::Native34RuntimeVariablesProjectFeatures();
        list.insert(list.end(), variables.begin(), variables.end());
        return sorted(std::move(list));
      }
      if (profile->features) list.insert(list.end(), profile->features->begin(), profile->features->end());
      for (const auto& range : kProviderRanges) {
        if (version >= range.first && version <= range.last) add(list, range.features);
      }
    }
  }
  // Only a windows-amd64 profile with this qualification id reaches here. The set both sorts the
  // list and drops any duplicates from the merge.
  if (os == "windows" && arch == "amd64" && profile != nullptr &&
      profile->qualificationId == "windows-amd64-compiled-native34-abi2-v1") {
    auto windows = managerwire::WindowsCompiledProviderCatalogFeatures();
    std::set<std::string> unique(list.begin(), list.end());
    unique.insert(windows.begin(), windows.end());
    return FeatureList(unique.begin(), unique.end());
  }
  return sorted(std::move(list));
}

// With no reviewed profile for version 0.47.32 on this platform, the v3 list gets no profile-based
// features.
FeatureList projectFeaturesV3ForPlatform(std::string_view os, std::string_view arch) {
  auto reviewed =
      managerwire::ReviewedNative34ProviderProfileForPlatform("0.47.32", fmt::format("{}-{}", os, arch));
  if (!reviewed.status) return projectFeaturesV3ForProvider(os, arch, nullptr);
  return projectFeaturesV3ForProvider(os, arch, &reviewed.profile);
}

// Each entry must match the feature pattern and appear once. The set holds views into features,
// which outlives the loop.
Status validateProjectFeatures(const FeatureList& features) {
  if (features.size() > kMaxRequired) return fail("bounded required Manager feature inventory required");
  std::set<std::string_view> seen;
  for (const auto& feature : features) {
    if (!managerwire::featurePattern.matches(feature) || !seen.insert(feature).second) {
      return fail("invalid or duplicate required Manager feature");
    }
  }
  return ok();
}

Status requireProjectFeatures(const FeatureList& required, const FeatureList& supported) {
  ZORV_TRY(validateProjectFeatures(required));
  ZORV_TRY(validateProjectFeatures(supported));
  return requireEach(required, supported);
}

Status requireProjectFeaturesV2(const FeatureList& required, const FeatureList& supported) {
  ZORV_TRY(validateProjectFeatures(required));
  // Because the list must be sorted, comparing each entry with the one before it is enough to find
  // duplicates.
  if (supported.size() > kMaxSupportedV2 || !std::is_sorted(supported.begin(), supported.end())) {
    return fail("bounded sorted supported Manager catalog v2 required");
  }
  for (std::size_t i = 0; i < supported.size(); ++i) {
    if (!managerwire::featurePattern.matches(supported[i]) || (i > 0 && supported[i] == supported[i - 1])) {
      return fail("invalid or duplicate supported Manager catalog v2 feature");
    }
  }
  if (!contains(supported, kCatalogV2))
    return fail("explicit supported Manager catalog v2 capability required");
  return requireEach(required, supported);
}

// The v3 marker is checked first. The v2 checks then also demand the v2 marker, so a v3 supported
// list must carry both.
Status requireProjectFeaturesV3(const FeatureList& required, const FeatureList& supported) {
  if (!contains(supported, kCatalogV3))
    return fail("explicit supported Manager catalog v3 capability required");
  return requireProjectFeaturesV2(required, supported);
}

// A null contract is refused. Native protocol 34 requires version 3, and version 3 requires both
// markers. Any other version must not require v3-only features. Version 2 requires the v2 marker.
// Version 0 must require neither the v2 marker nor any linux-amd64 v2 feature. Every other
// version, such as 1 or 4, is refused.
Status validateProjectFeatureCatalogVersion(const RuntimeContract* contract) {
  if (contract == nullptr) return fail("explicit Runtime contract required");
  const FeatureList& required = contract->requiredFeatures();
  const json::Int version = contract->managerFeatureCatalogVersion;
  if (contract->nativeProtocol == 34 && version != 3) {
    return fail("Native34 requires the reviewed provider's signed Manager catalog V3");
  }
  if (version == 3) {
    if (!contains(required, kCatalogV2) || !contains(required, kCatalogV3)) {
      return fail(
          "internal Runtime variables require explicit signed Manager feature catalog v3 and v2 contracts");
    }
    return ok();
  }
  for (auto feature : {kCatalogV3, std::string_view("runtime-internal-variables-v1"),
                       std::string_view("runtime-internal-composites-v1"),
                       std::string_view("runtime-internal-indexed-arrays-v1")}) {
    if (contains(required, feature)) {
      return fail("internal Runtime variables require explicit signed Manager feature catalog v3");
    }
  }
  bool valid = false;
  if (version == 2) {
    valid = contains(required, kCatalogV2);
  } else if (version == 0) {
    valid = !contains(required, kCatalogV2) &&
            std::none_of(kLinuxAmd64V2.begin(), kLinuxAmd64V2.end(),
                         [&](std::string_view f) { return contains(required, f); });
  }
  if (!valid)
    return fail(
        "new guarded writes and history mappings require an explicit signed Manager feature catalog v2 "
        "contract");
  return ok();
}

Status requireRuntimeContractFeaturesWithSupport(const RuntimeContract* contract,
                                                 const std::optional<FeatureList>& supported) {
  // Validation also refuses a null contract before it is dereferenced below.
  ZORV_TRY(validateProjectFeatureCatalogVersion(contract));
  const FeatureList& required = contract->requiredFeatures();
  // After validation the version can only be 0, 2 or 3, so the default branch serves version 0.
  // Without an explicit supported list, this Manager's own linux-amd64 list for that version is
  // used.
  switch (contract->managerFeatureCatalogVersion) {
    case 2:
      return requireProjectFeaturesV2(
          required, supported ? *supported : projectFeaturesV2ForPlatform("linux", "amd64"));
    case 3:
      return requireProjectFeaturesV3(
          required, supported ? *supported : projectFeaturesV3ForPlatform("linux", "amd64"));
    default:
      return requireProjectFeatures(required,
                                    supported ? *supported : projectFeaturesForPlatform("linux", "amd64"));
  }
}

// Builds the features the enrolled host proves through marker files in the release root and
// through config. The order is fixed by the code, and the list is not sorted.
FeatureList enrolledHostProjectFeatures(const Config& config) {
  // Present means examinable without following links, whatever the type.
  auto exists = [](const std::string& path) { return fs::lstat(path).has_value(); };
  const bool windows = config.platform == "windows-amd64";
  FeatureList out;
  if (exists(text::join(config.releaseRoot, ".signing-trust.json")))
    out.emplace_back("project-signing-trust-v1");
  if (exists(text::join(config.releaseRoot, ".project-admissions.json")))
    out.emplace_back("project-replacement-v1");
  if (config.production() && windows) out.emplace_back("windows-state-root-lock-v1");
  if (config.hostControl) {
    out.emplace_back("managed-host-control-v1");
    if (windows) out.emplace_back("windows-host-recovery-v1");
  }
  // Native supervision and enrollment also need at least one configured native protocol.
  if (config.production() && windows && config.nativeProtocols && !config.nativeProtocols->empty()) {
    out.emplace_back("windows-native-supervision-v1");
    out.emplace_back("windows-native-enrollment-v1");
  }
  return out;
}

}  // namespace zorv::manager
