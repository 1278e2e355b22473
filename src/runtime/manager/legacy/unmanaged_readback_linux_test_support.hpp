/*
 * Builds a production-mode layout inside a test tree so the readback probe can run end to end
 * against real processes. The constructor points the config and legacy paths at tree directories
 * and copies the fake systemd-run and systemctl binaries into tree/bin as the probe's tools. It
 * then signs a candidate release whose bin/zorv-runtime is the fake candidate, and fills a
 * readback request from the config, the release and the hand-made PKI. Before calling run(), tests
 * steer the fakes by writing scenario and show files, and afterwards read back their call records.
 */
#pragma once

// Test-only: a production-shaped layout in a root-owned tree where the
// readback probe can run for real: the stand-in systemd-run and systemctl
// in the tools table, a signed candidate release whose bin/zorv-runtime is
// the stand-in candidate, a hand-made legacy PKI and a request that names
// them all.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/handover/handover_test_support.hpp"
#include "core/handover/readback.hpp"
#include "runtime/manager/legacy/legacy_paths.hpp"
#include "runtime/manager/legacy/legacy_pki.hpp"
#include "runtime/manager/legacy/unmanaged_readback_linux.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing {

// When ZORV_BUILD_DIR is unset, fakes are looked up relative to the working directory, under
// ./tests/fakes.
inline std::string fakeBinary(const std::string& name) {
  const char* dir = std::getenv("ZORV_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tests/fakes/" + name;
}

inline constexpr const char* kProbeId = "5e0d2b4c-1a3f-4e6d-8c9b-0a1b2c3d4e5f";
inline constexpr const char* kOperationId = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// What systemctl show prints for a unit systemd no longer knows.
inline constexpr const char* kUnitGone =
    "LoadState=not-found\nActiveState=inactive\nSubState=dead\nMainPID=0\nControlPID=0\n";

// The default files hold one entry under legacy-trusted/, which matches trustedCount = 1 in the
// receipt. Tests that pass other files get the same receipt unchanged.
inline LegacyPKI handMadePKI(std::map<std::string, std::string> files = {
                                 {"client.der", "certificate"},
                                 {"client-key.pem", "key"},
                                 {"legacy-trusted/" + std::string(64, 'a') + ".der", "trusted"}}) {
  LegacyPKIReceipt receipt{.sourceSha256 = std::string(64, '5'),
                           .certificateSha256 = std::string(64, '6'),
                           .applicationUri = "urn:plant:client",
                           .trustedCount = 1,
                           .issuerCount = 0};
  return {receipt, std::move(files)};
}

class ReadbackLayout {
 public:
  ReadbackLayout() {
    namespace sfs = std::filesystem;
    // Mode 0755 lets other users read and traverse the tree, including the uid/gid 65534 set in
    // settings below.
    EXPECT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    config = withRootsUnder(validConfig(), tree.path());
    config.mode = "production";
    config.operatorUid = 1000;
    config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    // Starts from the production layout and then moves every root the probe touches into the tree.
    paths = productionLegacyPaths();
    paths.stateRoot = config.stateRoot;
    paths.releaseRoot = config.releaseRoot;
    paths.runtimeDataRoot = config.runtimeDataRoot;
    paths.configDir = tree / "etc";
    paths.readbackRoot = tree / "run";
    bin = tree / "bin";
    for (const std::string& dir : {bin, paths.readbackRoot, config.stateRoot, config.releaseRoot}) {
      sfs::create_directories(dir);
      EXPECT_EQ(::chmod(dir.c_str(), 0755), 0);
    }
    options.tools.systemdRun = install("zorv-fake-systemd-run", "systemd-run");
    options.tools.systemctl = install("zorv-fake-systemctl", "systemctl");
    // Holds a pointer to this object's own member, so a copied or moved ReadbackLayout would still
    // point at the original's paths.
    options.paths = &paths;
    options.runLimit = std::chrono::seconds(20);
    options.stopLimit = std::chrono::seconds(5);
    options.showLimit = std::chrono::seconds(5);
    settings.uid = 65534;
    settings.gid = 65534;
    release = layCandidate();
    request.protocol = std::string(handover::kReadbackProtocol);
    request.projectId = config.identity.projectId;
    request.profileId = config.identity.profileId;
    request.sourceBuildId = "legacy-4.2";
    request.candidateBuildId = release.manifest.buildId;
    request.operationId = kOperationId;
    request.probeId = kProbeId;
    request.clientCertificateSha256 = pki.Receipt().certificateSha256;
    request.catalog = handover::testing::validCatalog();
    // By default systemctl show reports the unit as not-found and exits 1, until a test calls
    // showUnit.
    unitGone();
    // Mode 0666 makes the empty log writable by whichever uid the candidate runs as.
    fs::testing::writeFile(paths.readbackRoot + "/candidate.log", "", 0666);
  }

  // A signed release whose backend is the stand-in candidate and whose
  // contract requires the readback feature.
  ManagedRelease layCandidate(const std::string& buildId = "candidate-1") {
    ManagedReleaseSpec spec;
    spec.buildId = buildId;
    spec.payload = {{"bin/zorv-runtime", fs::testing::slurp(fakeBinary("zorv-fake-candidate"))}};
    const std::vector<std::string> features = {"unmanaged-owner-readback-v1"};
    // The report and the manifest get the same feature list, so both declare the readback
    // requirement consistently.
    spec.editReport = [features](BuildReport& r) { r.runtime.requiredManagerFeatures = features; };
    spec.editManifest = [features](Manifest& m) { m.runtime->requiredManagerFeatures = features; };
    // Signed by signer, whose public key the constructor has already put in config.trustedKeys, so
    // this must run after that assignment.
    return layManagedRelease(config, signer, spec);
  }

  [[nodiscard]] std::string workspace() const {
    return paths.readbackRoot + "/zorv-original-readback-" + kProbeId;
  }
  void candidateScenario(const std::string& text) const {
    fs::testing::writeFile(paths.readbackRoot + "/candidate.scenario", text);
  }
  // The fake systemctl reads the show output from systemctl.show and its exit status from the
  // showExit= line of systemctl.scenario.
  void showUnit(const std::string& lines, int exitStatus) const {
    fs::testing::writeFile(bin + "/systemctl.show", lines);
    fs::testing::writeFile(bin + "/systemctl.scenario", "showExit=" + std::to_string(exitStatus) + "\n");
  }
  void unitGone() const { showUnit(kUnitGone, 1); }
  [[nodiscard]] std::string systemctlCalls() const { return fs::testing::slurp(bin + "/systemctl.calls"); }
  // The fake systemd-run leaves systemd-run.args only when it is invoked, so its absence means the
  // probe never launched.
  [[nodiscard]] bool systemdRunRan() const { return std::filesystem::exists(bin + "/systemd-run.args"); }

  Result<handover::Report> run(const readbackExitVerifier& verifier) {
    return runOriginalReadback(Context::background(), config, release.release(), settings, request, &pki,
                               verifier, options);
  }

  // Declared first, so the tree exists before the constructor body uses tree.path().
  fs::testing::TestTree tree{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config;
  LegacyPaths paths;
  std::string bin;
  ReadbackOptions options;
  PrivateSettings settings;
  ManagedRelease release;
  // Member initializers run before the constructor body, so pki.Receipt() is already readable when
  // the request is filled.
  LegacyPKI pki = handMadePKI();
  handover::Request request;

 private:
  // The EXPECT only records a failure and lets the copy go ahead. copy_file without options throws
  // if target already exists, so each tool name can be installed only once per layout.
  std::string install(const std::string& fake, const std::string& name) const {
    std::string target = bin + "/" + name;
    EXPECT_TRUE(std::filesystem::exists(fakeBinary(fake))) << fakeBinary(fake);
    std::filesystem::copy_file(fakeBinary(fake), target);
    EXPECT_EQ(::chmod(target.c_str(), 0755), 0);
    return target;
  }
};

}  // namespace zorv::manager::testing
