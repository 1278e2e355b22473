// The generated unit texts as systemd itself reads them, with executables
// that exist.

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/systemd.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::cli {
namespace {

constexpr const char* kExecutable = ZORV_MANAGER_EXECUTABLE;
constexpr const char* kAnalyze = "/usr/bin/systemd-analyze";

TEST(UnitVerifyTest, SystemdAcceptsBothUnits) {
  if (::access(kAnalyze, X_OK) != 0)
    GTEST_SKIP() << kAnalyze << " is not installed; the unit texts are not verified";
  fs::testing::TestTree t;
  manager::Config c = manager::testing::validConfig();
  c.mode = "production";
  c.hostControl = true;
  // Quoting must keep a blank, a percent sign and a double quote inside one
  // word.
  auto service = manager::SystemdUnit(c, kExecutable, "/etc/zorv runtime/100%/enrollment.json",
                                      "/etc/zorv-runtime-manager/\"private\".json",
                                      "/run/zorv-runtime-manager/native", kExecutable);
  ASSERT_TRUE(service) << service.error().text();
  auto recovery = manager::SoftwareRecoverySystemdUnit(kExecutable, c);
  ASSERT_TRUE(recovery) << recovery.error().text();
  const std::string servicePath = t / "zorv-runtime-manager.service";
  const std::string recoveryPath = t / "zorv-runtime-manager-recovery.service";
  std::ofstream(servicePath, std::ios::binary) << *service;
  std::ofstream(recoveryPath, std::ios::binary) << *recovery;

  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(60));
  process::RunResult r = process::run(ctx,
                                      {.program = kAnalyze,
                                       .args = {"verify", servicePath, recoveryPath},
                                       .env = {"LANG=C", "SYSTEMD_PAGER=cat"}},
                                      process::RunOptions({1 << 20, Error::msg("output too long")}));
  EXPECT_TRUE(r.status) << r.status.error().text() << "\n" << r.output;
  // systemd-analyze exits 0 on many complaints; any line it prints is one.
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace zorv::cli
