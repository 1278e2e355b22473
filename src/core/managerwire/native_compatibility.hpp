/*
 * Declares the operator's reviewed input for a step and the Manager's status answer, together with
 * their JSON field tables. A status can carry a review offered by the Manager and a pendingInput
 * already sent under pendingRequestId. Its Validate ties both to the step named by feature.
 */
#pragma once

// The reviewed steps that raise a device's native protocol set: the input the
// operator sends back for a step and the Manager's status answer for it.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::managerwire {

struct ManagerNativeCompatibility {
  // Hex SHA-256 digests the operator has reviewed; Validate requires all four to match
  // sha256Pattern.
  std::string expectedEnrollmentSha256;
  std::string expectedViewerSha256;
  std::string expectedManagerSha256;
  std::string expectedRecoverySha256;
  // Must be true for Validate to pass; a review offered in a status arrives with it false.
  bool allowRuntimeRestart = false;
  // 0, 33 or 34; omitted when 0.
  json::Int targetProtocol = 0;

  [[nodiscard]] Status Validate() const;

  bool operator==(const ManagerNativeCompatibility&) const = default;
};

constexpr auto jsonFields(json::Tag<ManagerNativeCompatibility>) {
  using json::field;
  using M = ManagerNativeCompatibility;
  return json::record<M>("ManagerNativeCompatibility",
                         field("expectedEnrollmentSha256", &M::expectedEnrollmentSha256),
                         field("expectedViewerSha256", &M::expectedViewerSha256),
                         field("expectedManagerSha256", &M::expectedManagerSha256),
                         field("expectedRecoverySha256", &M::expectedRecoverySha256),
                         field("allowRuntimeRestart", &M::allowRuntimeRestart),
                         field("targetProtocol", &M::targetProtocol, json::omitEmpty));
}

struct NativeCompatibilityStatus {
  std::string feature;
  bool available = false;
  // Ordered protocol lists, written without omitEmpty unlike most members below.
  std::optional<std::vector<json::Int>> protocols;
  std::optional<std::vector<json::Int>> targetProtocols;
  // Input the Manager offers; it is accepted only from the step's predecessor set and only without
  // consent.
  std::optional<ManagerNativeCompatibility> review;
  // When set, it must be a UUID and pendingInput must target this step; when empty, pendingInput
  // must be absent.
  std::string pendingRequestId;
  std::optional<ManagerNativeCompatibility> pendingInput;
  std::string requestId;
  // When set, it must be one of the eight journal phases.
  std::string phase;
  bool viewerRestartRequired = false;
  // At most 4000 bytes, and required to be non-empty when step 34 is refused from 31 or from
  // 31,32.
  std::string error;

  // The operator side's check of the Manager's answer.
  [[nodiscard]] Status Validate() const;

  bool operator==(const NativeCompatibilityStatus&) const = default;
};

constexpr auto jsonFields(json::Tag<NativeCompatibilityStatus>) {
  using json::field;
  using json::omitEmpty;
  using S = NativeCompatibilityStatus;
  return json::record<S>(
      "NativeCompatibilityStatus", field("feature", &S::feature), field("available", &S::available),
      field("protocols", &S::protocols), field("targetProtocols", &S::targetProtocols),
      field("review", &S::review, omitEmpty), field("pendingRequestId", &S::pendingRequestId, omitEmpty),
      field("pendingInput", &S::pendingInput, omitEmpty), field("requestId", &S::requestId, omitEmpty),
      field("phase", &S::phase, omitEmpty), field("viewerRestartRequired", &S::viewerRestartRequired),
      field("error", &S::error, omitEmpty));
}

}  // namespace zorv::managerwire
