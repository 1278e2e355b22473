#pragma once

// Test-only: managed provisioning on the bare host of ProvisionHostTree. The
// running executable is a signed stand-in Manager whose release archive
// (zipped by the zip tool) waits in the operator's inbox beside nothing
// else; the managed request is root's, mode 0600. The bootstrap and the
// final status are doubles that record what they were handed, so that the
// chain around them is tested on its own.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/provisioning/provision_linux_fixture.hpp"
#include "runtime/manager/provisioning/provision_managed_linux.hpp"
#include "runtime/manager/software/software_update_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing {

inline constexpr std::string_view kManagedVersion = "0.50.0";

// The signed release of the running stand-in.
inline const Upload& managedUpload() { return uploadOf(std::string(kManagedVersion)); }

// What the bootstrap double saw of its request and the workspace.
struct BootstrapCall {
  std::string path{};
  std::string version{};
  bool recover = false;
  mode_t workspaceMode = 0;
  mode_t provisionMode = 0;
  mode_t requestMode = 0;
  std::string bytes{};
};

class ManagedHost {
 public:
  explicit ManagedHost(const Upload& upload = managedUpload()) {
    r = h.r;
    h.paths.workspaceParent = r + "/var/tmp";
    std::filesystem::create_directories(h.paths.workspaceParent);
    ::chmod(h.paths.workspaceParent.c_str(), 01777);
    fs::testing::writeFile(h.paths.runningExecutable, upload.release.executable, 0755);
    digest = hexSha256(upload.release.executable);
    request = {.formatVersion = 1, .provision = h.request, .publicKey = productionReleaseKey().pem()};
    std::string dir = r + "/home/ops";
    for (const char* name : {".local", "share", "zorv-runtime", "inbox"}) {
      dir += std::string("/") + name;
      std::filesystem::create_directory(dir);
      EXPECT_EQ(::chown(dir.c_str(), 1000, 1000), 0);
      EXPECT_EQ(::chmod(dir.c_str(), 0700), 0);
    }
    inbox = dir;
    offer(upload);
    status = goodStatus();
    host.provision = h.host;
    host.executableDigest = [this](const Context&) -> Result<std::string> {
      return hexSha256(fs::testing::slurp(h.paths.runningExecutable));
    };
    host.bootstrap = [this](const Context&, std::string_view path, std::string_view version,
                            bool recover) -> Result<SoftwareBootstrapResult> {
      const std::string p(path);
      bootstraps.push_back({.path = p,
                            .version = std::string(version),
                            .recover = recover,
                            .workspaceMode = modeOf(text::dir(p)),
                            .provisionMode = modeOf(text::dir(p) + "/provision.json"),
                            .requestMode = modeOf(p),
                            .bytes = fs::testing::slurp(p)});
      return bootstrapResult;
    };
    host.status = [this](const Context&, const Config&, const PrivateSettings&) -> Result<SoftwareStatus> {
      ++statusCalls;
      return status;
    };
  }

  [[nodiscard]] SoftwareStatus goodStatus() const {
    const std::string version(kManagedVersion);
    return {.platform = "linux-amd64",
            .current = {.version = version, .sha256 = digest},
            .health = SoftwareHealth{.version = version, .sha256 = digest, .state = "inactive"},
            .recovery = SoftwareRecoveryStatus{
                .version = version, .sha256 = digest, .matchesCurrent = true, .compatible = true}};
  }

  // The release of the running executable: its archive in the inbox, the
  // request naming it.
  void offer(const Upload& upload) {
    request.software = upload.input;
    request.software.expectedBinarySha256 = digest;
    writeRequest(request);
    archive = upload.archive;
    placeArchive(archive);
  }

  void writeRequest(const ManagedProvisionRequest& req, mode_t mode = 0600) const {
    fs::testing::writeFile(requestPath(), json::encode(req, true) + "\n", mode);
  }
  [[nodiscard]] std::string requestPath() const { return r + "/managed.json"; }

  void placeArchive(const std::string& bytes) const {
    const std::string path = fs::testing::writeFile(archivePath(), bytes, 0600);
    EXPECT_EQ(::chown(path.c_str(), 1000, 1000), 0);
  }
  [[nodiscard]] std::string archivePath() const { return inbox + "/" + request.software.package; }

  [[nodiscard]] Result<ManagedProvisionResult> run(bool recover = false,
                                                   const Context& ctx = Context::background()) const {
    return ProvisionManagedLinux(ctx, requestPath(), kManagedVersion, recover, host);
  }

  // Whatever is left in the workspace parent.
  [[nodiscard]] std::vector<std::string> workspaces() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(h.paths.workspaceParent)) {
      out.push_back(e.path().filename());
    }
    return out;
  }

  void writeReceipt(const provisionReceipt& receipt) const {
    fs::testing::writeFile(h.paths.provisionReceipt, json::encode(receipt, true) + "\n", 0600);
  }

  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  ProvisionHostTree h;
  std::string r;
  std::string digest;
  std::string inbox;
  std::string archive;
  ManagedProvisionRequest request;
  ManagedProvisionHost host;
  std::vector<BootstrapCall> bootstraps;
  SoftwareBootstrapResult bootstrapResult{.installed = true};
  SoftwareStatus status;
  int statusCalls = 0;
};

}  // namespace zorv::manager::testing
