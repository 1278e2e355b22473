// ./scripts/demo end to end, on the executables of this build: the pilot is
// served, staged, activated and shown active, then stops cleanly and leaves
// nothing behind; every command it runs is printed as it was run.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "runtime/manager/control.hpp"
#include "tests/cli/pilot_fixture.hpp"

namespace zorv::cli {
namespace {

// Splits on '\n' without adding an empty final line for a trailing newline. For "a\nb": end=1
// gives "a" and from=2, then end=npos gives "b" and the loop stops. "a\n" gives {"a"} and "" gives
// {}.
std::vector<std::string> linesOf(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < out.size()) {
    const std::size_t end = out.find('\n', from);
    lines.push_back(out.substr(from, end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

// The index of the first command line ("$ " first) that starts with prefix.
std::size_t commandAt(const std::vector<std::string>& lines, const std::string& prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("$ " + prefix)) return i;
  }
  // lines.size() means no such command; callers compare against it.
  return lines.size();
}

// An empty string when the command was never printed.
std::string command(const std::vector<std::string>& lines, const std::string& prefix) {
  const std::size_t at = commandAt(lines, prefix);
  return at < lines.size() ? lines[at] : "";
}

// The line printed just after the command, taken as its first output line; empty when the command
// is absent or last.
std::string after(const std::vector<std::string>& lines, const std::string& prefix) {
  const std::size_t at = commandAt(lines, prefix);
  return at + 1 < lines.size() ? lines[at + 1] : "";
}

// The demo script runs with a 240-second bound, a fixed PATH and this build's directory passed in
// the environment.
TEST(DemoTest, ServesStagesActivatesAndStopsThePilot) {
  process::Command cmd{
      .program = "/bin/sh",
      .args = {fs::testing::sourcePath("scripts/demo")},
      .env = {"LANG=C", "PATH=/usr/bin:/bin", std::string("ZORV_BUILD_DIR=") + ZORV_CLI_BUILD_DIR}};
  process::RunOptions opts({1 << 20, Error::msg("output too long")},
                           {1 << 20, Error::msg("error output too long")});
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(240));
  process::RunResult r = process::run(ctx, cmd, opts);
  // The script must succeed, and standard error must stay empty.
  ASSERT_TRUE(r.status) << r.status.error().text() << "\n" << r.output << r.errorOutput;
  EXPECT_EQ(r.errorOutput, "");

  const std::vector<std::string> lines = linesOf(r.output);
  const std::string build = ZORV_CLI_BUILD_DIR;
  const std::string manager = build + "/src/runtime/cmd/zorv-runtime-manager/zorv-runtime-manager";
  const std::string prepare = build + "/tests/support/zorv-demo-prepare ";
  const std::size_t prepared = commandAt(lines, prepare);
  ASSERT_LT(prepared, lines.size()) << r.output;
  // zorv-demo-prepare <folder> <stand-in>
  const std::string rest = lines[prepared].substr(2 + prepare.size());
  const std::string folder = rest.substr(0, rest.find(' '));
  ASSERT_TRUE(folder.starts_with("/tmp/zorv-demo.")) << lines[prepared];
  EXPECT_EQ(lines[prepared], "$ " + prepare + folder + " " + build + "/tests/fakes/zorv-fake-runtime");
  const std::string config = " --config " + folder + "/enrollment.json";
  EXPECT_EQ(command(lines, manager + " serve"), "$ " + manager + " serve" + config + " --private-settings " +
                                                    folder + "/private.json --development-pilot >" + folder +
                                                    "/events 2>" + folder + "/serve.err &");
  // The package passed to stage is the first line the prepare command printed.
  EXPECT_EQ(command(lines, manager + " stage"),
            "$ " + manager + " stage" + config + " --package " + after(lines, prepare));

  // The status line is decoded as a control response; its release name, build id and process ids
  // drive every later expectation.
  auto status = manager::decodeControlResponse(after(lines, manager + " status"));
  ASSERT_TRUE(status) << r.output;
  EXPECT_EQ(command(lines, manager + " status"), "$ " + manager + " status" + config);
  EXPECT_EQ(status->boot.state, "active");
  EXPECT_EQ(status->journal.phase, "active");
  ASSERT_TRUE(status->journal.current);
  EXPECT_EQ(status->boot.releaseName, status->journal.current->name);
  EXPECT_EQ(status->boot.buildId, status->journal.current->manifest.buildId);
  EXPECT_EQ(command(lines, manager + " activate"),
            "$ " + manager + " activate" + config + " --release " + status->boot.releaseName);
  // The stop signal goes to the manager's process id, not to the backend's.
  EXPECT_EQ(command(lines, "kill -TERM "), "$ kill -TERM " + std::to_string(status->managerProcessId));
  // After the stop, the last event recorded names the stopped state with the same release and
  // build.
  EXPECT_EQ(after(lines, "tail -n 1 " + folder + "/events"),
            testing::eventOf(R"({"state":"stopped","releaseName":")" + status->boot.releaseName +
                             R"(","buildId":")" + status->boot.buildId + R"("})"));
  EXPECT_EQ(lines.back(),
            "demo: project " + status->boot.releaseName + " staged, activated and running (backend process " +
                std::to_string(status->boot.processId) + "), then stopped cleanly (serve exited 0)");

  // At the end the backend process must be gone and the temporary folder removed.
  EXPECT_FALSE(testing::processRunning(static_cast<pid_t>(status->boot.processId)));
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

}  // namespace
}  // namespace zorv::cli
