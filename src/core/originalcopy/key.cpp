/*
 * Builds and checks recovery-key challenges and proofs. A challenge is checked in layers:
 * validate() for form and its ten-minute span, Validate(metadata) for its binding to one transfer
 * digest, and ValidAt for the device clock. ProveRecoveryKey runs those checks, then computes
 * HMAC-SHA-256 under the secret over the label and the challenge's compact JSON; VerifyRecoveryKey
 * recomputes that proof and compares it in constant time.
 */
#include "core/originalcopy/key.hpp"

#include <chrono>

#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/encoding/encoding.hpp"
#include "base/json/record.hpp"
#include "core/originalcopy/labels.hpp"
#include "core/wirepatterns/patterns.hpp"

namespace zorv::originalcopy {
namespace {

// The only span accepted between issue and expiry; any other length fails times().
constexpr time::Duration kChallengeLifetime = std::chrono::minutes(10);
constexpr std::size_t kMinSecretBytes = 32;
constexpr std::size_t kMaxSecretBytes = 4096;

// Accepts 32 to 4096 bytes with no NUL, CR or LF; the explicit length 3 keeps the NUL in the set.
bool validSecret(std::string_view s) {
  return s.size() >= kMinSecretBytes && s.size() <= kMaxSecretBytes &&
         s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace

Result<std::pair<time::Instant, time::Instant>> KeyChallenge::times() const {
  auto issued = time::parseRfc3339(issuedAt);
  if (!issued) return fail("valid recovery-key issue time required");
  auto expires = time::parseRfc3339(expiresAt);
  // Compared as instants, to the nanosecond: the two texts may carry
  // different offsets.
  if (!expires || issued->isZero() || *expires - *issued != kChallengeLifetime) {
    // A zero issue time also lands here, so a challenge dated at the zero instant is refused even
    // when it spans ten minutes.
    return fail("bounded recovery-key expiry required");
  }
  return std::pair(*issued, *expires);
}

Status KeyChallenge::validate() const {
  // Form comes before times, so a challenge bad in both reports the form error.
  if (formatVersion != 1 || !scope.Validate() || !encoding::isUuidText(id) ||
      !wirepatterns::sha256Pattern.matches(transferSha256) || !wirepatterns::sha256Pattern.matches(nonce)) {
    return fail("strict scoped recovery-key challenge required");
  }
  ZORV_TRY(times());
  return ok();
}

Status KeyProof::Validate() const {
  ZORV_TRY(challenge.validate());
  if (!wirepatterns::sha256Pattern.matches(proof)) return fail("recovery-key possession proof required");
  return ok();
}

Status KeyChallenge::Validate(const Metadata& metadata) const {
  auto digest = TransferDigest(metadata);
  // One message covers every failure: no digest, a bad challenge, another scope or another
  // transfer all read as a challenge of another copy.
  if (!digest || !validate() || scope != metadata.scope || transferSha256 != *digest) {
    return fail("recovery-key challenge differs from exact saved original copy");
  }
  return ok();
}

Status KeyChallenge::ValidAt(const time::Instant& t) const {
  auto window = times();
  // The window is half-open: the issue instant is inside and the expiry instant is not. A zero
  // clock is refused.
  if (!window || t.isZero() || t < window->first || !(t < window->second)) {
    return fail("recovery-key challenge expired or device clock requires review; request a new challenge");
  }
  return ok();
}

Status KeyProof::ValidateStored(const Metadata& metadata) const {
  ZORV_TRY(Validate());
  return challenge.Validate(metadata);
}

Result<KeyProof> ProveRecoveryKey(std::string_view secret, const time::Instant& now, const Metadata& metadata,
                                  const KeyChallenge& challenge) {
  // The binding is checked before the clock, and both before the secret, so an expired challenge
  // reports expiry even with a bad secret.
  ZORV_TRY(challenge.Validate(metadata));
  ZORV_TRY(challenge.ValidAt(now));
  if (!validSecret(secret)) return fail("private valid backup recovery secret required");
  crypto::HmacSha256 mac(encoding::bytesOf(secret));
  // The NUL-ended label keeps this MAC apart from the copy proof. Time is no input, so the same
  // challenge and secret always give the same proof.
  mac.update(kKeyProofLabel);
  mac.update(json::encode(challenge));
  return KeyProof{challenge, encoding::hexEncode(mac.finish())};
}

Status VerifyRecoveryKey(std::string_view secret, const time::Instant& now, const Metadata& metadata,
                         const KeyProof& stored) {
  // The stored proof's form and challenge are checked before anything is recomputed, so a
  // malformed stored proof fails before the secret is used.
  ZORV_TRY(stored.ValidateStored(metadata));
  KeyProof computed = ZORV_TRY(ProveRecoveryKey(secret, now, metadata, stored.challenge));
  // Compares the bytes of the two hex texts in constant time.
  if (!crypto::constantTimeEqual(encoding::bytesOf(computed.proof), encoding::bytesOf(stored.proof))) {
    return fail("saved recovery key does not match this original installation");
  }
  return ok();
}

}  // namespace zorv::originalcopy
