/*
 * Tests drive the Viewer loop end to end through HarnessRun, which runs it with the enrollment
 * path, the state directory, "1" and a poll interval in milliseconds. ViewerFixture lays out
 * releases with lay, selects one with point and sets how the test renderer behaves with scenario.
 * starts() lists each renderer start. Each test then checks the reported status lines, the final
 * result text and, where it matters, the files left behind.
 */
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/supervision/viewer_close.hpp"
#include "runtime/manager/supervision/viewer_linux.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/viewer_fixture.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;
using fs::testing::writeFile;
using testing::HarnessRun;

// Names, sizes, modes, times and bytes of everything under root.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // lstat describes a link itself rather than its target, and nanosecond mtimes catch a rewrite
  // that keeps both size and bytes.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string row = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                      std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) row += " " + fs::testing::slurp(e.path());
    out[e.path()] = row;
  }
  return out;
}

class ViewerRun : public testing::ViewerFixture {
 protected:
  // 20 ms is kMinPoll, the fastest interval RunViewer accepts, so status changes show within a few
  // cycles.
  HarnessRun harness(std::vector<std::string> env = {}, const std::string& pollMs = "20") {
    return HarnessRun(t, {enrollmentPath(), state(), "1", pollMs}, std::move(env));
  }
  // The state directory must belong to the desktop user with mode 0700, which privateViewerState
  // requires.
  void prepareState() {
    std::filesystem::create_directory(state());
    ASSERT_EQ(::chown(state().c_str(), zorv::testing::kDesktopUid, zorv::testing::kDesktopGid), 0);
    ASSERT_EQ(::chmod(state().c_str(), 0700), 0);
  }
};

// What the renderer is started with, and that the Viewer leaves every file
// it reads from root as it was.
TEST_F(ViewerRun, StartsTheRendererWithItsOwnEnvironmentAndDescriptors) {
  const auto web = lay("build-1");
  const auto native = lay("build-2", "native", true);
  point(web);
  prepareState();
  scenario("run");
  // Library directory of the native build, expected later as LD_LIBRARY_PATH.
  std::filesystem::create_directory(config.releaseRoot + "/" + native.name + "/lib");
  const auto before = snapshot(t / "releases");
  const std::string enrollmentBytes = fs::testing::slurp(enrollmentPath());
  // This environment carries values that must not reach the renderer, such as LD_PRELOAD, ZORV_X,
  // an empty DISPLAY and PATH=/evil.
  HarnessRun run(t, {enrollmentPath(), state(), "1", "20"},
                 {"HOME=/home/desk", "LANG=it_IT.UTF-8", "DISPLAY=", "WAYLAND_DISPLAY=wayland-0",
                  "XDG_SESSION_TYPE=wayland", "LD_PRELOAD=/x.so", "ZORV_X=1", "PATH=/evil"});
  ASSERT_TRUE(run.waitFor("running: build-1"));

  const std::string webDir = config.releaseRoot + "/" + web.name;
  // The renderer gets a fixed PATH and only HOME, LANG, WAYLAND_DISPLAY and XDG_SESSION_TYPE from
  // the caller, in this order.
  const std::vector<std::string> session = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/home/desk",
                                            "LANG=it_IT.UTF-8", "WAYLAND_DISPLAY=wayland-0",
                                            "XDG_SESSION_TYPE=wayland"};
  auto waitStarts = [&](std::size_t n) {
    // Up to 500 waits of 10 ms, about 5 s, before giving up.
    for (int i = 0; i < 500 && starts().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return starts();
  };
  auto first = waitStarts(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].argv, (std::vector<std::string>{webDir + "/bin/zorv-webview", "--state", state(),
                                                     "--url", "http://127.0.0.1:8080"}));
  EXPECT_EQ(first[0].cwd, webDir);
  EXPECT_EQ(first[0].env, session);
  // Standard input is /dev/null, and both output streams go to the one log.
  EXPECT_EQ(first[0].fds, (std::vector<std::string>{"0=/dev/null", "1=" + log(), "2=" + log()}));
  EXPECT_EQ(first[0].uid, zorv::testing::kDesktopUid);
  struct stat st {};
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  // The mode comes from the 0600 open in launch.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An activation: the old renderer stops and the new one starts, appended
  // to the same log, with the native arguments and its library directory.
  point(native);
  ASSERT_TRUE(run.waitFor("running: build-2"));
  auto both = waitStarts(2);
  ASSERT_EQ(both.size(), 2u);
  const std::string nativeDir = config.releaseRoot + "/" + native.name;
  EXPECT_EQ(both[1].argv,
            (std::vector<std::string>{nativeDir + "/bin/zorv-hmi", "--state", state(), "--socket",
                                      "/run/zorv-native", "--backend-uid", "1500", "--fullscreen"}));
  auto withLib = session;
  withLib.push_back("LD_LIBRARY_PATH=" + nativeDir + "/lib");
  EXPECT_EQ(both[1].env, withLib);

  run.term();
  EXPECT_EQ(run.result(), "ok");
  // The switch stops the old renderer without an exit report, so no "renderer exited" or "waiting"
  // line appears.
  EXPECT_EQ(run.statusLines(), (std::vector<std::string>{"running: build-1", "running: build-2"}));
  auto after = snapshot(t / "releases");
  // current.json is the one file point was meant to change, so it is left out of the comparison.
  after.erase(config.releaseRoot + "/current.json");
  auto want = before;
  want.erase(config.releaseRoot + "/current.json");
  EXPECT_EQ(after, want);
  EXPECT_EQ(fs::testing::slurp(enrollmentPath()), enrollmentBytes);
}

TEST_F(ViewerRun, CleanRendererExitClosesTheViewer) {
  point(lay("build-1"));
  prepareState();
  // "exit 0 0" makes the renderer exit cleanly, and an ok exit closes the Viewer instead of
  // restarting it.
  scenario("exit 0 0");
  auto run = harness();
  EXPECT_EQ(run.result(), "ok");
  EXPECT_EQ(run.statusLines(), (std::vector<std::string>{"running: build-1", "closed"}));
}

TEST_F(ViewerRun, CloseRequestsOnlyCountWhenTheyChange) {
  point(lay("build-1"));
  prepareState();
  scenario("run");
  // Written before the run starts, so it becomes the baseline and does not close anything.
  ASSERT_TRUE(requestViewerClose("11111111-1111-4111-8111-111111111111", config));
  auto run = harness();
  ASSERT_TRUE(run.waitFor("running: build-1"));
  // 100 ms spans several 20 ms polls, long enough for the loop to see each step.
  std::this_thread::sleep_for(100ms);
  // Removed, then written again: a new request.
  std::filesystem::remove(config.releaseRoot + "/viewer-close.json");
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(requestViewerClose("11111111-1111-4111-8111-111111111111", config));
  // The same bytes now differ from the cleared baseline, so they close the run.
  EXPECT_EQ(run.result(), "ok");
  EXPECT_EQ(run.statusLines(), (std::vector<std::string>{"running: build-1", "closed"}));
}

TEST_F(ViewerRun, AForeignCloseRequestEndsTheRun) {
  point(lay("build-1"));
  prepareState();
  scenario("run");
  auto run = harness();
  ASSERT_TRUE(run.waitFor("running: build-1"));
  // A request written for another project fails to read, and that error ends the run.
  Config other = config;
  other.identity.projectId = "plant-other";
  ASSERT_TRUE(requestViewerClose("11111111-1111-4111-8111-111111111111", other));
  EXPECT_EQ(run.result(), "invalid trusted viewer close request");
}

TEST_F(ViewerRun, AMissingPointerWaitsAndKeepsPolling) {
  const auto one = lay("build-1");
  prepareState();
  scenario("run");
  auto run = harness();
  // With nothing selected yet, the loop reports waiting and keeps polling.
  ASSERT_TRUE(run.waitFor("waiting: "));
  point(one);
  ASSERT_TRUE(run.waitFor("running: build-1"));
  // A truncated document makes the selection unreadable again. This stops the renderer, and the
  // second "waiting: " line becomes the third status line.
  fs::testing::replaceFile(config.releaseRoot + "/current.json", "{", 0644, t / "current.staged");
  ASSERT_TRUE(run.waitFor("waiting: ", 10s, 2));
  run.term();
  EXPECT_EQ(run.result(), "ok");
  const auto lines = run.statusLines();
  // The lines are waiting, running, waiting.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "running: build-1");
}

TEST_F(ViewerRun, ALogThatCannotBeOpenedEndsTheRun) {
  point(lay("build-1"));
  prepareState();
  // A directory at the log path makes the open fail, which ends the run before any renderer
  // starts.
  std::filesystem::create_directory(log());
  auto run = harness();
  EXPECT_EQ(run.result(), "open " + log() + ": is a directory");
}

TEST_F(ViewerRun, ASecondViewerForTheSameStateIsRefused) {
  point(lay("build-1"));
  prepareState();
  scenario("run");
  auto first = harness();
  ASSERT_TRUE(first.waitFor("running: build-1"));
  auto second = harness();
  // The lock taken in start refuses the second run while the first holds it.
  EXPECT_EQ(second.result(5s), "viewer already running for this desktop state");
  first.term();
  EXPECT_EQ(first.result(), "ok");
}

TEST_F(ViewerRun, ARendererIgnoringTermIsKilledAfterFiveSeconds) {
  point(lay("build-1"));
  prepareState();
  scenario("ignore-term");
  auto run = harness();
  ASSERT_TRUE(run.waitFor("running: build-1"));
  // A SIGTERM that came before the stand-in ignores it would end it at once.
  ASSERT_TRUE(zorv::testing::eventually(
      [&] { return std::filesystem::exists(state() + "/renderer-ignores-term"); }, 10s));
  const auto started = std::chrono::steady_clock::now();
  run.term();
  // The forced kill shows in the result even though the loop itself ended cleanly.
  EXPECT_EQ(run.result(), "renderer required forced termination; backend owns command drain");
  const auto took = std::chrono::steady_clock::now() - started;
  // kStopLimit is 5 s; the 8 s bound leaves room for polling and process exit.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
}

TEST_F(ViewerRun, EnrollmentChangesOnlyTheProtocolStepsAreTakenOver) {
  point(lay("build-1"));
  prepareState();
  scenario("run");
  constexpr const char* kChanged =
      "Viewer policy changed identity, account, keys or unsupported native compatibility; restart the "
      "managed "
      "Viewer";
  auto run = harness();
  ASSERT_TRUE(run.waitFor("running: build-1"));
  // Widening the native protocol list from {31} is taken over in place.
  enrollment.nativeProtocols = std::vector<json::Int>{31, 32, 33, 34};
  writeEnrollment();
  std::this_thread::sleep_for(300ms);
  // Taken over: the renderer was never restarted.
  EXPECT_EQ(starts().size(), 1u);
  // Narrowing back to {31} is refused and ends the run with kChanged, which is a result, not a
  // status line.
  enrollment.nativeProtocols = std::vector<json::Int>{31};
  writeEnrollment();
  EXPECT_EQ(run.result(), kChanged);
  EXPECT_EQ(run.statusLines(), (std::vector<std::string>{"running: build-1"}));
}

}  // namespace
}  // namespace zorv::manager
