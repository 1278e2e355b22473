#pragma once

// The recovery status of one capture of the original installation.

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/migration.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/legacy/legacy_policy.hpp"

namespace zorv::manager {

struct OriginalCaptureStatus {
  Identity identity{};
  // The capture id.
  std::string requestId{};
  std::string phase{};
  std::optional<OriginalBundleReference> reference{};
  bool needsRecovery = false;
  bool encryptedCopyVerifiedOnRequest = false;
  bool savedCopyConfirmed = false;
  bool recoverySecretEscrowed = false;
  std::string recoveryKeyVerificationExpiresAt{};
  // Neither is set by this system.
  bool readyForCutover = false;
  std::optional<managerwire::OriginalCutoverSelection> preparedCutover{};

  friend bool operator==(const OriginalCaptureStatus&, const OriginalCaptureStatus&) = default;
};

constexpr auto jsonFields(json::Tag<OriginalCaptureStatus>) {
  using json::field;
  using json::omitEmpty;
  using S = OriginalCaptureStatus;
  return json::record<S>(
      "OriginalCaptureStatus", json::embed(&S::identity), field("requestId", &S::requestId),
      field("phase", &S::phase), field("reference", &S::reference, omitEmpty),
      field("needsRecovery", &S::needsRecovery),
      field("encryptedCopyVerifiedOnRequest", &S::encryptedCopyVerifiedOnRequest),
      field("savedCopyConfirmed", &S::savedCopyConfirmed),
      field("recoverySecretEscrowed", &S::recoverySecretEscrowed),
      field("recoveryKeyVerificationExpiresAt", &S::recoveryKeyVerificationExpiresAt, omitEmpty),
      field("readyForCutover", &S::readyForCutover),
      field("preparedCutover", &S::preparedCutover, omitEmpty));
}

struct Release;

// Whether the original installation of the cutover `requestId` is still
// recoverable before the candidate takes over: outside production it
// passes. The saved original and recovery-key records are not read by this
// build, so in production no cutover is confirmed.
Status checkInitialOriginalRecoveryLocked(const Context& ctx, std::string_view requestId, bool fresh,
                                          const Config& config, const Release& candidate);

}  // namespace zorv::manager
