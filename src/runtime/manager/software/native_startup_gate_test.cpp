/*
 * Tests the native startup gate against a fixture that reproduces a step stopped in "starting": a
 * signed release laid on disk, the step's journal saved, the host holding the after files, the
 * running Config decoded from their enrollment and the activation journal selecting the release.
 * One test shows the daemon's scoped boot passing in both starting phases while only the host's
 * files are read and the state tree stays unchanged. A table test breaks one input per case, in
 * the gate's check order, and expects the matching error text with the tree unchanged. A last test
 * shows the gate consulted only while the journal is unfinished.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/boot.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/software/native_compatibility_fixture.hpp"
#include "runtime/manager/software/native_startup_gate.hpp"
#include "runtime/manager/software/software_linux.hpp"
#include "runtime/manager/software/software_project.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace zorv::manager {
namespace {

using testing::NativeBench;

// Written both into the activation journal and the launch pointer, and carried by scope(), so
// unchangedSelection finds the operation the boot names.
constexpr const char* kOperation = "2c4e6a8b-1d3f-4a5c-9e7b-0f2d4c6a8e1b";
// One expected text per check of the gate, from first to last.
const std::string kExternal = "native compatibility recovery must finish before external project activation";
const std::string kPermit = "native startup permit differs from the exact retained active release";
const std::string kManager = "native startup Manager differs from the reviewed operation";
const std::string kController = "native startup policy controller unavailable";
const std::string kPolicy = "native retained startup requires the exact recorded policy";
const std::string kEnrollment = "native startup enrollment differs from the active Manager";
const std::string kRecovery = "native startup protected recovery differs from the reviewed operation";

// A native step taken from an active Manager, stopped in "starting": the
// host holds the step's files, the restarted Manager runs the new
// enrollment, and the activation journal still selects the release that was
// active before the step.
class RetainedStartup : public ::testing::Test, public NativeBench {
 public:
  // Run once by the framework and again for each table case, so every case starts from the same
  // retained step.
  void SetUp() override {
    s.config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    setUp();
    // The release's build "build-7" must equal the build recorded in the step's health, or the
    // first check refuses.
    rel = testing::layManagedRelease(s.config, signer, {.buildId = "build-7"});
    step = {.formatVersion = 1,
            .identity = s.config.identity,
            .requestId = std::string(testing::kNativeId),
            .input = review(),
            .before = host->files,
            .after = stepped(),
            .health = health()};
    // The step is saved in "starting", so the gate expects the after files.
    ASSERT_TRUE(saveNativeCompatibility(s.updater, step, "starting"));
    // The restarted Manager runs the after enrollment, which the enrollment check compares with
    // Config.
    runOn(step.after);
    selectRelease([](Journal&) {});
  }

  // The host holds files and the running Manager was started on their
  // enrollment.
  void runOn(const nativeCompatibilityFiles& files) {
    host->files = files;
    // Decoding into the updater's Config makes the running Config equal the enrollment exactly; a
    // decoding failure aborts the set-up.
    ASSERT_TRUE(strictJSON(testing::textOf(files.Enrollment), s.updater.Config));
  }

  // The activation journal selecting the release, edited before it is
  // written, and the launch pointer that matches it.
  void selectRelease(const std::function<void(Journal&)>& edit) {
    // The write hook writes straight to the test tree, so saving and pointing do not go through
    // the Manager's own writer.
    Manager m = softwareManager(s.updater.Config);
    m.write = [](std::string_view path, std::string_view encoded, mode_t mode, std::size_t) {
      fs::testing::writeFile(std::string(path), encoded, mode);
      return ok();
    };
    Journal j;
    j.operationId = kOperation;
    j.operation = "activate";
    j.current = rel.release();
    // The edit runs after the defaults are set and before saving, so a case can raise one flag
    // such as startAttempted.
    edit(j);
    ASSERT_TRUE(m.save(j, "active"));
    const Release r = rel.release();
    // The launch pointer names the release under kOperation, matching the journal just saved.
    ASSERT_TRUE(m.point(&r, kOperation));
  }

  // Matches the fixture in every field, so each table case can spoil just one of them.
  [[nodiscard]] retainedBootScope scope() const {
    return {.Identity = s.config.identity,
            .StateRoot = s.config.stateRoot,
            .OperationID = kOperation,
            .ReleaseName = rel.name,
            .ManifestSHA256 = rel.manifestSha256};
  }
  // The only way the gate sees a retained boot is this context value; Context::background() alone
  // stands for an activation outside the daemon's boot.
  [[nodiscard]] Context booting(const retainedBootScope& within) const {
    return Context::background().withValue<retainedBootContextKey>(within);
  }

  Status gate(const Context& ctx, const nativeCompatibilityJournal& journal) {
    return verifyRetainedNativeStartup(s.updater, ctx, journal, rel.release());
  }

  zorv::testing::Ed25519Signer signer;
  testing::ManagedRelease rel;
  nativeCompatibilityJournal step;
};

TEST_F(RetainedStartup, OnlyTheDaemonsBootOfTheRetainedReleasePassesAndNothingIsWritten) {
  // Snapshot of the whole state tree, compared at the end to show the gate writes nothing.
  const auto before = zorv::testing::treeState(s.tree.path());
  EXPECT_TRUE(gate(booting(scope()), step)) << errorText(gate(booting(scope()), step));
  // The host was asked only for its files.
  EXPECT_EQ(host->ops(), (std::vector<std::string>{"Files"}));

  // Recovery brings the before files back and starts on them.
  step.phase = "recovery_starting";
  runOn(step.before);
  EXPECT_TRUE(gate(booting(scope()), step)) << errorText(gate(booting(scope()), step));
  EXPECT_EQ(zorv::testing::treeState(s.tree.path()), before);
}

// The cases are listed in the gate's check order; each spoils one input while the earlier ones
// stay valid, so the expected text names exactly the first failing check.
TEST_F(RetainedStartup, EachCheckRefusesInItsOrder) {
  using Arrange = std::function<void(RetainedStartup&, retainedBootScope&, nativeCompatibilityJournal&)>;
  struct Case {
    std::string name;
    Arrange arrange;
    std::string error;
    // False for the one case whose context carries no boot scope at all.
    bool scoped = true;
  };
  const std::vector<Case> cases = {
      {"no boot scope (a command-line activation)", [](auto&, auto&, auto&) {}, kExternal, false},
      {"another profile", [](auto&, auto& sc, auto&) { sc.Identity.profileId = "line.b"; }, kExternal},
      {"another state root", [](auto&, auto& sc, auto&) { sc.StateRoot += "/other"; }, kExternal},
      {"another release booted", [](auto&, auto& sc, auto&) { sc.ReleaseName = "build-8-0123456789abcdef"; },
       kExternal},
      {"another manifest digest", [](auto&, auto& sc, auto&) { sc.ManifestSHA256 = std::string(64, 'a'); },
       kExternal},
      {"the journal publishing", [](auto&, auto&, auto& j) { j.phase = "publishing"; }, kExternal},
      {"the journal needing recovery", [](auto&, auto&, auto& j) { j.phase = "recovery_required"; },
       kExternal},
      {"a step taken while inactive", [](auto&, auto&, auto& j) { j.health.state = "inactive"; }, kExternal},
      {"a step taken under another build", [](auto&, auto&, auto& j) { j.health.buildId = "build-6"; },
       kExternal},
      {"an activation since the boot began",
       [](auto&, auto& sc, auto&) { sc.OperationID = std::string(36, '0'); }, kPermit},
      {"a candidate in the activation journal",
       [](RetainedStartup& t, auto&, auto&) {
         // A candidate in the activation journal refuses even when it is the same release.
         t.selectRelease([&](Journal& j) { j.candidate = t.rel.release(); });
       },
       kPermit},
      {"an attempted start",
       [](RetainedStartup& t, auto&, auto&) { t.selectRelease([](Journal& j) { j.startAttempted = true; }); },
       kPermit},
      {"an attempted enable",
       [](RetainedStartup& t, auto&, auto&) {
         t.selectRelease([](Journal& j) { j.enableAttempted = true; });
       },
       kPermit},
      {"state that may have changed",
       [](RetainedStartup& t, auto&, auto&) {
         t.selectRelease([](Journal& j) { j.stateMayHaveChanged = true; });
       },
       kPermit},
      {"a pointer of another operation",
       [](RetainedStartup& t, auto&, auto&) {
         // Re-points the launch pointer under an operation id of thirty-six ones while the journal
         // still names kOperation; the gate refuses with the permit error.
         const Release r = t.rel.release();
         Manager m = softwareManager(t.s.updater.Config);
         m.write = [](std::string_view path, std::string_view encoded, mode_t mode, std::size_t) {
           fs::testing::writeFile(std::string(path), encoded, mode);
           return ok();
         };
         ASSERT_TRUE(m.point(&r, std::string(36, '1')));
       },
       kPermit},
      {"a pending Manager update",
       [](RetainedStartup& t, auto&, auto&) {
         // A Manager software state with a pending operation fails reviewedManager, although every
         // digest still matches.
         SoftwareState state{.formatVersion = 1, .current = t.manager.record};
         state.pending = SoftwareOperation{.requestId = std::string(testing::kNativeId),
                                           .digest = std::string(64, 'd'),
                                           .phase = "prepared",
                                           .before = t.manager.record,
                                           .candidate = t.manager.record,
                                           .health = t.health()};
         t.s.writeJournal(state);
       },
       kManager},
      {"another reviewed Manager",
       [](auto&, auto&, auto& j) { j.input.expectedManagerSha256 = std::string(64, 'e'); }, kManager},
      {"another Manager version", [](auto&, auto&, auto& j) { j.health.version = "0.47.31"; }, kManager},
      {"a host without the policy controller",
       [](RetainedStartup& t, auto&, auto&) {
         // A plain host double replaces the fixture's host, and the gate is expected to find no
         // policy controller on it.
         t.s.updater.Host = std::make_shared<testing::SoftwareHostDouble>();
       },
       kController},
      {"the files unreadable",
       [](RetainedStartup& t, auto&, auto&) {
         // The host's file read fails, which gives the same refusal as a differing file set.
         t.host->failures.emplace("Files", Error::msg("owner changed"));
       },
       kPolicy},
      {"the before files while starting",
       [](RetainedStartup& t, auto&, auto&) { t.host->files = t.step.before; }, kPolicy},
      {"the after files while recovering", [](auto&, auto&, auto& j) { j.phase = "recovery_starting"; },
       kPolicy},
      {"a running enrollment of other protocols",
       [](RetainedStartup& t, auto&, auto&) { t.s.updater.Config.nativeProtocols = testing::Protocols{31}; },
       kEnrollment},
      {"a running enrollment of other backup days",
       [](RetainedStartup& t, auto&, auto&) { t.s.updater.Config.backupDays = 7; }, kEnrollment},
      {"a recovery executable replaced after the review",
       [](RetainedStartup& t, auto&, auto&) {
         // Removed first and rewritten with one extra byte, so the new file keeps mode 0755 but
         // its digest no longer matches the reviewed recovery.
         std::filesystem::remove(t.s.paths.recoveryExecutable);
         fs::testing::writeFile(t.s.paths.recoveryExecutable, t.manager.executable + "\n", 0755);
       },
       kRecovery},
      {"no recovery executable",
       [](RetainedStartup& t, auto&, auto&) { std::filesystem::remove(t.s.paths.recoveryExecutable); },
       kRecovery},
      {"another reviewed recovery",
       [](auto&, auto&, auto& j) { j.input.expectedRecoverySha256 = std::string(64, 'e'); }, kRecovery},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp rewrites the step, host files, Config and activation journal, undoing what the
    // previous case changed.
    SetUp();
    retainedBootScope within = scope();
    nativeCompatibilityJournal journal = step;
    c.arrange(*this, within, journal);
    const auto before = zorv::testing::treeState(s.tree.path());
    // The tree is compared on refusal too: no check leaves anything behind.
    const Status st = gate(c.scoped ? booting(within) : Context::background(), journal);
    EXPECT_EQ(errorText(st), c.error);
    EXPECT_EQ(zorv::testing::treeState(s.tree.path()), before);
  }
}

// verifyRecoveryForRelease refuses with the gate's first error while the step is unfinished and no
// boot scope is given; once the journal is terminal, the gate is not consulted and the host sees
// only the recovery checks' calls.
TEST_F(RetainedStartup, OnlyAPendingJournalIsPutToTheGate) {
  // A known service template whose current and expected texts agree, so those checks pass.
  host->serviceView = serviceTemplate{.Current = "unit\n", .Expected = "unit\n", .Known = true};
  Release release = rel.release();
  // Clearing the release's required Manager features leaves nothing for the Manager to serve.
  release.manifest.runtime->requiredManagerFeatures = {};
  const auto verify = [&] { return verifyRecoveryForRelease(s.updater, Context::background(), release); };
  EXPECT_EQ(errorText(verify()), kExternal);
  for (const char* terminal : {"complete", "recovered"}) {
    SCOPED_TRACE(terminal);
    nativeCompatibilityJournal done = step;
    // A recovered step runs on the before files again.
    if (std::string_view(terminal) == "recovered") runOn(step.before);
    ASSERT_TRUE(saveNativeCompatibility(s.updater, done, terminal));
    // Cleared so that the list of calls covers this verify only.
    host->calls.clear();
    EXPECT_TRUE(verify()) << errorText(verify());
    EXPECT_EQ(host->ops(), (std::vector<std::string>{"ServiceTemplate", "ServiceLoaded", "RecoveryIdle"}));
  }
}

}  // namespace
}  // namespace zorv::manager
