/*
 * Runs the Viewer on compiled releases and checks what each renderer start receives: program,
 * arguments, working directory, environment and numbered descriptors. The fixture lays signed
 * compiled releases and points current.json at one of them. It may also point
 * presentation-current.json at another; each pointer is written to a .tmp file and then renamed
 * into place. Two tests drive a separate harness process and inspect its /proc entries. The last
 * test runs RunViewer in this process on a FakeClock, so restart back-off passes without real
 * sleeping, and checks that no descriptor into the release root outlives a start or a failed log
 * open.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time/clock.hpp"
#include "runtime/manager/compiled/compiled_activation.hpp"
#include "runtime/manager/supervision/viewer_linux.hpp"
#include "tests/support/compiled_promotion.hpp"
#include "tests/support/viewer_fixture.hpp"

namespace zorv::manager {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using testing::GraphKind;
using testing::HarnessRun;
using testing::RendererStart;

// The Viewer harness's descriptors that lead into the release root; none
// when no harness runs.
std::optional<std::vector<std::string>> viewerHoldsInto(const std::string& harness, const std::string& root) {
  // Stays nullopt until a process whose /proc/<pid>/exe resolves to `harness` is found, so an
  // empty vector means a harness ran but held nothing under root.
  std::optional<std::vector<std::string>> out;
  for (const auto& p : fsys::directory_iterator("/proc")) {
    std::error_code ec;
    // Entries that cannot be read set ec and are skipped, as are processes running any other
    // executable.
    if (fsys::read_symlink(p.path() / "exe", ec) != harness || ec) continue;
    out.emplace();
    for (const auto& fd : fsys::directory_iterator(p.path() / "fd", ec)) {
      const std::string target = fsys::read_symlink(fd.path(), ec).string();
      // A plain prefix match on the link text, so any path under root counts, including a
      // release's admission file and its module directory.
      if (!ec && target.starts_with(root)) out->push_back(target);
    }
  }
  return out;
}

class CompiledViewerRun : public testing::ViewerFixture {
 protected:
  void SetUp() override {
    ViewerFixture::SetUp();
    // The enrollment and the config get the same protocol set, so releases laid from config match
    // what the enrollment written next declares.
    enrollment.nativeProtocols = std::vector<json::Int>{31, 32, 33, 34};
    config.nativeProtocols = enrollment.nativeProtocols;
    writeEnrollment();
    std::filesystem::create_directory(state());
    // The state directory is owned by the desktop user and private to it (0700).
    ASSERT_EQ(::chown(state().c_str(), testing::kDesktopUid, testing::kDesktopGid), 0);
    ASSERT_EQ(::chmod(state().c_str(), 0700), 0);
  }

  // A compiled release whose renderer is the stand-in; `page` tells
  // presentations of one engine apart.
  testing::CompiledRelease compiled(GraphKind kind, const std::string& page = "app") {
    testing::CompiledReleaseSpec spec{.kind = kind};
    // A web release keeps its launcher at bin/zorv-webview plus a web/app.js holding `page`, so
    // two web releases differ in payload; a native release uses native/bin/launcher and is
    // qualified by qualifyNative.
    const std::string launcher = kind == GraphKind::web ? "bin/zorv-webview" : "native/bin/launcher";
    spec.files.emplace(launcher, renderer);
    if (kind == GraphKind::web) spec.files.emplace("web/app.js", page);
    spec.editManifest = [kind](Manifest& m) {
      if (kind == GraphKind::linuxNative) testing::qualifyNative(m);
    };
    auto r = testing::layCompiledRelease(config, signer, spec);
    // Makes the payload launcher executable after laying, so the renderer can be started.
    EXPECT_EQ(::chmod((r.release.dir + "/payload/" + launcher).c_str(), 0755), 0);
    return r;
  }

  void point(const testing::CompiledRelease& r) {
    // Writes to a .tmp file in the same directory and renames it, so a reader polling current.json
    // never sees a half-written pointer.
    const std::string tmp = config.releaseRoot + "/current.json.tmp";
    fs::testing::writeFile(tmp,
                           json::encode(LaunchPointer{1, r.release.name, r.release.manifest.buildId,
                                                      r.release.manifestSha256, "op-1"}),
                           0644);
    fsys::rename(tmp, config.releaseRoot + "/current.json");
  }

  void present(const testing::CompiledRelease& shown, const testing::CompiledRelease& backend) {
    // The pointer names the shown release and, separately, the backend release it runs against;
    // `base` ties it to the shown manifest digest and presentation id.
    const PresentationPointer p{.formatVersion = 1,
                                .releaseName = shown.release.name,
                                .backendReleaseName = backend.release.name,
                                .manifestSha256 = shown.release.manifestSha256,
                                .base = {shown.release.manifestSha256, shown.graph.presentationId, 1}};
    const std::string tmp = config.releaseRoot + "/presentation-current.json.tmp";
    fs::testing::writeFile(tmp, json::encode(p), 0444);
    fsys::rename(tmp, config.releaseRoot + "/presentation-current.json");
  }

  std::vector<RendererStart> waitStarts(std::size_t n) {
    // Polls every 10 ms for at most 1000 rounds (about 10 s) and returns whatever starts were
    // recorded, so callers assert the count themselves.
    for (int i = 0; i < 1000 && starts().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return starts();
  }

  const std::vector<std::string> session = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/home/desk"};
};

TEST_F(CompiledViewerRun, WebHostThenANewPresentationOfTheSameBackend) {
  const auto backend = compiled(GraphKind::web, "first");
  const auto next = compiled(GraphKind::web, "second");
  // Although a lib directory exists in the backend payload, the start checked below still gets
  // only the session environment.
  fsys::create_directories(backend.release.dir + "/payload/lib");
  point(backend);
  scenario("run");
  // LD_PRELOAD in the harness environment must not reach the renderer; the expected environment is
  // just the fixed PATH and HOME.
  HarnessRun run(t, {enrollmentPath(), state(), "1", "20"}, {"HOME=/home/desk", "LD_PRELOAD=/x.so"});
  ASSERT_TRUE(run.waitFor("running: " + backend.release.manifest.buildId));
  auto first = waitStarts(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].argv, (std::vector<std::string>{backend.release.dir + "/payload/bin/zorv-webview",
                                                     "--state", state(), "--url", "http://127.0.0.1:8080"}));
  EXPECT_EQ(first[0].cwd, backend.release.dir);
  EXPECT_EQ(first[0].env, session);
  // Standard input is /dev/null and both output streams go to the log; a web renderer receives
  // nothing past descriptor 2.
  EXPECT_EQ(first[0].fds, (std::vector<std::string>{"0=/dev/null", "1=" + log(), "2=" + log()}));

  // A hot swap rewrites only the presentation pointer.
  present(next, backend);
  // The second start runs in the new presentation's release directory while current.json still
  // names `backend`.
  auto both = waitStarts(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].cwd, next.release.dir);
  EXPECT_EQ(both[1].argv.front(), next.release.dir + "/payload/bin/zorv-webview");
  run.term();
  EXPECT_EQ(run.result(), "ok");
}

TEST_F(CompiledViewerRun, NativeLauncherSeesItsTwoDescriptorsAndTheViewerKeepsNone) {
  const auto native = compiled(GraphKind::linuxNative);
  point(native);
  // Every start fails at once, so the Viewer restarts it after its back-off.
  scenario("exit 1 0");
  HarnessRun run(t, {enrollmentPath(), state(), "1", "20"}, {"HOME=/home/desk"});
  ASSERT_TRUE(run.waitFor("renderer exited", 30s, 2));
  // Every recorded start is checked, so a restart must receive the same two descriptors as the
  // first start.
  const auto seen = waitStarts(2);
  ASSERT_GE(seen.size(), 2u);
  for (const RendererStart& s : seen) {
    EXPECT_EQ(s.argv,
              (std::vector<std::string>{native.release.dir + "/payload/native/bin/launcher", "--state",
                                        state(), "--socket", "/run/zorv-native", "--backend-uid", "1500",
                                        "--admission-fd", "3", "--module-directory-fd", "4"}));
    EXPECT_EQ(s.cwd, native.release.dir);
    EXPECT_EQ(s.env, session);
    EXPECT_EQ(s.fds, (std::vector<std::string>{"0=/dev/null", "1=" + log(), "2=" + log(),
                                               "3=" + native.release.dir + "/viewer-admission.bin",
                                               "4=" + native.release.dir + "/payload/native"}));
  }
  // A restart holds the two briefly while it hands them over; a copy the
  // Viewer kept would show in every look.
  auto held = viewerHoldsInto(t / "bin/zorv-viewer-harness", config.releaseRoot);
  // Looks again every 10 ms up to 300 times (about 3 s) while the harness still holds something;
  // it stops at once when nothing is held or no harness is found.
  for (int i = 0; i < 300 && held && !held->empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    held = viewerHoldsInto(t / "bin/zorv-viewer-harness", config.releaseRoot);
  }
  EXPECT_EQ(held, std::vector<std::string>{});
  // An executable that no process runs gives nullopt, which separates "no harness" from "a harness
  // holding nothing".
  EXPECT_EQ(viewerHoldsInto(t / "bin/nothing", config.releaseRoot), std::nullopt);
  run.term();
  EXPECT_EQ(run.result(), "ok");
}

// The loop in this process, on a clock that moves one poll interval per
// tick; until `stopAt` returns true for a status line.
Status runInProcess(const std::string& enrollmentPath, const std::string& state,
                    const std::function<bool(std::string_view)>& stopAt) {
  time::FakeClock clock;
  // Caps the whole run at 30 s in case stopAt never returns true; `stop` cancels earlier.
  auto [bounded, cancelBound] = Context::background().withTimeout(30s);
  auto [ctx, stop] = bounded.withCancel();
  ViewerLoopHooks hooks{.clock = &clock,
                        .tick = [&clock](const Context& c, std::chrono::nanoseconds interval) {
                          clock.advance(interval);
                          return c.sleepFor(1ms);
                        }};
  zorv::testing::DesktopUser desk;
  return RunViewer(
      ctx, enrollmentPath, state, true, 1s,
      [&](std::string_view line) {
        // Cancelling from the report callback ends RunViewer, which counts ctx's end as success.
        if (stopAt(line)) stop();
      },
      hooks);
}

// This process's descriptors that lead into root.
std::vector<std::string> heldInto(const std::string& root) {
  // The same scan as viewerHoldsInto, but over this process's own descriptors.
  std::vector<std::string> out;
  for (const auto& fd : fsys::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fsys::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with(root)) out.push_back(target);
  }
  return out;
}

TEST_F(CompiledViewerRun, NoAdmissionOrModuleDescriptorOutlivesAStartOrAFailedLog) {
  const auto native = compiled(GraphKind::linuxNative);
  point(native);
  scenario("exit 1 0");
  int exits = 0;
  std::vector<std::vector<std::string>> held;
  // Each of the first three restart waits records this process's descriptors into the release
  // root; the third also stops the loop.
  Status st = runInProcess(enrollmentPath(), state(), [&](std::string_view line) {
    if (line != "renderer exited; waiting before restart") return false;
    held.push_back(heldInto(config.releaseRoot));
    return ++exits == 3;
  });
  EXPECT_TRUE(st) << st.error().text();
  // Three empty records: at none of the restart waits did anything lead into the release root.
  EXPECT_EQ(held, std::vector<std::vector<std::string>>(3));

  // Replacing the log file with a directory makes opening the log fail. The run must end with that
  // error and still leave nothing open under the release root.
  fsys::remove(log());
  fsys::create_directory(log());
  // This stopAt never stops the loop, so only the log failure can end the run.
  st = runInProcess(enrollmentPath(), state(), [](std::string_view) { return false; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + log() + ": is a directory");
  EXPECT_EQ(heldInto(config.releaseRoot), std::vector<std::string>{});
}

}  // namespace
}  // namespace zorv::manager
