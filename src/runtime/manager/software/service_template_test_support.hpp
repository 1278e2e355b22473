/*
 * A test fixture that builds a Linux host over an installation whose bootstrap finished, then
 * scripts every command that host runs. The constructor writes the private settings, the
 * enrollment, the receipt and the recorded unit file. It then replaces the host's command runner
 * with a lambda that logs each call in `systemctl` and answers it from `answers`. Tests edit
 * `answers` or rewrite files through the helpers before they drive the host. Project creation is
 * replaced by doubles, and each config the host builds a project from is kept in `projectsBuilt`.
 */
#pragma once

// Test-only: the Linux host over an installation whose bootstrap completed.
// The policy's bootstrap release is installed, the receipt records the unit
// the bootstrap wrote, and systemctl is a script: each answer is chosen by
// the unit and the last property asked, and every call is recorded.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/text/paths.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/software/software_linux_test_support.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/systemd.hpp"

namespace zorv::manager::testing {

inline const std::string kRecoveryService = "zorv-runtime-manager-recovery.service";

// The answers of an idle recovery unit and a running Manager.
inline std::string idleUnit(const std::string& active = "inactive", const std::string& sub = "dead",
                            const std::string& mainPid = "0", const std::string& controlPid = "0") {
  // LoadState=loaded is appended whatever the arguments are. With the defaults this is a stopped
  // unit with no processes.
  return "ActiveState=" + active + "\nSubState=" + sub + "\nMainPID=" + mainPid +
         "\nControlPID=" + controlPid + "\nLoadState=loaded\n";
}

class TemplateInstallation : public HostInstallation {
 public:
  TemplateInstallation() {
    install(bootstrap);
    settings.port = 8080;
    settings.uid = 4242;
    settings.gid = 4243;
    settings.backupPassphrase = "passphrase of the backups";
    writePrivate(settings);
    writeEnrollment(config);
    // The installed unit file is `recorded`, not `generated`, so the file on disk matches only
    // what the receipt lists.
    generated = unitFor(config);
    // The receipt's before and candidate are both the bootstrap record, and its single file entry
    // takes the main unit from kInitialUnit to `recorded`.
    receipt = {.formatVersion = 1,
               .projectId = config.identity.projectId,
               .profileId = config.identity.profileId,
               .digest = std::string(64, 'a'),
               .phase = "complete",
               .before = bootstrap.record,
               .candidate = bootstrap.record,
               .files = {unitEntry(recorded)}};
    writeReceipt();
    fs::testing::writeFile(paths.mainUnit, recorded, 0644);

    hostTools = tools;
    hostTools.nmcli = tools.systemctl;
    hostTools.busctl = tools.systemctl;
    host->tools = hostTools;
    // The whole argument line is logged before the lookup, so even a call that fails still shows
    // in `systemctl`.
    host->command = [this](const Context&, const std::vector<std::string>& args) -> Result<std::string> {
      std::string line;
      for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
      systemctl.push_back(line);
      // The key is the first argument alone, or, with more than four arguments, the second and the
      // last. For example {"show", U, "-p", "X", "LoadState"} gives "U LoadState", and
      // {"daemon-reload"} gives "daemon-reload".
      std::string key = args.at(0);
      if (args.size() > 4) key = args[1] + " " + args.back();
      auto it = answers.find(key);
      // An argument line with no scripted answer fails, so any call a test did not expect surfaces
      // as an error.
      if (it == answers.end()) return fail("unexpected systemctl call: " + line);
      return it->second;
    };
    answers["daemon-reload"] = "";
    // The Manager answers as active and running with main PID 4321. The recovery unit answers as
    // idle.
    answers[std::string(kService) + " LoadState"] = idleUnit("active", "running", "4321");
    answers[kRecoveryService + " LoadState"] = idleUnit();
    answers[std::string(kService) + " UnitFileState"] = properties();
    // The Result query sees a Manager that stopped successfully.
    answers[std::string(kService) + " Result"] =
        "ActiveState=inactive\nSubState=dead\nMainPID=0\nResult=success\n";
    // Each config is recorded before a ProjectDouble is returned, so tests can check which
    // enrollments the host built projects for.
    host->newProject = [this](const Config& c,
                              const PrivateSettings&) -> Result<std::shared_ptr<SoftwareProject>> {
      projectsBuilt.push_back(c);
      return std::shared_ptr<SoftwareProject>(std::make_shared<ProjectDouble>());
    };
  }

  // The property answer with one property replaced (or dropped when value is
  // "-").
  std::string properties(const std::map<std::string, std::string>& changed = {}) const {
    // By default this describes a unit loaded from paths.mainUnit with no drop-ins and no reload
    // pending. Because std::map iterates in sorted order, the lines come out in key order whatever
    // was changed.
    std::map<std::string, std::string> p = {{"LoadState", "loaded"},
                                            {"FragmentPath", paths.mainUnit},
                                            {"DropInPaths", ""},
                                            {"NeedDaemonReload", "no"},
                                            {"UnitFileState", "enabled"}};
    for (const auto& [k, v] : changed) p[k] = v;
    std::string out;
    for (const auto& [k, v] : p) {
      if (v != "-") out += k + "=" + v + "\n";
    }
    return out;
  }

  std::string unitFor(const Config& c) const {
    auto unit = SystemdUnit(c, paths.daemonAlias, paths.enrollment, paths.privateSettings,
                            settings.nativeSocketDirectory, paths.recoveryExecutable);
    // A failed generation fails the test but still returns "", so the constructor goes on.
    EXPECT_TRUE(unit) << unit.error().text();
    return unit.value_or("");
  }

  softwareBootstrapFile unitEntry(const std::string& after) const {
    // Every entry starts from kInitialUnit with mode 0644; only the after text varies.
    return {.path = paths.mainUnit,
            .before = json::Bytes(kInitialUnit.begin(), kInitialUnit.end()),
            .after = json::Bytes(after.begin(), after.end()),
            .exists = true,
            .mode = 0644};
  }

  void writeReceipt() const {
    // Call this again after editing `receipt`, since the host reads the file, not the member.
    fs::testing::writeFile(bootstrapReceiptPath(paths.stateRoot), json::encode(receipt, true) + "\n", 0600);
  }
  void writePrivate(const PrivateSettings& s) const {
    fs::testing::writeFile(paths.privateSettings, json::encode(s, true) + "\n", 0600);
  }
  std::string enrollmentBytes(const Config& c) const { return json::encode(c, true) + "\n"; }
  void writeEnrollment(const Config& c) const {
    fs::testing::writeFile(paths.enrollment, enrollmentBytes(c), 0600);
  }
  std::string installedUnit() const { return fs::testing::slurp(paths.mainUnit); }

  inline static const std::string kInitialUnit = "[Unit]\nDescription=initial Manager\n";
  // What the bootstrap wrote; a unit of the older Manager code.
  std::string recorded = "[Unit]\nDescription=Manager as the bootstrap wrote it\n";
  std::string generated;
  PrivateSettings settings;
  softwareBootstrapReceipt receipt;
  process::Tools hostTools;
  std::map<std::string, Result<std::string>> answers;
  std::vector<std::string> systemctl;
  std::vector<Config> projectsBuilt;
};

}  // namespace zorv::manager::testing
