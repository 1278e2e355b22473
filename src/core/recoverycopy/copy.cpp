/*
 * Form and scope checks for recovery copy records. A Receipt checks its Metadata first, and
 * Metadata needs the expected Scope to be valid and equal to its own.
 */
#include "core/recoverycopy/copy.hpp"

#include "base/encoding/encoding.hpp"
#include "core/wirepatterns/patterns.hpp"

namespace zorv::recoverycopy {
namespace {

// Inclusive upper bound on bytes, 2^31: 2147483648 passes and 2147483649 fails.
constexpr std::int64_t kMaxSnapshotBytes = 2147483648;  // 2 GiB


}  // namespace

Status Scope::Validate() const {
  if (!wirepatterns::identifierPattern.matches(projectId) || !wirepatterns::identifierPattern.matches(profileId) || !encoding::isUuidText(migrationId) ||
      !encoding::isUuidText(legacyRequestId)) {
    return fail("exact recovery copy project/profile/migration scope required");
  }
  return ok();
}

Status Metadata::Validate(const Scope& expected) const {
  // An invalid expected scope fails here with the metadata sentence, not the scope one.
  if (!expected.Validate() || scope != expected || formatVersion != 1 || !encoding::isUuidText(snapshotId) ||
      !wirepatterns::sha256Pattern.matches(sha256) || !wirepatterns::sha256Pattern.matches(challenge) || bytes < 1 || bytes > kMaxSnapshotBytes) {
    return fail("bounded scoped encrypted recovery copy metadata required");
  }
  return ok();
}

Status Receipt::Validate(const Scope& expected) const {
  ZORV_TRY(metadata.Validate(expected));
  if (!wirepatterns::sha256Pattern.matches(proof)) return fail("saved recovery copy possession proof required");
  return ok();
}

}  // namespace zorv::recoverycopy
