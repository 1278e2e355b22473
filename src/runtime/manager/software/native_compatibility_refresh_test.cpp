/*
 * Tests that drive SoftwareUpdater::RefreshNativeCompatibility and verifyNativeCompatibilityPair
 * through the NativeLab and NativeBench fixtures. The fixtures' host records each call as an op,
 * and seen() pairs each op with the journal phase present when it ran; the host also returns
 * whatever failures, stop evidence, files and inspections a test sets. The Refresh cases check
 * several things: the order in which phases are saved against the actions they guard, that
 * refusals before the first save leave no journal and no changed files, that rollback and explicit
 * recovery restore the before files, and which errors a reused or foreign request id gets. The
 * Pair cases check platform, mode, catalog and per-release feature rules, and crashFrom fails
 * every durable write from the nth onward to show that recovery and a fresh request both finish
 * from any saved phase.
 */
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/software/native_compatibility.hpp"
#include "runtime/manager/software/native_compatibility_fixture.hpp"
#include "runtime/manager/software/service_refresh.hpp"
#include "runtime/manager/software/service_refresh_fixture.hpp"
#include "runtime/manager/software/software_paths.hpp"

namespace zorv::manager {
namespace {

using testing::kNativeId;
using testing::NativeLab;
using testing::Protocols;

// A second request id, distinct from kNativeId, for cases that need a journal owned by a different
// request.
constexpr std::string_view kOtherId = "0c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

using Refresh = NativeLab;
using testing::NativeBench;

// seen() pairs each host call with the journal phase at that moment. The checks run with no phase,
// Stop runs under stopping, Publish under publishing, and Start and the post-start checks under
// starting, so each phase is durable before the action it guards.
TEST_F(Refresh, AStepSavesEachPhaseBeforeItsActAndEndsComplete) {
  const nativeCompatibilityFiles before = host->files;
  // stepped() gives the files the step should publish; the journal must hold both copies so that a
  // rollback or recovery can republish before.
  const nativeCompatibilityFiles after = stepped();
  const managerwire::ManagerNativeCompatibility reviewed = review();
  // The streamed errorText runs refresh a second time only when the assertion fails, to show the
  // reason.
  ASSERT_TRUE(refresh(reviewed)) << errorText(refresh(reviewed));
  EXPECT_EQ(seen(),
            (std::vector<std::string>{"RecoveryIdle@", "ServiceLoaded@", "Viewer@", "Files@", "Inspect@",
                                      "Stop@stopping", "Publish@publishing", "Start@starting",
                                      "Inspect@starting", "Files@starting", "Viewer@starting"}));
  EXPECT_EQ(host->files, after);
  nativeCompatibilityJournal j = journal();
  EXPECT_EQ(j.phase, "complete");
  EXPECT_EQ(j.before, before);
  EXPECT_EQ(j.after, after);
  EXPECT_EQ(j.health, health());

  // A replay changes nothing, but only once the checks pass again.
  const std::string bytes = journalBytes();
  host->calls.clear();
  // The second argument false asks for a normal request, not recovery; a replay of a complete id
  // runs only the three idle and Viewer checks and writes nothing.
  EXPECT_TRUE(refresh(reviewed, false));
  EXPECT_EQ(host->ops(), (std::vector<std::string>{"RecoveryIdle", "ServiceLoaded", "Viewer"}));
  EXPECT_EQ(journalBytes(), bytes);
  // The completed journal alone is not enough: a failing Viewer check makes the replay return that
  // check's error, and the journal bytes stay the same.
  host->viewer =
      fail("Aprire Zorv Runtime dal desktop con il Manager aggiornato prima della migrazione nativa");
  EXPECT_EQ(errorText(refresh(reviewed)), errorText(host->viewer));
  EXPECT_EQ(journalBytes(), bytes);
}

// Each case breaks one precondition on a fresh bench. It expects an error containing the case's
// text, no journal file, unchanged host files, and only the read-only checks in the call record.
TEST_F(Refresh, RefusalsBeforeTheJournalLeaveNothingBehind) {
  using Arrange = std::function<void(NativeBench&, managerwire::ManagerNativeCompatibility&)>;
  struct Case {
    std::string name;
    Arrange arrange;
    std::string error;
    // Defaults to the canonical id; the first case passes an uppercase form, which is refused like
    // an unconfirmed review.
    std::string id = std::string(kNativeId);
  };
  const std::vector<Case> cases = {
      {"a non-canonical id", [](auto&, auto&) {}, "explicit reviewed native compatibility request required",
       "5B3F0C9E-7D2A-4E61-9F08-1C2D3E4F5A6B"},
      {"an unconfirmed review", [](auto&, auto& in) { in.allowRuntimeRestart = false; },
       "explicit reviewed native compatibility request required"},
      {"a host without the capability",
       [](NativeBench& t, auto&) { t.s.updater.Host = std::make_shared<testing::SoftwareHostDouble>(); },
       "native compatibility refresh unsupported on this host"},
      {"an invalid updater", [](NativeBench& t, auto&) { t.s.updater.CodeRoot = ""; },
       "enrolled Manager software policy and OS controller required"},
      {"a service refresh journal",
       [](NativeBench& t, auto&) {
         // Any service refresh journal, even an empty JSON object, blocks the work.
         fs::testing::writeFile(t.s.paths.stateRoot + "/data/service-refresh.json", "{}", 0600);
       },
       "service-template recovery must finish before native compatibility work"},
      {"an unfinished service refresh",
       [](NativeBench& t, auto&) { testing::writeUnfinishedServiceJournal(t.s, t.manager.record); },
       "service-template recovery must finish before native compatibility work"},
      {"an unfinished bootstrap",
       [](NativeBench& t, auto&) {
         // A bootstrap receipt that cannot be parsed counts as an unfinished bootstrap.
         fs::testing::writeFile(bootstrapReceiptPath(t.s.paths.stateRoot), "{", 0600);
       },
       "initial software bootstrap is unfinished"},
      {"an unreadable recovery alignment",
       [](NativeBench& t, auto&) {
         fs::testing::writeFile(recoveryRefreshPath(t.s.paths.stateRoot), "{", 0600);
       },
       "recovery alignment must finish before native compatibility work"},
      {"busy services",
       [](NativeBench& t, auto&) {
         // The host returns this error for every call of the named op.
         t.host->failures.emplace("RecoveryIdle", Error::msg("recovery unit active"));
       },
       "Manager/recovery services are busy or unverified"},
      {"an edited Manager unit",
       [](NativeBench& t, auto&) {
         t.host->failures.emplace("ServiceLoaded", Error::msg("drop-in present"));
       },
       "loaded Manager service must match its protected template"},
      {"no recovery executable",
       [](NativeBench& t, auto&) { std::filesystem::remove(t.s.paths.recoveryExecutable); },
       "verified protected recovery bootstrap required"},
      {"a Manager changed after the review",
       [](auto&, auto& in) { in.expectedManagerSha256 = std::string(64, 'e'); },
       "Manager or recovery changed after review"},
      {"a recovery changed after the review",
       [](auto&, auto& in) { in.expectedRecoverySha256 = std::string(64, 'e'); },
       "Manager or recovery changed after review"},
      {"a Manager lacking a step feature",
       [](NativeBench& t, auto& in) {
         // Rebuilds the bench around a Manager whose features omit the refresh feature,
         // registering it as bootstrap, installed release, journal current and recovery
         // executable. The review is then retaken so that only the feature check can fail; the
         // expected error names the missing feature.
         t.manager = testing::nativeManager({"native-protocol-32-v1"});
         t.s.updater.Policy.bootstrap = t.manager.record;
         t.s.install(t.manager);
         t.s.writeJournal({.formatVersion = 1, .current = t.manager.record});
         fs::testing::writeFile(t.s.paths.recoveryExecutable, t.manager.executable, 0755);
         in = t.review();
       },
       "manca manager-native-compatibility-refresh-v1"},
      {"no Viewer", [](NativeBench& t, auto&) { t.host->viewer = fail("Aprire Zorv Runtime dal desktop"); },
       "Aprire Zorv Runtime dal desktop"},
      {"an enrollment edited after the review",
       [](NativeBench& t, auto&) { t.host->files.Enrollment.push_back('\n'); },
       "native enrollment or Viewer changed after review"},
      {"a Viewer policy edited after the review",
       [](NativeBench& t, auto&) { t.host->files.Viewer.push_back('\n'); },
       "native enrollment or Viewer changed after review"},
      {"a running enrollment of another operator",
       [](NativeBench& t, auto&) { t.s.updater.Config.operatorUid = 1000; },
       "enrolled project/profile/operator/key policy changed"},
      {"a target the enrollment cannot take",
       [](NativeBench& t, auto& in) {
         // The running config and the host's protected files both declare {31,32}, and the review
         // is retaken to match, so only the target policy refuses.
         t.s.updater.Config.nativeProtocols = Protocols{31, 32};
         Config e = t.s.updater.Config;
         t.host->files = {.Enrollment = testing::bytesOfText(json::encode(e)),
                          .Viewer = testing::bytesOfText(json::encode(t.viewer({31, 32})))};
         in = t.review();
       },
       "only the fixed additive native compatibility predecessor policy is permitted"},
      {"a Manager that is working",
       [](NativeBench& t, auto&) { t.host->inspections = {t.health("working")}; },
       "verified active or inactive Manager required before compatibility migration"},
      {"a Manager that cannot be inspected",
       [](NativeBench& t, auto&) { t.host->failures.emplace("Inspect", Error::msg("down")); },
       "verified active or inactive Manager required before compatibility migration"},
  };
  // A new bench for each case keeps one case's arrangement out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeBench t;
    t.setUp();
    managerwire::ManagerNativeCompatibility in = t.review();
    c.arrange(t, in);
    const nativeCompatibilityFiles files = t.host->files;
    // Called directly so the case's own id reaches the updater; false again means a normal
    // request.
    Status got = t.s.updater.RefreshNativeCompatibility(Context::background(), c.id, in, false);
    // A substring match, because some refusals carry more text than the case lists.
    EXPECT_NE(errorText(got).find(c.error), std::string::npos) << errorText(got);
    EXPECT_FALSE(std::filesystem::exists(t.journalPath()));
    EXPECT_EQ(t.host->files, files);
    // Only the read-only checks may have run; a Stop, Publish or Start would mean work began
    // before a refusal.
    for (const std::string& op : t.host->ops()) {
      EXPECT_TRUE(op == "RecoveryIdle" || op == "ServiceLoaded" || op == "Viewer" || op == "Files" ||
                  op == "Inspect")
          << op;
    }
  }
  // A held software lock refuses too.
  auto held = lockfile::CreateLockFile(softwareLockPath(s.paths.stateRoot));
  ASSERT_TRUE(held);
  EXPECT_EQ(errorText(refresh(review())), "another Manager software operation is running");
}

// Reuses a completed id with one field of its stored input edited. Edits to the enrollment digest,
// Viewer digest or target reach the journal comparison and get kReused. Manager or recovery digest
// edits, and an unconfirmed review, are refused earlier with their own errors.
TEST_F(Refresh, AReusedIdMustCarryTheSameInput) {
  ASSERT_TRUE(refresh(review()));
  const managerwire::ManagerNativeCompatibility done = journal().input;
  using Edit = std::function<void(managerwire::ManagerNativeCompatibility&)>;
  constexpr std::string_view kReused = "native compatibility UUID reused with different input";
  struct Case {
    Edit edit;
    std::string_view error;
  };
  // A changed Manager or recovery digest, or an unconfirmed review, is
  // refused before the journal is looked at.
  for (const Case& c : std::vector<Case>{
           {[](auto& in) { in.expectedEnrollmentSha256 = std::string(64, 'a'); }, kReused},
           {[](auto& in) { in.expectedViewerSha256 = std::string(64, 'a'); }, kReused},
           {[](auto& in) { in.targetProtocol = 33; }, kReused},
           {[](auto& in) { in.expectedManagerSha256 = std::string(64, 'a'); },
            "Manager or recovery changed after review"},
           {[](auto& in) { in.expectedRecoverySha256 = std::string(64, 'a'); },
            "Manager or recovery changed after review"},
           {[](auto& in) { in.allowRuntimeRestart = false; },
            "explicit reviewed native compatibility request required"},
       }) {
    // Starting from the journal's stored input makes the edit the only difference.
    managerwire::ManagerNativeCompatibility in = done;
    c.edit(in);
    EXPECT_EQ(errorText(refresh(in)), c.error);
    // The same error comes back whether or not recovery is asked for, and the journal stays
    // complete.
    EXPECT_EQ(errorText(refresh(in, true)), c.error);
  }
  EXPECT_EQ(phase(), "complete");
}

// Tries a stop that fails and a stop whose evidence lacks CommandsReleased; both are treated as an
// unconfirmed drain.
TEST_F(Refresh, AnUnconfirmedStopLeavesStoppingForAnExplicitRecovery) {
  const nativeCompatibilityFiles before = host->files;
  for (Result<SoftwareStopEvidence> stop : std::vector<Result<SoftwareStopEvidence>>{
           fail("stop timed out"),
           SoftwareStopEvidence{.ManagerExited = true, .ManagedBackendExited = true}}) {
    // Removing the journal lets each stop outcome start a new attempt instead of meeting the
    // previous one.
    std::filesystem::remove(journalPath());
    host->stop = stop;
    EXPECT_EQ(errorText(refresh(review())), "compatibility drain unconfirmed; explicit recovery required");
    EXPECT_EQ(phase(), "stopping");
    // Nothing was published, because Publish comes only after a confirmed stop.
    EXPECT_EQ(host->files, before);
  }
  // With stopping pending, the same id as a normal request is uncertain, and another id is refused
  // in both modes.
  EXPECT_EQ(errorText(refresh(review())),
            "native compatibility outcome uncertain; explicit recovery required");
  managerwire::ManagerNativeCompatibility other = review();
  EXPECT_EQ(errorText(refresh(other, false, kOtherId)),
            "another native compatibility request requires recovery");
  EXPECT_EQ(errorText(refresh(other, true, kOtherId)),
            "another native compatibility request requires recovery");
  // host->stop still lacks CommandsReleased, so explicit recovery also refuses and the phase stays
  // stopping.
  EXPECT_EQ(errorText(refresh(review(), true)), "cannot recover compatibility metadata with uncertain owner");
  EXPECT_EQ(phase(), "stopping");

  host->stop =
      SoftwareStopEvidence{.ManagerExited = true, .ManagedBackendExited = true, .CommandsReleased = true};
  host->calls.clear();
  // With CommandsReleased confirmed, recovery stops again and republishes the before files under
  // stopping, then starts and verifies under recovery_starting.
  ASSERT_TRUE(refresh(review(), true));
  // A pending step does not ask whether the services are idle.
  EXPECT_EQ(seen(), (std::vector<std::string>{"ServiceLoaded@stopping", "Stop@stopping", "Publish@stopping",
                                              "Start@recovery_starting", "Inspect@recovery_starting",
                                              "Files@recovery_starting"}));
  EXPECT_EQ(phase(), "recovered");
  EXPECT_EQ(host->files, before);
  // A recovered attempt is final for its id: both modes ask for a new review, and another id finds
  // nothing to recover.
  EXPECT_EQ(errorText(refresh(review())), "native compatibility attempt was recovered; review again");
  EXPECT_EQ(errorText(refresh(review(), true)), "native compatibility attempt was recovered; review again");
  EXPECT_EQ(errorText(refresh(review(), true, kOtherId)),
            "no matching native compatibility attempt to recover");
}

TEST_F(Refresh, ExplicitRecoveryFromEachPendingPhaseEndsRecovered) {
  const nativeCompatibilityFiles before = host->files;
  const nativeCompatibilityFiles after = stepped();
  // Before any journal exists, explicit recovery has nothing to match.
  EXPECT_EQ(errorText(refresh(review(), true)), "no matching native compatibility attempt to recover");
  for (const char* pending :
       {"prepared", "stopping", "publishing", "starting", "recovery_starting", "recovery_required"}) {
    SCOPED_TRACE(pending);
    nativeCompatibilityJournal j{.formatVersion = 1,
                                 .identity = s.config.identity,
                                 .requestId = std::string(kNativeId),
                                 .input = review(),
                                 .before = before,
                                 .after = after,
                                 .health = health()};
    ASSERT_TRUE(saveNativeCompatibility(s.updater, j, pending));
    // Only starting is saved after Publish, so the host shows the after files only there; recovery
    // must republish before in every case.
    host->files = std::string_view(pending) == "starting" ? after : before;
    ASSERT_TRUE(refresh(j.input, true)) << errorText(refresh(j.input, true));
    EXPECT_EQ(phase(), "recovered");
    EXPECT_EQ(host->files, before);
  }
  // A failed explicit recovery returns its error and keeps the phase it
  // reached.
  nativeCompatibilityJournal j{.formatVersion = 1,
                               .identity = s.config.identity,
                               .requestId = std::string(kOtherId),
                               .input = review(),
                               .before = before,
                               .after = after,
                               .health = health()};
  // A second journal, under kOtherId and saved at starting, whose recovery will hit a failing
  // Start.
  ASSERT_TRUE(saveNativeCompatibility(s.updater, j, "starting"));
  host->failures.emplace("Start", Error::msg("unit failed"));
  EXPECT_EQ(errorText(refresh(j.input, true, kOtherId)), "unit failed");
  // Recovery saved recovery_starting before calling Start, and the failure keeps that phase for a
  // later attempt.
  EXPECT_EQ(phase(), "recovery_starting");
}

// Fails one action after the stop. The error reported is the original failure, while the rollback
// restores the before files and ends recovered.
TEST_F(Refresh, AFailureAfterTheStopIsRolledBackAndStillReported) {
  struct Case {
    std::string op;
    // Fails the nth call of op (1 the first).
    int nth = 1;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"Publish", 1, "disk full"},
           {"Start", 1, "start timed out"},
           {"Inspect", 2, "Manager admission/health not verified after compatibility migration"},
           {"Files", 2, "native compatibility policy outcome not verified"},
           {"Viewer", 2, "Visualizzatore precedente ancora attivo"}}) {
    SCOPED_TRACE(c.op);
    NativeBench t;
    t.setUp();
    // nth 2 for Inspect, Files and Viewer skips their pre-stop checks and fails the check after
    // the start.
    t.failOnce(c.op, c.nth, Error::msg(c.error));
    const nativeCompatibilityFiles before = t.host->files;
    Status got = t.refresh(t.review());
    EXPECT_EQ(errorText(got), c.error);
    EXPECT_EQ(t.phase(), "recovered");
    EXPECT_EQ(t.host->files, before);
    // The rollback runs under its own limit, not the request's.
    const auto& last = t.host->calls.back();
    ASSERT_TRUE(last.deadline);
    EXPECT_LE(*last.deadline - std::chrono::steady_clock::now(), std::chrono::seconds(150));
    EXPECT_GT(*last.deadline - std::chrono::steady_clock::now(), std::chrono::seconds(140));
  }
}

TEST_F(Refresh, ACancelledRequestDoesNotShortenTheRollback) {
  auto [ctx, cancel] = Context::background().withCancel();
  // The callback cancels the request context at the moment Publish fails, before the rollback
  // begins.
  failOnce("Publish", 1, Error::msg("disk full"), [c = cancel] { c(); });
  EXPECT_EQ(errorText(s.updater.RefreshNativeCompatibility(ctx, kNativeId, review(), false)), "disk full");
  EXPECT_EQ(phase(), "recovered");
  // The fifth call from the end is the rollback's Stop, before its Publish, Start, Inspect and
  // Files.
  const auto& stop = host->calls[host->calls.size() - 5];
  EXPECT_EQ(stop.op, "Stop");
  EXPECT_FALSE(stop.ended);
  ASSERT_TRUE(stop.deadline);
  // Its deadline is still over 140 seconds away, so cancelling the request did not cut the
  // rollback short.
  EXPECT_GT(*stop.deadline - std::chrono::steady_clock::now(), std::chrono::seconds(140));
}

TEST_F(Refresh, AFailedRollbackEndsRecoveryRequiredWithBothErrors) {
  // Every Start fails, so the rollback's own Start fails too; both errors are returned, joined by
  // a newline.
  host->failures.emplace("Start", Error::msg("start timed out"));
  EXPECT_EQ(errorText(refresh(review())), "start timed out\nstart timed out");
  EXPECT_EQ(phase(), "recovery_required");
  // An edit nobody made refuses the rollback's publication.
  NativeBench t;
  t.setUp();
  // The callback edits the Viewer file after the first Start fails. The rollback then finds files
  // matching neither recorded copy and refuses to publish.
  t.failOnce("Start", 1, Error::msg("start timed out"), [&] { t.host->files.Viewer.push_back(' '); });
  EXPECT_EQ(errorText(t.refresh(t.review())),
            "start timed out\nunknown compatibility edits prevent publication or recovery");
  EXPECT_EQ(t.phase(), "recovery_required");
}

TEST_F(Refresh, AFailedFinalSaveIsReturnedAndNothingIsUndone) {
  const nativeCompatibilityFiles after = stepped();
  const managerwire::ManagerNativeCompatibility reviewed = review();
  // Writes go through writeDocumentDurable with the document shortened by its last character, the
  // same path crashFrom uses.
  const auto write = [](std::string_view path, std::string_view document, mode_t mode) {
    return writeDocumentDurable(path, document.substr(0, document.size() - 1), mode, kServiceJSONLimit);
  };
  s.updater.write = [&](std::string_view path, std::string_view document, mode_t mode) -> Status {
    // Only the save of the complete phase fails, so the journal stays at starting after every
    // action has succeeded.
    if (document.find("\"phase\": \"complete\"") != std::string_view::npos) return fail("disk full");
    return write(path, document, mode);
  };
  Status got = refresh(reviewed);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "disk full");
  // The failed final save is marked as a commit error, and nothing is rolled back: the after files
  // and the Viewer check remain the last state.
  EXPECT_TRUE(isServiceCommitError(got.error()));
  EXPECT_EQ(phase(), "starting");
  EXPECT_EQ(host->files, after);
  EXPECT_EQ(host->ops().back(), "Viewer");
  // The outcome is uncertain to a repeated request; only its explicit
  // recovery goes on.
  s.updater.write = {};
  EXPECT_EQ(errorText(refresh(reviewed)),
            "native compatibility outcome uncertain; explicit recovery required");
  // An empty error text means explicit recovery succeeded; it rolls the starting attempt back to
  // recovered.
  EXPECT_EQ(errorText(refresh(reviewed, true)), "");
  EXPECT_EQ(phase(), "recovered");
}

}  // namespace
}  // namespace zorv::manager

namespace zorv::manager {
namespace {

using testing::NativeLab;

using Pair = NativeLab;

TEST_F(Pair, ChecksInOrderAndDevelopmentSkipsOnlyTheServices) {
  // A state loaded once from the fixture's journal is reused by every check below.
  SoftwareState state = s.updater.load().value();
  auto check = [&](json::Int target = 0) {
    return errorText(verifyNativeCompatibilityPair(s.updater, Context::background(), nullptr, state, target));
  };
  EXPECT_EQ(check(), "");
  // Target 0 and target 33 both pass with this fixture's Manager.
  EXPECT_EQ(check(33), "");
  // A version-3 catalog is asked for the last step; this Manager has none.
  EXPECT_EQ(check(34), "Manager catalog v3 version/closed response mismatch");

  SoftwareState pending = state;
  // Any pending software operation in the state blocks the pair, with the same error as a wrong
  // platform.
  pending.pending = SoftwareOperation{};
  EXPECT_EQ(errorText(verifyNativeCompatibilityPair(s.updater, Context::background(), nullptr, pending, 0)),
            "native compatibility refresh requires the verified LinuxAMD64 Manager");
  s.updater.Config.platform = "linux-arm64";
  EXPECT_EQ(check(), "native compatibility refresh requires the verified LinuxAMD64 Manager");
  // The platform is restored so that the later checks reach the service and recovery rules.
  s.updater.Config.platform = "linux-amd64";

  // Development asks no service, but still every other check.
  host->failures.emplace("RecoveryIdle", Error::msg("busy"));
  host->failures.emplace("ServiceLoaded", Error::msg("edited"));
  // In the normal mode the two service failures refuse the pair.
  EXPECT_EQ(check(), "Manager/recovery services are busy or unverified");
  s.updater.Config.mode = "development";
  // Development mode skips the service checks, but it still needs a recovery bootstrap, found here
  // at codeRoot/bootstrap.
  EXPECT_EQ(check(), "verified protected recovery bootstrap required");
  const std::string bootstrap = s.paths.codeRoot + "/bootstrap/zorv-runtime-manager";
  std::filesystem::create_directories(s.paths.codeRoot + "/bootstrap");
  fs::testing::writeFile(bootstrap, manager.executable, 0755);
  EXPECT_EQ(check(), "");
}

TEST_F(Pair, TheLastStepNeedsAProviderDeclarationInTheCatalog) {
  // Version-3 catalogs without a provider profile; the script names its own
  // digest. One that lists Native34 features is refused by the catalog's own
  // validation, any other by the step.
  struct Case {
    std::string name;
    std::string features;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"with the Native34 features",
       R"("compiled-presentation-abi2-v1","manager-native-compatibility-refresh-v1",)"
       R"("manager-native-numeric-compatibility-v1","manager-native-state-compatibility-v1",)"
       R"("manager-project-feature-catalog-v2","manager-project-feature-catalog-v3",)"
       R"("native-protocol-32-v1","native-protocol-33-v1","native-protocol-34-v1")",
       "Native34 and compound Internal features require the reviewed provider declaration"},
      {"with the earlier steps only",
       R"("manager-native-compatibility-refresh-v1","manager-project-feature-catalog-v2",)"
       R"("manager-project-feature-catalog-v3","native-protocol-32-v1")",
       "Native34 migration requires each signed Manager/recovery reviewed V3 provider declaration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorv::testing::StandInManager m;
    // The first write's command appends the script's own sha256, so managerSha256 in the catalog
    // response matches the executable that prints it.
    m.writes = {{.text = R"({"catalogVersion":3,"feature":"manager-project-feature-catalog-v3",)"
                         R"("managerProtocol":1,"managerVersion":"0.47.32","platform":")" +
                         s.updater.Config.platform + R"(","managerSha256":")",
                 .command = "sha256sum \"$0\" | cut -c1-64 | tr -d '\\n'"},
                {.text = R"(","legacyCatalogSha256":")" + std::string(64, 'c') + R"(","features":[)" +
                         c.features + R"(],"servicesStarted":false,"plcContacted":false})"}};
    // Makes this signed Manager the bootstrap, the installed release, the journal's current
    // release and the recovery executable, so the pair check reaches the catalog step.
    manager = testing::signedManager("0.47.32", zorv::testing::standInManagerScript(m));
    s.updater.Policy.bootstrap = manager.record;
    s.install(manager);
    s.writeJournal({.formatVersion = 1, .current = manager.record});
    fs::testing::writeFile(s.paths.recoveryExecutable, manager.executable, 0755);
    const SoftwareState state = s.updater.load().value();
    EXPECT_EQ(errorText(verifyNativeCompatibilityPair(s.updater, Context::background(), nullptr, state, 34)),
              c.error);
  }
}

TEST_F(Pair, EachReleaseIsProbedForTheStepFeaturesCurrentFirst) {
  // The recovery copy is the previous release, which lacks the numeric
  // step's features.
  const testing::SignedManager older =
      testing::nativeManager({"native-protocol-32-v1", "manager-native-compatibility-refresh-v1"}, "0.47.31");
  s.install(older);
  // The journal lists manager as current and older as previous, and the recovery executable is
  // older's copy.
  s.writeJournal({.formatVersion = 1, .current = manager.record, .previous = older.record});
  fs::testing::writeFile(s.paths.recoveryExecutable, older.executable, 0755);
  SoftwareState state = s.updater.load().value();
  auto check = [&](json::Int target) {
    return verifyNativeCompatibilityPair(s.updater, Context::background(), nullptr, state, target);
  };
  // Target 0 needs only the features older has.
  EXPECT_TRUE(check(0)) << errorText(check(0));
  Status numeric = check(33);
  ASSERT_FALSE(numeric);
  // The numeric step's refusal is an operation error with an upgrade-required code that names the
  // missing feature.
  auto op = findOperationError(numeric.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->code, "runtime_manager_upgrade_required");
  EXPECT_NE(op->message.find("native-protocol-33-v1"), std::string::npos) << op->message;

  // With the roles swapped the current release is the one refused.
  s.writeJournal({.formatVersion = 1, .current = older.record, .previous = manager.record});
  s.updater.Policy.bootstrap = older.record;
  fs::testing::writeFile(s.paths.recoveryExecutable, manager.executable, 0755);
  state = s.updater.load().value();
  managerwire::ManagerNativeCompatibility in = review(33);
  // The review's Manager digest matches the new current release, and its recovery digest still
  // matches the recovery copy.
  in.expectedManagerSha256 = older.record.sha256;
  // The target argument is 0, yet the error names native-protocol-33-v1, so the check takes its
  // target from the passed review.
  EXPECT_EQ(errorText(verifyNativeCompatibilityPair(s.updater, Context::background(), &in, state, 0))
                    .find("native-protocol-33-v1") != std::string::npos,
            true);
  // A review whose recovery digest no longer matches the recovery copy is refused before any
  // feature probe.
  in.expectedRecoverySha256 = older.record.sha256;
  EXPECT_EQ(errorText(verifyNativeCompatibilityPair(s.updater, Context::background(), &in, state, 0)),
            "Manager or recovery changed after review");
}

}  // namespace
}  // namespace zorv::manager

namespace zorv::manager {
namespace {

using testing::NativeBench;

// A crash after the nth durable write, for n from first on until the step
// finishes or n passes last: that write and every later one fail, so the
// journal keeps the phase the step had reached.
void crashFrom(int first, int last) {
  // A new id for the last request, so that it does not meet the crashed attempt's journal.
  constexpr std::string_view kFresh = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
  for (int n = first; n <= last; ++n) {
    SCOPED_TRACE(n);
    NativeBench t;
    t.setUp();
    const nativeCompatibilityFiles before = t.host->files;
    const nativeCompatibilityFiles after = t.stepped();
    const managerwire::ManagerNativeCompatibility reviewed = t.review();
    int writes = 0;
    t.s.updater.write = [&](std::string_view path, std::string_view document, mode_t mode) -> Status {
      // writes counts every durable write of this refresh; the nth and all later ones fail.
      if (++writes >= n) return fail("crashed");
      return writeDocumentDurable(path, document.substr(0, document.size() - 1), mode, kServiceJSONLimit);
    };
    // If the refresh finishes, n lies past the last write, so the larger values would test
    // nothing.
    const bool finished = static_cast<bool>(t.refresh(reviewed));
    t.s.updater.write = {};
    if (finished) break;
    // A crash may leave only one of the two recorded file sets, never a mix.
    EXPECT_TRUE(t.host->files == before || t.host->files == after);
    const std::string phase = t.phase();
    // An empty phase means even the first save failed, so no journal exists.
    if (!phase.empty()) {
      ASSERT_TRUE(readNativeCompatibility(t.s.updater.Config)) << phase;
      // For phases saved before Start runs, StartupMode for the current Manager digest must report
      // true.
      if (phase == "prepared" || phase == "stopping" || phase == "publishing") {
        EXPECT_EQ(t.s.updater.StartupMode(t.manager.record.sha256).value_or(false), true) << phase;
      }
    }
    Status recovered = t.refresh(reviewed, true);
    if (phase.empty()) {
      EXPECT_EQ(errorText(recovered), "no matching native compatibility attempt to recover");
    } else {
      EXPECT_TRUE(recovered) << phase << ": " << errorText(recovered);
      // A journal at starting may be recovered or may finish as complete, and the host files must
      // match the outcome.
      EXPECT_TRUE(t.phase() == "recovered" || t.phase() == "complete") << t.phase();
      EXPECT_EQ(t.host->files, t.phase() == "complete" ? after : before);
    }
    // Resets the files and the running protocols to {31}, so a fresh request under kFresh makes
    // the whole step again and must complete.
    t.host->files = before;
    t.s.updater.Config.nativeProtocols = std::vector<json::Int>{31};
    EXPECT_TRUE(t.refresh(t.review(), false, kFresh)) << errorText(t.refresh(t.review(), false, kFresh));
    EXPECT_EQ(t.phase(), "complete");
  }
}

// The writes before the stop: "prepared" and "stopping".
TEST(NativeCrash, BeforeTheStopRecoveryAndAFreshStepSucceed) { crashFrom(1, 2); }

// "publishing", "starting", "complete", and one past the end.
TEST(NativeCrash, AfterTheStopRecoveryAndAFreshStepSucceed) { crashFrom(3, 6); }

}  // namespace
}  // namespace zorv::manager
