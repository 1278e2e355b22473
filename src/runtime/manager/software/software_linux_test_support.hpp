#pragma once

// Test-only: the Linux software host over both stand-ins. The stand-in
// systemctl lies in the tree's bin/ with its unit file and state beside it;
// the releases are copies of the stand-in Manager, each with its own bytes
// appended; the project beneath the Manager is a double.

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "runtime/manager/boot.hpp"
#include "runtime/manager/software/software_linux.hpp"
#include "runtime/manager/software/software_test_support.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/manager_control.hpp"

namespace zorv::manager::testing {

// The Runtime project beneath the Manager, scripted.
class ProjectDouble final : public SoftwareProject {
 public:
  Result<SelectedRelease> selected(const Context&) override {
    if (selectError) return fail(*selectError);
    SelectedRelease s;
    s.release = release;
    s.journal = journal;
    return s;
  }
  Result<StopEvidence> FenceAndStop(const Context&, const Release* r) override {
    ++fenceCalls;
    if (stopError) return fail(*stopError);
    StopEvidence e = evidence;
    if (e.release.empty() && r != nullptr) e.release = r->name;
    return e;
  }
  Result<std::optional<ProcessRecord>> load() override {
    if (recordError) return fail(*recordError);
    return record;
  }

  std::optional<Release> release{};
  Journal journal = [] {
    Journal j;
    j.formatVersion = 1;
    j.phase = "inactive";
    return j;
  }();
  StopEvidence evidence{.release = "",
                        .commandsReleased = true,
                        .sessionsClosed = true,
                        .externalOwnersExited = true,
                        .backendStopped = true};
  std::optional<ProcessRecord> record{};
  std::optional<Error> selectError{}, stopError{}, recordError{};
  int fenceCalls = 0;
};

// The record of a backend of release r0 that ran before any activation.
inline ProcessRecord backendRecord(bool exitVerified) {
  ProcessRecord r;
  r.releaseName = "r0";
  r.exitVerified = exitVerified;
  return r;
}

inline constexpr const char* kService = "zorv-runtime-manager.service";

class HostInstallation : public SoftwareInstallation {
 public:
  HostInstallation() {
    bin = tree.path() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(fakeProgram("zorv-fake-systemctl"), bin + "/systemctl");
    tools.systemctl = bin + "/systemctl";
    host = std::make_shared<linuxSoftwareHost>();
    host->updater = &updater;
    host->services = project;
    host->aliases = {paths.controlAlias, paths.commandAlias, paths.daemonAlias};
    host->command = [t = tools](const Context& ctx, const std::vector<std::string>& args) {
      return managerSystemctl(t, ctx, args);
    };
    host->control = daemonControlClient();
    updater.Host = host;
    updater.timings.serviceHealth = std::chrono::seconds(5);
  }

  ~HostInstallation() {
    // A stand-in Manager still running would outlive the tree. Only the
    // pid the stand-in systemctl's runner keeps is signalled: tests write
    // made-up MainPIDs, and the runner drops its record before it reaps.
    const std::string record = bin + "/" + std::string(kService) + ".running";
    auto running = [&] { return std::atol(fs::testing::slurp(record).c_str()); };
    if (const long pid = running(); pid > 0) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
      if (fd >= 0) {
        if (running() == pid) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0U);
        ::close(fd);
      }
    }
  }

  // A release whose executable is the stand-in Manager with tag appended.
  SignedManager fakeRelease(const std::string& version, const std::string& tag) const {
    static const std::string program = fs::testing::slurp(fakeProgram("zorv-fake-manager"));
    return signedManager(version, program + "\n" + tag + "\n");
  }

  // Installs the release with its scenario; the enrollment's identity and
  // state root unless the scenario says otherwise.
  std::string installFake(const SignedManager& m, std::map<std::string, std::string> scenario = {}) const {
    const std::string exe = install(m);
    scenario.try_emplace("stateRoot", paths.stateRoot);
    scenario.try_emplace("projectId", config.identity.projectId);
    scenario.try_emplace("profileId", config.identity.profileId);
    scenario.try_emplace("version", m.record.version);
    std::string text;
    for (const auto& [k, v] : scenario) text += k + "=" + v + "\n";
    fs::testing::writeFile(std::filesystem::path(exe).parent_path().string() + "/fake-manager.scenario",
                           text);
    return exe;
  }

  std::string executableOf(const SignedManager& m) const {
    return paths.codeRoot + "/" + m.record.name + "/zorv-runtime-manager";
  }

  void pointAliases(const std::string& target) const {
    for (const std::string& alias : {paths.controlAlias, paths.commandAlias, paths.daemonAlias}) {
      std::filesystem::remove(alias);
      std::filesystem::create_symlink(target, alias);
    }
  }

  // The unit the stand-in systemctl starts: the daemon alias, as the real
  // unit runs it.
  void writeUnit() const {
    fs::testing::writeFile(bin + "/" + kService, "ExecStart=" + paths.daemonAlias + "\n");
  }

  void setState(const std::string& active, const std::string& sub, long pid) const {
    fs::testing::writeFile(bin + "/" + std::string(kService) + ".state",
                           "ActiveState=" + active + "\nSubState=" + sub +
                               "\nMainPID=" + std::to_string(pid) + "\nResult=success\n");
  }

  std::map<std::string, std::string> unitState() const {
    std::map<std::string, std::string> out;
    std::istringstream in(fs::testing::slurp(bin + "/" + std::string(kService) + ".state"));
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  // Starts the service through the stand-in and returns its MainPID once
  // its socket answers.
  pid_t startService() const {
    EXPECT_TRUE(managerSystemctl(tools, Context::background(), {"start", kService}));
    const pid_t pid = static_cast<pid_t>(std::stol(unitState()["MainPID"]));
    EXPECT_TRUE(awaitServiceAnswers());
    return pid;
  }

  // The unit is of type simple: a start returns once the service runs, and
  // its socket appears only once it listens.
  [[nodiscard]] bool awaitServiceAnswers() const {
    return zorv::testing::eventually(
        [this] { return std::filesystem::exists(paths.stateRoot + "/data/manager.sock"); },
        std::chrono::seconds(60));
  }

  std::string calls() const { return fs::testing::slurp(bin + "/systemctl.calls"); }
  void clearCalls() const { std::filesystem::remove(bin + "/systemctl.calls"); }

  std::string bin;
  process::Tools tools;
  std::shared_ptr<ProjectDouble> project = std::make_shared<ProjectDouble>();
  std::shared_ptr<linuxSoftwareHost> host;
};

inline const std::string kShowCall =
    "show zorv-runtime-manager.service --no-pager -p ActiveState -p SubState -p MainPID -p Result\n";

}  // namespace zorv::manager::testing
