#include "runtime/manager/software/software_recovery_linux.hpp"

#include "runtime/manager/interim.hpp"

namespace zorv::manager {

// Without the service's control-group check no caller can be confirmed in
// its role, so every caller is refused before anything is read.
Status RequireSoftwareServiceRole(std::string_view) {
  return fail("software boot command is restricted to its enrolled systemd service");
}

Status CheckLinuxBootRecovery(SoftwareUpdater&, const Context&) { return fail(notExposedYet()); }

Status PrepareLinuxBootRecovery(SoftwareUpdater&, const Context&) { return fail(notExposedYet()); }

}  // namespace zorv::manager
