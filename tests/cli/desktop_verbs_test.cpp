// The desktop verbs through the built executable: their flag rules, the
// autostart entry and the Viewer's enrollment as printed, and the Viewer
// itself under the desktop account until SIGTERM.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "runtime/manager/config.hpp"
#include "tests/cli/cli_run.hpp"
#include "tests/cli/pilot_fixture.hpp"
#include "tests/support/viewer_fixture.hpp"

namespace zorv::cli {
namespace {

using testing::envelope;
using testing::kExecutable;
using testing::Outcome;
using testing::run;

// Every misuse of view and desktop-entry, whichever flag is missing, extra or foreign, must
// produce this same single message.
constexpr const char* kView = "view requires only --viewer-enrollment and --viewer-state";
constexpr const char* kViewerConfig = "viewer-config requires enrolled private settings";

// Each case runs the built executable and must exit 1, print nothing on standard output and print
// exactly the envelope of its message on standard error.
TEST(DesktopVerbs, RequiredAndRefusedFlags) {
  testing::Pilot pilot;
  // The two viewer flags with values. Cases append a foreign flag to this complete set, so the
  // refusal can come only from that flag.
  const std::vector<std::string> paths = {"--viewer-enrollment", "/e/viewer.json", "--viewer-state", "/s"};
  // Takes its first list by value and returns the extended copy. For example, with({verb,
  // "--config", "/c"}, paths) yields seven arguments: the verb, "--config", "/c" and the four of
  // paths.
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // The argument set viewer-config accepts in development mode. Later cases add one foreign flag
  // to it or drop part of it.
  const std::vector<std::string> enrolled = {"--config", pilot.enrollment, "--private-settings",
                                             pilot.privateSettings, "--development-pilot"};
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  std::vector<Case> cases;
  // Both verbs share nine shapes, 18 cases in all: bare, each viewer flag alone, each of five
  // foreign flags added to the complete paths, and a trailing positional "x".
  for (const std::string verb : {"view", "desktop-entry"}) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {verb},
             {verb, "--viewer-enrollment", "/e/viewer.json"},
             {verb, "--viewer-state", "/s"},
             with({verb, "--config", "/c"}, paths),
             with({verb, "--package", "/p"}, paths),
             with({verb, "--private-settings", "/p"}, paths),
             with({verb, "--release", "r"}, paths),
             with({verb, "--request-id", "id"}, paths),
             with(with({verb}, paths), {"x"}),
         }) {
      cases.push_back({args, kView});
    }
  }
  // The viewer paths are judged before the mode.
  cases.push_back({{"desktop-entry", "--viewer-state", "/s", "--development-pilot"}, kView});
  // Only when both viewer paths are present does desktop-entry reach the mode check, and then the
  // development flag gets its own message.
  cases.push_back({with(with({"desktop-entry"}, paths), {"--development-pilot"}),
                   "desktop autostart cannot enable development mode"});
  // Adding --package, --release or --request-id to the otherwise accepted set still gives the
  // viewer-config refusal.
  for (const auto& more : std::vector<std::vector<std::string>>{
           {"--package", "/p"}, {"--release", "r"}, {"--request-id", "id"}}) {
    cases.push_back({with(with({"viewer-config"}, enrolled), more), kViewerConfig});
  }
  // Dropping --private-settings is refused. The next case shows that dropping --development-pilot
  // is refused the same way, so only the full set at the later viewer-config run succeeds.
  cases.push_back({{"viewer-config", "--config", pilot.enrollment, "--development-pilot"}, kViewerConfig});
  cases.push_back(
      {{"viewer-config", "--config", pilot.enrollment, "--private-settings", pilot.privateSettings},
       kViewerConfig});
  // Without --config the verb gives the generic refusal, not the viewer-config one.
  cases.push_back({{"viewer-config", "--private-settings", pilot.privateSettings},
                   "explicit --config required; unknown positional arguments rejected"});
  for (const auto& c : cases) {
    Outcome o = run(c.args);
    // Each expectation prints the case's arguments, so a failure shows which of the many cases
    // broke.
    EXPECT_EQ(o.code, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.err, envelope(c.want)) << ::testing::PrintToString(c.args);
  }
}

// The state path contains a space; the expected Exec line wraps every path in double quotes so it
// stays a single argument.
TEST(DesktopVerbs, TheAutostartEntry) {
  Outcome o = run({"desktop-entry", "--viewer-enrollment", "/etc/zorv-runtime-manager/viewer.json",
                   "--viewer-state", "/home/operator/.local/state/zorv viewer"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The output is compared byte for byte. Exec must hold the executable's canonical path, so a
  // relative or symlinked kExecutable still matches.
  EXPECT_EQ(o.out, std::string("[Desktop Entry]\n"
                               "Type=Application\n"
                               "Name=Zorv Runtime\n"
                               "Comment=Managed local HMI\n"
                               "Exec=\"") +
                       std::filesystem::canonical(kExecutable).string() +
                       "\" view --viewer-enrollment \"/etc/zorv-runtime-manager/viewer.json\" --viewer-state "
                       "\"/home/operator/.local/state/zorv viewer\"\n"
                       "Terminal=false\n"
                       "NoDisplay=true\n"
                       "StartupNotify=false\n"
                       "X-GNOME-Autostart-enabled=true\n");
}

// Renderer account, socket directory and port are changed in the private settings before the run.
// The printed document must echo them: rendererUid 65534, and webUrl built from port 18080 on
// 127.0.0.1.
TEST(DesktopVerbs, TheViewerEnrollmentOfADevelopmentPilot) {
  testing::Pilot pilot;
  manager::PrivateSettings settings;
  ASSERT_TRUE(json::decodePlain(fs::testing::slurp(pilot.privateSettings), settings));
  settings.rendererUid = 65534;
  settings.rendererGid = 65534;
  settings.nativeSocketDirectory = "/run/zorv-native";
  settings.port = 18080;
  // Written back with owner-only mode 0600 after the edited fields are re-encoded.
  fs::testing::writeFile(pilot.privateSettings, json::encode(settings), 0600);

  Outcome o = run({"viewer-config", "--config", pilot.enrollment, "--private-settings", pilot.privateSettings,
                   "--development-pilot"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The expected document takes identity, release root, keys and protocols from the pilot's own
  // config, so it follows whatever the fixture enrolled. Each list is encoded by json::encode,
  // exactly as the verb must print it.
  const manager::Config& c = pilot.config;
  // A development backend without an account of its own runs as the caller,
  // root here.
  const std::string want =
      R"({"formatVersion":1,"mode":"development","platform":"linux-amd64","projectId":")" +
      c.identity.projectId + R"(","profileId":")" + c.identity.profileId + R"(","releaseRoot":")" +
      c.releaseRoot + R"(","trustedKeys":)" + json::encode(c.trustedKeys) + R"(,"backendProtocols":)" +
      json::encode(c.backendProtocols) + R"(,"nativeProtocols":)" + json::encode(c.nativeProtocols) +
      R"(,"backendUid":0,"rendererUid":65534,"nativeSocketDirectory":"/run/zorv-native",)"
      R"("webUrl":"http://127.0.0.1:18080"})"
      "\n";
  // Key order and the trailing newline are both part of the comparison.
  EXPECT_EQ(o.out, want);
}

class ViewVerb : public manager::testing::ViewerFixture {
 protected:
  // setenv's third argument 1 overwrites any inherited value, and it runs before the base SetUp so
  // the variable is already present there.
  void SetUp() override {
    ::setenv("ZORV_BUILD_DIR", ZORV_CLI_BUILD_DIR, 1);
    ViewerFixture::SetUp();
  }
};

// The verb as the desktop session runs it, in development mode with nothing
// selected yet: it keeps waiting, and SIGTERM ends it with success.
TEST_F(ViewVerb, RunsUntilSIGTERM) {
  // The executable itself is the harness program, given the fixture's enrollment and state paths.
  manager::testing::HarnessRun view(
      t, {"view", "--viewer-enrollment", enrollmentPath(), "--viewer-state", state(), "--development-pilot"},
      {}, kExecutable);
  // SIGTERM is sent only after waitFor succeeds; if waitFor fails the test stops here.
  ASSERT_TRUE(view.waitFor(""));
  view.term();
  // Code 0 with signal 0 means the verb handled SIGTERM and exited on its own rather than being
  // killed by the signal.
  const process::ExitStatus ended = view.ended();
  EXPECT_EQ(ended.code, 0) << ::testing::PrintToString(view.lines());
  EXPECT_EQ(ended.signal, 0);
}

}  // namespace
}  // namespace zorv::cli
