/*
 * Checks the syntax of three Manager software payloads. Each payload gives one fixed sentence for
 * any bad member, so the caller learns only which payload kind was refused. Every digest must
 * match sha256Pattern. The update's package name must be built from its own digest, and its
 * envelope must be a single JSON text no longer than 32768 bytes. The recovery and service
 * refreshes decide which optional digests may be present, and the service refresh decides this by
 * enableHostControl.
 */
#include "core/managerwire/software.hpp"

#include "base/json/tokenizer.hpp"
#include "core/managerwire/patterns.hpp"

namespace zorv::managerwire {
namespace {

// Inclusive limit: an envelope of 32768 bytes passes and one of 32769 bytes fails.
constexpr std::size_t kMaxEnvelopeBytes = 32768;

}  // namespace

// The package must equal "update-" + sha256 + ".zip", which binds the name to the digest; with a
// digest of 64 'b' any other name fails. The || chain stops at the first failing test, so
// checkValid runs only on a non-empty envelope within the limit.
Status ManagerSoftwareUpdate::Validate() const {
  // A character view over the envelope bytes for checkValid, with no second buffer.
  std::string_view text(reinterpret_cast<const char*>(envelope.data()), envelope.size());
  // Syntax only: the envelope is verified, with its own reader, where it is used.
  if (!sha256Pattern.matches(sha256) || package != "update-" + sha256 + ".zip" ||
      !sha256Pattern.matches(expectedBinarySha256) || envelope.empty() ||
      envelope.size() > kMaxEnvelopeBytes || !json::checkValid(text)) {
    return fail("content-addressed signed Manager update and expected current binary required");
  }
  return ok();
}

// An empty recovery digest is accepted and stands for absence; a non-empty one must match the same
// pattern as the current binary's digest.
Status ManagerRecoveryRefresh::Validate() const {
  if (!sha256Pattern.matches(expectedBinarySha256) ||
      (!expectedRecoverySha256.empty() && !sha256Pattern.matches(expectedRecoverySha256))) {
    return fail("expected current/recovery binary identities required; empty recovery means absent");
  }
  return ok();
}

// The three base digests are tested before any host-control data, so a missing template digest is
// reported with kService even when a stray config digest is also present. With enableHostControl
// both enrollment digests must be valid; without it both must be empty.
Status ManagerServiceRefresh::Validate() const {
  if (!sha256Pattern.matches(expectedBinarySha256) || !sha256Pattern.matches(expectedUnitSha256) ||
      !sha256Pattern.matches(expectedTemplateSha256)) {
    return fail("expected signed Manager, existing unit and generated template identities required");
  }
  if (enableHostControl) {
    if (!sha256Pattern.matches(expectedConfigSha256) || !sha256Pattern.matches(expectedPrivateSha256)) {
      return fail("reviewed host enrollment and private-settings identities required");
    }
  } else if (!expectedConfigSha256.empty() || !expectedPrivateSha256.empty()) {
    return fail("unexpected host-control enrollment data");
  }
  return ok();
}

}  // namespace zorv::managerwire
