#pragma once

// The one request document the operator's side addresses to the Manager on
// a device: a scope, a request id, an operation and at most one payload.

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/abnormal_recovery.hpp"
#include "core/managerwire/handover.hpp"
#include "core/managerwire/initialization.hpp"
#include "core/managerwire/install.hpp"
#include "core/managerwire/migration.hpp"
#include "core/managerwire/native_compatibility.hpp"
#include "core/managerwire/presentation_request.hpp"
#include "core/managerwire/signing_trust.hpp"
#include "core/managerwire/software.hpp"

namespace zorv::managerwire {

// The compact JSON of a request, as the writer produces it, may not exceed
// this.
inline constexpr std::size_t kManagerRequestTransferLimit = 1048576;

struct ManagerRequest {
  json::Int formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string requestId;
  std::string operation;
  std::optional<ManagerInstall> install;
  std::optional<ManagerSoftwareUpdate> software;
  std::optional<ManagerRecoveryRefresh> recovery;
  std::optional<ManagerServiceRefresh> service;
  std::optional<ManagerMigration> migration;
  std::optional<ManagerOriginal> original;
  std::optional<ManagerHandover> handover;
  std::optional<ManagerSigningTrust> signingTrust;
  std::optional<ManagerInitialization> initialization;
  std::optional<AbnormalRecovery> abnormalRecovery;
  std::optional<PresentationRequest> presentation;
  std::optional<ManagerNativeCompatibility> nativeCompatibility;

  // Every payload member's own error comes back unchanged.
  [[nodiscard]] Status Validate() const;

  bool operator==(const ManagerRequest&) const = default;
};

constexpr auto jsonFields(json::Tag<ManagerRequest>) {
  using json::field;
  using json::omitEmpty;
  using R = ManagerRequest;
  return json::record<R>(
      "ManagerRequest", field("formatVersion", &R::formatVersion), field("projectId", &R::projectId),
      field("profileId", &R::profileId), field("requestId", &R::requestId), field("operation", &R::operation),
      field("install", &R::install, omitEmpty), field("software", &R::software, omitEmpty),
      field("recovery", &R::recovery, omitEmpty), field("service", &R::service, omitEmpty),
      field("migration", &R::migration, omitEmpty), field("original", &R::original, omitEmpty),
      field("handover", &R::handover, omitEmpty), field("signingTrust", &R::signingTrust, omitEmpty),
      field("initialization", &R::initialization, omitEmpty),
      field("abnormalRecovery", &R::abnormalRecovery, omitEmpty),
      field("presentation", &R::presentation, omitEmpty),
      field("nativeCompatibility", &R::nativeCompatibility, omitEmpty));
}

}  // namespace zorv::managerwire
