/*
 * Tests the Manager software setup and checks: the fixed production paths, policy loading, the
 * updater's validate, lexical root overlap, task id form, the feature-check environment, and the
 * acceptance of health. Most tests run a table against a SoftwareInstallation: each case changes
 * one thing in a good setup and expects the error of the first check it breaks, so the cases also
 * pin the order of the checks.
 */
#include "runtime/manager/software/software.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/paths.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/software/software_test_support.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::writeFile;
using testing::SignedManager;
using testing::signedManager;
using testing::SoftwareInstallation;

TEST(SoftwarePaths, ProductionTableHoldsTheHostsFixedLocations) {
  const SoftwarePaths& p = SoftwarePaths::production();
  // Reads stateRoot through the LegacyPaths base and requires it to equal the legacy production
  // table's value.
  EXPECT_EQ(static_cast<const LegacyPaths&>(p).stateRoot, productionLegacyPaths().stateRoot);
  EXPECT_EQ(p.stateRoot, "/var/lib/zorv-runtime-manager");
  EXPECT_EQ(p.releaseRoot, "/opt/zorv-runtime/releases");
  EXPECT_EQ(p.runtimeDataRoot, "/var/lib/zorv-runtime/project");
  EXPECT_EQ(p.codeRoot, "/opt/zorv-runtime-manager/releases");
  EXPECT_EQ(p.updatePolicy, "/etc/zorv-runtime-manager/updates.json");
  EXPECT_EQ(p.enrollment, "/etc/zorv-runtime-manager/enrollment.json");
  EXPECT_EQ(p.viewerEnrollment, "/etc/zorv-runtime-manager/viewer.json");
  EXPECT_EQ(p.privateSettings, "/etc/zorv-runtime-manager/private.json");
  EXPECT_EQ(p.recoveryExecutable, "/opt/zorv-runtime-manager/bootstrap/zorv-runtime-manager");
  EXPECT_EQ(p.mainUnit, "/etc/systemd/system/zorv-runtime-manager.service");
  EXPECT_EQ(p.recoveryUnit, "/etc/systemd/system/zorv-runtime-manager-recovery.service");
  EXPECT_EQ(p.desktopEntry, "/etc/zorv-runtime-manager/zorv-runtime.desktop");
  EXPECT_EQ(p.controlAlias, "/usr/local/libexec/zorv-runtime-control");
  EXPECT_EQ(p.commandAlias, "/usr/local/bin/zorv-runtime-manager");
  EXPECT_EQ(p.daemonAlias, "/usr/local/libexec/zorv-runtime-daemon");
  EXPECT_EQ(p.provisionReceipt, "/var/lib/zorv-runtime-manager/provision.json");
  EXPECT_EQ(p.provisionLock, "/var/lib/zorv-runtime-manager/provision.lock");
  EXPECT_EQ(p.runningExecutable, "/proc/self/exe");
  EXPECT_EQ(softwareJournalPath(p.stateRoot), "/var/lib/zorv-runtime-manager/data/software-state.json");
  EXPECT_EQ(softwareLockPath(p.stateRoot), "/var/lib/zorv-runtime-manager/data/software-update.lock");
  EXPECT_EQ(softwareCachePath(p.stateRoot), "/var/lib/zorv-runtime-manager/cache/software");
  EXPECT_EQ(recoveryRefreshPath(p.stateRoot), "/var/lib/zorv-runtime-manager/data/recovery-refresh.json");
  EXPECT_EQ(bootstrapReceiptPath(p.stateRoot), "/var/lib/zorv-runtime-manager/data/software-bootstrap.json");
  // The executable name depends only on the platform: "windows-amd64" adds ".exe" under the same
  // release directory.
  EXPECT_EQ(softwareExecutableForPlatform(p.codeRoot, "linux-amd64", "1.2.3-00aa"),
            "/opt/zorv-runtime-manager/releases/1.2.3-00aa/zorv-runtime-manager");
  EXPECT_EQ(softwareExecutableForPlatform(p.codeRoot, "windows-amd64", "1.2.3-00aa"),
            "/opt/zorv-runtime-manager/releases/1.2.3-00aa/zorv-runtime-manager.exe");
}

TEST(SoftwarePolicy, LoadRefusesEachFaultInStepOrder) {
  SoftwareInstallation s;
  const SoftwarePolicy good = s.updater.Policy;
  struct Case {
    std::string name;
    std::function<void(SoftwareInstallation&, Config&)> change;
    std::string error;
  };
  const std::string ecKey = zorv::testing::publicKeyPem("-algorithm ec -pkeyopt ec_paramgen_curve:P-256");
  std::vector<Case> cases = {
      {"accepted", [](auto&, auto&) {}, ""},
      {"development", [](auto&, Config& c) { c.mode = "development"; },
       "protected production software enrollment required"},
      {"state root spelled with a final slash", [](auto&, Config& c) { c.stateRoot += "/"; },
       "fixed Linux Manager software enrollment required"},
      {"policy is a link",
       [](SoftwareInstallation& i, auto&) {
         // Moves the real policy aside and leaves a symlink in its place, so the file content is
         // unchanged and only the link is refused.
         std::filesystem::rename(i.paths.updatePolicy, i.paths.updatePolicy + ".real");
         std::filesystem::create_symlink(i.paths.updatePolicy + ".real", i.paths.updatePolicy);
       },
       "symlink in manager trusted path"},
      {"group-writable configuration directory",
       [](SoftwareInstallation& i, auto&) { ::chmod(i.paths.configDir.c_str(), 0775); },
       "production manager config/code/state path is not root protected"},
      {"32769 bytes",
       [](SoftwareInstallation& i, auto&) {
         // Pads the encoded policy with spaces to exactly 32769 bytes, so only its size breaks the
         // read limit.
         std::string body = json::encode(i.updater.Policy, true);
         body += std::string(32769 - body.size(), ' ');
         writeFile(i.paths.updatePolicy, body, 0600);
       },
       "regular bounded file required: updates.json"},
      {"duplicate key",
       [](SoftwareInstallation& i, auto&) {
         std::string body = json::encode(i.updater.Policy);
         // Inserts a second "formatVersion" right after the opening brace; the document stays
         // valid JSON but repeats a key.
         body.insert(1, R"("formatVersion":1,)");
         writeFile(i.paths.updatePolicy, body, 0600);
       },
       "invalid protected Manager software policy"},
      {"format version 2",
       [](SoftwareInstallation& i, auto&) {
         SoftwarePolicy p = i.updater.Policy;
         p.formatVersion = 2;
         i.writePolicy(p);
       },
       "invalid protected Manager software policy"},
      {"EC key",
       [&ecKey](SoftwareInstallation& i, auto&) {
         SoftwarePolicy p = i.updater.Policy;
         p.publicKey = ecKey;
         i.writePolicy(p);
       },
       "RSA release key of at least 2048 bits required"},
  };
  for (const Case& c : cases) {
    // A fresh installation for every case, because the changes rename files and alter permissions
    // on disk.
    SoftwareInstallation i;
    i.writePolicy(good);
    Config config = i.config;
    c.change(i, config);
    auto policy = LoadSoftwarePolicy(config, i.paths);
    EXPECT_EQ(errorText(policy), c.error) << c.name;
    if (c.error.empty()) {
      // The accepted case must load exactly the policy that was written.
      EXPECT_EQ(*policy, good) << c.name;
    }
  }
}

TEST(SoftwareUpdater, ValidateRefusesEachFaultInStepOrder) {
  struct Case {
    std::string name;
    std::function<void(SoftwareUpdater&, const SoftwareInstallation&)> change;
    std::string error;
  };
  std::vector<Case> cases = {
      {"accepted", [](auto&, auto&) {}, ""},
      {"invalid enrollment", [](SoftwareUpdater& u, auto&) { u.Config.formatVersion = 2; }, "*"},
      {"no host", [](SoftwareUpdater& u, auto&) { u.Host.reset(); },
       "enrolled Manager software policy and OS controller required"},
      {"unclean code root", [](SoftwareUpdater& u, auto&) { u.CodeRoot += "/"; },
       "enrolled Manager software policy and OS controller required"},
      {"relative code root", [](SoftwareUpdater& u, auto&) { u.CodeRoot = "code"; },
       "enrolled Manager software policy and OS controller required"},
      {"root code root", [](SoftwareUpdater& u, auto&) { u.CodeRoot = "/"; },
       "enrolled Manager software policy and OS controller required"},
      {"policy format", [](SoftwareUpdater& u, auto&) { u.Policy.formatVersion = 2; },
       "enrolled Manager software policy and OS controller required"},
      {"release root not fixed", [](SoftwareUpdater& u, auto&) { u.Config.releaseRoot += "x"; },
       "fixed Linux Manager software enrollment required"},
      {"code root not fixed", [](SoftwareUpdater& u, auto&) { u.CodeRoot += "x"; },
       "Manager code root differs from fixed platform enrollment"},
      {"code root is the inbox",
       [](SoftwareUpdater& u, auto&) {
         // In development mode the fixed-location checks let these roots pass, so the overlap
         // check is the one that fails.
         u.Config.mode = "development";
         u.Config.inbox = u.CodeRoot;
       },
       "Manager software code/state boundaries overlap"},
      {"code root inside the state root",
       [](SoftwareUpdater& u, auto&) {
         u.Config.mode = "development";
         u.CodeRoot = u.Config.stateRoot + "/code";
       },
       "Manager software code/state boundaries overlap"},
      {"code root contains the data root",
       [](SoftwareUpdater& u, auto&) {
         u.Config.mode = "development";
         u.CodeRoot = text::dir(u.Config.runtimeDataRoot);
       },
       "Manager software code/state boundaries overlap"},
      {"2048-bit key in production",
       [](SoftwareUpdater& u, auto&) { u.Policy.publicKey = testing::smallReleaseKey().pem(); },
       "signed Manager bootstrap and production RSA software key required"},
      {"2048-bit key in development",
       [](SoftwareUpdater& u, auto&) {
         u.Config.mode = "development";
         u.Policy.publicKey = testing::smallReleaseKey().pem();
       },
       ""},
      {"no bootstrap envelope in production",
       [](SoftwareUpdater& u, auto&) { u.Policy.bootstrap.envelope.clear(); },
       "signed Manager bootstrap and production RSA software key required"},
  };
  SoftwareInstallation s;
  for (const Case& c : cases) {
    // A copy of the installation's updater, so a case's change never reaches the next case.
    SoftwareUpdater u = s.updater;
    c.change(u, s);
    Status st = u.validate();
    // "*" accepts any failure, because the enrollment's own error text is not pinned here.
    if (c.error == "*") {
      EXPECT_FALSE(st) << c.name;
    } else {
      EXPECT_EQ(errorText(st), c.error) << c.name;
    }
  }
}

TEST(SoftwareRootsOverlap, ContainmentIsDecidedLexically) {
  struct Case {
    std::string a, b;
    bool overlap;
  };
  // Containment is per path element: "/a" contains "/a/b" but not "/ab"; "/" overlaps any absolute
  // path, while a relative path overlaps nothing absolute.
  const Case cases[] = {
      {"/a", "/a", true},      {"/a", "/a/b", true},
      {"/a/b", "/a", true},    {"/a", "/ab", false},
      {"/a/b", "/a/c", false}, {"/opt/zorv-runtime-manager/releases", "/opt/zorv-runtime/releases", false},
      {"/", "/x", true},       {"/a", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(softwareRootsOverlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
}

TEST(SoftwareTaskID, OnlyTheCanonicalFormIsSafe) {
  const std::string canonical = "0123abcd-4567-89ef-0123-456789abcdef";
  EXPECT_TRUE(safeSoftwareTaskID(canonical));
  // Uppercase, braces, a "urn:uuid:" prefix, missing hyphens, a non-hex digit, an underscore or
  // empty text are each refused.
  for (const std::string& other :
       {std::string("0123ABCD-4567-89EF-0123-456789ABCDEF"), "{" + canonical + "}", "urn:uuid:" + canonical,
        std::string("0123abcd456789ef0123456789abcdef"), std::string("0123abcd-4567-89ef-0123-456789abcdeg"),
        std::string("0123abcd-4567-89ef-0123_456789abcdef"), std::string("")}) {
    EXPECT_FALSE(safeSoftwareTaskID(other)) << other;
  }
}

TEST(SoftwareFeatureEnvironment, ExactlyFourEntriesForACleanWorkspace) {
  // Exactly four entries, with the workspace used both as HOME and TMPDIR.
  EXPECT_EQ(softwareFeatureEnvironment("/var/cache/w").value(),
            (std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=/var/cache/w",
                                      "TMPDIR=/var/cache/w"}));
  // The workspace must be absolute and canonical: a relative path, a doubled slash, a final slash
  // or empty text is refused.
  for (std::string_view bad : {"w", "/var//w", "/var/w/", ""}) {
    EXPECT_EQ(errorText(softwareFeatureEnvironment(bad)), "canonical feature check workspace required")
        << bad;
  }
}

// Builds health that matches the installation's project and profile and the release's version and
// digest, in a chosen state and build.
SoftwareHealth healthOf(const SoftwareInstallation& s, const SoftwareRelease& r, std::string state,
                        std::string buildId) {
  return {.projectId = s.config.identity.projectId,
          .profileId = s.config.identity.profileId,
          .version = r.version,
          .sha256 = r.sha256,
          .state = std::move(state),
          .buildId = std::move(buildId)};
}

TEST(SoftwareUpdater, ValidHealthNeedsIdentityReleaseAndAStateWithItsBuild) {
  SoftwareInstallation s;
  const SoftwareRelease& r = s.bootstrap.record;
  struct Case {
    std::string name;
    std::function<void(SoftwareHealth&)> change;
    bool valid;
  };
  // "inactive" is valid only without a build id; "active", "maintenance" and "stopped" need a
  // valid build id. Other states and any identity or release mismatch are invalid.
  const Case cases[] = {
      {"inactive without build",
       [](SoftwareHealth& h) {
         h.state = "inactive";
         h.buildId.clear();
       },
       true},
      {"inactive with build", [](SoftwareHealth& h) { h.state = "inactive", h.buildId = "b1"; }, false},
      {"active with build", [](auto&) {}, true},
      {"maintenance with build", [](SoftwareHealth& h) { h.state = "maintenance"; }, true},
      {"stopped with build", [](SoftwareHealth& h) { h.state = "stopped"; }, true},
      {"active without build", [](SoftwareHealth& h) { h.buildId.clear(); }, false},
      {"active with a bad build", [](SoftwareHealth& h) { h.buildId = "-b"; }, false},
      {"working", [](SoftwareHealth& h) { h.state = "working"; }, false},
      {"starting", [](SoftwareHealth& h) { h.state = "starting"; }, false},
      {"recovery_required", [](SoftwareHealth& h) { h.state = "recovery_required"; }, false},
      {"another project", [](SoftwareHealth& h) { h.projectId += "x"; }, false},
      {"another profile", [](SoftwareHealth& h) { h.profileId += "x"; }, false},
      {"another version", [](SoftwareHealth& h) { h.version = "9.9.9"; }, false},
      {"another digest", [](SoftwareHealth& h) { h.sha256[0] = h.sha256[0] == 'a' ? 'b' : 'a'; }, false},
  };
  for (const Case& c : cases) {
    SoftwareHealth h = healthOf(s, r, "active", "b1");
    c.change(h);
    EXPECT_EQ(s.updater.validHealth(h, r), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace zorv::manager
