#include "runtime/manager/releases/install.hpp"

#include "runtime/manager/interim.hpp"

namespace zorv::manager {

// Staging and install verify, extract and activate a package; until that
// path is built they refuse before touching the inbox or the releases.
Result<Release> StageProjectInbox(const Context&, const Manager&, const Identity&,
                                  const managerwire::ManagerInstall&) {
  return fail(notExposedYet());
}

zorv::Status InstallProject(const Context&, const Manager&, const Identity&,
                            const managerwire::ManagerInstall&) {
  return fail(notExposedYet());
}

}  // namespace zorv::manager
