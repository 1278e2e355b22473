// The options the composition root builds from the private settings.

#include <gtest/gtest.h>

#include "runtime/cmd/zorv-runtime-manager/compose.hpp"
#include "runtime/manager/supervision/process_options.hpp"
#include "tests/support/enrollment_fixture.hpp"

namespace zorv::cli {
namespace {

// Each private setting is copied into ProcessOptions, and the copy is the same whether pilot is
// true or false. The pilot flag changes only AllowPilot, and DevelopmentInventory stays empty in
// both modes.
TEST(ComposeTest, ProcessOptionsCarryEverySettingInBothModes) {
  manager::PrivateSettings s;
  s.port = 8631;
  s.environment = std::map<std::string, std::string>{{"ZORV_GO_SQLITE_FILE", "/x"}};
  s.uid = 65534;
  s.gid = 65533;
  s.nativeSocketDirectory = "/run/zorv-native";
  s.rendererUid = 1001;
  s.rendererGid = 1002;
  s.windowsRendererSid = "S-1-5-21";
  s.backupPassphrase = "not an option";
  const manager::Config config = manager::testing::validConfig();
  for (bool pilot : {true, false}) {
    manager::ProcessOptions o = manager::processOptions(config, s, pilot);
    EXPECT_EQ(o.Port, 8631);
    EXPECT_EQ(o.Environment, *s.environment);
    EXPECT_EQ(o.UID, 65534U);
    EXPECT_EQ(o.GID, 65533U);
    EXPECT_EQ(o.NativeSocketDirectory, "/run/zorv-native");
    EXPECT_EQ(o.RendererUID, 1001U);
    EXPECT_EQ(o.RendererGID, 1002U);
    EXPECT_EQ(o.WindowsRendererSID, "S-1-5-21");
    EXPECT_EQ(o.DevelopmentInventory, "");
    EXPECT_EQ(o.AllowPilot, pilot);
  }
  // No environment in the settings is an empty one.
  s.environment.reset();
  // An absent environment becomes an empty map, not an error.
  EXPECT_TRUE(manager::processOptions(config, s, true).Environment.empty());
}

// All five durations are left at zero in both modes. StateChanged hands each status to the
// callback unchanged.
TEST(ComposeTest, DaemonOptionsLeaveEveryTimingToTheDaemon) {
  for (bool observeOnly : {true, false}) {
    std::vector<manager::BootStatus> seen;
    manager::DaemonOptions o =
        daemonOptions(observeOnly, [&seen](const manager::BootStatus& s) { seen.push_back(s); });
    EXPECT_EQ(o.Version, "0.47.32");
    EXPECT_EQ(o.InitialObserveOnly, observeOnly);
    ASSERT_TRUE(o.ControlReady);
    // ControlReady is callable. Since seen later holds exactly one status, this call did not reach
    // the StateChanged callback.
    o.ControlReady();
    ASSERT_TRUE(o.StateChanged);
    o.StateChanged(manager::BootStatus{.state = "inactive"});
    EXPECT_EQ(seen, std::vector<manager::BootStatus>{manager::BootStatus{.state = "inactive"}});
    for (auto d :
         {o.PollInterval, o.ShutdownTimeout, o.BackupWarmup, o.BackupTimeout, o.BackupRetryInterval}) {
      EXPECT_EQ(d.count(), 0);
    }
  }
}

}  // namespace
}  // namespace zorv::cli
