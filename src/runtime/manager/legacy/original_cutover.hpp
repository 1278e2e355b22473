#pragma once

// The original cutover recovery gate: before a converted device's first
// production start, and before a migration change is accepted, the original
// installation must be recoverable from a retained copy that the operator's
// saved copy was proven identical to, with the recovery secret freshly
// proven in hand.

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/migration.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/legacy/legacy_paths.hpp"
#include "runtime/manager/legacy/legacy_policy.hpp"
#include "runtime/manager/legacy/original_cutover_linux.hpp"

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
struct InitialOwnerHost;
struct originalCaptureRecord;
class originalCaptureTransaction;

// Passes outside production. In production the cutover `requestId` must be
// prepared, the policies it was prepared under unchanged, and the capture,
// saved copy, retained bytes and a recovery-key proof (fresh: still within
// its challenge's window) exact for the candidate. The host's table names
// the policy and settings files and its clock is the proof's "now". Takes no
// lock (the callers hold theirs) and writes nothing. The retained copy is
// read unless `ctx` carries its operation's proof of the same unchanged file
// (withRetainedCopyProofs); the records and the key's window are checked
// anew at every call.
Status checkInitialOriginalRecoveryLocked(const Context& ctx, std::string_view requestId, bool fresh,
                                          const Config& config, const Release& candidate,
                                          const InitialOwnerHost& host);

// The cutover source recomputed from the enrolled owner, database source and
// capture policies.
Result<originalCutoverSource> enrolledOriginalCutoverSource(
    const Config& config, const LegacyPaths& paths = productionLegacyPaths());

// The capture's recovery status once the preparation matches the source and
// the candidate and every record and the retained copy are exact.
Result<OriginalCaptureStatus> checkCutoverRecovery(const originalCaptureTransaction& tx, const Context& ctx,
                                                   const originalCutoverRecord& preparation, bool fresh,
                                                   const originalCutoverSource& source,
                                                   const Release& candidate);

// What the records say of one capture's recovery.
Result<OriginalCaptureStatus> recoveryStatus(const originalCaptureTransaction& tx,
                                             const originalCaptureRecord& capture, bool verifiedOnRequest);

}  // namespace zorv::manager
