#pragma once

// Test-only: the daemon's control client, for tests of the floors beneath it
// that are handed the client as their builders are in production.

#include "runtime/manager/daemon/daemon_linux.hpp"
#include "runtime/manager/software/software_linux.hpp"

namespace zorv::manager::testing {

inline ManagerControl daemonControlClient() { return RemoteControlFromProcess; }

// The client as host provisioning is handed it: any Manager of this
// account answers, whatever its process (called with process id 0).
inline ManagerControl unpinnedControlClient() { return remoteControl; }

}  // namespace zorv::manager::testing
