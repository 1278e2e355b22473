/*
 * Tests the compiled Viewer functions against signed releases laid in a temporary release root.
 * The fixture builds a Viewer enrollment from the same config and lays each release with a fresh
 * project revision. It also writes the launch and presentation pointers that viewerRelease
 * resolves through. Renderer tests check the exact program, arguments, working directory,
 * environment and inherited descriptors, and that every refusal leaves the process's descriptor
 * count unchanged. The last test runs viewerSelectionBytes over pointer files of each shape, in a
 * fresh tree per case.
 */
#include "runtime/manager/compiled/compiled_viewer.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/compiled/compiled_activation.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/compatibility.hpp"
#include "runtime/manager/supervision/viewer.hpp"
#include "tests/support/compiled_promotion.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace fsys = std::filesystem;
using fs::testing::writeFile;
using testing::GraphKind;

// Open descriptors of this process.
std::size_t openDescriptors() {
  // Counts the entries of /proc/self/fd. The listing's own descriptor is counted every time, so
  // two counts still compare.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fsys::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string targetOf(const fs::File& f) {
  // The path a descriptor refers to, read from its /proc link.
  return fsys::read_symlink("/proc/self/fd/" + std::to_string(f.fd()));
}

// Compiled releases under a release root and the Viewer enrollment that
// shows them.
class CompiledViewerTest : public ::testing::Test {
 public:
  void SetUp() override {
    config = testing::withRootsUnder(testing::validConfig(), t.path());
    config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    fsys::create_directories(config.releaseRoot);
    // The enrollment mirrors the config's identity, release root, keys and protocols; the uid,
    // socket directory and URL show up in the renderer arguments.
    enrollment.formatVersion = 1;
    enrollment.mode = "development";
    enrollment.platform = "linux-amd64";
    enrollment.projectId = config.identity.projectId;
    enrollment.profileId = config.identity.profileId;
    enrollment.releaseRoot = config.releaseRoot;
    enrollment.trustedKeys = config.trustedKeys;
    enrollment.backendProtocols = config.backendProtocols;
    enrollment.nativeProtocols = config.nativeProtocols;
    enrollment.backendUid = 1500;
    enrollment.nativeSocketDirectory = "/run/zorv-native";
    enrollment.webUrl = "http://127.0.0.1:8080";
  }

  testing::CompiledRelease lay(GraphKind kind, testing::CompiledReleaseSpec spec = {}) {
    spec.kind = kind;
    // Each release gets the next revision, so no two laid releases share a manifest.
    const json::Int revision = ++made;
    // Pages differ from release to release; the engine stays the same.
    if (kind == GraphKind::web) spec.files.emplace("web/app.js", "app " + std::to_string(revision));
    // The caller's edit is applied last, after the revision and, for Linux native, the native
    // qualification.
    auto edit = spec.editManifest;
    // Captured by value, so the stored edit does not refer to this call's locals.
    spec.editManifest = [=](Manifest& m) {
      m.projectRevision = revision;
      if (kind == GraphKind::linuxNative) testing::qualifyNative(m);
      if (edit) edit(m);
    };
    return testing::layCompiledRelease(config, signer, spec);
  }

  Result<PreparedRenderer> command(const Release& release) {
    return compiledRendererCommand("/state", enrollment, release);
  }

  void launch(const testing::CompiledRelease& r) {
    // The launch pointer names the backend by name, build and manifest digest.
    writeFile(config.releaseRoot + "/current.json",
              json::encode(LaunchPointer{1, r.release.name, r.release.manifest.buildId,
                                         r.release.manifestSha256, "op-1"}));
  }
  void present(const PresentationPointer& p) {
    // Written read-only, 0444.
    writeFile(config.releaseRoot + "/presentation-current.json", json::encode(p), 0444);
  }
  static PresentationPointer pointer(const testing::CompiledRelease& shown,
                                     const testing::CompiledRelease& backend) {
    // A pointer binding shown to backend. Its digest is shown's, and its base holds that digest,
    // shown's presentation id and generation 1.
    return {.formatVersion = 1,
            .releaseName = shown.release.name,
            .backendReleaseName = backend.release.name,
            .manifestSha256 = shown.release.manifestSha256,
            .base = {shown.release.manifestSha256, shown.graph.presentationId, 1}};
  }

  fs::testing::TestTree t{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config;
  ViewerEnrollment enrollment;
  json::Int made = 0;
};

TEST_F(CompiledViewerTest, WebHostOfThePayloadRunsInTheReleaseDirectory) {
  const auto r = lay(GraphKind::web);
  // A library directory is no reason for a library path here.
  fsys::create_directories(r.release.dir + "/payload/lib");
  auto got = command(r.release.release());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->command.program, r.release.dir + "/payload/bin/zorv-webview");
  EXPECT_EQ(got->command.args,
            (std::vector<std::string>{"--state", "/state", "--url", "http://127.0.0.1:8080"}));
  EXPECT_EQ(got->command.dir, r.release.dir);
  // An extra library directory in the payload must not change the environment from
  // viewerEnvironment().
  EXPECT_EQ(got->command.env, viewerEnvironment());
  EXPECT_TRUE(got->inherited.empty());
}

TEST_F(CompiledViewerTest, NativeLauncherIsHandedItsAdmissionRecordAndModuleDirectory) {
  const auto r =
      lay(GraphKind::linuxNative, {.editManifest = [](Manifest& m) { m.runtime->nativeFullscreen = true; }});
  auto got = command(r.release.release());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->command.program, r.release.dir + "/payload/native/bin/launcher");
  // Shared arguments first, then --fullscreen, then the two descriptor arguments.
  EXPECT_EQ(
      got->command.args,
      (std::vector<std::string>{"--state", "/state", "--socket", "/run/zorv-native", "--backend-uid", "1500",
                                "--fullscreen", "--admission-fd", "3", "--module-directory-fd", "4"}));
  EXPECT_EQ(got->command.dir, r.release.dir);
  EXPECT_EQ(got->command.env, viewerEnvironment());
  ASSERT_EQ(got->inherited.size(), 2u);
  // The graph's ABI 2 takes the Viewer's own record.
  EXPECT_EQ(targetOf(got->inherited[0]), r.release.dir + "/viewer-admission.bin");
  EXPECT_EQ(targetOf(got->inherited[1]), r.release.dir + "/payload/native");
}

TEST_F(CompiledViewerTest, RefusalsOpenNothingAndLeaveNothingOpen) {
  struct Case {
    std::string name;
    std::function<Release(CompiledViewerTest&)> setup;
    std::string want;
  };
  // Each setup returns the release to render and may change the fixture. want is the exact error,
  // with {dir} standing for the release directory.
  const std::vector<Case> cases = {
      {"web default, native graph",
       [](auto& f) {
         Release r = f.lay(GraphKind::linuxNative).release.release();
         r.manifest.runtime->defaultRenderer = "web";
         return r;
       },
       // The graph's own gate already refuses a Web default without its host.
       "local Web renderer is missing from compiled graph"},
      {"native default, web graph",
       [](auto& f) {
         Release r = f.lay(GraphKind::web).release.release();
         r.manifest.runtime->defaultRenderer = "native";
         return r;
       },
       "compiled native renderer absent"},
      {"Windows native graph", [](auto& f) { return f.lay(GraphKind::windowsNative).release.release(); },
       "compiled Windows Native renderer requires its enrolled Windows AMD64 host"},
      {"admission record group-writable in production",
       [](auto& f) {
         const auto r = f.lay(GraphKind::linuxNative);
         f.enrollment.mode = "production";
         // The release renders while its record is owner-only, so the 0664 mode alone causes the
         // refusal.
         EXPECT_TRUE(f.command(r.release.release()));
         ::chmod((r.release.dir + "/viewer-admission.bin").c_str(), 0664);
         return r.release.release();
       },
       "production manager config/code/state path is not root protected"},
      {"module directory missing",
       [](auto& f) {
         const auto r = f.lay(GraphKind::linuxNative);
         fsys::remove_all(r.release.dir + "/payload/native");
         return r.release.release();
       },
       "open {dir}/payload/native: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset each round, since the production case changes the mode.
    enrollment.mode = "development";
    const Release release = c.setup(*this);
    // Counting before and after the call shows that a refused command closes whatever it opened.
    const std::size_t before = openDescriptors();
    auto got = command(release);
    EXPECT_EQ(openDescriptors(), before);
    ASSERT_FALSE(got);
    std::string want = c.want;
    if (auto at = want.find("{dir}"); at != std::string::npos) {
      want.replace(at, 5, config.releaseRoot + "/" + release.name);
    }
    // A want starting with * is matched as a substring of the error.
    if (want.front() == '*') {
      EXPECT_NE(got.error().text().find(want.substr(1)), std::string::npos) << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), want);
    }
  }
}

TEST_F(CompiledViewerTest, ThePresentationPointerSelectsWhatIsShownForItsBackend) {
  const auto backend = lay(GraphKind::web);
  const auto shown = lay(GraphKind::web);
  launch(backend);
  // Resolves through the enrollment's launch and presentation pointers, giving the release name or
  // the error.
  const auto resolve = [&] {
    auto got = viewerRelease(Context::background(), enrollment);
    return got ? got->name : got.error().text();
  };
  EXPECT_EQ(resolve(), backend.release.name);
  auto other = pointer(shown, backend);
  // A pointer bound to another backend's name is ignored, and the backend stays shown.
  other.backendReleaseName = shown.release.name;
  present(other);
  EXPECT_EQ(resolve(), backend.release.name);
  present(pointer(shown, backend));
  EXPECT_EQ(resolve(), shown.release.name);

  // A damaged presentation release fails as its validation does.
  const std::string page = shown.release.dir + "/payload/bin/zorv-webview";
  std::string bytes = fs::testing::slurp(page);
  // Flipping one bit of the shown release's host makes its validation fail, and viewerRelease
  // returns that same error.
  bytes[0] ^= 1;
  writeFile(page, bytes);
  const Config viewer = viewerConfig(enrollment);
  auto direct = validateReleaseWithPolicy(
      Context::background(), shown.release.name, viewerTrustPath,
      [&](const Manifest& m) { return compatibleManifest(viewer, false, m); }, viewer);
  ASSERT_FALSE(direct);
  EXPECT_EQ(resolve(), direct.error().text());
}

TEST_F(CompiledViewerTest, APresentationOfAnotherScopeOrEngineIsNotShown) {
  const auto backend = lay(GraphKind::web);
  launch(backend);
  const std::string otherBuild(64, 'd');
  // Both the build and the control contract differ, but the scope check runs first and reports
  // scope.
  const auto build =
      lay(GraphKind::web, {.editGraph = [&](presentation::Manifest& g) { g.controlContractId = otherBuild; },
                           .editManifest = [&](Manifest& m) { m.buildId = otherBuild; }});
  // A different host file; the expected error shows that this release's engine differs from the
  // backend's.
  const auto engine = lay(GraphKind::web, {.files = {{"bin/zorv-webview", "another host"}}});
  const auto same = lay(GraphKind::web);
  struct Case {
    std::string name;
    PresentationPointer pointer;
    std::string want;
  };
  // Same release, but both digest members name a digest it does not have.
  auto digest = pointer(same, backend);
  digest.manifestSha256 = digest.base.releaseId = std::string(64, 'f');
  auto presentationId = pointer(same, backend);
  // Same release, but the base holds a presentation id its graph does not have.
  presentationId.base.presentationId = std::string(64, 'e');
  const std::vector<Case> cases = {
      {"another build", pointer(build, backend), "viewer presentation/backend scope differs"},
      {"another digest", digest, "viewer presentation/backend scope differs"},
      {"another engine", pointer(engine, backend), "viewer presentation/backend engine differs"},
      {"another presentation", presentationId, "viewer presentation/backend engine differs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    present(c.pointer);
    auto got = viewerRelease(Context::background(), enrollment);
    EXPECT_EQ(got ? got->name : got.error().text(), c.want);
  }
}

TEST(ViewerSelectionBytes, FingerprintsBothPointersWithoutBlocking) {
  // Pointer contents are raw bytes here; nothing in them is parsed.
  const std::string launch = R"({"formatVersion":1,"releaseName":"r1"})";
  const std::string presentation = "{\"formatVersion\":1}\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> place;
    std::string want;  // the bytes, or the error text
  };
  auto withLaunch = [&](const std::string& root) { writeFile(root + "/current.json", launch); };
  auto presentationAt = [](const std::string& root) { return root + "/presentation-current.json"; };
  // The presentation pointer may be exactly 65536 bytes, while a 65537-byte launch pointer is
  // refused.
  const std::vector<Case> cases = {
      {"launch only", withLaunch, launch + std::string(1, '\0')},
      {"both",
       [&](const std::string& root) {
         withLaunch(root);
         writeFile(presentationAt(root), presentation);
       },
       launch + std::string(1, '\0') + presentation},
      {"no launch pointer", [&](const std::string& root) { writeFile(presentationAt(root), presentation); },
       "lstat <root>/current.json: no such file or directory"},
      {"empty launch pointer", [](const std::string& root) { writeFile(root + "/current.json", ""); },
       "regular bounded file required: current.json"},
      {"launch pointer over 64 KiB",
       [](const std::string& root) { writeFile(root + "/current.json", std::string(65537, ' ')); },
       "regular bounded file required: current.json"},
      {"presentation pointer of 64 KiB",
       [&](const std::string& root) {
         withLaunch(root);
         writeFile(presentationAt(root), std::string(65536, ' '));
       },
       launch + std::string(1, '\0') + std::string(65536, ' ')},
      {"empty presentation pointer",
       [&](const std::string& root) {
         withLaunch(root);
         writeFile(presentationAt(root), "");
       },
       "regular bounded file required: presentation-current.json"},
      {"presentation pointer as a link",
       [&](const std::string& root) {
         withLaunch(root);
         writeFile(root + "/real.json", presentation);
         std::filesystem::create_symlink(root + "/real.json", presentationAt(root));
       },
       "regular bounded file required: presentation-current.json"},
      {"presentation pointer as a FIFO",
       [&](const std::string& root) {
         withLaunch(root);
         // A FIFO with no writer is refused rather than read, so the call returns at once.
         ASSERT_EQ(::mkfifo(presentationAt(root).c_str(), 0644), 0);
       },
       "regular bounded file required: presentation-current.json"},
  };
  for (const auto& c : cases) {
    // A fresh tree per case keeps one case's files out of the next.
    fs::testing::TestTree t;
    c.place(t.path());
    auto got = viewerSelectionBytes(t.path());
    std::string want = c.want;
    // <root> in an expected message stands for this case's tree path.
    if (auto at = want.find("<root>"); at != std::string::npos) want.replace(at, 6, t.path());
    EXPECT_EQ(got ? *got : got.error().text(), want) << c.name;
  }
}

}  // namespace
}  // namespace zorv::manager
