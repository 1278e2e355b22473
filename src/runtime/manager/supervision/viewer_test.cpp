/*
 * Tests the Viewer's enrollment and state checks on Linux. They cover loading and trusting the
 * enrollment file, the private state directory, building an enrollment from the manager's private
 * settings, and the exact JSON a new enrollment encodes to. Most tests are tables: each case
 * changes one thing in a valid baseline and names the error text it expects, compared through
 * textOf. Files live in a TestTree under /run, and checks that depend on the caller run while a
 * DesktopUser is in scope.
 */
#include "runtime/manager/supervision/viewer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/config.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/support/desktop_user.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::writeFile;
using zorv::testing::DesktopUser;
using zorv::testing::kDesktopGid;
using zorv::testing::kDesktopUid;

// Maps a result to "ok" or to its error text, so each table compares a single string.
template <class T>
std::string textOf(const T& r) {
  return r ? "ok" : r.error().text();
}

// Error texts shared by several cases below.
constexpr const char* kMismatch = "viewer host/platform/account enrollment mismatch";
constexpr const char* kIdentity = "explicit non-root Unix desktop enrollment required";
constexpr const char* kDevFile = "trusted development viewer enrollment required";
constexpr const char* kNotRootProtected = "production manager config/code/state path is not root protected";
constexpr const char* kAccounts = "explicit desktop account, native socket and fixed backend port required";

// A valid development enrollment whose renderer is the desktop user; every load case starts from
// it.
ViewerEnrollment desktopEnrollment() {
  return ViewerEnrollment{
      .formatVersion = 1,
      .mode = "development",
      .platform = "linux-amd64",
      .projectId = "plant-7",
      .profileId = "line.a",
      .releaseRoot = "/opt/zorv-runtime/releases",
      .trustedKeys = std::map<std::string, std::string>{{"k1", "pem"}},
      .backendProtocols = std::vector<std::string>{"1"},
      .nativeProtocols = std::vector<json::Int>{31},
      .backendUid = 1500,
      .rendererUid = kDesktopUid,
      .nativeSocketDirectory = "/run/zorv-native",
      .webUrl = "http://127.0.0.1:8080",
      .windows = std::nullopt,
  };
}

// A root-owned tree the production trust walk accepts, with one directory
// the desktop user owns.
class ViewerFiles : public ::testing::Test {
 protected:
  // The tree root is root-owned with mode 0755, so the production trust walk accepts it; desk is
  // the one directory the desktop user owns.
  void SetUp() override {
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    std::filesystem::create_directories(t / "desk");
    ASSERT_EQ(::chown((t / "desk").c_str(), kDesktopUid, kDesktopGid), 0);
  }
  fs::testing::TestTree t{"/run"};
};

using ViewerLoad = ViewerFiles;

TEST_F(ViewerLoad, ChecksInStepOrder) {
  struct Case {
    const char* name;
    bool development;
    std::function<void(ViewerEnrollment&)> change;
    std::string want;
    mode_t mode = 0644;
    uid_t owner = 0;
    const char* dir = "";  // "" or "desk"
    // A raw of " " writes an empty file, because an empty raw means the encoded enrollment is
    // written.
    std::string raw{};     // replaces the encoded document when set
    std::string path{};    // replaces the file's path when set
  };
  auto none = [](ViewerEnrollment&) {};
  auto production = [](ViewerEnrollment& v) { v.mode = "production"; };
  // The 1 MiB case writes 1048577 bytes, one past the limit. Development files writable by group
  // or others (0664, 0646), or owned by another user, are refused. The desktop user's own file in
  // desk is accepted for development but not for production.
  const std::vector<Case> cases = {
      {"development", true, none, "ok"},
      {"production", false, production, "ok"},
      {"development file of the desktop user", true, none, "ok", 0644, kDesktopUid, "desk"},
      {"development enrollment, production run", false, none, kMismatch},
      {"production enrollment, development run", true, production, kMismatch},
      {"relative path", true, none, "absolute viewer enrollment path required", 0644, 0, "", "",
       "viewer.json"},
      {"parent element", true, none, "absolute viewer enrollment path required", 0644, 0, "", "",
       t / "desk/../viewer.json"},
      {"empty file", true, none, "regular bounded file required: viewer.json", 0644, 0, "", " "},
      {"over 1 MiB", true, none, "regular bounded file required: viewer.json", 0644, 0, "",
       std::string(1048577, ' ')},
      {"unknown member", true, none, "json: unknown field \"x\"", 0644, 0, "", R"({"x":1})"},
      {"platform", true, [](ViewerEnrollment& v) { v.platform = "linux-amd64x"; }, kMismatch},
      {"mode", true, [](ViewerEnrollment& v) { v.mode = "pilot"; }, kMismatch},
      {"project id", true, [](ViewerEnrollment& v) { v.projectId = "-x"; }, kMismatch},
      {"release root trailing slash", true, [](ViewerEnrollment& v) { v.releaseRoot += "/"; }, kMismatch},
      {"release root relative", true, [](ViewerEnrollment& v) { v.releaseRoot = "opt/r"; }, kMismatch},
      {"format version 2", true, [](ViewerEnrollment& v) { v.formatVersion = 2; }, kIdentity},
      {"renderer uid 0", true, [](ViewerEnrollment& v) { v.rendererUid = 0; }, kIdentity},
      {"another renderer uid", true, [](ViewerEnrollment& v) { v.rendererUid = 1000; }, kIdentity},
      {"windows member", true, [](ViewerEnrollment& v) { v.windows = ViewerWindowsAccounts{}; }, kIdentity},
      {"production file in the desktop user's directory", false, production, kNotRootProtected, 0644, 0,
       "desk"},
      {"development 0664", true, none, kDevFile, 0664},
      {"development 0646", true, none, kDevFile, 0646},
      {"development file of another user", true, none, kDevFile, 0644, 1000, "desk"},
      {"release root /", true, [](ViewerEnrollment& v) { v.releaseRoot = "/"; },
       "non-root release directory required"},
  };
  for (const auto& c : cases) {
    ViewerEnrollment v = desktopEnrollment();
    c.change(v);
    // An empty dir selects the tree root.
    const std::string dir = *c.dir ? t / c.dir : t.path();
    const std::string file = dir + "/viewer.json";
    writeFile(file, c.raw.empty() ? json::encode(v) : (c.raw == " " ? "" : c.raw), c.mode);
    // The owner comes from the case, and the group is root.
    ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
    DesktopUser desktop;
    // path, when set, is passed in place of the written file.
    auto got = loadViewer(c.path.empty() ? file : c.path, c.development);
    EXPECT_EQ(textOf(got), c.want) << c.name;
    // A successful load must return exactly the enrollment that was encoded.
    if (got) {
      EXPECT_EQ(*got, v) << c.name;
    }
  }
}

// The development trust check refuses a link even when it points to an accepted file. A missing
// file's lstat error comes back unchanged.
TEST_F(ViewerFiles, DevelopmentTrustDoesNotFollowALink) {
  writeFile(t / "real.json", "{}", 0644);
  std::filesystem::create_symlink(t / "real.json", t / "link.json");
  DesktopUser desktop;
  EXPECT_EQ(textOf(trustedViewerFile(t / "link.json", false)), kDevFile);
  EXPECT_TRUE(trustedViewerFile(t / "real.json", false));
  EXPECT_TRUE(textOf(trustedViewerFile(t / "missing.json", false)).starts_with("lstat ")) << "unchanged";
}

// A state path must be absolute and plain. The directory must belong to the desktop user, have
// mode 0700 and not be a link. A missing directory is created.
TEST_F(ViewerFiles, PrivateStateIsTheDesktopUsersAlone) {
  const std::string desk = t / "desk";
  // "open" at 0750 is refused, while "ok" at 0700 is accepted.
  for (const auto& [name, mode] : std::vector<std::pair<std::string, mode_t>>{{"open", 0750}, {"ok", 0700}}) {
    std::filesystem::create_directory(desk + "/" + name);
    ASSERT_EQ(::chmod((desk + "/" + name).c_str(), mode), 0);
    ASSERT_EQ(::chown((desk + "/" + name).c_str(), kDesktopUid, kDesktopGid), 0);
  }
  std::filesystem::create_directory(desk + "/rootowned");
  ASSERT_EQ(::chmod((desk + "/rootowned").c_str(), 0700), 0);
  // The link points to the accepted "ok" directory and is still refused.
  std::filesystem::create_directory_symlink(desk + "/ok", desk + "/link");

  constexpr const char* kPrivate = "private desktop-owned viewer state required";
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"state", "absolute private viewer state required"},
      {desk + "/a/../state", "absolute private viewer state required"},
      {desk + "/state/", "absolute private viewer state required"},
      {desk + "/open", kPrivate},
      {desk + "/rootowned", kPrivate},
      {desk + "/link", kPrivate},
      {desk + "/ok", "ok"},
      {desk + "/new/state", "ok"},
  };
  DesktopUser desktop;
  for (const auto& c : cases) EXPECT_EQ(textOf(privateViewerState(c.path)), c.want) << c.path;
  // desk/new/state did not exist before; creating it left it at 0700 and owned by the desktop
  // user.
  struct stat st {};
  ASSERT_EQ(::lstat((desk + "/new/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_EQ(st.st_uid, kDesktopUid);
}

// The backend runs as 1500 and the renderer under a separate account, 1600, with port 8080 and the
// native socket directory.
ProcessOptions nativeOptions() {
  ProcessOptions o;
  o.Port = 8080;
  o.UID = 1500;
  o.GID = 1500;
  o.NativeSocketDirectory = "/run/zorv-native";
  o.RendererUID = 1600;
  o.RendererGID = 1600;
  return o;
}

// The same values as nativeOptions, in PrivateSettings form.
PrivateSettings desktopSettings() {
  PrivateSettings s;
  s.port = 8080;
  s.uid = 1500;
  s.gid = 1500;
  s.nativeSocketDirectory = "/run/zorv-native";
  s.rendererUid = 1600;
  s.rendererGid = 1600;
  return s;
}

TEST(ViewerEnrollmentFromSettings, RefusesWhatTheViewerCannotUse) {
  struct Case {
    const char* name;
    std::string sid;
    std::function<void(PrivateSettings&)> change;
    std::string want;
  };
  // A Windows SID is refused on Unix whether it is passed as an argument or set in settings.
  // Clearing only the socket directory and the renderer gid gives a different message from also
  // clearing the renderer uid. Port 70000 exceeds 65535 and is refused as a backend setting.
  const std::vector<Case> cases = {
      {"Windows argument", "S-1-5-21", [](PrivateSettings&) {},
       "Windows renderer SID is not a Unix account override"},
      {"Windows setting", "", [](PrivateSettings& s) { s.windowsRendererSid = "S-1-5-21"; },
       "Windows renderer SID is not a Unix account override"},
      {"no renderer account", "",
       [](PrivateSettings& s) {
         s.nativeSocketDirectory.clear();
         s.rendererUid = s.rendererGid = 0;
       },
       kAccounts},
      {"no socket directory", "",
       [](PrivateSettings& s) {
         s.nativeSocketDirectory.clear();
         s.rendererGid = 0;
       },
       "explicit separate native desktop account and socket directory required"},
      {"port 0", "", [](PrivateSettings& s) { s.port = 0; }, kAccounts},
      {"backend refused first", "", [](PrivateSettings& s) { s.port = 70000; },
       "invalid backend loopback control port"},
      {"complete", "", [](PrivateSettings&) {}, "ok"},
  };
  for (const auto& c : cases) {
    PrivateSettings s = desktopSettings();
    c.change(s);
    EXPECT_EQ(textOf(viewerEnrollmentFromSettings(c.sid, testing::validConfig(), s)), c.want) << c.name;
  }
}

TEST(ViewerEnrollmentFromSettings, DevelopmentBackendWithoutAccountIsTheCaller) {
  PrivateSettings s = desktopSettings();
  // A backend account of 0 under the development configuration.
  s.uid = s.gid = 0;
  DesktopUser desktop;
  auto v = viewerEnrollmentFromSettings("", testing::validConfig(), s);
  ASSERT_TRUE(v) << v.error().text();
  // The backend uid falls back to the desktop user running the test.
  EXPECT_EQ(v->backendUid, kDesktopUid);
}

TEST(NewViewerEnrollment, CompactGolden) {
  Config config = testing::validConfig();
  const std::string pem = testing::ed25519Pem();
  // The keys are inserted out of order, so the golden checks the sorted output.
  config.trustedKeys = std::map<std::string, std::string>{{"b", pem}, {"a", pem}, {"Z", pem}};
  config.nativeProtocols = std::nullopt;
  auto v = NewViewerEnrollment(config, nativeOptions());
  ASSERT_TRUE(v) << v.error().text();
  // Each PEM newline becomes the two characters backslash and n in JSON; at += 2 steps past the
  // inserted pair.
  std::string quoted = pem;
  for (std::size_t at = 0; (at = quoted.find('\n', at)) != std::string::npos; at += 2)
    quoted.replace(at, 1, "\\n");
  // In the golden, keys come out as "Z", "a", "b" (byte order puts uppercase first),
  // nativeProtocols encodes as null, and there is no windows member.
  std::string want =
      R"({"formatVersion":1,"mode":"development","platform":"linux-amd64","projectId":"plant-7",)"
      R"("profileId":"line.a","releaseRoot":"/opt/zorv-runtime/releases",)"
      R"("trustedKeys":{"Z":"@","a":"@","b":"@"},"backendProtocols":["1"],"nativeProtocols":null,)"
      R"("backendUid":1500,"rendererUid":1600,"nativeSocketDirectory":"/run/zorv-native",)"
      R"("webUrl":"http://127.0.0.1:8080"})";
  // Each @ is replaced by the escaped PEM; stepping by quoted.size() skips over the inserted text.
  for (std::size_t at = 0; (at = want.find('@', at)) != std::string::npos; at += quoted.size()) {
    want.replace(at, 1, quoted);
  }
  EXPECT_EQ(json::encode(*v), want);
}

}  // namespace
}  // namespace zorv::manager
