/*
 * Decides whether a Native34 provider profile is a reviewed declaration, and looks up the reviewed
 * profiles compiled into the executable. Decoding reads JSON closed to unknown keys and bounded in
 * size, then runs Validate. Validate sends Windows straight to the contract check; on Linux it
 * first requires a version from the reviewed list. validateContract checks the fields common to
 * both platforms, then hands Windows to validateWindowsContract and compares Linux against fixed
 * constants. The lookups map a version and platform to an embedded file name and decode that text,
 * so they apply the same checks, and each project feature builder extends the set before it and
 * re-sorts.
 */
#include "core/managerwire/provider_profile.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/managerwire/patterns.hpp"
#include "core/managerwire/provider_profile_internal.hpp"
#include "core/managerwire/reviewed_profile_texts.hpp"

namespace zorv::managerwire {
namespace {

constexpr std::string_view kLinuxPlatform = "linux-amd64";
constexpr std::string_view kLinuxQualification =
    "builder-local-live-internal-native34-abi2-source-profile-2026-11-02";
constexpr std::string_view kLinuxRuntimeVersion = "0.11.13";
constexpr std::string_view kWindowsReviewedVersion = "0.47.31";
constexpr std::size_t kMaxProfileBytes = 16384;
constexpr std::string_view kClosedBounded = "closed bounded Native34 provider declaration required";

// Matched by exact string equality, so "0.47.32 " or "0.47.320" is unreviewed. 0.47.31 is not
// here; it is the Windows reviewed version.
constexpr std::array<std::string_view, 18> kReviewedLinuxVersions = {
    "0.47.11", "0.47.12", "0.47.15", "0.47.17", "0.47.18", "0.47.19", "0.47.20", "0.47.21", "0.47.22",
    "0.47.23", "0.47.24", "0.47.25", "0.47.26", "0.47.27", "0.47.28", "0.47.29", "0.47.30", "0.47.32",
};

// Declared order, which the contract compares element by element.
constexpr std::array<std::string_view, 4> kBaseNative34Features = {
    "manager-native-state-compatibility-v1",
    "native-protocol-34-v1",
    "runtime-internal-composites-v1",
    "runtime-internal-indexed-arrays-v1",
};

bool reviewedLinuxVersion(std::string_view version) {
  return std::ranges::find(kReviewedLinuxVersions, version) != kReviewedLinuxVersions.end();
}

// Sorts the whole list in byte order after appending, so the result is ascending whatever order
// added comes in. Duplicates are kept.
std::vector<std::string> extended(std::vector<std::string> features,
                                  std::initializer_list<std::string_view> added) {
  features.insert(features.end(), added.begin(), added.end());
  std::ranges::sort(features);
  return features;
}

// Linear scan by exact file name; the first entry with that name is decoded, so a found profile
// gets the same decode and Validate as any other input.
Native34ProviderProfileResult decodeEmbedded(std::string_view fileName) {
  for (const auto& [name, text] : embedded::kReviewedProfileTexts) {
    if (name == fileName) return DecodeNative34ProviderProfile(text);
  }
  // The build embeds every reviewed profile; a missing one is a build fault.
  return {{}, fail("reviewed Native34 provider profile " + std::string(fileName) + " not embedded")};
}

}  // namespace

// Equal length and equal element by element. An absent list reads as empty, so absent and [] both
// fail against the four base features.
bool sameFeatures(const std::optional<std::vector<std::string>>& have,
                  std::span<const std::string_view> want) {
  return std::ranges::equal(listOf(have), want);
}

Status Native34ProviderProfile::Validate() const {
  // Windows does not consult the Linux reviewed-version list.
  if (platform == kWindowsPlatform) return validateContract();
  // The list check comes before the contract, so an unreviewed or malformed Linux version such as
  // "0.47" gets the source-declaration error even if the contract would pass.
  if (!reviewedLinuxVersion(managerVersion)) {
    return fail("exact reviewed Native34 source provider declaration required");
  }
  return validateContract();
}

Status Native34ProviderProfile::validateContract() const {
  // These values must hold on both platforms; managerVersion only has to match versionPattern
  // here.
  const bool common = formatVersion == 1 && versionPattern.matches(managerVersion) &&
                      backendProtocol == "3.11" && managerProtocol == 1 && nativeProtocol == 34 &&
                      nativePresentationABI == 2 && compiledPresentationABI == 1 &&
                      managerFeatureCatalogVersion == 3;
  // validateWindowsContract is entered only after the common fields pass. A Windows profile that
  // fails them falls through and gets the generic contract error, because its platform is not
  // Linux.
  if (common && platform == kWindowsPlatform) return validateWindowsContract();
  // Features are compared in the declared order of kBaseNative34Features, not as a set.
  const bool linux = common && platform == kLinuxPlatform && qualificationId == kLinuxQualification &&
                     runtimeVersion == kLinuxRuntimeVersion && sameFeatures(features, kBaseNative34Features);
  if (!linux) return fail("exact reviewed Native34 provider contract required");
  return ok();
}

Native34ProviderProfileResult DecodeNative34ProviderProfile(std::string_view bytes) {
  // The size is tested before parsing: 16384 bytes is allowed, and 16385 is refused unread.
  if (bytes.size() > kMaxProfileBytes) return {{}, fail(std::string(kClosedBounded))};
  // The reader's own texts never pass: a profile is either exactly the
  // closed declaration or refused as a whole.
  Native34ProviderProfile profile;
  // The decode tests show these options refuse unknown keys and anything but white space after the
  // value.
  const json::PlainOptions closed =
      json::PlainOptions{}.refuseUnknown().onlySpaceAfter(std::string(kClosedBounded));
  // A failed decode returns a default profile, never a partly filled one.
  if (!json::decodePlain(bytes, profile, closed)) return {{}, fail(std::string(kClosedBounded))};
  Status verdict = profile.Validate();
  // The decoded profile is returned even when Validate refuses it, so a caller can still see what
  // was declared.
  return {std::move(profile), std::move(verdict)};
}

Native34ProviderProfileResult ReviewedNative34ProviderProfileForManagerVersion(std::string_view version) {
  // Checked before building the name, so only reviewed Linux versions reach the embedded table.
  if (!reviewedLinuxVersion(version)) return {{}, fail("unreviewed Native34 Manager version")};
  // The name is "<platform>-<version>.json"; for example, "0.47.32" gives
  // "linux-amd64-0.47.32.json".
  return decodeEmbedded(fmt::format("{}-{}.json", kLinuxPlatform, version));
}

Native34ProviderProfileResult ReviewedNative34ProviderProfileForPlatform(std::string_view version,
                                                                         std::string_view platform) {
  if (platform == kLinuxPlatform) return ReviewedNative34ProviderProfileForManagerVersion(version);
  // Windows has a single reviewed version. Any other version, or a platform string that differs in
  // any byte including case, is refused.
  if (platform == kWindowsPlatform && version == kWindowsReviewedVersion) {
    return decodeEmbedded(fmt::format("{}-{}.json", kWindowsPlatform, kWindowsReviewedVersion));
  }
  return {{}, fail("unreviewed Native34 Manager version or platform")};
}

// Starts from the four base features and adds two; extended sorts the result.
std::vector<std::string> Native34WidgetLayoutProjectFeatures() {
  std::vector<std::string> base(kBaseNative34Features.begin(), kBaseNative34Features.end());
  return extended(std::move(base),
                  {"native-builder-image-anchors-v1", "native-runtime-personal-widget-layout-v1"});
}

// Each builder from here on calls the one before it and adds its own family, so every set contains
// all earlier sets.
std::vector<std::string> Native34OperatorPresentationProjectFeatures() {
  return extended(Native34WidgetLayoutProjectFeatures(),
                  {"native-alarm-configuration-widgets-v1", "native-history-mapping-selection-v1",
                   "native-project-global-pages-v1", "native-builder-auth-actions-v1"});
}

std::vector<std::string> Native34VariableTreeProjectFeatures() {
  return extended(Native34OperatorPresentationProjectFeatures(), {"native-variable-list-member-tree-v1"});
}

std::vector<std::string> Native34ExtendedCapacityProjectFeatures() {
  return extended(Native34VariableTreeProjectFeatures(), {"extended-native-capacity-v1"});
}

std::vector<std::string> Native34TelemetryMonitoringProjectFeatures() {
  return extended(Native34ExtendedCapacityProjectFeatures(), {"native-telemetry-monitoring-v1"});
}

std::vector<std::string> Native34RuntimeVariablesProjectFeatures() {
  return extended(Native34TelemetryMonitoringProjectFeatures(), {"native-runtime-variables-v1"});
}

}  // namespace zorv::managerwire
