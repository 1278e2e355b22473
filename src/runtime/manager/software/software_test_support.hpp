/*
 * Builds, for tests, a production-mode updater whose paths all lie inside a temporary tree rooted
 * under /var/lib. The constructor starts from the production paths table, moves its roots into the
 * tree, creates the directories, and derives a config that names the same roots. It then wires the
 * updater to that config, a policy with the production release key and a signed bootstrap manager,
 * the code root, and a host whose every call fails. The helper methods put release executables,
 * policies and journals where the updater reads them, so a test sets up disk state first and then
 * calls the updater.
 */
#pragma once

// Test-only: a fixed production installation in a root-owned tree under
// /var/lib (exec allowed), its paths table, a signed policy and an updater
// over a host double.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/software/software_paths_fixture.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/signed_manager_release.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing {

// A stand-in executable of the build tree.
inline std::string fakeProgram(const std::string& name) {
  // When ZORV_BUILD_DIR is unset the path is relative to the working directory, so the result then
  // depends on where the test runs.
  const char* dir = std::getenv("ZORV_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tests/fakes/" + name;
}

// A host that is never asked anything by the checks of the updater itself.
class IdleSoftwareHost final : public SoftwareHost {
 public:
  // Each call fails with the same message, so a test that reaches the host sees an "idle host"
  // error rather than any effect.
  Result<SoftwareHealth> Inspect(const Context&) override { return fail("idle host"); }
  Status Select(const Context&, const SoftwareRelease&) override { return fail("idle host"); }
  Result<SoftwareHealth> Start(const Context&, const SoftwareRelease&, const SoftwareHealth&) override {
    return fail("idle host");
  }
  Result<SoftwareStopEvidence> Stop(const Context&) override { return fail("idle host"); }
};

class SoftwareInstallation {
 public:
  SoftwareInstallation() {
    // Fields that are not reassigned below or by placeFixedPaths keep their production values.
    paths = SoftwarePaths::production();
    const std::string& r = tree.path();
    paths.stateRoot = r + "/state";
    paths.releaseRoot = r + "/releases";
    paths.runtimeDataRoot = r + "/data-root";
    paths.configDir = r + "/etc/zorv-runtime-manager";
    paths.codeRoot = r + "/code/releases";
    paths.recoveryExecutable = r + "/code/bootstrap/zorv-runtime-manager";
    placeFixedPaths(paths, r);
    // create_directories without an error_code throws on failure, so a tree that cannot be built
    // aborts construction of the fixture.
    for (const std::string& d :
         {paths.stateRoot + "/data", paths.stateRoot + "/cache", paths.releaseRoot, paths.runtimeDataRoot,
          paths.configDir, paths.codeRoot, r + "/inbox", r + "/code/bootstrap", r + "/etc/systemd/system",
          r + "/usr/local/libexec", r + "/usr/local/bin"}) {
      std::filesystem::create_directories(d);
    }
    // The config's roots are copied from the already relocated paths, so the config and the paths
    // table agree on every root.
    config = validConfig();
    config.mode = "production";
    config.stateRoot = paths.stateRoot;
    config.releaseRoot = paths.releaseRoot;
    config.runtimeDataRoot = paths.runtimeDataRoot;
    config.inbox = r + "/inbox";

    bootstrap = signedManager("0.47.32", "initial signed manager");
    updater.Config = config;
    updater.Policy = {
        .formatVersion = 1, .publicKey = productionReleaseKey().pem(), .bootstrap = bootstrap.record};
    updater.CodeRoot = paths.codeRoot;
    updater.Host = std::make_shared<IdleSoftwareHost>();
    // The updater keeps a raw pointer into this object, so a copy of the installation would still
    // read the original's paths.
    updater.paths = &paths;
  }

  // Places the release's executable where the code root names it.
  std::string install(const SignedManager& m) const {
    // The executable goes to codeRoot/<release name>/zorv-runtime-manager, the location the
    // release name selects under the code root.
    const std::string dir = paths.codeRoot + "/" + m.record.name;
    std::filesystem::create_directories(dir);
    return fs::testing::writeFile(dir + "/zorv-runtime-manager", m.executable, 0755);
  }

  void writePolicy(const SoftwarePolicy& policy) const {
    // The policy is written as indented JSON with a trailing newline and mode 0600 at the path the
    // updater reads.
    fs::testing::writeFile(paths.updatePolicy, json::encode(policy, true) + "\n", 0600);
  }

  void writeJournal(const SoftwareState& state) const {
    fs::testing::writeFile(softwareJournalPath(paths.stateRoot), json::encode(state, true) + "\n", 0600);
  }

  // Declared first because members are initialized in declaration order, so the tree exists before
  // the constructor body reads tree.path().
  fs::testing::TestTree tree{"/var/lib"};
  SoftwarePaths paths;
  Config config;
  SignedManager bootstrap;
  SoftwareUpdater updater;
};

}  // namespace zorv::manager::testing
