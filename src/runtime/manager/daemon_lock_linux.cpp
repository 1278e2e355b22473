/*
 * Builds the single-instance lock path from the state root and takes that lock; DirectControlLock
 * turns a held lock into an operation error.
 */
#include "runtime/manager/daemon_lock_linux.hpp"

#include "base/text/paths.hpp"
#include "core/lockfile/lockfile.hpp"

namespace zorv::manager {

std::string managerOwnerLockPath(const Config& config) {
  return text::join(config.stateRoot, "data/manager-owner.lock");
}

Result<fs::File> lockManagerOwner(const Config& config) {
  return lockfile::CreateLockFile(managerOwnerLockPath(config));
}

Result<fs::File> DirectControlLock(const Config& config) {
  Result<fs::File> lock = lockManagerOwner(config);
  if (!lock) {
    // The lock error is kept as the cause, so its own text stays available.
    return fail(Error::operation(
        "runtime_manager_control_unavailable",
        "Manager attivo ma canale non disponibile; nessun controllo diretto sostitutivo", lock.error()));
  }
  return lock;
}

}  // namespace zorv::manager
