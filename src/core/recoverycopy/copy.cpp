#include "core/recoverycopy/copy.hpp"

#include "base/encoding/encoding.hpp"
#include "core/originalcopy/form.hpp"

namespace zorv::recoverycopy {
namespace {

constexpr std::int64_t kMaxSnapshotBytes = 2147483648;  // 2 GiB

using originalcopy::isHex64;
using originalcopy::isIdentifier;

}  // namespace

Status Scope::Validate() const {
  if (!isIdentifier(projectId) || !isIdentifier(profileId) || !encoding::isUuidText(migrationId) ||
      !encoding::isUuidText(legacyRequestId)) {
    return fail("exact recovery copy project/profile/migration scope required");
  }
  return ok();
}

Status Metadata::Validate(const Scope& expected) const {
  if (!expected.Validate() || scope != expected || formatVersion != 1 || !encoding::isUuidText(snapshotId) ||
      !isHex64(sha256) || !isHex64(challenge) || bytes < 1 || bytes > kMaxSnapshotBytes) {
    return fail("bounded scoped encrypted recovery copy metadata required");
  }
  return ok();
}

Status Receipt::Validate(const Scope& expected) const {
  ZORV_TRY(metadata.Validate(expected));
  if (!isHex64(proof)) return fail("saved recovery copy possession proof required");
  return ok();
}

}  // namespace zorv::recoverycopy
