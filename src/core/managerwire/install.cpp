/*
 * Checks a stage answer against its install request: well-formed names, hashes and target, equal
 * build id and package hash, sqlite or mysql storage, schema version 1 to 1000, with one error for
 * any miss.
 */
#include "core/managerwire/install.hpp"

#include "core/managerwire/patterns.hpp"

namespace zorv::managerwire {

Status StagedPackage::Validate(const ManagerInstall& install) const {
  if (!identifierPattern.matches(releaseName) || !identifierPattern.matches(buildId) ||
      buildId != install.buildId || !sha256Pattern.matches(manifestSha256) ||
      packageSha256 != install.sha256 || !sha256Pattern.matches(packageSha256) ||
      !targetPattern.matches(target) || (storageProvider != "sqlite" && storageProvider != "mysql") ||
      schemaVersion < 1 || schemaVersion > 1000) {
    return fail("staged signed release receipt differs from requested package");
  }
  return ok();
}

}  // namespace zorv::managerwire
