// service-unit through the built executable: the unit text for a production
// enrollment, read by systemd-analyze, and the refusals that print nothing.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/process/process.hpp"
#include "tests/cli/cli_run.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::cli {
namespace {

using testing::envelope;
using testing::Outcome;
namespace sfs = std::filesystem;

// The single answer for any extra flag and for a missing --private-settings.
constexpr const char* kFlags = "production enrollment and --private-settings required for service-unit";

// Sets up a production enrollment under the tree plus owner-only private settings; unit() runs
// service-unit with both flags and any extras.
class ServiceUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    config = manager::testing::withRootsUnder(manager::testing::validConfig(), tree / "device");
    config.mode = "production";
    // The operator account 1000 differs from the backend account 65534, which the "backend account
    // is the operator" case depends on.
    config.operatorUid = 1000;
    testing::writeConfig(enrollment, config);
    settings.port = 8631;
    settings.backupPassphrase = "unused";
    settings.uid = 65534;
    settings.gid = 65534;
    // This directory appears in the unit's ReadWritePaths beside the enrollment's roots.
    settings.nativeSocketDirectory = "/run/zorv-runtime-manager/native";
    settings.rendererUid = 65533;
    settings.rendererGid = 65533;
    writeSettings(0600);
  }
  // Re-encodes the current settings, so a case changes a field and then calls this to write it.
  void writeSettings(mode_t mode) { fs::testing::writeFile(privateSettings, json::encode(settings), mode); }
  Outcome unit(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"service-unit", "--config", enrollment, "--private-settings",
                                     privateSettings};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run(args);
  }

  fs::testing::TestTree tree{"/run"};
  std::string enrollment = tree / "enrollment.json";
  std::string privateSettings = tree / "private.json";
  manager::Config config;
  manager::PrivateSettings settings;
};

TEST_F(ServiceUnit, TheUnitForThisEnrollmentPassesSystemdAnalyze) {
  Outcome o = unit();
  ASSERT_EQ(o.code, 0) << o.err;
  // The unit names the executable by its resolved absolute path, so the expected text does the
  // same.
  const std::string executable = sfs::canonical(testing::kExecutable).string();
  const std::string root = tree / "device";
  const std::string want =
      "[Unit]\n"
      "Description=Zorv Runtime Manager\n"
      "After=systemd-tmpfiles-setup.service network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User=root\n"
      "Group=root\n"
      "ExecStart=\"" +
      executable + "\" serve --config \"" + enrollment + "\" --private-settings \"" + privateSettings +
      "\"\n"
      "\n"
      "Restart=on-failure\n"
      "RestartSec=5s\n"
      "TimeoutStopSec=240s\n"
      "KillMode=mixed\n"
      "UMask=0077\n"
      "NoNewPrivileges=true\n"
      "ProtectSystem=strict\n"
      "ProtectHome=read-only\n"
      "PrivateTmp=true\n"
      "ProtectKernelTunables=true\n"
      "ProtectKernelModules=true\n"
      "ProtectControlGroups=true\n"
      "RestrictSUIDSGID=true\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
      "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_CHOWN CAP_DAC_OVERRIDE CAP_FOWNER\n"
      "AmbientCapabilities=CAP_SETUID\n"
      "ReadWritePaths=\"" +
      root + "/state\" \"" + root + "/releases\" \"" + root +
      "/data-root\" \"/run/zorv-runtime-manager/native\"\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  // The whole unit must match byte for byte, with each path in ExecStart and ReadWritePaths
  // quoted.
  EXPECT_EQ(o.out, want);
  EXPECT_EQ(o.err, "");

  const std::string path = tree / "zorv-runtime-manager.service";
  fs::testing::writeFile(path, o.out);
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(60));
  // systemd-analyze verify is run with a minimal PATH and standard output capped at 1 << 16 =
  // 65536 bytes.
  process::RunResult verify = process::run(ctx,
                                           {.program = "/usr/bin/systemd-analyze",
                                            .args = {"verify", path},
                                            .env = {"LANG=C", "PATH=/usr/bin:/bin"}},
                                           process::RunOptions({1 << 16, Error::msg("long")}));
  EXPECT_TRUE(verify.status) << verify.output;
  // Verification must succeed with nothing on standard output.
  EXPECT_EQ(verify.output, "");
}

TEST_F(ServiceUnit, RefusalsPrintNothing) {
  // Each of these flags is refused by service-unit, with nothing printed.
  for (std::vector<std::string> extra : std::vector<std::vector<std::string>>{
           {"--development-pilot"}, {"--package", "/p"}, {"--release", "r"}, {"--request-id", "x"}}) {
    Outcome o = unit(extra);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, envelope(kFlags)) << extra[0];
  }
  // Leaving out --private-settings gets the same answer.
  Outcome noSettings = testing::run({"service-unit", "--config", enrollment});
  EXPECT_EQ(noSettings.err, envelope(kFlags));

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"backend account is the operator",
       [&] {
         // The backend uid now equals the enrolled operatorUid of 1000.
         settings.uid = 1000;
         writeSettings(0600);
       },
       "backend and enrolled SSH operator accounts must be distinct"},
      {"development enrollment",
       [&] {
         manager::Config development = config;
         development.mode = "development";
         testing::writeConfig(enrollment, development);
       },
       "enrolled production Linux service required"},
      {"group-readable settings", [&] { writeSettings(0640); }, "owner-only private settings required"},
  };
  for (const Case& c : cases) {
    // SetUp is rerun first, so each case starts from the production enrollment and 0600 settings,
    // not from the previous case's change.
    SetUp();
    c.arrange();
    Outcome o = unit();
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.err, envelope(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace zorv::cli
