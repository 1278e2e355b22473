#include "core/originalcopy/key.hpp"

#include <chrono>

#include "base/encoding/encoding.hpp"
#include "core/wirepatterns/patterns.hpp"

namespace zorv::originalcopy {
namespace {

constexpr time::Duration kChallengeLifetime = std::chrono::minutes(10);

}  // namespace

Result<std::pair<time::Instant, time::Instant>> KeyChallenge::times() const {
  auto issued = time::parseRfc3339(issuedAt);
  if (!issued) return fail("valid recovery-key issue time required");
  auto expires = time::parseRfc3339(expiresAt);
  // Compared as instants, to the nanosecond: the two texts may carry
  // different offsets.
  if (!expires || issued->isZero() || *expires - *issued != kChallengeLifetime) {
    return fail("bounded recovery-key expiry required");
  }
  return std::pair(*issued, *expires);
}

Status KeyChallenge::validate() const {
  if (formatVersion != 1 || !scope.Validate() || !encoding::isUuidText(id) || !wirepatterns::sha256Pattern.matches(transferSha256) ||
      !wirepatterns::sha256Pattern.matches(nonce)) {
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

}  // namespace zorv::originalcopy
