/*
 * Validates a Manager project feature catalog in three ordered stages: the identity fields against
 * the caller's expected platform and digest, then the shape of the feature list, then the provider
 * declaration against the listed features. The list must be sorted and unique before FeatureSet is
 * built over it, because its lookups are binary searches on that vector. A non-Windows provider
 * ends with the version gates, which tie each gated feature family to exact Manager version texts.
 * A Windows provider is held to a fixed feature list instead. Each public validator picks the
 * expected catalog version, the provider check and whether the software-update waiver can apply.
 */
#include "core/managerwire/project_feature_catalog.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/managerwire/patterns.hpp"
#include "core/managerwire/provider_profile_internal.hpp"

namespace zorv::managerwire {
namespace {

// Every valid catalog lists the v2 capability, and a catalog of version 3 must list the v3 one as
// well.
constexpr std::string_view kCatalogV2Feature = "manager-project-feature-catalog-v2";
constexpr std::string_view kCatalogV3Feature = "manager-project-feature-catalog-v3";
// Inclusive upper bound on the list length: 64 features pass and 65 fail.
constexpr std::size_t kMaxFeatures = 64;

// Listed without a provider, these count as Native34 capabilities. With a provider, they are
// allowed only when its platform is Windows.
constexpr std::array<std::string_view, 2> kWindowsCompiledCapabilities = {"compiled-windows-web-v1",
                                                                          "compiled-windows-native-v1"};
// Every non-Windows provider needs all three in the list, whatever its version.
constexpr std::array<std::string_view, 3> kProviderPrerequisites = {
    "native-protocol-33-v1", "compiled-presentation-abi2-v1", "runtime-internal-variables-v1"};

// A gate is a set of exact version texts: no numeric ranges, so a version
// this build never reviewed is outside every gate.
constexpr std::array<std::string_view, 2> kRuntimeVariablesVersions = {"0.47.30", "0.47.32"};
constexpr std::array<std::string_view, 11> kWidgetLayoutVersions = {
    "0.47.21", "0.47.22", "0.47.23", "0.47.24", "0.47.25", "0.47.26",
    "0.47.27", "0.47.28", "0.47.29", "0.47.30", "0.47.32"};
constexpr std::array<std::string_view, 10> kOperatorPresentationVersions = {
    "0.47.22", "0.47.23", "0.47.24", "0.47.25", "0.47.26",
    "0.47.27", "0.47.28", "0.47.29", "0.47.30", "0.47.32"};
constexpr std::array<std::string_view, 8> kVariableTreeVersions = {
    "0.47.24", "0.47.25", "0.47.26", "0.47.27", "0.47.28", "0.47.29", "0.47.30", "0.47.32"};
constexpr std::array<std::string_view, 7> kExtendedCapacityVersions = {
    "0.47.25", "0.47.26", "0.47.27", "0.47.28", "0.47.29", "0.47.30", "0.47.32"};
constexpr std::array<std::string_view, 4> kFrameOriginVersions = {"0.47.28", "0.47.29", "0.47.30", "0.47.32"};
constexpr std::array<std::string_view, 6> kTelemetryVersions = {"0.47.26", "0.47.27", "0.47.28",
                                                                "0.47.29", "0.47.30", "0.47.32"};

// One family per gate below. No name appears in two families, so each listed feature is judged by
// a single gate.
constexpr std::array<std::string_view, 1> kRuntimeVariablesFeatures = {"native-runtime-variables-v1"};
constexpr std::array<std::string_view, 2> kWidgetLayoutFeatures = {
    "native-builder-image-anchors-v1", "native-runtime-personal-widget-layout-v1"};
constexpr std::array<std::string_view, 4> kOperatorPresentationFeatures = {
    "native-alarm-configuration-widgets-v1", "native-history-mapping-selection-v1",
    "native-project-global-pages-v1", "native-builder-auth-actions-v1"};
constexpr std::array<std::string_view, 1> kVariableTreeFeatures = {"native-variable-list-member-tree-v1"};
constexpr std::array<std::string_view, 1> kExtendedCapacityFeatures = {"extended-native-capacity-v1"};
constexpr std::array<std::string_view, 1> kFrameOriginFeatures = {"runtime-frame-origin-policy-v1"};
constexpr std::array<std::string_view, 1> kTelemetryFeatures = {"native-telemetry-monitoring-v1"};

struct VersionGate {
  // The names this gate governs. Gates are checked in array order, which fixes which message is
  // reported.
  std::span<const std::string_view> features;
  // Widget layout is one family of two features: missing unless both are
  // listed, outside when either is. Other families are checked per feature.
  bool together;
  // Versions inside the gate, where every feature must be listed. Outside them, none may be
  // listed.
  std::span<const std::string_view> versions;
  // Message when the version is inside and a feature is absent. This failure is never waived.
  std::string_view missing;
  // Message when the version is outside and a feature is listed. It is waived only for a software
  // update whose provider Validate refuses.
  std::string_view outside;
};

// Checked in this order; the first failure wins.
const std::array<VersionGate, 7> kVersionGates = {{
    {kRuntimeVariablesFeatures, false, kRuntimeVariablesVersions,
     "native runtime variables provider is missing its explicit capability",
     "native runtime variables require the reviewed Manager provider"},
    {kWidgetLayoutFeatures, true, kWidgetLayoutVersions,
     "native widget layout provider requires both explicit source capabilities",
     "native widget layout requires its exact reviewed Manager provider"},
    {kOperatorPresentationFeatures, false, kOperatorPresentationVersions,
     "native operator presentation provider is missing an explicit capability",
     "native operator presentation requires its exact reviewed Manager provider"},
    {kVariableTreeFeatures, false, kVariableTreeVersions,
     "native variable tree provider is missing its explicit metadata capability",
     "native variable tree requires its reviewed Manager metadata validator"},
    {kExtendedCapacityFeatures, false, kExtendedCapacityVersions,
     "extended native capacity provider requires its explicit capability",
     "extended native capacity requires its reviewed Manager25 source provider"},
    {kFrameOriginFeatures, false, kFrameOriginVersions,
     "Manager28 frame policy provider is missing an explicit capability",
     "historical provider cannot advertise frame origin policy"},
    {kTelemetryFeatures, false, kTelemetryVersions,
     "native telemetry monitoring provider requires its explicit capability",
     "native telemetry monitoring requires its reviewed Manager26 source provider"},
}};

// `features` has passed the order and uniqueness checks before any lookup.
class FeatureSet {
 public:
  // Keeps only a reference, so the set must not outlive the vector. Lookups assume the vector is
  // sorted under std::less, which checkFeatureList requires.
  explicit FeatureSet(const std::vector<std::string>& features) : features_(features) {}
  [[nodiscard]] bool has(std::string_view name) const {
    return std::ranges::binary_search(features_, name, std::less<>{});
  }
  template <typename Names>
  [[nodiscard]] bool any(const Names& names) const {
    // With an empty name list, any gives false and all gives true.
    return std::ranges::any_of(names, [&](const auto& n) { return has(n); });
  }
  template <typename Names>
  [[nodiscard]] bool all(const Names& names) const {
    return std::ranges::all_of(names, [&](const auto& n) { return has(n); });
  }

 private:
  const std::vector<std::string>& features_;
};

// Linear scan over small fixed arrays of exact texts, so a version string must match character for
// character.
bool contains(std::span<const std::string_view> set, std::string_view value) {
  return std::ranges::find(set, value) != set.end();
}

// The Native34 list is built on the first call and kept in a function-local static. Windows
// compiled capabilities count as well, so listing one without a provider is refused as a Native34
// feature.
bool native34Capability(std::string_view name) {
  static const std::vector<std::string> native34 = Native34RuntimeVariablesProjectFeatures();
  return std::ranges::find(native34, name) != native34.end() || contains(kWindowsCompiledCapabilities, name);
}

// Runs every gate in table order and returns the first failure. Inside means
// provider.managerVersion is one of the gate's exact texts; checkProvider has already required
// that version to equal the catalog's. Example: at 0.47.21, a catalog listing
// native-builder-auth-actions-v1 passes the widget gate. The operator presentation gate then finds
// the version outside and the feature listed, so validation fails with that gate's outside
// message.
Status checkVersionGates(const FeatureSet& listed, const Native34ProviderProfile& provider,
                         bool softwareUpdate) {
  // Validate refusing the provider means this Manager never reviewed its
  // version: only then may an update target advertise families it gates.
  const bool waiveOutside = softwareUpdate && !provider.Validate();
  for (const VersionGate& gate : kVersionGates) {
    const bool inside = contains(gate.versions, provider.managerVersion);
    // Missing is tested first and is never waived. Outside is waived only under waiveOutside.
    auto check = [&](bool missing, bool outside) -> Status {
      if (missing) return fail(std::string(gate.missing));
      if (outside && !waiveOutside) return fail(std::string(gate.outside));
      return ok();
    };
    // Inside, the widget family fails as missing unless all of it is listed; outside, it fails as
    // outside if any of it is listed. Listing just one of the two while inside therefore fails as
    // missing.
    if (gate.together) {
      ZORV_TRY(check(inside && !listed.all(gate.features), !inside && listed.any(gate.features)));
      continue;
    }
    // Per-feature families report the first offending name in array order, for example the first
    // absent of the four operator presentation names.
    for (std::string_view feature : gate.features) {
      ZORV_TRY(check(inside && !listed.has(feature), !inside && listed.has(feature)));
    }
  }
  return ok();
}

}  // namespace

namespace {

// Only a present false passes. An unset flag fails just as true does, so a producer must state the
// flag.
bool explicitFalse(const std::optional<bool>& flag) { return flag.has_value() && !*flag; }

// One combined test. The caller's expected platform and digest must match their own patterns, and
// the catalog must equal them exactly. The protocol must be 1, the version and legacy digest must
// match their patterns, and both flags must be explicitly false. Every failure gives the same
// message, even for a version 3 catalog.
Status checkIdentity(const ProjectFeatureCatalogFields& c, std::string_view expectedPlatform,
                     std::string_view expectedSha256, int expectedVersion, std::string_view expectedFeature) {
  const bool exact = platformPattern.matches(expectedPlatform) && sha256Pattern.matches(expectedSha256) &&
                     c.catalogVersion == expectedVersion && c.feature == expectedFeature &&
                     c.managerProtocol == 1 && versionPattern.matches(c.managerVersion) &&
                     c.platform == expectedPlatform && c.managerSha256 == expectedSha256 &&
                     sha256Pattern.matches(c.legacyCatalogSha256) && explicitFalse(c.servicesStarted) &&
                     explicitFalse(c.plcContacted);
  if (!exact) return fail("explicit Manager catalog v2 binary/platform/protocol identity required");
  return ok();
}

// Order matters here. is_sorted lets equal neighbours pass, so duplicates are caught only by the
// adjacent_find that follows. checkIdentity has already matched catalogVersion to the expected
// version.
Status checkFeatureList(const std::vector<std::string>& features, json::Int catalogVersion) {
  if (features.empty() || features.size() > kMaxFeatures || !std::ranges::is_sorted(features)) {
    return fail("bounded sorted Manager catalog v2 required");
  }
  const bool wellFormed =
      std::ranges::all_of(features, [](const std::string& f) { return featurePattern.matches(f); });
  if (!wellFormed || std::ranges::adjacent_find(features) != features.end()) {
    return fail("invalid or duplicate Manager catalog v2 feature");
  }
  FeatureSet listed(features);
  if (!listed.has(kCatalogV2Feature)) return fail("Manager catalog v2 capability missing");
  if (catalogVersion == 3 && !listed.has(kCatalogV3Feature))
    return fail("Manager catalog v3 capability missing");
  return ok();
}

// From step 5 on: the provider declaration against the listed features.
Status checkProvider(const ProjectFeatureCatalogFields& c, const ProviderCheck& providerCheck,
                     bool softwareUpdate) {
  // validateWithProvider always runs checkFeatureList first, so this list is already sorted and
  // unique, as FeatureSet's binary searches need.
  const std::vector<std::string>& features = listOf(c.features);
  const FeatureSet listed(features);
  const bool windowsCapability = listed.any(kWindowsCompiledCapabilities);
  const bool native34 = std::ranges::any_of(features, native34Capability);
  // A version 2 catalog may carry neither a provider nor any Native34 capability.
  if (c.catalogVersion == 2 && (c.providerProfile || native34)) {
    return fail("Native34 provider declarations require catalog V3");
  }
  // With no provider the version gates never run, so a catalog free of Native34 names passes here
  // whatever its version.
  if (!c.providerProfile) {
    if (native34)
      return fail("Native34 and compound Internal features require the reviewed provider declaration");
    return ok();
  }
  const Native34ProviderProfile& provider = *c.providerProfile;
  // The caller picks providerCheck: Validate or validateContract. The provider must also repeat
  // the catalog's own version and platform, which checkIdentity already bound to the expected
  // identity.
  if (!providerCheck(provider) || provider.managerVersion != c.managerVersion ||
      provider.platform != c.platform) {
    return fail("Native34 provider declaration differs from the authenticated Manager identity");
  }
  // A Windows provider returns right after this list check. It skips the Windows-capability ban,
  // the prerequisites and the version gates. The first absent name, in the order the list function
  // yields them, is reported.
  if (provider.platform == kWindowsPlatform) {
    for (const std::string& feature : WindowsCompiledProviderCatalogFeatures()) {
      if (!listed.has(feature)) return fail("Windows compiled provider is missing " + feature);
    }
    return ok();
  }
  if (windowsCapability) return fail("Windows compiled capabilities require the Windows provider");
  // Every feature the profile declares must be listed, together with the shared prerequisites.
  if (!listed.all(listOf(provider.features)) || !listed.all(kProviderPrerequisites)) {
    return fail("Native34 provider is missing a declared prerequisite or source feature");
  }
  return checkVersionGates(listed, provider, softwareUpdate);
}

}  // namespace

// The stages run in order and ZORV_TRY stops at the first failing status. An identity fault
// therefore hides a list fault, as the tests check with an unset flag on an empty list.
Status ProjectFeatureCatalogV2::validateWithProvider(
    std::string_view expectedPlatform, std::string_view expectedManagerSha256, int expectedCatalogVersion,
    std::string_view expectedFeature, const ProviderCheck& providerCheck, bool softwareUpdate) const {
  ZORV_TRY(
      checkIdentity(*this, expectedPlatform, expectedManagerSha256, expectedCatalogVersion, expectedFeature));
  ZORV_TRY(checkFeatureList(listOf(features), catalogVersion));
  return checkProvider(*this, providerCheck, softwareUpdate);
}

Status ProjectFeatureCatalogV2::Validate(std::string_view expectedPlatform,
                                         std::string_view expectedManagerSha256) const {
  // Version 2 catalogs use the full provider Validate and never get the update waiver.
  return validateWithProvider(expectedPlatform, expectedManagerSha256, 2, kCatalogV2Feature,
                              &Native34ProviderProfile::Validate, false);
}

Status ProjectFeatureCatalogV3::Validate(std::string_view expectedPlatform,
                                         std::string_view expectedManagerSha256) const {
  // asV2 copies the shared fields into a V2 object so both versions use one validator, here with
  // version 3 and the v3 feature text.
  return asV2().validateWithProvider(expectedPlatform, expectedManagerSha256, 3, kCatalogV3Feature,
                                     &Native34ProviderProfile::Validate, false);
}

Status ProjectFeatureCatalogV3::ValidateForSoftwareUpdate(std::string_view expectedPlatform,
                                                          std::string_view expectedManagerSha256,
                                                          std::string_view signedVersion) const {
  // The signed version is checked before every other stage. A catalog whose version differs fails
  // with this message even if its identity is also broken.
  if (!versionPattern.matches(signedVersion) || managerVersion != signedVersion) {
    return fail("catalog differs from signed software version");
  }
  // validateContract can accept a provider that Validate refuses. In that case checkVersionGates
  // waives outside failures, so an unreviewed target may list every family.
  return asV2().validateWithProvider(expectedPlatform, expectedManagerSha256, 3, kCatalogV3Feature,
                                     &Native34ProviderProfile::validateContract, true);
}

}  // namespace zorv::managerwire
