#include "runtime/manager/legacy/legacy.hpp"

#include <unistd.h>

namespace zorv::manager {

namespace detail {

Status checkLegacyCutoverHost(const Config& config, unsigned euid) {
  if (!config.production() || !config.platform.starts_with("linux-") || euid != 0 ||
      config.stateRoot != "/var/lib/zorv-runtime-manager" ||
      config.runtimeDataRoot != "/var/lib/zorv-runtime/project" ||
      config.releaseRoot != "/opt/zorv-runtime/releases") {
    return fail("protected Linux legacy cutover enrollment required");
  }
  return ok();
}

}  // namespace detail

Result<std::shared_ptr<LegacyController>> LoadLegacyController(const Config& config) {
  ZORV_TRY(detail::checkLegacyCutoverHost(config, ::geteuid()));
  // The owner policy reader and the Docker host are not part of this build:
  // no policy can be confirmed, so none is trusted.
  return fail("strict legacy enrollment required");
}

}  // namespace zorv::manager
