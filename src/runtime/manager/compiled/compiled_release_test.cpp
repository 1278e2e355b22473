/*
 * Tests compiled promotion and validation against a temporary release root, a test manager and an
 * Ed25519 test signer. CompiledPromotionTest stages a fresh payload per promotion, lists workspace
 * leftovers, and runs the compiled check of an installed release with a chosen purpose and trust
 * function. The promotion tests check the sealed layout and its modes, reuse by inode, and report
 * contents. They also inject a failure or a crash at each file-system step beneath the release
 * root, and check the order of the sync and the rename. The validation tests apply one edit per
 * case to a fresh release and expect each rule's message, then cover native contracts by purpose
 * and the production trust walk.
 */
#include "runtime/manager/compiled/compiled_release.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/encoding/encoding.hpp"
#include "base/fs/fault.hpp"
#include "base/time/time.hpp"
#include "core/managerwire/wire_test_support.hpp"
#include "core/presentation/native_admission.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/payload.hpp"
#include "runtime/manager/releases/signing_trust.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/support/compiled_promotion.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/enrollment_fixture.hpp"

namespace zorv::manager {
namespace {

namespace fsys = std::filesystem;
using testing::GraphKind;

// Turns a verdict into "ok" or the error text, so expectations can compare exact messages.
std::string outcome(const Status& s) { return s ? "ok" : s.error().text(); }
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// Uses lstat and keeps the permission and special bits only. A failed lstat records a test failure
// and yields 0 from the zeroed stat.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Comparing inodes shows that a release directory was reused rather than rebuilt or replaced.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Sorted, so comparisons do not depend on directory order.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fsys::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A failed encoding records a test failure and yields an empty string, which then fails the
// comparison it feeds.
std::string recordText(const Result<std::vector<std::uint8_t>>& r) {
  EXPECT_TRUE(r) << outcome(r);
  return r ? std::string(r->begin(), r->end()) : std::string();
}

class CompiledPromotionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = testing::compiledTestManager(t.path(), signer);
    config = manager.config;
  }

  // A Linux native spec also allows native protocol 34 in both the fixture's config and the
  // manager's copy of it. Each call gets its own scratch directory and transfer id: call 1 ends
  // the id in "01", call 10 in "0a".
  testing::CompiledStaging staging(testing::CompiledReleaseSpec spec = {}) {
    if (spec.kind == GraphKind::linuxNative) {
      config.nativeProtocols = std::vector<json::Int>{34};
      manager.config = config;
      spec.editManifest = testing::qualifyNative;
    }
    ++scratches;
    const std::string id = fmt::format("0f8fad5b-d9cb-469f-a165-7086772895{:02x}", scratches);
    return testing::compiledStaging(manager, signer, t.path() + "/scratch-" + std::to_string(scratches), id,
                                    spec);
  }
  Result<Release> promote(const testing::CompiledStaging& s, const Context& ctx = Context::background()) {
    // A new staged payload is produced on every call, so the same staging can be promoted again.
    return promoteCompiled(ctx, manager, s.stagePayload(config), s.transfer, s.built.release.manifest,
                           s.built.graph);
  }
  // The release root's entries other than released directories.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const std::string& name : namesIn(config.releaseRoot)) {
      // Both promotion workspaces and the caller's staging parent use this prefix.
      if (name.starts_with(".compiled-")) out.push_back(name);
    }
    return out;
  }
  // The compiled part's check of an installed release, as the common checks
  // hand it over.
  CompiledReleaseResult check(const std::string& name, releaseValidationPurpose purpose,
                              const TrustCheck& trust = checkTrustedPath) {
    // The manifest bytes, keys and decoded manifest are kept in fixture members, and the check
    // object is built from those members.
    const std::string dir = config.releaseRoot + "/" + name;
    manifestBytes = fs::testing::slurp(dir + "/manifest.json");
    keys = *config.trustedKeys;
    manifest = Manifest{};
    EXPECT_TRUE(strictJSON(manifestBytes, manifest));
    return validateCompiledReleaseForPurpose(Context::background(),
                                             CompiledReleaseCheck{.name = name,
                                                                  .manifestBytes = manifestBytes,
                                                                  .keys = keys,
                                                                  .trust = trust,
                                                                  .config = config,
                                                                  .manifest = this->manifest,
                                                                  .purpose = purpose});
  }

  fs::testing::TestTree t{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config;
  Manager manager;
  // Counts staging calls so that each one gets a distinct scratch path and transfer id.
  int scratches = 0;
  std::string manifestBytes;
  SigningKeys keys;
  Manifest manifest;
};

TEST_F(CompiledPromotionTest, StageBuildsOneSealedReleaseAndReusesIt) {
  struct Case {
    GraphKind kind;
    std::vector<std::string> admissions;
  };
  for (const Case& c :
       {Case{GraphKind::web, {}}, Case{GraphKind::linuxNative, {"admission.bin", "viewer-admission.bin"}}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const testing::CompiledStaging s = staging({.kind = c.kind});
    const std::string staged = s.stagePayload(config);
    auto promoted = promoteCompiled(Context::background(), manager, staged, s.transfer,
                                    s.built.release.manifest, s.built.graph);
    ASSERT_TRUE(promoted) << outcome(promoted);
    EXPECT_EQ(promoted->name, s.built.release.name);
    EXPECT_EQ(promoted->manifestSha256, s.built.release.manifestSha256);
    // The staged payload was moved into the release, not copied.
    EXPECT_FALSE(fsys::exists(staged));
    // The promotion workspace is gone; the one remaining entry is the staging parent.
    EXPECT_EQ(leftovers().size(), 1U) << "only the caller's staging parent";

    std::vector<std::string> top = {"build-report.json",
                                    "compiled-presentation.json",
                                    "compiled-presentation.sig",
                                    "manifest.json",
                                    "manifest.sig",
                                    "payload"};
    top.insert(top.end(), c.admissions.begin(), c.admissions.end());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(namesIn(s.target), top);
    EXPECT_EQ(modeOf(s.target), 0555U);
    for (const std::string& name : top)
      EXPECT_EQ(modeOf(s.target + "/" + name), name == "payload" ? 0555U : 0444U) << name;
    for (const auto& e : fsys::recursive_directory_iterator(s.target + "/payload")) {
      const std::string rel = fsys::relative(e.path(), s.target + "/payload");
      const auto artifact = std::find_if(s.built.graph.artifacts.begin(), s.built.graph.artifacts.end(),
                                         [&](const auto& a) { return a.path == rel; });
      const bool program = artifact != s.built.graph.artifacts.end() &&
                           (artifact->role == "backend" || artifact->role == "webview-host" ||
                            artifact->role == "native-launcher");
      // Directories and the three program roles are 0555; everything else in the payload, unlisted
      // files included, is 0444.
      EXPECT_EQ(modeOf(e.path()), e.is_directory() || program ? 0555U : 0444U) << rel;
    }
    EXPECT_EQ(fs::testing::slurp(s.target + "/manifest.json"), s.built.release.manifestBytes);
    EXPECT_EQ(fs::testing::slurp(s.target + "/compiled-presentation.json"), s.built.graphBytes);
    EXPECT_EQ(fs::testing::slurp(s.target + "/build-report.json"),
              json::encode(compiledReport(s.built.release.manifest, s.built.graph), true) + "\n");
    if (c.kind == GraphKind::linuxNative) {
      const std::string descriptor = s.built.files.at(s.built.graph.native->metadataPath);
      const auto bytes = encoding::bytesOf(descriptor);
      EXPECT_EQ(fs::testing::slurp(s.target + "/admission.bin"),
                recordText(presentation::encodeNativeAdmission(bytes, s.built.release.manifestSha256, 1,
                                                               s.built.graph)));
      EXPECT_EQ(fs::testing::slurp(s.target + "/viewer-admission.bin"),
                recordText(presentation::EncodeNativeViewerAdmission(bytes, s.built.release.manifestSha256,
                                                                     s.built.graph)));
    }

    // Again: validated and reused, not built a second time; the staged
    // payload stays the caller's.
    const ino_t first = inodeOf(s.target);
    const std::string again = s.stagePayload(config);
    auto reused = promoteCompiled(Context::background(), manager, again, s.transfer, s.built.release.manifest,
                                  s.built.graph);
    ASSERT_TRUE(reused) << outcome(reused);
    // The same inode shows the existing release was validated and reused, not rebuilt.
    EXPECT_EQ(inodeOf(s.target), first);
    // On reuse the second staged payload is not consumed.
    EXPECT_TRUE(fsys::exists(again));
    // Clears the root so the next graph kind starts from an empty release root.
    fsys::remove_all(config.releaseRoot);
    fsys::create_directories(config.releaseRoot);
  }
}

TEST_F(CompiledPromotionTest, ReportFollowsTheManifestAndTheGraphInGraphOrder) {
  const testing::CompiledStaging s = staging({.kind = GraphKind::linuxNative});
  const BuildReport r = compiledReport(s.built.release.manifest, s.built.graph);
  EXPECT_EQ(r.formatVersion, 1);
  EXPECT_EQ(r.buildId, s.built.release.manifest.buildId);
  EXPECT_EQ(r.toolchainDigest, s.built.release.manifest.compiler.digest);
  // The fixture's native platform splits at its dash into "linux" and "amd64".
  EXPECT_EQ(r.host, (BuildHost{"linux", "amd64"}));
  ASSERT_EQ(r.artifacts.size(), s.built.graph.artifacts.size());
  for (std::size_t i = 0; i < r.artifacts.size(); ++i) {
    EXPECT_EQ(r.artifacts[i].file, "payload/" + s.built.graph.artifacts[i].path);
    EXPECT_EQ(r.artifacts[i].sha256, s.built.graph.artifacts[i].sha256);
  }
  // This fixture's manifest sets no initialization, so the encoded report must not carry the key.
  EXPECT_EQ(json::encode(r).find("initialization"), std::string::npos);
}

TEST_F(CompiledPromotionTest, AFailedStepBeforeTheRenameLeavesNoReleaseAndNoWorkspace) {
  const testing::CompiledStaging s = staging({.kind = GraphKind::linuxNative});
  std::uint64_t n = 1;
  std::vector<std::uint64_t> released;
  // Arms a failure at step n beneath the release root, for n = 1, 2, and so on, until a run ends
  // without reaching step n; that run must succeed.
  for (;; ++n) {
    const std::string staged = s.stagePayload(config);
    const auto parent = fsys::path(staged).parent_path().filename().string();
    fs::fault::arm({.at = n, .action = fs::fault::Action::fail, .prefix = config.releaseRoot});
    auto r = promoteCompiled(Context::background(), manager, staged, s.transfer, s.built.release.manifest,
                             s.built.graph);
    // Reaching step n means the injected failure fired during this run.
    const bool reached = fs::fault::counted() >= n;
    fs::fault::disarm();
    if (!reached) {
      ASSERT_TRUE(r) << outcome(r);
      break;
    }
    EXPECT_FALSE(r) << n;
    // The staging parent is the caller's to remove; after that, no workspace may remain.
    fsys::remove_all(fsys::path(staged).parent_path());
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << n;
    // A release left behind by a failed run must still pass device validation.
    if (fsys::exists(s.target)) {
      released.push_back(n);
      EXPECT_EQ(outcome(check(s.built.release.name, releaseValidationPurpose::purposeDevice).status), "ok");
      fsys::remove_all(s.target);
    }
  }
  EXPECT_GT(n, 10U);
  // Only the release root's sync after the rename comes after the release.
  EXPECT_EQ(released, std::vector<std::uint64_t>{n - 1});
}

TEST_F(CompiledPromotionTest, ACrashAfterAnyStepLeavesTheReleaseAbsentOrComplete) {
  const testing::CompiledStaging s = staging({.kind = GraphKind::linuxNative});
  std::string staged;
  fs::testing::CrashTable table;
  table.prefix = config.releaseRoot;
  table.trees = {config.releaseRoot};
  table.prepare = [&] { staged = s.stagePayload(config); };
  // The crash table runs this operation, stops it at each step beneath the release root and
  // restores the recorded trees.
  table.operation = [&]() -> Status {
    ZORV_TRY(promoteCompiled(Context::background(), manager, staged, s.transfer, s.built.release.manifest,
                             s.built.graph));
    return ok();
  };
  int complete = 0;
  // After a crash the release is either absent or fully valid, never partial.
  table.check = [&](const fs::testing::CrashRun& run) {
    if (!fsys::exists(s.target)) return;
    ++complete;
    EXPECT_EQ(outcome(check(s.built.release.name, releaseValidationPurpose::purposeDevice).status), "ok")
        << run.n;
  };
  auto steps = fs::testing::runCopyTable(table);
  ASSERT_TRUE(steps) << outcome(steps);
  // At least two of the crash points leave a complete release in place.
  EXPECT_GE(complete, 2);
}

TEST_F(CompiledPromotionTest, TheFileSystemIsSyncedBeforeTheRename) {
  const testing::CompiledStaging s = staging();
  const std::string staged = s.stagePayload(config);
  // Records every step beneath the release root without failing any of them.
  auto steps = fs::testing::stepsOf({.at = 0, .prefix = config.releaseRoot}, [&] {
    EXPECT_TRUE(promoteCompiled(Context::background(), manager, staged, s.transfer, s.built.release.manifest,
                                s.built.graph));
  });
  ASSERT_TRUE(steps) << outcome(steps);
  std::vector<std::string> tail;
  for (const auto& step : *steps) {
    const std::string name(fs::fault::stepName(step.step));
    // Keeps the file-system flush and only the rename whose destination is the release name.
    if (name == "fs-flush" || (name == "rename" && step.other == s.target)) tail.push_back(name);
  }
  // The flush must come before the rename that publishes the release.
  EXPECT_EQ(tail, (std::vector<std::string>{"fs-flush", "rename"}));
  // The last step of all is the flush of the release root's directory entry.
  EXPECT_EQ(fs::fault::stepName(steps->back().step), "dir-flush");
  EXPECT_EQ(steps->back().path, config.releaseRoot);
}

TEST_F(CompiledPromotionTest, AReleaseThatFailsItsValidationStaysAndIsValidatedAgain) {
  const testing::CompiledStaging s = staging();
  bool stray = false;
  fs::fault::arm({.at = 0,
                  .action = fs::fault::Action::fail,
                  .prefix = "",
                  .traceFd = -1,
                  .afterStep = [&](std::uint64_t) {
                    if (!stray && fsys::exists(s.target)) {
                      stray = true;
                      fs::testing::writeFile(s.target + "/.stray", "x");
                    }
                  }});
  auto first = promote(s);
  fs::fault::disarm();
  EXPECT_EQ(outcome(first), "unexpected compiled release metadata");
  ASSERT_TRUE(fsys::exists(s.target));
  const ino_t kept = inodeOf(s.target);
  // The stray release stays under its name with the same inode, and a second promotion validates
  // it again and fails the same way.
  EXPECT_EQ(outcome(promote(s)), "unexpected compiled release metadata");
  fsys::remove(s.target + "/.stray");
  // Once the stray file is gone, the same directory passes and is reused.
  EXPECT_EQ(outcome(promote(s)), "ok");
  EXPECT_EQ(inodeOf(s.target), kept);
}

class CompiledValidationTest : public CompiledPromotionTest {};

TEST_F(CompiledValidationTest, EachRuleInOrder) {
  using P = releaseValidationPurpose;
  struct Case {
    const char* label;
    GraphKind kind;
    std::function<void(const std::string& dir)> edit;
    std::string want;
    P purpose = P::purposeDevice;
  };
  const std::string metadata = "unexpected compiled release metadata";
  // Rewrites a sealed file with extra bytes at the end, keeping mode 0444.
  auto append = [](const std::string& path, const std::string& more) {
    fs::testing::writeFile(path, fs::testing::slurp(path) + more, 0444);
  };
  const std::vector<Case> cases = {
      {"valid web", GraphKind::web, nullptr, "ok"},
      {"valid native for collection", GraphKind::linuxNative, nullptr, "ok", P::purposeCollection},
      {"purpose 2", GraphKind::web, nullptr, "invalid compiled release validation purpose",
       static_cast<P>(2)},
      {"graph without its signature", GraphKind::web,
       [](const std::string& d) { fsys::remove(d + "/compiled-presentation.sig"); },
       "lstat " + config.releaseRoot + "/%/compiled-presentation.sig: no such file or directory"},
      {"payload file changed", GraphKind::web,
       [&](const std::string& d) { append(d + "/payload/bin/zorv-webview", "!"); }, "*"},
      {"link at the top", GraphKind::web,
       [](const std::string& d) { fsys::create_symlink("manifest.json", d + "/extra"); },
       "symlink in manager trusted path"},
      {"admission of a graph without a Linux native renderer", GraphKind::web,
       [](const std::string& d) {
         fs::testing::writeFile(d + "/admission.bin", std::string(984, 'a'), 0444);
       },
       metadata},
      {"admission edited", GraphKind::linuxNative,
       [](const std::string& d) {
         fs::testing::writeFile(d + "/admission.bin", std::string(984, 'a'), 0444);
       },
       "compiled native Manager admission differs"},
      {"admission missing", GraphKind::linuxNative,
       [](const std::string& d) { fsys::remove(d + "/admission.bin"); },
       "compiled native Manager admission differs"},
      {"viewer admission edited", GraphKind::linuxNative,
       [&](const std::string& d) { append(d + "/viewer-admission.bin", "x"); },
       "compiled native Viewer admission differs"},
      {"stray temporary file", GraphKind::web,
       [](const std::string& d) { fs::testing::writeFile(d + "/.state-1", "{}", 0444); }, metadata},
      {"report edited", GraphKind::web,
       [](const std::string& d) {
         std::string r = fs::testing::slurp(d + "/build-report.json");
         // Changes the arch in the report, which no longer matches what the manifest and graph
         // produce.
         r.replace(r.find("\"amd64\""), 7, "\"arm64\"");
         fs::testing::writeFile(d + "/build-report.json", r, 0444);
       },
       "compiled release report differs from signed graph"},
      {"report re-indented, same content", GraphKind::web,
       [](const std::string& d) {
         std::string r = fs::testing::slurp(d + "/build-report.json");
         std::string flat;
         for (char c : r) {
           // Only newlines are dropped; the indentation stays, and strict decoding still reads it
           // as the same report.
           if (c != '\n') flat += c;
         }
         fs::testing::writeFile(d + "/build-report.json", flat, 0444);
       },
       "ok"},
      {"report not JSON", GraphKind::web,
       [](const std::string& d) { fs::testing::writeFile(d + "/build-report.json", "report", 0444); },
       "compiled release report differs from signed graph"},
      {"report missing", GraphKind::web, [](const std::string& d) { fsys::remove(d + "/build-report.json"); },
       "compiled release report differs from signed graph"},
  };
  std::map<GraphKind, testing::CompiledStaging> built;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One release of each kind, promoted afresh for each case.
    if (!built.contains(c.kind)) built.emplace(c.kind, staging({.kind = c.kind}));
    const testing::CompiledStaging& s = built.at(c.kind);
    ASSERT_EQ(outcome(promote(s)), "ok");
    if (c.edit) c.edit(s.target);
    const CompiledReleaseResult r = check(s.built.release.name, c.purpose);
    // The release comes back beside every verdict.
    EXPECT_EQ(r.release.name, s.built.release.name);
    EXPECT_EQ(r.release.manifestSha256, s.built.release.manifestSha256);
    std::string want = c.want;
    if (const auto at = want.find('%'); at != std::string::npos) want.replace(at, 1, s.built.release.name);
    // A "*" case only requires that validation fails.
    if (want == "*") {
      EXPECT_NE(outcome(r.status), "ok");
    } else {
      EXPECT_EQ(outcome(r.status), want);
    }
    fsys::remove_all(config.releaseRoot);
    fsys::create_directories(config.releaseRoot);
  }
}

TEST_F(CompiledValidationTest, NativeContractsBindDevicesButNotCollection) {
  const testing::CompiledStaging s = staging(
      {.kind = GraphKind::linuxNative,
       .nativeProfile = {34, native::testing::Capacity::fixed, {native::testing::Family::widgetLayouts}}});
  const std::string staged = s.stagePayload(config);
  auto r = promoteCompiled(Context::background(), manager, staged, s.transfer, s.built.release.manifest,
                           s.built.graph);
  EXPECT_EQ(outcome(r),
            "native widget layout requires explicit signed protocol34 catalogV3 Manager capabilities");
  // Promotion fails in its final validation, yet the release stays in place under its name.
  ASSERT_TRUE(fsys::exists(s.target));
  EXPECT_EQ(outcome(check(s.built.release.name, releaseValidationPurpose::purposeDevice).status), outcome(r));
  // Collection validation skips the native contracts, so the same release passes.
  EXPECT_EQ(outcome(check(s.built.release.name, releaseValidationPurpose::purposeCollection).status), "ok");
}

TEST_F(CompiledValidationTest, ProductionWalkChecksTheAncestorsOnceAndEveryEntry) {
  const testing::CompiledStaging s = staging({.kind = GraphKind::linuxNative});
  ASSERT_EQ(outcome(promote(s)), "ok");
  config.mode = "production";
  std::vector<std::string> seen;
  const TrustCheck counting = [&](std::string_view path, bool production) {
    seen.emplace_back(path);
    return checkTrustedPath(path, production);
  };
  EXPECT_EQ(outcome(check(s.built.release.name, releaseValidationPurpose::purposeDevice, counting).status),
            "ok");
  // The trust function is called once, with the release directory itself and no entry beneath it.
  EXPECT_EQ(seen, std::vector<std::string>{s.target});

  // An entry deep in the payload is still held to the production rule.
  const std::string deep = s.target + "/payload/" + s.built.graph.native->metadataPath;
  // 0464 makes the file group-writable, which the production rule refuses even deep in the
  // payload.
  ASSERT_EQ(::chmod(deep.c_str(), 0464), 0);
  EXPECT_EQ(outcome(check(s.built.release.name, releaseValidationPurpose::purposeDevice, counting).status),
            "production manager config/code/state path is not root protected");
}

}  // namespace
}  // namespace zorv::manager
