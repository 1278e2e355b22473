/*
 * Unit tests for the Linux Viewer helpers: environment filtering, renderer command building,
 * native arguments, native-protocol reload steps, stopping a renderer, and choosing the release.
 * ScopedEnv sets and restores process variables around a test, because viewerEnvironment reads
 * getenv directly. enrollmentAt builds a development enrollment with native protocols {31,32,33},
 * which the tests then edit field by field. The stop tests use a ChildDouble whose signal function
 * raises done on a chosen signal, plus one real shell child that ignores SIGTERM. The release
 * tests lay signed managed releases under a test tree and rewrite current.json for each case.
 */
#include "runtime/manager/supervision/viewer_linux.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/supervision/viewer.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/signing_keys.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;
using fs::testing::writeFile;

// Gives "ok" or the error text for both Status and Result, so success and refusal share one
// comparison.
template <class T>
std::string textOf(const T& r) {
  return r ? "ok" : r.error().text();
}

// backendUid 1500, the socket directory and the URL appear verbatim in the expected native and web
// arguments below.
ViewerEnrollment enrollmentAt(const std::string& releaseRoot) {
  ViewerEnrollment v;
  v.formatVersion = 1;
  v.mode = "development";
  v.platform = "linux-amd64";
  v.projectId = "plant-7";
  v.profileId = "line.a";
  v.releaseRoot = releaseRoot;
  v.nativeProtocols = std::vector<json::Int>{31, 32, 33};
  v.backendUid = 1500;
  v.rendererUid = 65534;
  v.nativeSocketDirectory = "/run/zorv-native";
  v.webUrl = "http://127.0.0.1:8080";
  return v;
}

// Sets the variables for the test's span and puts the old values back.
class ScopedEnv {
 public:
  // Records each name's prior value (nullopt when unset) before changing it; a null value unsets
  // the name instead of setting it.
  explicit ScopedEnv(std::vector<std::pair<std::string, const char*>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value, 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Puts back each saved value and unsets names that were unset before.
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Mixes set, empty and unset session variables with others the Viewer must drop (LD_PRELOAD,
// ZORV_X) and a PATH it must replace.
const std::vector<std::pair<std::string, const char*>> kSession = {
    {"HOME", "/home/desk"},
    {"LANG", "it_IT.UTF-8"},
    {"LC_ALL", nullptr},
    {"DISPLAY", ""},
    {"WAYLAND_DISPLAY", "wayland-0"},
    {"XAUTHORITY", nullptr},
    {"XDG_RUNTIME_DIR", "/run/user/65534"},
    {"XDG_SESSION_TYPE", "wayland"},
    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/65534/bus"},
    {"LD_PRELOAD", "/x.so"},
    {"ZORV_X", "1"},
    {"PATH", "/evil"}};

// The fixed PATH comes first, then the set and non-empty session variables in viewerEnvironment's
// order; DISPLAY (empty), LC_ALL and XAUTHORITY (unset) are absent.
const std::vector<std::string> kSessionEnv = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                              "HOME=/home/desk",
                                              "LANG=it_IT.UTF-8",
                                              "WAYLAND_DISPLAY=wayland-0",
                                              "XDG_RUNTIME_DIR=/run/user/65534",
                                              "XDG_SESSION_TYPE=wayland",
                                              "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus"};

TEST(ViewerEnvironment, PassesOnlyTheSessionVariablesInTheirOrder) {
  ScopedEnv env(kSession);
  EXPECT_EQ(viewerEnvironment(), kSessionEnv);
}

class RendererCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    release.name = "build-1-0123456789abcdef";
    release.manifest = testing::managedManifest({"plant-7", "line.a"}, "build-1");
    // The release directory sits under the enrollment's release root, where rendererCommand joins
    // the release name.
    dir = t / "releases/" + release.name;
    std::filesystem::create_directories(dir + "/bin");
    // Both renderers are regular executable files, so the lstat check passes until a case replaces
    // one.
    writeFile(dir + "/bin/zorv-webview", "#!/bin/sh\n", 0755);
    writeFile(dir + "/bin/zorv-hmi", "#!/bin/sh\n", 0755);
  }
  // Unwraps only the command from PreparedRenderer and passes errors through unchanged.
  Result<process::Command> command() {
    auto prepared = rendererCommand("/state", enrollment, release);
    if (!prepared) return fail(prepared.error());
    return std::move(prepared->command);
  }
  // Each call sets both runtime fields, so neither carries over from the previous case.
  void renderer(const std::string& name, bool fullscreen = false) {
    release.manifest.runtime->defaultRenderer = name;
    release.manifest.runtime->nativeFullscreen = fullscreen;
  }

  fs::testing::TestTree t;
  ViewerEnrollment enrollment = enrollmentAt(t / "releases");
  Release release;
  std::string dir;
};

TEST_F(RendererCommand, ChoosesThePackagedRendererOfTheContract) {
  ScopedEnv env(kSession);
  struct Case {
    const char* name;
    std::string renderer;
    bool fullscreen;
    std::string program;
    std::vector<std::string> args;
  };
  // Web ignores fullscreen; native appends --fullscreen after its shared arguments.
  const std::vector<Case> cases = {
      {"web", "web", false, "/bin/zorv-webview", {"--state", "/state", "--url", "http://127.0.0.1:8080"}},
      {"web ignores fullscreen",
       "web",
       true,
       "/bin/zorv-webview",
       {"--state", "/state", "--url", "http://127.0.0.1:8080"}},
      {"native",
       "native",
       false,
       "/bin/zorv-hmi",
       {"--state", "/state", "--socket", "/run/zorv-native", "--backend-uid", "1500"}},
      {"native fullscreen",
       "native",
       true,
       "/bin/zorv-hmi",
       {"--state", "/state", "--socket", "/run/zorv-native", "--backend-uid", "1500", "--fullscreen"}},
  };
  for (const auto& c : cases) {
    renderer(c.renderer, c.fullscreen);
    auto cmd = command();
    ASSERT_TRUE(cmd) << c.name << ": " << cmd.error().text();
    EXPECT_EQ(cmd->program, dir + c.program) << c.name;
    EXPECT_EQ(cmd->args, c.args) << c.name;
    EXPECT_EQ(cmd->dir, dir) << c.name;
    EXPECT_EQ(cmd->env, kSessionEnv) << c.name;
    // rendererCommand sets no credential on the command.
    EXPECT_FALSE(cmd->credential) << c.name;
  }
}

TEST_F(RendererCommand, LibraryPathOnlyForALibraryDirectory) {
  // Unsets every session variable, so the environment holds only PATH plus LD_LIBRARY_PATH when it
  // applies.
  ScopedEnv env({{"HOME", nullptr},
                 {"LANG", nullptr},
                 {"WAYLAND_DISPLAY", nullptr},
                 {"XDG_RUNTIME_DIR", nullptr},
                 {"XDG_SESSION_TYPE", nullptr},
                 {"DBUS_SESSION_BUS_ADDRESS", nullptr},
                 {"DISPLAY", nullptr},
                 {"LC_ALL", nullptr},
                 {"XAUTHORITY", nullptr}});
  const std::vector<std::string> bare = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  const std::vector<std::string> withLib = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                            "LD_LIBRARY_PATH=" + dir + "/lib"};
  struct Case {
    const char* name;
    std::function<void()> place;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no lib", [] {}, bare},
      {"lib file", [&] { writeFile(dir + "/lib", "x"); }, bare},
      {"lib directory", [&] { std::filesystem::create_directory(dir + "/lib"); }, withLib},
      {"lib link to a directory",
       [&] {
         std::filesystem::create_directory(t / "shared-lib");
         std::filesystem::create_directory_symlink(t / "shared-lib", dir + "/lib");
       },
       withLib},
      {"dangling lib link", [&] { std::filesystem::create_symlink(t / "none", dir + "/lib"); }, bare},
  };
  for (const auto& c : cases) {
    // remove_all removes a lib link itself without following it, so each case starts with no lib
    // entry.
    std::filesystem::remove_all(dir + "/lib");
    c.place();
    auto cmd = command();
    ASSERT_TRUE(cmd) << c.name << ": " << cmd.error().text();
    EXPECT_EQ(cmd->env, c.want) << c.name;
  }
}

TEST_F(RendererCommand, RefusesWhatItCannotStart) {
  constexpr const char* kMissing = "selected packaged renderer missing";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"other renderer", [&] { renderer("remote"); }, "selected renderer unsupported"},
      {"missing", [&] { std::filesystem::remove(dir + "/bin/zorv-webview"); }, kMissing},
      {"linked",
       [&] {
         std::filesystem::remove(dir + "/bin/zorv-webview");
         std::filesystem::create_symlink(dir + "/bin/zorv-hmi", dir + "/bin/zorv-webview");
       },
       kMissing},
      {"directory",
       [&] {
         std::filesystem::remove(dir + "/bin/zorv-webview");
         std::filesystem::create_directory(dir + "/bin/zorv-webview");
       },
       kMissing},
      {"windows accounts",
       [&] {
         enrollment.windows = ViewerWindowsAccounts{"S-1", "S-2"};
       },
       "Windows viewer overrides are unavailable on Linux"},
      {"compiled release without its graph", [&] { release.manifest.formatVersion = 5; },
       "lstat " + dir + "/compiled-presentation.json: no such file or directory"},
  };
  for (const auto& c : cases) {
    // Rebuilds the release tree and the enrollment for each case, so one case's change never
    // reaches the next.
    std::filesystem::remove_all(dir);
    SetUp();
    enrollment = enrollmentAt(t / "releases");
    c.change();
    EXPECT_EQ(textOf(command()), c.want) << c.name;
  }
}

TEST(ViewerNativeArguments, WindowsMemberIsRefused) {
  ViewerEnrollment v = enrollmentAt("/r");
  auto args = viewerNativeArguments("/s", v);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"--state", "/s", "--socket", "/run/zorv-native", "--backend-uid",
                                             "1500"}));
  // Even an empty ViewerWindowsAccounts counts as present and is refused.
  v.windows = ViewerWindowsAccounts{};
  EXPECT_EQ(textOf(viewerNativeArguments("/s", v)), "Windows viewer overrides are unavailable on Linux");
}

TEST(ViewerNativeCompatibilityReload, OnlyTheProtocolStepsAndTheirRollbacks) {
  using P = std::vector<json::Int>;
  struct Case {
    P from;
    P to;
    bool want;
  };
  // Every listed table step passes; refusals include identical sets, a reordered set, an empty
  // start and jumps the table lacks.
  const std::vector<Case> steps = {
      {{31}, {31, 32}, true},
      {{31, 32}, {31}, true},
      {{31}, {31, 32, 33}, true},
      {{31, 32}, {31, 32, 33}, true},
      {{31, 32, 33}, {31}, true},
      {{31, 32, 33}, {31, 32}, true},
      {{31, 32, 33}, {31, 32, 33, 34}, true},
      {{31, 32, 33, 34}, {31, 32, 33}, true},
      {{31}, {31}, false},
      {{31}, {32}, false},
      {{31}, {33}, false},
      {{31}, {34}, false},
      {{31}, {31, 32, 33, 34}, false},
      {{31, 32}, {32, 31}, false},
      {{31, 32, 33, 34}, {31}, false},
      {{}, {31}, false},
  };
  for (const auto& c : steps) {
    ViewerEnrollment a = enrollmentAt("/r");
    ViewerEnrollment b = a;
    a.nativeProtocols = c.from;
    b.nativeProtocols = c.to;
    EXPECT_EQ(viewerNativeCompatibilityReload(a, b), c.want)
        << ::testing::PrintToString(c.from) << " -> " << ::testing::PrintToString(c.to);
  }
  // Each entry changes one other field while the protocols make a valid step
  // {31,32,33}->{31,32,33,34}, so only that field can cause the refusal.
  const std::vector<std::pair<const char*, std::function<void(ViewerEnrollment&)>>> others = {
      {"renderer uid", [](ViewerEnrollment& v) { v.rendererUid = 1000; }},
      {"backend uid", [](ViewerEnrollment& v) { v.backendUid = 1; }},
      {"project", [](ViewerEnrollment& v) { v.projectId = "plant-8"; }},
      {"release root", [](ViewerEnrollment& v) { v.releaseRoot = "/r2"; }},
      {"keys",
       [](ViewerEnrollment& v) {
         v.trustedKeys = std::map<std::string, std::string>{{"k", "p"}};
       }},
      {"socket", [](ViewerEnrollment& v) { v.nativeSocketDirectory = "/run/other"; }},
      {"address", [](ViewerEnrollment& v) { v.webUrl = "http://127.0.0.1:8081"; }},
      {"mode", [](ViewerEnrollment& v) { v.mode = "production"; }},
  };
  for (const auto& [name, change] : others) {
    ViewerEnrollment a = enrollmentAt("/r");
    ViewerEnrollment b = a;
    b.nativeProtocols = P{31, 32, 33, 34};
    change(b);
    EXPECT_FALSE(viewerNativeCompatibilityReload(a, b)) << name;
  }
  ViewerEnrollment elsewhere = enrollmentAt("/r");
  // A platform other than linux-amd64 is refused even for a valid step with every other field
  // equal.
  elsewhere.platform = "windows-amd64";
  ViewerEnrollment next = elsewhere;
  next.nativeProtocols = P{31, 32, 33, 34};
  EXPECT_FALSE(viewerNativeCompatibilityReload(elsewhere, next)) << "platform";
}

// A renderer double: records the signals and raises done on the one it
// dies of, if any.
struct ChildDouble {
  // With diesOf 0 no signal matches, so done is never raised and stopViewer runs out both waits.
  explicit ChildDouble(int dies) : diesOf(dies) {
    child.signal = [this](int sig) {
      signals.push_back(sig);
      // Raising inside signal means done is already set by the time stopViewer starts waiting.
      if (sig == this->diesOf) child.done.raise();
      return Status{};
    };
  }
  int diesOf;
  std::vector<int> signals;
  viewerChild child;
};

TEST(StopViewer, EscalatesAndReportsWhatItTook) {
  struct Case {
    const char* name;
    int diesOf;
    bool alreadyDone;
    std::string want;
    std::vector<int> signals;
  };
  const std::vector<Case> cases = {
      {"ended before", SIGTERM, true, "ok", {}},
      {"ends on SIGTERM", SIGTERM, false, "ok", {SIGTERM}},
      {"needs SIGKILL",
       SIGKILL,
       false,
       "renderer required forced termination; backend owns command drain",
       {SIGTERM, SIGKILL}},
      {"never confirms", 0, false, "renderer exit unconfirmed", {SIGTERM, SIGKILL}},
  };
  for (const auto& c : cases) {
    ChildDouble d(c.diesOf);
    // An already raised done makes stopViewer return without sending anything.
    if (c.alreadyDone) d.child.done.raise();
    // A renderer that ends on SIGTERM has a minute for it, which a wait
    // that missed its end would run out before sending SIGKILL; one that
    // ignores SIGTERM has no graceful wait at all, so that the time taken
    // is the wait after SIGKILL alone.
    auto [ctx, cancel] = Context::background().withTimeout(c.diesOf == SIGTERM ? 1min : 0min);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(textOf(stopViewer(ctx, &d.child)), c.want) << c.name;
    EXPECT_EQ(d.signals, c.signals) << c.name;
    // Only an unconfirmed exit waits out the 3 s after SIGKILL; a wait that
    // long cannot end sooner, while a confirmed one waits for nothing.
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.diesOf == 0 ? 30s : 3s) << c.name;
  }
  // A null child counts as success.
  EXPECT_TRUE(stopViewer(Context::background(), nullptr));
}

// The real signal path: a renderer that ignores SIGTERM is killed once the
// graceful wait ends.
TEST(StopViewer, KillsARendererThatIgnoresTerm) {
  // The shell ignores TERM, writes "ready" once the trap is set, then sleeps far beyond the test's
  // waits.
  process::Command cmd{.program = "/bin/sh", .args = {"-c", "trap '' TERM; echo ready; sleep 30"}};
  int fds[2];
  // The parent closes its write end after start, so the read below returns once the child writes
  // "ready".
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto started = process::start(cmd, {.output = fds[1]});
  ::close(fds[1]);
  ASSERT_TRUE(started) << started.error().text();
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);  // the trap is in place
  ::close(fds[0]);
  // Shared by the signal function and the waiter thread, so the child outlives both.
  auto proc = std::make_shared<process::Child>(std::move(*started));
  viewerChild child;
  child.signal = [proc](int sig) { return proc->signal(sig); };
  // Acts as the Viewer's waiter: it sets err and only then raises done, the order viewerChild
  // requires.
  std::jthread waiter([proc, &child] {
    auto [bounded, cancel] = Context::background().withTimeout(10s);
    auto st = proc->wait(bounded);
    child.err = st ? st->err() : Status(fail(st.error()));
    child.done.raise();
  });
  // A 200 ms graceful wait that the trapped TERM outlasts, so stopViewer must send SIGKILL.
  auto [ctx, cancel] = Context::background().withTimeout(200ms);
  EXPECT_EQ(textOf(stopViewer(ctx, &child)),
            "renderer required forced termination; backend owns command drain");
  waiter.join();
  // The waiter's error for a child ended by SIGKILL.
  EXPECT_EQ(textOf(child.err), "signal: killed");
}

class ViewerReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    config = testing::withRootsUnder(testing::validConfig(), t.path());
    config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    std::filesystem::create_directories(config.releaseRoot);
    ASSERT_EQ(::chmod(config.releaseRoot.c_str(), 0755), 0);
    // The enrollment shares keys and protocols with config, so viewerConfig reproduces the checks
    // the releases were laid against.
    enrollment = enrollmentAt(config.releaseRoot);
    enrollment.trustedKeys = config.trustedKeys;
    enrollment.backendProtocols = config.backendProtocols;
    enrollment.nativeProtocols = config.nativeProtocols;
  }
  testing::ManagedRelease lay(const std::string& buildId,
                              std::optional<std::vector<std::string>> features = std::nullopt) {
    testing::ManagedReleaseSpec spec;
    spec.buildId = buildId;
    spec.payload.emplace_back("bin/zorv-webview", "#!/bin/sh\nexit 0\n");
    // The report's contract must agree with the manifest's.
    spec.editReport = [features](BuildReport& r) { r.runtime.requiredManagerFeatures = features; };
    spec.editManifest = [features](Manifest& m) { m.runtime->requiredManagerFeatures = features; };
    return testing::layManagedRelease(config, signer, spec);
  }
  void point(const std::string& name, const std::string& buildId, const std::string& sha, int version = 1) {
    writeFile(config.releaseRoot + "/current.json",
              json::encode(LaunchPointer{version, name, buildId, sha, "op-1"}));
  }

  fs::testing::TestTree t{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config;
  ViewerEnrollment enrollment;
};

TEST_F(ViewerReleaseTest, ShowsOnlyThePointedAndValidRelease) {
  const auto one = lay("build-1");
  const auto two = lay("build-2");
  // build-3 requires managed-host-control-v1, and a case below shows the Viewer still accepts it.
  const auto hostControl = lay("build-3", std::vector<std::string>{"managed-host-control-v1"});
  constexpr const char* kInvalid = "viewer launch pointer invalid";
  constexpr const char* kMismatch = "viewer selected release checksum mismatch";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;  // "ok:<name>" or the error
  };
  std::string upper = one.manifestSha256;
  // The same digest in upper case, which lowerHex64 refuses.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<Case> cases = {
      {"valid", [&] { point(one.name, "build-1", one.manifestSha256); }, "ok:" + one.name},
      {"format 2", [&] { point(one.name, "build-1", one.manifestSha256, 2); }, kInvalid},
      {"upper-case digest", [&] { point(one.name, "build-1", upper); }, kInvalid},
      {"parent name", [&] { point("../x", "build-1", one.manifestSha256); }, kInvalid},
      {"digest of another release", [&] { point(one.name, "build-1", two.manifestSha256); }, kMismatch},
      {"build id of another release", [&] { point(one.name, "build-2", one.manifestSha256); }, kMismatch},
      {"host-control release is shown",
       [&] { point(hostControl.name, "build-3", hostControl.manifestSha256); }, "ok:" + hostControl.name},
  };
  for (const auto& c : cases) {
    // Each case rewrites current.json before the read, so cases do not depend on one another.
    c.arrange();
    auto got = viewerRelease(Context::background(), enrollment);
    EXPECT_EQ(got ? "ok:" + got->name : got.error().text(), c.want) << c.name;
  }

  // A changed payload byte is the validator's own error, unchanged.
  point(one.name, "build-1", one.manifestSha256);
  // Changing a payload file after laying makes validation fail. The error must equal
  // validateReleaseWithPolicy's with an accept-all policy, showing the failure comes from the
  // validator and not from the pointer checks.
  writeFile(one.dir + "/web/index.html", "<html></html>!");
  auto damaged = viewerRelease(Context::background(), enrollment);
  auto validator = validateReleaseWithPolicy(
      Context::background(), one.name, viewerTrustPath, [](const Manifest&) { return ok(); }, config);
  ASSERT_FALSE(damaged);
  ASSERT_FALSE(validator);
  EXPECT_EQ(damaged.error().text(), validator.error().text());
}

}  // namespace
}  // namespace zorv::manager
