/*
 * Pins the Windows compiled provider to one exact identity and feature set, and builds the feature
 * lists that go with it. validateWindowsContract accepts a profile only when its qualification id,
 * manager version, runtime version and feature list all equal the constants here.
 * windowsCompiledProviderFeatures returns the provider's own features in their stored ascending
 * order. WindowsCompiledProviderCatalogFeatures merges those features with the Native34
 * runtime-variables project features and the catalog extras, then sorts the result and removes
 * duplicates.
 */
#include <algorithm>
#include <array>

#include "core/managerwire/provider_profile.hpp"
#include "core/managerwire/provider_profile_internal.hpp"

namespace zorv::managerwire {
namespace {

// The profile's fields must equal each of these three strings character for character; any other
// value fails validateWindowsContract.
constexpr std::string_view kWindowsQualification = "windows-amd64-compiled-native34-abi2-v1";
constexpr std::string_view kWindowsManagerVersion = "0.47.31";
constexpr std::string_view kWindowsRuntimeVersion = "0.11.14";

// Sorted ascending; the contract compares element by element.
constexpr std::array<std::string_view, 12> kWindowsProviderFeatures = {
    "compiled-presentation-v1",       "compiled-windows-native-v1",
    "compiled-windows-web-v1",        "manager-native-state-compatibility-v1",
    "native-protocol-34-v1",          "recovery-bootstrap-v1",
    "runtime-internal-composites-v1", "runtime-internal-indexed-arrays-v1",
    "windows-native-enrollment-v1",   "windows-native-supervision-v1",
    "windows-recovery-refresh-v1",    "windows-state-root-lock-v1",
};

// Capabilities of the Windows provider's catalog beyond its own features and
// the Native34 project features.
constexpr std::array<std::string_view, 6> kWindowsCatalogExtras = {
    "runtime-frame-origin-policy-v1", "native-protocol-33-v1", "compiled-presentation-abi2-v1",
    "runtime-internal-variables-v1",  "typed-list-sources-v1", "typed-list-catalog-bindings-v1",
};

}  // namespace

Status Native34ProviderProfile::validateWindowsContract() const {
  // Every mismatch returns the same error, so the message does not say which of the four checks
  // failed.
  if (qualificationId != kWindowsQualification || managerVersion != kWindowsManagerVersion ||
      runtimeVersion != kWindowsRuntimeVersion || !sameFeatures(features, kWindowsProviderFeatures)) {
    return fail("exact Windows compiled provider identity and capabilities required");
  }
  return ok();
}

std::vector<std::string> windowsCompiledProviderFeatures() {
  // Copies the constant array into owned strings, keeping its ascending order.
  return {kWindowsProviderFeatures.begin(), kWindowsProviderFeatures.end()};
}

std::vector<std::string> WindowsCompiledProviderCatalogFeatures() {
  std::vector<std::string> features = windowsCompiledProviderFeatures();
  // The project features are moved in after the provider's own, so the list is unsorted until the
  // sort below.
  std::ranges::move(Native34RuntimeVariablesProjectFeatures(), std::back_inserter(features));
  features.insert(features.end(), kWindowsCatalogExtras.begin(), kWindowsCatalogExtras.end());
  // The extras are not in ascending order, and a name may occur in more than one source. Sorting
  // and then erasing the unique tail gives an ascending list with each name once. For example, a
  // name present in both the project features and the extras is kept only once.
  std::ranges::sort(features);
  auto [first, last] = std::ranges::unique(features);
  features.erase(first, last);
  return features;
}

}  // namespace zorv::managerwire
