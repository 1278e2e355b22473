/*
 * Decides whether a release manifest's Runtime contract is acceptable for a reviewed Runtime
 * provider. validateRuntimeProviderContract is the entry point. It sends the two Windows
 * qualification ids to their own checks. It compares every other contract against one reviewed
 * Linux profile, but only when the release uses or claims a provider. Each check runs its
 * exact-value comparisons before its required-feature walk, so a release wrong in both gets the
 * exact-value text. A failure to load a reviewed profile is returned unchanged.
 */
#include "runtime/manager/releases/provider_contract.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/managerwire/provider_profile.hpp"
#include "runtime/manager/releases/manifest.hpp"

namespace zorv::manager {
namespace {

constexpr std::string_view kWindowsCompiled = "windows-amd64-compiled-native34-abi2-v1";
constexpr std::string_view kWindowsStaging = "windows-native34-abi2-staging-v1";
constexpr std::string_view kCatalogV2 = "manager-project-feature-catalog-v2";
constexpr std::string_view kCatalogV3 = "manager-project-feature-catalog-v3";

// Exact string match by linear search; an empty list never contains the item.
bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// True only for exactly one artifact that is the runtime component at the given App version; an
// empty list, or a second copy of the same artifact, gives false.
bool onlyRuntimeArtifact(const Manifest& m, std::string_view applicationVersion) {
  return m.artifacts.size() == 1 && m.artifacts[0].component == "runtime" &&
         m.artifacts[0].applicationVersion == applicationVersion;
}

// Walks list in its own order and names the first entry absent from required: with required {a, c}
// and list {a, b, c} the text is prefix followed by b. The order of required and duplicates in it
// do not matter, and an empty list passes.
Status requireAll(const std::vector<std::string>& required, const std::vector<std::string_view>& list,
                  std::string_view prefix) {
  for (auto feature : list) {
    if (!has(required, feature)) return fail(fmt::format("{}{}", prefix, feature));
  }
  return ok();
}

}  // namespace

Status validateRuntimeProviderContract(const Manifest& m) {
  if (!m.runtime) return fail("explicit Runtime contract required");
  const RuntimeContract& c = *m.runtime;
  // The id comparison happens before any profile is loaded, so a Windows id is never judged by the
  // Linux rule.
  if (c.providerQualificationId == kWindowsCompiled) return validateWindowsCompiledProvider(m);
  if (c.providerQualificationId == kWindowsStaging) return validateWindowsNativeStagingProvider(m);

  // Every reviewed Linux profile agrees in the values compared here.
  auto reviewed = managerwire::ReviewedNative34ProviderProfileForManagerVersion("0.47.11");
  // If the reference profile cannot be loaded, every non-Windows release is refused with that
  // status, ordinary ones included.
  if (!reviewed.status) return reviewed.status;
  const auto& profile = reviewed.profile;
  const auto& required = c.requiredFeatures();
  const bool internal =
      has(required, "runtime-internal-composites-v1") || has(required, "runtime-internal-indexed-arrays-v1");
  const bool variables = has(required, "runtime-internal-variables-v1");
  // Any artifact counts here, unlike onlyRuntimeArtifact below, so a web artifact placed before
  // the runtime one still leaves this true.
  const bool runtimeOfProvider = std::any_of(m.artifacts.begin(), m.artifacts.end(), [&](const Artifact& a) {
    return a.component == "runtime" && a.applicationVersion == profile.runtimeVersion;
  });
  // Variables mark provider use only together with a runtime artifact at the provider's Runtime
  // version. With variables but a runtime artifact at some other App version, uses stays false.
  const bool uses = internal || (variables && runtimeOfProvider);
  // The ordinary-release exit: not native 34, no provider use, and both provider fields empty. Any
  // one of these set sends the release through the full comparison below.
  if (c.nativeProtocol != 34 && !uses && c.providerQualificationId.empty() &&
      c.providerRuntimeVersion.empty()) {
    return ok();
  }
  // A zero native protocol is accepted only when an internal or variables feature stands in for
  // it; any other value except 34, such as 33, fails.
  const bool protocol = c.nativeProtocol == 34 || (c.nativeProtocol == 0 && (internal || variables));
  // The platform is matched as a suffix after a hyphen. For a linux-amd64 profile,
  // native-linux-amd64 and web-linux-amd64 both fit, while nativelinux-amd64 does not.
  if (c.providerQualificationId != profile.qualificationId ||
      c.providerRuntimeVersion != profile.runtimeVersion ||
      c.managerFeatureCatalogVersion != profile.managerFeatureCatalogVersion || !protocol ||
      !m.target.ends_with("-" + profile.platform) || !onlyRuntimeArtifact(m, profile.runtimeVersion)) {
    return fail("exact signed Runtime provider qualification, App version and platform required");
  }
  // Markers are checked only after the exact qualification passes, so a release missing both
  // markers on the wrong platform gets the exact-qualification text.
  if (!has(required, kCatalogV2) || !has(required, kCatalogV3)) {
    return fail("qualified Runtime provider requires signed Manager catalog V2 and V3 markers");
  }
  return ok();
}

Status validateWindowsCompiledProvider(const Manifest& m) {
  if (!m.runtime) return fail("explicit Runtime contract required");
  auto reviewed = managerwire::ReviewedNative34ProviderProfileForPlatform("0.47.31", "windows-amd64");
  if (!reviewed.status) return reviewed.status;
  const auto& p = reviewed.profile;
  const RuntimeContract& c = *m.runtime;
  // Shared provider, catalogue and protocol values are compared before the target is looked at, so
  // a format 4 manifest with an unknown target gets this text rather than the target one.
  if (m.formatVersion != 5 || c.providerRuntimeVersion != p.runtimeVersion ||
      c.managerFeatureCatalogVersion != p.managerFeatureCatalogVersion ||
      m.protocolVersion != p.backendProtocol || c.managerProtocol != p.managerProtocol ||
      c.schemaVersion != 1 || !onlyRuntimeArtifact(m, p.runtimeVersion)) {
    return fail("exact signed Windows compiled provider, Runtime version and catalogue required");
  }
  const auto& required = c.requiredFeatures();
  std::vector<std::string_view> list = {"compiled-presentation-v1",
                                        "windows-state-root-lock-v1",
                                        "recovery-bootstrap-v1",
                                        "windows-recovery-refresh-v1",
                                        kCatalogV2,
                                        kCatalogV3};
  // Each target refuses the other target's compiled feature and its renderer set must be exactly
  // one entry. It then appends its own features to list before the requirement walk.
  if (m.target == "web-windows-amd64") {
    if (c.nativeProtocol != 0 || c.defaultRenderer != "web" ||
        c.renderers != std::vector<std::string>{"web"} || has(required, "compiled-windows-native-v1")) {
      return fail("Windows compiled Web requires its exact signed renderer contract");
    }
    list.push_back("compiled-windows-web-v1");
  } else if (m.target == "native-windows-amd64") {
    if (c.storageProvider != "sqlite" || c.remoteWeb || c.nativeProtocol != p.nativeProtocol ||
        c.defaultRenderer != "native" || c.renderers != std::vector<std::string>{"native"} ||
        has(required, "compiled-windows-web-v1")) {
      return fail("Windows compiled Native34 requires local Native and SQLite");
    }
    list.insert(list.end(), {"compiled-windows-native-v1", "windows-native-supervision-v1",
                             "windows-native-enrollment-v1", "native-protocol-33-v1", "native-protocol-34-v1",
                             "compiled-presentation-abi2-v1", "manager-native-state-compatibility-v1"});
  } else {
    return fail("Windows compiled provider requires the exact Windows AMD64 target");
  }
  // Requirements are walked in list order, the six common entries first and the target's additions
  // after them.
  return requireAll(required, list, "Windows compiled provider is missing signed requirement: ");
}

Status validateWindowsNativeStagingProvider(const Manifest& m) {
  if (!m.runtime) return fail("explicit Runtime contract required");
  const RuntimeContract& c = *m.runtime;
  // Every value is fixed here and no profile is loaded; the backend protocol, manager protocol and
  // schema version are not compared. The id is compared again, so a direct call with another id is
  // refused.
  if (c.providerQualificationId != kWindowsStaging || m.formatVersion != 5 ||
      m.target != "native-windows-amd64" || c.defaultRenderer != "native" ||
      c.renderers != std::vector<std::string>{"native"} || c.remoteWeb || c.storageProvider != "sqlite" ||
      c.nativeProtocol != 34 || c.managerFeatureCatalogVersion != 3 ||
      c.providerRuntimeVersion != "0.11.13" || !onlyRuntimeArtifact(m, c.providerRuntimeVersion)) {
    return fail("exact Windows Native staging provider, Runtime version and target required");
  }
  return requireAll(
      c.requiredFeatures(),
      {"compiled-presentation-v1", "compiled-windows-native-v1", "windows-native-supervision-v1",
       "windows-state-root-lock-v1", "native-protocol-33-v1", "native-protocol-34-v1",
       "compiled-presentation-abi2-v1", "manager-native-state-compatibility-v1", kCatalogV2, kCatalogV3},
      "Windows Native staging provider missing signed requirement: ");
}

}  // namespace zorv::manager
