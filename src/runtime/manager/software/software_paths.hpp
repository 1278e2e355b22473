#pragma once

// The fixed host locations of the Manager's software lifecycle. They extend
// the legacy takeover's table, so that one set of constants names the host;
// production passes only production(), tests a table that points into a
// root-owned tree of their own.

#include <string>
#include <string_view>

#include "runtime/manager/legacy/legacy_paths.hpp"

namespace zorv::manager {

struct SoftwarePaths : LegacyPaths {
  // One subdirectory per Manager release.
  std::string codeRoot;
  std::string updatePolicy;
  std::string enrollment;
  std::string viewerEnrollment;
  // The protected copy the recovery unit runs at boot.
  std::string recoveryExecutable;
  std::string mainUnit;
  std::string recoveryUnit;
  std::string desktopEntry;
  // The three code aliases, in the order the bootstrap switches them.
  std::string controlAlias;
  std::string commandAlias;
  std::string daemonAlias;
  std::string provisionReceipt;
  std::string provisionLock;
  // The executable of this very process.
  std::string runningExecutable;
  // The operator's sudo rule, and the host policy that must include it.
  std::string sudoersInclude;
  std::string sudoersPolicy;
  // The host policy as it was before the Manager first changed it.
  std::string sudoersBackup;
  std::string tmpfilesConfig;
  // Present only on a host booted by systemd.
  std::string systemdRuntimeDirectory;
  std::string runDirectory;
  std::string nativeSocketDirectory;
  // The local password file, which must hold the backend account itself.
  std::string passwdFile;
  // The process table, where the Viewer is looked for.
  std::string procRoot;
  // Where an installer makes its private workspace, removed when it ends.
  std::string workspaceParent;

  static const SoftwarePaths& production();
};

// The files of the software lifecycle under an enrollment's state root.
std::string softwareJournalPath(std::string_view stateRoot);
std::string softwareLockPath(std::string_view stateRoot);
std::string softwareCachePath(std::string_view stateRoot);
std::string recoveryRefreshPath(std::string_view stateRoot);
std::string bootstrapReceiptPath(std::string_view stateRoot);

// The executable of a release under a code root: "zorv-runtime-manager",
// with ".exe" when the platform begins with "windows-".
std::string softwareExecutableForPlatform(std::string_view codeRoot, std::string_view platform,
                                          std::string_view releaseName);

}  // namespace zorv::manager
