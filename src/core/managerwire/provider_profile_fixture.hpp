/*
 * Builds the reviewed Linux and Windows provider profiles field by field for tests. linuxProfile
 * fills every contract field with the values validateContract accepts and takes the Manager
 * version as a parameter, defaulting to a reviewed one. windowsProfile starts from it and
 * overrides the version, qualification, runtime version, platform and features, keeping the common
 * contract fields.
 */
#pragma once

// Provider profiles written out field by field, for the tests of the
// documents that carry or check them.

#include <string>
#include <vector>

#include "core/managerwire/provider_profile.hpp"

namespace zorv::managerwire::fixture {

using Strings = std::vector<std::string>;

// Same four names in the same order as kBaseNative34Features, since the Linux contract compares
// them element by element.
inline const Strings kBase = {"manager-native-state-compatibility-v1", "native-protocol-34-v1",
                              "runtime-internal-composites-v1", "runtime-internal-indexed-arrays-v1"};

inline Native34ProviderProfile linuxProfile(std::string version = "0.47.32") {
  Native34ProviderProfile p;
  p.formatVersion = 1;
  p.qualificationId = "builder-local-live-internal-native34-abi2-source-profile-2026-11-02";
  p.managerVersion = std::move(version);
  p.runtimeVersion = "0.11.13";
  p.platform = "linux-amd64";
  p.backendProtocol = "3.11";
  p.managerProtocol = 1;
  p.nativeProtocol = 34;
  p.nativePresentationABI = 2;
  p.compiledPresentationABI = 1;
  p.managerFeatureCatalogVersion = 3;
  p.features = kBase;
  return p;
}

inline Native34ProviderProfile windowsProfile() {
  // 0.47.31 is the Windows reviewed version; the remaining common fields are inherited unchanged.
  Native34ProviderProfile p = linuxProfile("0.47.31");
  p.qualificationId = "windows-amd64-compiled-native34-abi2-v1";
  p.runtimeVersion = "0.11.14";
  p.platform = "windows-amd64";
  // Twelve entries in ascending byte order, the order the Windows check compares against.
  p.features = Strings{"compiled-presentation-v1",       "compiled-windows-native-v1",
                       "compiled-windows-web-v1",        "manager-native-state-compatibility-v1",
                       "native-protocol-34-v1",          "recovery-bootstrap-v1",
                       "runtime-internal-composites-v1", "runtime-internal-indexed-arrays-v1",
                       "windows-native-enrollment-v1",   "windows-native-supervision-v1",
                       "windows-recovery-refresh-v1",    "windows-state-root-lock-v1"};
  return p;
}

}  // namespace zorv::managerwire::fixture
