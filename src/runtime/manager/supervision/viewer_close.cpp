/*
 * Writes and reads the Viewer close request file in the release root. requestViewerClose checks
 * that the release root is trusted, stamps a viewerClose record and writes it atomically.
 * readViewerClose returns the file's exact bytes only after a bounded read, a trust check and a
 * check that the record belongs to this project and profile. An overload takes these values from a
 * ViewerEnrollment.
 */
#include "runtime/manager/supervision/viewer_close.hpp"

#include "base/text/paths.hpp"
#include "base/time/clock.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/supervision/viewer.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

std::string viewerClosePath(const Config& config) { return text::join(config.releaseRoot, kViewerCloseFile); }

Status requestViewerClose(std::string_view requestId, const Config& config,
                          const std::function<time::Instant()>& now) {
  // Any form validUUID accepts passes, including the braced upper-case form the reader tests use.
  if (!wirepatterns::validUUID(requestId)) return fail("viewer close identity required");
  // Nothing is written unless the release root passes the trust rule for the config's mode.
  ZORV_TRY(checkTrustedPath(config.releaseRoot, config.production()));
  const viewerClose doc{
      .formatVersion = 1,
      .projectId = config.identity.projectId,
      .profileId = config.identity.profileId,
      .requestId = std::string(requestId),
      .requestedAt = (now ? now() : time::systemClock().now()).toUtc(),
  };
  // The Viewer reads it as the desktop user.
  return atomicJSON(viewerClosePath(config), doc, 0644, kViewerCloseLimit);
}

Result<std::string> readViewerClose(std::string_view mode, std::string_view projectId,
                                    std::string_view profileId, std::string_view releaseRoot) {
  const std::string path = text::join(releaseRoot, kViewerCloseFile);
  // The read comes before the trust check, and a missing file means no request: an empty string,
  // not an error.
  auto bytes = readBoundedFile(path, kViewerCloseLimit);
  if (!bytes) {
    if (bytes.error().isNotFound()) return std::string();
    return fail(bytes.error());
  }
  if (Status trusted = trustedViewerFile(path, mode == "production"); !trusted) {
    // Removed between the read and the check: no request, as when the read
    // found none. Ending the Viewer on it would close it for nothing.
    if (trusted.error().isNotFound()) return std::string();
    return fail(trusted.error());
  }
  viewerClose doc;
  // All mismatches share one error: wrong format version, another project or profile, a non-UUID
  // id or a zero time.
  if (!strictJSON(*bytes, doc) || doc.formatVersion != 1 || doc.projectId != projectId ||
      doc.profileId != profileId || !wirepatterns::validUUID(doc.requestId) || doc.requestedAt.isZero()) {
    return fail("invalid trusted viewer close request");
  }
  // The raw bytes are returned rather than the parsed record, so two reads of the same request
  // give equal strings.
  return std::move(*bytes);
}

Result<std::string> readViewerClose(const ViewerEnrollment& enrollment) {
  return readViewerClose(enrollment.mode, enrollment.projectId, enrollment.profileId, enrollment.releaseRoot);
}

}  // namespace zorv::manager
