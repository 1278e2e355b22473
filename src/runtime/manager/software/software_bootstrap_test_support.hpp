/*
 * Builds one consistent bootstrap scenario for tests in which every expected digest matches its
 * content. The initial release is named from its version and the first 16 hex digits of its
 * executable's SHA-256. The request's update expects that release's binary and carries the
 * candidate's envelope, tying the request to both releases. Tests change fields after
 * construction; inputs() reads them at call time, so each change reaches the next call.
 */
#pragma once

// Test-only: a bootstrap over the fixed installation of a test tree: the
// initial unsigned release, a signed candidate, the renderer's account in
// the tree's own etc/passwd and the current unit and desktop entry as
// provisioning left them.

#include <filesystem>
#include <string>

#include "base/process/users.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/software/software_test_support.hpp"
#include "runtime/manager/supervision/desktop.hpp"
#include "runtime/manager/systemd.hpp"

namespace zorv::manager::testing {

// A test that changes unit or desktop must also update request.expectedUnitSha256 or
// expectedDesktopSha256, or bootstrapFiles refuses the mismatch before reaching the fault under
// test.
struct BootstrapFixture {
  BootstrapFixture() {
    users.passwdFile = fs::testing::writeFile(s.tree / "etc/passwd",
                                              "root:x:0:0:root:/root:/bin/sh\n"
                                              "viewer:x:1001:1001::/home/viewer:/bin/sh\n"
                                              "other:x:1002:1002::/home/other:/bin/sh\n");
    settings.rendererUid = 1001;
    settings.rendererGid = 1001;
    const std::string exe = "initial manager executable";
    initial = {
        .name = "0.47.32-" + hexSha256(exe).substr(0, 16), .version = "0.47.32", .sha256 = hexSha256(exe)};
    candidate = signedManager("0.47.33", "signed manager executable").record;
    unit = SystemdUnit(s.config, s.paths.controlAlias, s.paths.enrollment, s.paths.privateSettings, "", "")
               .value();
    desktop = desktopFor("/home/viewer");
    request.formatVersion = 1;
    request.projectId = s.config.identity.projectId;
    request.profileId = s.config.identity.profileId;
    request.expectedProvisionSha256 = std::string(64, 'a');
    request.expectedUnitSha256 = bootstrapSHA(unit);
    request.expectedDesktopSha256 = bootstrapSHA(desktop);
    request.publicKey = productionReleaseKey().pem();
    request.update = {.package = "update-" + std::string(64, 'b') + ".zip",
                      .sha256 = std::string(64, 'b'),
                      .expectedBinarySha256 = initial.sha256,
                      .envelope = candidate.envelope};
  }

  // Builds the desktop entry for the initial release's executable under the code root, with viewer
  // state under the given home; tests use it to make an entry for another home.
  [[nodiscard]] std::string desktopFor(const std::string& home) const {
    return DesktopEntry(text::join(s.paths.codeRoot, initial.name + "/zorv-runtime-manager"),
                        s.paths.viewerEnrollment, home + "/.local/state/zorv-runtime-viewer")
        .value();
  }

  [[nodiscard]] BootstrapInputs inputs() const {
    return {initial, s.config, settings, request, candidate, s.paths, users};
  }

  SoftwareInstallation s;
  process::Users users;
  PrivateSettings settings;
  SoftwareRelease initial;
  SoftwareRelease candidate;
  std::string unit;
  std::string desktop;
  SoftwareBootstrapRequest request;
};

}  // namespace zorv::manager::testing
