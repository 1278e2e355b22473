#pragma once

// Native34 provider profiles: the reviewed declarations that a Manager
// version on a platform can serve projects of the native protocol 34
// generation. The reviewed set is compiled into the executable; nothing here
// reads a file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::managerwire {

struct Native34ProviderProfile {
  json::Int formatVersion = 0;
  std::string qualificationId;
  std::string managerVersion;
  std::string runtimeVersion;
  std::string platform;
  std::string backendProtocol;
  json::Int managerProtocol = 0;
  json::Int nativeProtocol = 0;
  json::Int nativePresentationABI = 0;
  json::Int compiledPresentationABI = 0;
  json::Int managerFeatureCatalogVersion = 0;
  // Written null when absent, [] when empty, as every list here.
  std::optional<std::vector<std::string>> features;

  // The full check: the contract and, on Linux, a reviewed Manager version.
  [[nodiscard]] Status Validate() const;
  // The contract alone, for a Manager version this build has not reviewed.
  [[nodiscard]] Status validateContract() const;
  // The Windows compiled provider's identity and capabilities; only
  // meaningful after the common contract fields passed.
  [[nodiscard]] Status validateWindowsContract() const;

  bool operator==(const Native34ProviderProfile&) const = default;
};

constexpr auto jsonFields(json::Tag<Native34ProviderProfile>) {
  using json::field;
  using P = Native34ProviderProfile;
  return json::record<P>(
      "Native34ProviderProfile", field("formatVersion", &P::formatVersion),
      field("qualificationId", &P::qualificationId), field("managerVersion", &P::managerVersion),
      field("runtimeVersion", &P::runtimeVersion), field("platform", &P::platform),
      field("backendProtocol", &P::backendProtocol), field("managerProtocol", &P::managerProtocol),
      field("nativeProtocol", &P::nativeProtocol), field("nativePresentationABI", &P::nativePresentationABI),
      field("compiledPresentationABI", &P::compiledPresentationABI),
      field("managerFeatureCatalogVersion", &P::managerFeatureCatalogVersion),
      field("features", &P::features));
}

// A profile with its verdict. A failed decode or lookup holds a zero
// profile; a Validate refusal keeps the decoded profile beside the error.
struct Native34ProviderProfileResult {
  Native34ProviderProfile profile;
  Status status;
};

Native34ProviderProfileResult DecodeNative34ProviderProfile(std::string_view bytes);
Native34ProviderProfileResult ReviewedNative34ProviderProfileForManagerVersion(std::string_view version);
// `platform` is "<os>-<arch>", as "linux-amd64".
Native34ProviderProfileResult ReviewedNative34ProviderProfileForPlatform(std::string_view version,
                                                                         std::string_view platform);

// Project feature sets tied to Manager versions by the catalog gates; each
// call returns a new list in ascending byte order, each builder extending the
// one before it.
std::vector<std::string> Native34WidgetLayoutProjectFeatures();
std::vector<std::string> Native34OperatorPresentationProjectFeatures();
std::vector<std::string> Native34VariableTreeProjectFeatures();
std::vector<std::string> Native34ExtendedCapacityProjectFeatures();
std::vector<std::string> Native34TelemetryMonitoringProjectFeatures();
std::vector<std::string> Native34RuntimeVariablesProjectFeatures();

// The Windows compiled provider's own 12 features, sorted.
std::vector<std::string> windowsCompiledProviderFeatures();
// The 28 features a catalog backed by the Windows provider must list, sorted.
std::vector<std::string> WindowsCompiledProviderCatalogFeatures();

}  // namespace zorv::managerwire
