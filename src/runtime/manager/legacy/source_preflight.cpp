/*
 * Loads the conversion tool's inspection record for an id and accepts it only when the file, its
 * location and its content all check out. The id must be a valid UUID, and the data directory and
 * the file must pass the trusted-path check. The file must be a bounded regular file with no group
 * or other permission bits. The decoded record must match this device's project and profile, carry
 * well-formed digests and hold a parseable timestamp. A missing file yields an empty optional
 * rather than an error.
 */
#include "runtime/manager/legacy/source_preflight.hpp"

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "base/time/time.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

bool inScope(const sourceInspectionRecord& r, std::string_view id, const Config& config) {
  const LegacySourceReport& report = r.report;
  // Phase and flag must agree: "auth-aligned" needs authAligned true, "inspected" needs it false,
  // and authAdopted is allowed only when the report is aligned.
  const bool aligned = report.phase == "auth-aligned";
  return r.formatVersion == 1 && r.projectId == config.identity.projectId &&
         r.profileId == config.identity.profileId && r.id == id &&
         report.projectId == config.identity.projectId && report.profileId == config.identity.profileId &&
         report.id == id && sha256Pattern.matches(r.policySha256) && sha256Pattern.matches(r.sourceSha256) &&
         sha256Pattern.matches(r.beforeEnvironmentSha256) &&
         sha256Pattern.matches(r.targetEnvironmentSha256) && report.schema.tables == 25 &&
         sha256Pattern.matches(report.schema.schemaSha256) &&
         sha256Pattern.matches(report.pki.sourceSha256) &&
         sha256Pattern.matches(report.pki.certificateSha256) && (aligned || report.phase == "inspected") &&
         report.authAligned == aligned && (!r.authAdopted || report.authAligned);
}

}  // namespace

Result<std::optional<sourceInspectionRecord>> loadSourceInspection(std::string_view inspectionId,
                                                                   const Config& config) {
  if (!managerwire::validUUID(inspectionId)) return fail("exact source inspection UUID required");
  const std::string dir = text::join(config.stateRoot, "data");
  ZORV_TRY(checkTrustedPath(dir, config.production()));
  const std::string path = text::join(dir, fmt::format("legacy-source-inspection-{}.json", inspectionId));
  Result<std::string> data = readBoundedFile(path, kSourceInspectionLimit);
  if (!data) {
    if (data.error().isNotFound()) return std::optional<sourceInspectionRecord>();
    return fail(data.error());
  }
  ZORV_TRY(checkTrustedPath(path, config.production()));
  // lstat does not follow a final link, and the mask 077 rejects any group or other bit, so modes
  // 0640 and 0604 both fail.
  auto info = fs::lstat(path);
  if (!info || !info->isRegular() || (info->perm() & 077) != 0) {
    return fail("protected source inspection receipt required");
  }
  sourceInspectionRecord r;
  if (!strictJSON(*data, r) || !inScope(r, inspectionId, config)) {
    return fail("source inspection receipt scope invalid");
  }
  if (!time::parseRfc3339(r.report.observedAt)) return fail("source inspection timestamp invalid");
  return std::optional<sourceInspectionRecord>(std::move(r));
}

}  // namespace zorv::manager
