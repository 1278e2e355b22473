#include "runtime/manager/supervision/viewer_close.hpp"

#include "base/text/paths.hpp"
#include "base/time/clock.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

std::string viewerClosePath(const Config& config) { return text::join(config.releaseRoot, kViewerCloseFile); }

Status requestViewerClose(std::string_view requestId, const Config& config,
                          const std::function<time::Instant()>& now) {
  if (!wirepatterns::validUUID(requestId)) return fail("viewer close identity required");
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

}  // namespace zorv::manager
