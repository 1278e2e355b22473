/*
 * Data for the software status document: the current and previous version, the pending operation's
 * phase, the release key fingerprint, capabilities, the running Manager's health or why it could
 * not be proved, and recovery and service-refresh status. jsonFields always writes platform,
 * current, keyFingerprint and capabilities, and leaves out each other field when it is empty.
 */
#pragma once

// The software status document of the device's software operations.

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "runtime/manager/software/service_refresh_status.hpp"
#include "runtime/manager/software/software_recovery_status.hpp"
#include "runtime/manager/software/software_result.hpp"

namespace zorv::manager {

// A release as the status names it, by its version text and sha256.
struct SoftwareVersion {
  std::string version{};
  std::string sha256{};

  friend bool operator==(const SoftwareVersion&, const SoftwareVersion&) = default;
};

constexpr auto jsonFields(json::Tag<SoftwareVersion>) {
  using json::field;
  return json::record<SoftwareVersion>("SoftwareVersion", field("version", &SoftwareVersion::version),
                                       field("sha256", &SoftwareVersion::sha256));
}

struct SoftwareStatus {
  // The enrollment's platform, such as "linux-amd64".
  std::string platform{};
  SoftwareVersion current{};
  // Absent when no previous release is kept, and then omitted from the document.
  std::optional<SoftwareVersion> previous{};
  // The phase of the pending software operation.
  std::string pending{};
  std::string keyFingerprint{};
  std::vector<std::string> capabilities{};
  // health holds a proved identity; healthError carries the reason text instead, and either one
  // may be empty and omitted.
  std::optional<SoftwareHealth> health{};
  std::string healthError{};
  std::optional<SoftwareRecoveryStatus> recovery{};
  std::optional<SoftwareServiceStatus> service{};

  friend bool operator==(const SoftwareStatus&, const SoftwareStatus&) = default;
};

// The field order here is the key order written to the document.
constexpr auto jsonFields(json::Tag<SoftwareStatus>) {
  using json::field;
  using json::omitEmpty;
  using S = SoftwareStatus;
  return json::record<S>(
      "SoftwareStatus", field("platform", &S::platform), field("current", &S::current),
      field("previous", &S::previous, omitEmpty), field("pending", &S::pending, omitEmpty),
      field("keyFingerprint", &S::keyFingerprint), field("capabilities", &S::capabilities),
      field("health", &S::health, omitEmpty), field("healthError", &S::healthError, omitEmpty),
      field("recovery", &S::recovery, omitEmpty), field("service", &S::service, omitEmpty));
}

}  // namespace zorv::manager
