#include "runtime/manager/software/software_bootstrap_linux.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "runtime/manager/software/software_bootstrap_linux_fixture.hpp"

namespace zorv::manager::testing {
namespace {

namespace stdfs = std::filesystem;

[[maybe_unused]] std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class Bootstrap : public ::testing::Test {
 protected:
  BootstrapHostTree t;
};

TEST_F(Bootstrap, SwitchesTheProvisionedManagerToItsSignedReleaseAndRestartsItInactive) {
  auto result = t.boot();
  ASSERT_TRUE(result) << result.error().text();
  const SoftwareHealth health{.projectId = "plant-7",
                              .profileId = "line.a",
                              .version = kInitialVersion,
                              .sha256 = t.initial.sha256,
                              .state = "inactive"};
  EXPECT_EQ(json::encode(*result),
            json::encode(SoftwareBootstrapResult{.installed = true, .health = health}));
  EXPECT_EQ(t.bootstrapReceipt().phase, "complete");
  // The running executable was signed as the initial version itself.
  EXPECT_EQ(t.candidate.sha256, t.initial.sha256);
  const std::string staged = t.paths.codeRoot + "/" + t.candidate.name + "/zorv-runtime-manager";
  EXPECT_EQ(fs::testing::slurp(t.paths.recoveryExecutable), fs::testing::slurp(staged));
  EXPECT_EQ(stdfs::read_symlink(t.paths.daemonAlias), staged);
  // Stopped while only prepared, files switched once applying, started with
  // the software-update lock free for the new Manager's boot check.
  const std::string calls = t.bootstrapCalls();
  const auto at = [&](const std::string& line) { return calls.find(line + "\n"); };
  ASSERT_NE(at("stop zorv-runtime-manager.service phase=prepared lock=held"), std::string::npos) << calls;
  ASSERT_NE(at("daemon-reload  phase=applying lock=held"), std::string::npos) << calls;
  ASSERT_NE(at("start zorv-runtime-manager.service phase=applying lock=free"), std::string::npos) << calls;
  EXPECT_LT(at("stop zorv-runtime-manager.service phase=prepared lock=held"),
            at("daemon-reload  phase=applying lock=held"));
}

}  // namespace
}  // namespace zorv::manager::testing
