#pragma once

// Test-only: a host that host provisioning installed, in a root-owned tree
// under /var/lib, ready for the bootstrap: the provisioned stand-in Manager
// runs inactive, the running executable is signed (its archive, made by
// zip, waits in the operator inbox) and the reviewed request lies beside
// the tree. A script in front of the stand-in systemctl notes, at every
// call, the receipt's phase and whether the software-update lock is free.

#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/provisioning/provision_linux_fixture.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/software/software_bootstrap_linux.hpp"
#include "runtime/manager/software/software_linux_test_support.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "tests/support/manager_control.hpp"
#include "tests/support/signed_manager_release.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "tests/support/zip_tools.hpp"

namespace zorv::manager::testing {

inline constexpr const char* kInitialVersion = "0.50.0";
inline const std::string kInactiveJournal = R"({"formatVersion":1,"phase":"inactive"})";

class BootstrapHostTree : public ProvisionHostTree {
 public:
  BootstrapHostTree() {
    scenario(managerLines(kInitialVersion));
    auto provisioned = run();
    EXPECT_TRUE(provisioned) << provisioned.error().text();
    config = LoadConfig(paths.enrollment).value();
    const std::string sha = receipt().binarySha256;
    initial = {.name = std::string(kInitialVersion) + "-" + sha.substr(0, 16),
               .version = kInitialVersion,
               .sha256 = sha};
    wrapSystemctl();
    // A real host has the directory of the command alias before any
    // Manager.
    std::filesystem::create_directories(r + "/usr/local/bin");
    bootstrap.paths = &paths;
    bootstrap.tools = host.tools;
    bootstrap.users = host.users;
    bootstrap.control = daemonControlClient();
    bootstrap.timings.serviceHealth = std::chrono::seconds(10);
    bootstrap.timings.restartProof = std::chrono::seconds(10);
    bootstrap.newProject = [p = project](const Config&, const PrivateSettings&) {
      return Result<std::shared_ptr<SoftwareProject>>(p);
    };
    signRunning(kInitialVersion, fs::testing::slurp(paths.runningExecutable));
  }

  // What the stand-in Manager of version answers, beside its state root.
  static std::string managerLines(const std::string& version) {
    return "states=inactive\njournal=" + kInactiveJournal +
           "\nprojectId=plant-7\nprofileId=line.a\nversion=" + version + "\n";
  }

  // The running executable becomes executable, signed as version; its
  // archive (with the scenario the staged copy runs by, plus extra lines)
  // goes to the inbox and the request is written for it.
  void signRunning(const std::string& version, const std::string& executable, const std::string& extra = "") {
    fs::testing::writeFile(paths.runningExecutable, executable, 0755);
    archive = zorv::testing::zipTool(
        {{.name = "zorv-runtime-manager", .content = executable},
         {.name = "fake-manager.scenario",
          .content = "stateRoot=" + paths.stateRoot + "\n" + managerLines(version) + extra}});
    const std::string envelope = signedEnvelope(json::encode(managerMetadata(version, archive, executable)));
    const std::string digest = hexSha256(archive);
    candidate = {.name = version + "-" + digest.substr(0, 16),
                 .version = version,
                 .sha256 = hexSha256(executable),
                 .envelope = bytesOf(envelope)};
    fs::testing::writeFile(config.inbox + "/update-" + digest + ".zip", archive, 0600);
    request = {.formatVersion = 1,
               .projectId = config.identity.projectId,
               .profileId = config.identity.profileId,
               .expectedProvisionSha256 = hexSha256(fs::testing::slurp(paths.provisionReceipt)),
               .expectedUnitSha256 = hexSha256(fs::testing::slurp(paths.mainUnit)),
               .expectedDesktopSha256 = hexSha256(fs::testing::slurp(paths.desktopEntry)),
               .publicKey = productionReleaseKey().pem(),
               .update = {.package = "update-" + digest + ".zip",
                          .sha256 = digest,
                          .expectedBinarySha256 = initial.sha256,
                          .envelope = bytesOf(envelope)}};
    writeBootstrapRequest(request);
  }

  void writeBootstrapRequest(const SoftwareBootstrapRequest& req, mode_t mode = 0600) const {
    fs::testing::writeFile(bootstrapRequestPath(), json::encode(req, true) + "\n", mode);
  }
  [[nodiscard]] std::string bootstrapRequestPath() const { return r + "/bootstrap.json"; }

  [[nodiscard]] Result<SoftwareBootstrapResult> boot(bool recover = false,
                                                     const Context& ctx = Context::background()) const {
    return BootstrapSoftwareLinux(ctx, bootstrapRequestPath(), candidate.version, recover, bootstrap);
  }

  [[nodiscard]] std::string receiptPath() const { return bootstrapReceiptPath(paths.stateRoot); }
  [[nodiscard]] softwareBootstrapReceipt bootstrapReceipt() const {
    softwareBootstrapReceipt out;
    EXPECT_TRUE(json::decodeStrict(fs::testing::slurp(receiptPath()), out));
    return out;
  }
  void writeBootstrapReceipt(const softwareBootstrapReceipt& receipt) const {
    fs::testing::writeFile(receiptPath(), json::encode(receipt, true) + "\n", 0600);
  }

  // The systemctl calls since the wrapper came, each "<verb> <unit>
  // phase=<receipt phase> lock=<free|held>".
  [[nodiscard]] std::string bootstrapCalls() const {
    return fs::testing::slurp(r + "/usr/bin/bootstrap.calls");
  }

  // The service's pid as the stand-in systemctl keeps it; 0 when stopped.
  [[nodiscard]] long mainPid() const {
    return std::atol(fs::testing::slurp(r + "/usr/bin/zorv-runtime-manager.service.running").c_str());
  }

  // The tree as the run may leave it when it writes nothing: the lock files,
  // the stand-ins' records and the sockets aside.
  [[nodiscard]] std::map<std::string, zorv::testing::EntryState> settled() const {
    auto state = zorv::testing::treeState(r);
    std::erase_if(state, [](const auto& e) {
      const std::string& p = e.first;
      return p.ends_with(".lock") || p.ends_with(".calls") || p.ends_with(".env") ||
             p.ends_with(".requests") || p.ends_with(".sock") || p.ends_with(".state") ||
             p.ends_with(".running") || p.ends_with(".exit") || p.ends_with("/bootstrap.json");
    });
    return state;
  }

  Config config;
  SoftwareRelease initial;
  SoftwareRelease candidate;
  std::string archive;
  SoftwareBootstrapRequest request;
  std::shared_ptr<ProjectDouble> project = std::make_shared<ProjectDouble>();
  SoftwareBootstrapHost bootstrap;

 private:
  void wrapSystemctl() const {
    const std::string d = r + "/usr/bin";
    std::filesystem::rename(d + "/systemctl", d + "/systemctl.real");
    const std::string lock = softwareLockPath(paths.stateRoot);
    fs::testing::writeFile(d + "/systemctl",
                           "#!/bin/sh\nd=${0%/*}\n"
                           "phase=$(sed -n 's/^  \"phase\": \"\\(.*\\)\",$/\\1/p' " +
                               receiptPath() +
                               " 2>/dev/null)\n"
                               "if [ ! -e " +
                               lock + " ] || flock -n " + lock +
                               " true; then lock=free; else lock=held; fi\n"
                               "echo \"$1 $2 phase=$phase lock=$lock\" >> \"$d/bootstrap.calls\"\n"
                               "exec \"$d/systemctl.real\" \"$@\"\n",
                           0755);
  }
};

}  // namespace zorv::manager::testing
