// ./scripts/demo end to end, on the executables of this build: the pilot is
// served, staged, activated and shown active, then stops cleanly and leaves
// nothing behind.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "runtime/manager/control.hpp"
#include "tests/cli/pilot_fixture.hpp"

namespace zorv::cli {
namespace {

// The line that follows the script's "$ <header>" line.
std::string after(const std::string& out, const std::string& header) {
  const std::string marker = "$ " + header + "\n";
  const std::size_t at = out.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t from = at + marker.size();
  return out.substr(from, out.find('\n', from) - from);
}

TEST(DemoTest, ServesStagesActivatesAndStopsThePilot) {
  process::Command cmd{
      .program = "/bin/sh",
      .args = {fs::testing::sourcePath("scripts/demo")},
      .env = {"LANG=C", "PATH=/usr/bin:/bin", std::string("ZORV_BUILD_DIR=") + ZORV_CLI_BUILD_DIR}};
  process::RunOptions opts({1 << 20, Error::msg("output too long")},
                           {1 << 20, Error::msg("error output too long")});
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(240));
  process::RunResult r = process::run(ctx, cmd, opts);
  ASSERT_TRUE(r.status) << r.status.error().text() << "\n" << r.output << r.errorOutput;
  EXPECT_EQ(r.errorOutput, "");

  auto status = manager::decodeControlResponse(after(r.output, "zorv-runtime-manager status"));
  ASSERT_TRUE(status) << r.output;
  EXPECT_EQ(status->boot.state, "active");
  EXPECT_EQ(status->journal.phase, "active");
  ASSERT_TRUE(status->journal.current);
  EXPECT_EQ(status->boot.releaseName, status->journal.current->name);
  EXPECT_EQ(status->boot.buildId, status->journal.current->manifest.buildId);
  EXPECT_EQ(after(r.output, "last event line"),
            testing::eventOf(R"({"state":"stopped","releaseName":")" + status->boot.releaseName +
                             R"(","buildId":")" + status->boot.buildId + R"("})"));

  EXPECT_FALSE(testing::processRunning(static_cast<pid_t>(status->boot.processId)));
  const std::string stage = "$ zorv-runtime-manager stage --package ";
  const std::size_t at = r.output.find(stage);
  ASSERT_NE(at, std::string::npos) << r.output;
  const std::string package = r.output.substr(at + stage.size(), r.output.find('\n', at) - at - stage.size());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(package).parent_path())) << package;
}

}  // namespace
}  // namespace zorv::cli
