#pragma once

// The fixed host locations the legacy takeover reads. Production code takes
// them from this one table; tests hand in a table that points into a
// root-owned tree of their own.

#include <string>

namespace zorv::manager {

struct LegacyPaths {
  std::string stateRoot;
  std::string releaseRoot;
  std::string runtimeDataRoot;
  // The Manager's configuration directory and what it holds.
  std::string configDir;
  std::string legacyPolicy;
  std::string migrationPolicy;
  std::string capturePolicy;
  std::string originalSource;
  std::string privateSettings;
  // The legacy Runtime's own configuration.
  std::string runtimeConfig;
  // Where readback workspaces are made.
  std::string readbackRoot;
  // The updater lock of the unmanaged legacy installation.
  std::string unmanagedUpdateLock;
};

const LegacyPaths& productionLegacyPaths();

}  // namespace zorv::manager
