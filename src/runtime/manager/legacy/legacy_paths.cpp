/*
 * Builds the production table of fixed host locations once, as a function-local static, and
 * returns a reference to it. Code that needs other roots, such as tests, builds its own
 * LegacyPaths rather than changing this one.
 */
#include "runtime/manager/legacy/legacy_paths.hpp"

namespace zorv::manager {

const LegacyPaths& productionLegacyPaths() {
  // The static is initialised on the first call, and C++ makes that initialisation happen once
  // even under concurrent first calls. The returned reference stays valid for the rest of the
  // program.
  static const LegacyPaths paths{
      .stateRoot = "/var/lib/zorv-runtime-manager",
      .releaseRoot = "/opt/zorv-runtime/releases",
      .runtimeDataRoot = "/var/lib/zorv-runtime/project",
      .configDir = "/etc/zorv-runtime-manager",
      .legacyPolicy = "/etc/zorv-runtime-manager/legacy.json",
      .migrationPolicy = "/etc/zorv-runtime-manager/migration.json",
      .capturePolicy = "/etc/zorv-runtime-manager/original-capture.json",
      .originalSource = "/etc/zorv-runtime-manager/original-source.json",
      .privateSettings = "/etc/zorv-runtime-manager/private.json",
      .runtimeConfig = "/etc/zorv-runtime/config.json",
      .readbackRoot = "/run",
      .unmanagedUpdateLock = "/run/lock/r4417-0018-update.lock",
  };
  return paths;
}

}  // namespace zorv::manager
