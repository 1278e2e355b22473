#pragma once

// The Manager software payloads: a signed update, a refresh of the protected
// recovery executable, and a regeneration of the service definition. Each
// names the exact identities the operator reviewed.

#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::managerwire {

struct ManagerSoftwareUpdate {
  // "update-" + sha256 + ".zip".
  std::string package;
  std::string sha256;
  // The currently running Manager executable.
  std::string expectedBinarySha256;
  // The signed release envelope: one JSON text.
  json::Bytes envelope;

  [[nodiscard]] Status Validate() const;

  bool operator==(const ManagerSoftwareUpdate&) const = default;
};

constexpr auto jsonFields(json::Tag<ManagerSoftwareUpdate>) {
  using json::field;
  using U = ManagerSoftwareUpdate;
  return json::record<U>("ManagerSoftwareUpdate", field("package", &U::package), field("sha256", &U::sha256),
                         field("expectedBinarySha256", &U::expectedBinarySha256),
                         field("envelope", &U::envelope));
}

struct ManagerRecoveryRefresh {
  std::string expectedBinarySha256;
  // Empty when no recovery executable is present.
  std::string expectedRecoverySha256;

  [[nodiscard]] Status Validate() const;

  bool operator==(const ManagerRecoveryRefresh&) const = default;
};

constexpr auto jsonFields(json::Tag<ManagerRecoveryRefresh>) {
  using json::field;
  using R = ManagerRecoveryRefresh;
  return json::record<R>("ManagerRecoveryRefresh", field("expectedBinarySha256", &R::expectedBinarySha256),
                         field("expectedRecoverySha256", &R::expectedRecoverySha256));
}

struct ManagerServiceRefresh {
  std::string expectedBinarySha256;
  std::string expectedUnitSha256;
  std::string expectedTemplateSha256;
  bool enableHostControl = false;
  // Only with enableHostControl.
  std::string expectedConfigSha256;
  std::string expectedPrivateSha256;

  [[nodiscard]] Status Validate() const;

  bool operator==(const ManagerServiceRefresh&) const = default;
};

constexpr auto jsonFields(json::Tag<ManagerServiceRefresh>) {
  using json::field;
  using json::omitEmpty;
  using S = ManagerServiceRefresh;
  return json::record<S>("ManagerServiceRefresh", field("expectedBinarySha256", &S::expectedBinarySha256),
                         field("expectedUnitSha256", &S::expectedUnitSha256),
                         field("expectedTemplateSha256", &S::expectedTemplateSha256),
                         field("enableHostControl", &S::enableHostControl, omitEmpty),
                         field("expectedConfigSha256", &S::expectedConfigSha256, omitEmpty),
                         field("expectedPrivateSha256", &S::expectedPrivateSha256, omitEmpty));
}

}  // namespace zorv::managerwire
