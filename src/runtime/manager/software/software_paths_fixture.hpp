#pragma once

// Test-only: the fixed installation's paths moved beneath a test tree.

#include <string>

#include "runtime/manager/software/software_paths.hpp"

namespace zorv::manager::testing {

// Places the enrollment files under paths.configDir, the provisioning receipt
// and lock under paths.stateRoot, and the units, aliases and run files under
// root as production has them under "/". The trees a fixture lays out
// differently (state, releases, code) are its own to set, before this.
inline void placeFixedPaths(SoftwarePaths& paths, const std::string& root) {
  const std::string& c = paths.configDir;
  paths.updatePolicy = c + "/updates.json";
  paths.enrollment = c + "/enrollment.json";
  paths.viewerEnrollment = c + "/viewer.json";
  paths.privateSettings = c + "/private.json";
  paths.legacyPolicy = c + "/legacy.json";
  paths.migrationPolicy = c + "/migration.json";
  paths.capturePolicy = c + "/original-capture.json";
  paths.originalSource = c + "/original-source.json";
  paths.desktopEntry = c + "/zorv-runtime.desktop";
  paths.runtimeConfig = root + "/etc/zorv-runtime/config.json";
  paths.readbackRoot = root + "/run";
  paths.unmanagedUpdateLock = root + "/run/lock/update.lock";
  paths.mainUnit = root + "/etc/systemd/system/zorv-runtime-manager.service";
  paths.recoveryUnit = root + "/etc/systemd/system/zorv-runtime-manager-recovery.service";
  paths.controlAlias = root + "/usr/local/libexec/zorv-runtime-control";
  paths.commandAlias = root + "/usr/local/bin/zorv-runtime-manager";
  paths.daemonAlias = root + "/usr/local/libexec/zorv-runtime-daemon";
  paths.provisionReceipt = paths.stateRoot + "/provision.json";
  paths.provisionLock = paths.stateRoot + "/provision.lock";
}

}  // namespace zorv::manager::testing
