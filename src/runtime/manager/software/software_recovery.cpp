#include "runtime/manager/software/software_recovery.hpp"

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/interim.hpp"

namespace zorv::manager {

Result<bool> softwareStateExists(const Config& config) {
  auto info = fs::lstat(text::join(config.stateRoot, "data/software-state.json"));
  if (info) return true;
  if (info.error().isNotFound()) return false;
  return fail(info.error());
}

Result<bool> PlatformSoftwareStartup(const Config& config, const PrivateSettings&) {
  if (!ZORV_TRY(softwareStateExists(config))) return false;
  return fail(notExposedYet());
}

}  // namespace zorv::manager
