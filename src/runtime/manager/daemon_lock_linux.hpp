#pragma once

// The single-instance lock <stateRoot>/data/manager-owner.lock. The daemon
// holds it for its whole life; every operation that acts on the Runtime
// without the daemon holds it too, as proof that no daemon runs. Its content
// is never written.

#include <string>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "runtime/manager/config.hpp"

namespace zorv::manager {

// <stateRoot>/data/manager-owner.lock
std::string managerOwnerLockPath(const Config& config);

// Takes the lock without waiting (created 0600 when missing); the lock
// lives as long as the file stays open. A held lock fails with the bare
// lock error, for the caller to word.
Result<fs::File> lockManagerOwner(const Config& config);

// The lock for an operation that runs without the daemon: a held lock is
// the OperationError runtime_manager_control_unavailable with the lock
// failure as cause. The caller closes it when its operation ends.
Result<fs::File> DirectControlLock(const Config& config);

}  // namespace zorv::manager
