/*
 * Builds the production path table once and derives the per-enrollment lifecycle files and a
 * release's executable path from the roots it is given. production() fills the inherited legacy
 * part first and then the software fields, so every caller shares one immutable table. The free
 * functions only join a fixed relative name onto the root they receive, and they read nothing from
 * disk.
 */
#include "runtime/manager/software/software_paths.hpp"

#include "base/text/paths.hpp"

namespace zorv::manager {

const SoftwarePaths& SoftwarePaths::production() {
  // A function-local static initialised by a lambda runs once, on the first call, and C++ makes
  // that initialisation thread-safe; every later call returns the same reference.
  static const SoftwarePaths paths = [] {
    SoftwarePaths p;
    // Assigning through the base reference copies only the LegacyPaths part, so the inherited
    // fields come from the legacy table before the software fields below are set.
    static_cast<LegacyPaths&>(p) = productionLegacyPaths();
    p.codeRoot = "/opt/zorv-runtime-manager/releases";
    p.updatePolicy = "/etc/zorv-runtime-manager/updates.json";
    p.enrollment = "/etc/zorv-runtime-manager/enrollment.json";
    p.viewerEnrollment = "/etc/zorv-runtime-manager/viewer.json";
    p.recoveryExecutable = "/opt/zorv-runtime-manager/bootstrap/zorv-runtime-manager";
    p.mainUnit = "/etc/systemd/system/zorv-runtime-manager.service";
    p.recoveryUnit = "/etc/systemd/system/zorv-runtime-manager-recovery.service";
    p.desktopEntry = "/etc/zorv-runtime-manager/zorv-runtime.desktop";
    p.controlAlias = "/usr/local/libexec/zorv-runtime-control";
    p.commandAlias = "/usr/local/bin/zorv-runtime-manager";
    p.daemonAlias = "/usr/local/libexec/zorv-runtime-daemon";
    p.provisionReceipt = "/var/lib/zorv-runtime-manager/provision.json";
    p.provisionLock = "/var/lib/zorv-runtime-manager/provision.lock";
    // Opened through /proc/self/exe, this names whatever executable the reading process runs, not
    // one fixed file.
    p.runningExecutable = "/proc/self/exe";
    p.sudoersInclude = "/etc/sudoers.d/zorv-runtime-manager";
    p.sudoersPolicy = "/etc/sudoers";
    p.sudoersBackup = "/var/lib/zorv-runtime-manager/sudoers.before-manager";
    p.tmpfilesConfig = "/etc/tmpfiles.d/zorv-runtime-manager.conf";
    p.systemdRuntimeDirectory = "/run/systemd/system";
    p.runDirectory = "/run/zorv-runtime-manager";
    p.nativeSocketDirectory = "/run/zorv-runtime-manager/native";
    p.passwdFile = "/etc/passwd";
    p.procRoot = "/proc";
    p.workspaceParent = "/var/tmp";
    return p;
  }();
  return paths;
}

std::string softwareJournalPath(std::string_view stateRoot) {
  return text::join(stateRoot, "data/software-state.json");
}
std::string softwareLockPath(std::string_view stateRoot) {
  return text::join(stateRoot, "data/software-update.lock");
}
std::string softwareCachePath(std::string_view stateRoot) { return text::join(stateRoot, "cache/software"); }
std::string recoveryRefreshPath(std::string_view stateRoot) {
  return text::join(stateRoot, "data/recovery-refresh.json");
}
std::string bootstrapReceiptPath(std::string_view stateRoot) {
  return text::join(stateRoot, "data/software-bootstrap.json");
}

std::string softwareExecutableForPlatform(std::string_view codeRoot, std::string_view platform,
                                          std::string_view releaseName) {
  // Only the prefix is checked: "windows-x64" gets the .exe name, while "linux-x64" or an empty
  // platform gets the bare name; the result is codeRoot/releaseName/<name> as text::join builds
  // it.
  const bool windows = platform.starts_with("windows-");
  return text::join(text::join(codeRoot, releaseName),
                    windows ? "zorv-runtime-manager.exe" : "zorv-runtime-manager");
}

}  // namespace zorv::manager
