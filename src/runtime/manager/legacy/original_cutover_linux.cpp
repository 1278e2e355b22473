/*
 * Loads the cutover preparation record for one legacy request and accepts it only as a private
 * regular file whose every field belongs to the configured project, profile and request.
 * loadOriginalCutover first rejects a malformed id and checks that the state root's data directory
 * is trusted. It then reads at most kOriginalCutoverLimit bytes and checks the file's own trust,
 * type and mode. Next it decodes strictly, applies preparationScope, and finally requires a
 * parseable, nonzero preparation time. A missing file is not an error: it yields an empty
 * optional, meaning the operation was never prepared.
 */
#include "runtime/manager/legacy/original_cutover_linux.hpp"

#include "base/fs/fs.hpp"
#include "base/time/time.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/legacy/legacy_bundle.hpp"
#include "runtime/manager/legacy/original_capture_transaction_linux.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// The reference's build must equal the source's build, which is the legacy build the policies
// describe. r.buildId is a separate field naming the selected release's build and is only checked
// for form here.
bool preparationScope(const originalCutoverRecord& r, std::string_view legacyRequestId,
                      const Config& config) {
  const Identity& id = config.identity;
  return r.formatVersion == 1 && r.projectId == id.projectId && r.profileId == id.profileId &&
         r.selection.Validate() && r.selection.legacyRequestId == legacyRequestId &&
         managerwire::validUUID(r.captureId) && validate(r.reference) &&
         r.reference.projectId == id.projectId && r.reference.profileId == id.profileId &&
         r.source.validate() && r.reference.buildId == r.source.buildId &&
         identifierPattern.matches(r.buildId) && sha256Pattern.matches(r.manifestSha256);
}

}  // namespace

Status originalCutoverSource::validate() const {
  // Only the form of the build id and the three digests is checked, never their values against any
  // policy.
  if (!identifierPattern.matches(buildId) || !sha256Pattern.matches(legacyPolicySha256) ||
      !sha256Pattern.matches(sourcePolicySha256) || !sha256Pattern.matches(capturePolicySha256)) {
    return fail("protected original source policy identities required");
  }
  return ok();
}

Result<std::optional<originalCutoverRecord>> loadOriginalCutover(std::string_view legacyRequestId,
                                                                 const Config& config) {
  if (!managerwire::validUUID(legacyRequestId))
    return fail("exact original-recovery operation UUID required");
  const bool production = config.production();
  ZORV_TRY(checkTrustedPath(config.stateRoot + "/data", production));
  const std::string path =
      originalRecordPath(config, "original-cutover-" + std::string(legacyRequestId) + ".json");
  Result<std::string> bytes = readBoundedFile(path, kOriginalCutoverLimit);
  // Only not-found means "not prepared"; every other read failure, including one from the size
  // limit, is returned as an error.
  if (!bytes) {
    if (bytes.error().isNotFound()) return std::optional<originalCutoverRecord>();
    return fail(bytes.error());
  }
  ZORV_TRY(checkTrustedPath(path, production));
  // lstat does not follow links, so a symlink fails isRegular. Any group or other bit fails the
  // mask: 0640 & 077 is 040.
  Result<fs::FileInfo> info = fs::lstat(path);
  if (!info || !info->isRegular() || (info->perm() & 077) != 0) {
    return fail("protected original-recovery preparation required");
  }
  originalCutoverRecord r;
  if (!strictJSON(*bytes, r) || !preparationScope(r, legacyRequestId, config)) {
    return fail("original-recovery preparation scope invalid");
  }
  auto preparedAt = time::parseRfc3339(r.preparedAt);
  // A timestamp that parses but is the zero time is still rejected.
  if (!preparedAt || preparedAt->isZero()) return fail("original-recovery preparation timestamp invalid");
  return std::optional(std::move(r));
}

}  // namespace zorv::manager
