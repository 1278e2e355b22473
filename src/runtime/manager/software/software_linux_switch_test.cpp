// The host operations that change the Manager's service or code: Stop with
// its proofs, Select of the code aliases, and Start with its health wait.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/software/software_linux.hpp"
#include "runtime/manager/software/software_linux_test_support.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/lock_holder.hpp"

namespace zorv::manager::testing {
namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;

// The operation code of a failed status, or empty on success or when the error carries no
// operation error.
std::string codeOf(const Status& s) {
  if (s) return "";
  auto op = findOperationError(s.error());
  return op ? op->code : "";
}

// A project release with only a name, enough for the selection and evidence comparisons.
Release projectRelease(const std::string& name) {
  Release r;
  r.name = name;
  return r;
}

// The default installation's service is stopped, so Stop issues only show, stop, show and sends no
// control request.
TEST(SoftwareStopTest, AStoppedServiceGetsOnlyItsStopAndTheProof) {
  HostInstallation h;
  auto evidence = h.host->Stop(Context::background());
  ASSERT_TRUE(evidence) << evidence.error().text();
  EXPECT_TRUE(evidence->proved());
  EXPECT_EQ(h.calls(), kShowCall + "stop zorv-runtime-manager.service\n" + kShowCall);
}

// The fake Manager logs requests beside its executable: exactly one "stop" must arrive, and its
// process must be gone from /proc afterwards.
TEST(SoftwareStopTest, StopsARunningManagerOnlyAfterItStoppedTheBackend) {
  HostInstallation h;
  SignedManager m = h.fakeRelease("0.47.33", "stop");
  h.pointAliases(h.installFake(m));
  h.writeUnit();
  const pid_t pid = h.startService();
  h.clearCalls();
  auto evidence = h.host->Stop(Context::background());
  ASSERT_TRUE(evidence) << evidence.error().text();
  EXPECT_TRUE(evidence->proved());
  EXPECT_EQ(h.calls(), kShowCall + "stop zorv-runtime-manager.service\n" + kShowCall);
  EXPECT_EQ(fs::testing::slurp(sfs::path(h.executableOf(m)).parent_path() / "fake-manager.requests"),
            "stop\n");
  EXPECT_FALSE(sfs::exists("/proc/" + std::to_string(pid)));
}

TEST(SoftwareStopTest, ARefusedBackendStopLeavesTheServiceRunning) {
  // Both a backend state that is not stopped or inactive and an outright refusal must leave the
  // service running: only the first show ran, and MainPID is still the started process.
  for (const std::string answer : {"active", "refuse"}) {
    SCOPED_TRACE(answer);
    HostInstallation h;
    SignedManager m = h.fakeRelease("0.47.33", "refusing stop");
    h.pointAliases(h.installFake(m, {{"stopState", answer}}));
    h.writeUnit();
    const pid_t pid = h.startService();
    h.clearCalls();
    EXPECT_EQ(errorText(h.host->Stop(Context::background())),
              "Manager refused verified backend stop; service retained");
    EXPECT_EQ(h.calls(), kShowCall);
    EXPECT_EQ(h.unitState()["MainPID"], std::to_string(pid));
  }
}

// Another holder of the owner lock makes DirectControlLock fail; Stop and requireInitialStopped
// must both surface the control-unavailable code.
TEST(SoftwareStopTest, ADaemonLockHeldElsewhereIsTheControlRefusal) {
  HostInstallation h;
  zorv::testing::LockHolder other(h.paths.stateRoot + "/data/manager-owner.lock");
  auto stop = h.host->Stop(Context::background());
  ASSERT_FALSE(stop);
  EXPECT_EQ(findOperationError(stop.error())->code, "runtime_manager_control_unavailable");
  EXPECT_EQ(codeOf(h.host->requireInitialStopped(Context::background())),
            "runtime_manager_control_unavailable");
}

// Each case changes one thing from a complete stop of release r1. Any evidence gap, another
// release or a failed stop gives the drain sentence, while selection and record read errors pass
// through with their own text.
TEST(ConfirmManagedStopTest, CountsOnlyCompleteEvidenceForTheSelectedRelease) {
  const std::string drain = "managed backend command drain/exit not confirmed";
  struct Case {
    std::string name;
    std::function<void(ProjectDouble&)> arrange;
    std::string error;
  };
  auto selected = [](ProjectDouble& p) { p.release = projectRelease("r1"); };
  const Case cases[] = {
      {"selected, complete", selected, ""},
      {"another release", [&](ProjectDouble& p) { selected(p), p.evidence.release = "r2"; }, drain},
      {"commands held", [&](ProjectDouble& p) { selected(p), p.evidence.commandsReleased = false; }, drain},
      {"sessions open", [&](ProjectDouble& p) { selected(p), p.evidence.sessionsClosed = false; }, drain},
      {"owners alive", [&](ProjectDouble& p) { selected(p), p.evidence.externalOwnersExited = false; },
       drain},
      {"backend alive", [&](ProjectDouble& p) { selected(p), p.evidence.backendStopped = false; }, drain},
      {"stop failed", [&](ProjectDouble& p) { selected(p), p.stopError = Error::msg("drain timed out"); },
       drain},
      {"journal unreadable", [](ProjectDouble& p) { p.selectError = Error::msg("journal broken"); },
       "journal broken"},
      {"never activated, no record", [](ProjectDouble&) {}, ""},
      {"never activated, exit verified", [](ProjectDouble& p) { p.record = backendRecord(true); }, ""},
      {"never activated, exit unverified", [](ProjectDouble& p) { p.record = backendRecord(false); },
       "unselected managed backend exit is unverified"},
      {"record unreadable", [](ProjectDouble& p) { p.recordError = Error::msg("record broken"); },
       "record broken"},
  };
  for (const Case& c : cases) {
    HostInstallation h;
    c.arrange(*h.project);
    EXPECT_EQ(errorText(h.host->confirmManagedStop(Context::background())), c.error) << c.name;
  }
}

TEST(RequireInitialStoppedTest, RefusesEachSignOfAnActivatedOrRunningProject) {
  const std::string changed = "project state changed; inactive bootstrap cannot proceed or restore files";
  const std::string pointer = "project launch pointer exists or cannot be verified";
  struct Case {
    std::string name;
    std::function<void(HostInstallation&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"stopped", [](HostInstallation&) {}, ""},
      {"failed", [](HostInstallation& h) { h.setState("failed", "failed", 0); }, ""},
      {"active without process", [](HostInstallation& h) { h.setState("active", "running", 0); },
       "inactive Manager service exit not confirmed"},
      {"inactive with process", [](HostInstallation& h) { h.setState("inactive", "dead", 7); },
       "inactive Manager service exit not confirmed"},
      {"selected release", [](HostInstallation& h) { h.project->release = projectRelease("r1"); }, changed},
      {"phase", [](HostInstallation& h) { h.project->journal.phase = "preparing"; }, changed},
      {"previous", [](HostInstallation& h) { h.project->journal.previous = projectRelease("r0"); }, changed},
      {"candidate", [](HostInstallation& h) { h.project->journal.candidate = projectRelease("r2"); },
       changed},
      {"journal error", [](HostInstallation& h) { h.project->selectError = Error::msg("broken"); }, changed},
      {"pointer",
       [](HostInstallation& h) { fs::testing::writeFile(h.paths.releaseRoot + "/current.json", "{}"); },
       pointer},
      {"dangling pointer link",
       [](HostInstallation& h) { sfs::create_symlink("/nowhere", h.paths.releaseRoot + "/current.json"); },
       pointer},
      {"backend unverified", [](HostInstallation& h) { h.project->record = backendRecord(false); },
       "unselected managed backend exit is unverified"},
  };
  for (const Case& c : cases) {
    HostInstallation h;
    c.arrange(h);
    EXPECT_EQ(errorText(h.host->requireInitialStopped(Context::background())), c.error) << c.name;
  }
}

// Two stand-in releases, the first current in the journal with every alias
// on it.
struct TwoReleases {
  // Both releases are installed, but only a is on the aliases and in the journal, so b is
  // selectable without being current.
  TwoReleases() {
    a = h.fakeRelease("0.47.33", "release a");
    b = h.fakeRelease("0.47.34", "release b");
    h.pointAliases(h.installFake(a));
    h.installFake(b);
    h.writeJournal(SoftwareState{.formatVersion = 1, .current = a.record});
    h.writeUnit();
  }
  // Each alias's link text, in the host's alias order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const std::string& alias : h.host->aliases) out.push_back(sfs::read_symlink(alias).string());
    return out;
  }
  HostInstallation h;
  SignedManager a, b;
};

// After the switch, all three aliases read b's executable and no temporary link is left in any
// alias directory.
TEST(SoftwareSelectTest, SwitchesEveryAliasToTheRelease) {
  TwoReleases t;
  ASSERT_TRUE(t.h.host->Select(Context::background(), t.b.record));
  const std::string b = t.h.executableOf(t.b);
  EXPECT_EQ(t.targets(), (std::vector<std::string>{b, b, b}));
  for (const std::string& alias : t.h.host->aliases) {
    for (const auto& e : sfs::directory_iterator(sfs::path(alias).parent_path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".zorv-link-")) << e.path();
    }
  }
}

// Every refusal must leave the control alias on a. The relative link and the regular file fail
// because checkAliases compares the link text itself, not the file it reaches.
TEST(SoftwareSelectTest, RefusesAnUncertainServiceOrAForeignAlias) {
  const std::string differs = "Manager code alias differs from its software journal";
  struct Case {
    std::string name;
    std::function<void(TwoReleases&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"stopping", [](TwoReleases& t) { t.h.setState("deactivating", "stop-sigterm", 0); },
       "cannot switch Manager code while service exit is uncertain"},
      {"relative link text",
       [](TwoReleases& t) {
         sfs::remove(t.h.paths.commandAlias);
         sfs::create_symlink("../../code/releases/" + t.a.record.name + "/zorv-runtime-manager",
                             t.h.paths.commandAlias);
       },
       differs},
      {"regular file",
       [](TwoReleases& t) {
         sfs::remove(t.h.paths.daemonAlias);
         fs::testing::writeFile(t.h.paths.daemonAlias, "x", 0755);
       },
       differs},
      {"unselected backend", [](TwoReleases& t) { t.h.project->record = backendRecord(false); },
       "unselected managed backend exit is unverified"},
  };
  for (const Case& c : cases) {
    TwoReleases t;
    c.arrange(t);
    EXPECT_EQ(errorText(t.h.host->Select(Context::background(), t.b.record)), c.error) << c.name;
    EXPECT_EQ(sfs::read_symlink(t.h.paths.controlAlias), t.h.executableOf(t.a)) << c.name;
  }
}

// The journal records a pending switch from a to b, so both executables are allowed targets and
// Select can be rerun after a crash at any filesystem step.
TEST(SoftwareSelectTest, ACrashAtAnyStepLeavesEachAliasOnEitherReleaseAndASecondSelectCompletes) {
  TwoReleases t;
  const std::string a = t.h.executableOf(t.a);
  const std::string b = t.h.executableOf(t.b);
  // The journal of an update to b that Select was interrupted in.
  t.h.writeJournal(
      SoftwareState{.formatVersion = 1,
                    .current = t.a.record,
                    .pending = SoftwareOperation{.requestId = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f",
                                                 .digest = std::string(64, 'd'),
                                                 .phase = "selecting",
                                                 .before = t.a.record,
                                                 .candidate = t.b.record,
                                                 .health = {.projectId = t.h.config.identity.projectId,
                                                            .profileId = t.h.config.identity.profileId,
                                                            .version = t.a.record.version,
                                                            .sha256 = t.a.record.sha256,
                                                            .state = "inactive"}}});
  // The whole state a crash leaves lies under usr/: each row puts the copy
  // taken after its step back in place.
  fs::testing::CrashTable table{
      .prefix = t.h.tree.path() + "/usr",
      .prepare = [&] { t.h.pointAliases(a); },
      .operation = [&] { return t.h.host->Select(Context::background(), t.b.record); },
      .recover = [](const fs::testing::CrashRun&) { return ok(); },
      .check =
          [&](const fs::testing::CrashRun& run) {
            // After a crash, each alias may be on a or b and on nothing else; a second Select must
            // then bring all three to b.
            for (const std::string& target : t.targets()) EXPECT_TRUE(target == a || target == b) << run.n;
            EXPECT_TRUE(t.h.host->Select(Context::background(), t.b.record)) << run.n;
            EXPECT_EQ(t.targets(), (std::vector<std::string>{b, b, b})) << run.n;
          },
      .trees = {t.h.tree.path() + "/usr"},
  };
  // The returned steps are the filesystem operations Select performed, counted and ordered below.
  auto steps = fs::testing::runCopyTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  // Per alias: the link, its rename over the alias, the directory's flush.
  std::vector<std::string> names;
  for (const auto& step : *steps) names.emplace_back(fs::fault::stepName(step.step));
  EXPECT_EQ(std::count(names.begin(), names.end(), "symlink"), 3);
  EXPECT_EQ(std::count(names.begin(), names.end(), "rename"), 3);
  // Control, command line, daemon: the order the aliases are switched in.
  std::vector<std::string> renamed;
  for (const auto& step : *steps) {
    // The rename's destination, in order, must match the alias list, which proves the switch
    // order.
    if (step.step == fs::fault::Step::rename) renamed.push_back(step.other);
  }
  EXPECT_EQ(renamed, t.h.host->aliases);
}

// b is not on the aliases, so Start fails in checkAliases before any systemctl call is made.
TEST(SoftwareStartTest, RefusesAliasesOnAnotherReleaseBeforeStarting) {
  TwoReleases t;
  EXPECT_EQ(errorText(t.h.host->Start(Context::background(), t.b.record, {})),
            "Manager code alias differs from its software journal");
  EXPECT_EQ(t.h.calls(), "");
}

// The scenario given to b's fake drives each outcome: a state sequence ending in active,
// recovery_required with a printable or spaced failure code, a different buildId, or silence.
// Every case must end within 5s. Only the two cases that end by the limit use 1500ms; the others
// end on their answers under the 20s default.
TEST(SoftwareStartTest, WaitsForTheExpectedHealthOrEndsWithItsSentence) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> scenario;
    std::string error;
    // Short only where nothing but the limit ends the wait: the others end
    // by the answers they are given, however slow the host.
    std::chrono::milliseconds limit = 20s;
  };
  const Case cases[] = {
      {"healthy after a while", {{"states", "inactive:300,active"}, {"buildId", "b1"}}, ""},
      {"recovery required",
       {{"states", "recovery_required"}, {"failureCode", "runtime_recovery_required"}},
       "new Manager requires project recovery (runtime_recovery_required)"},
      {"unprintable failure code",
       {{"states", "recovery_required"}, {"failureCode", "runtime recovery"}},
       "new Manager requires project recovery"},
      {"another build", {{"buildId", "b2"}}, "new Manager service health not confirmed", 1500ms},
      {"never answers", {{"silent", "1"}}, "new Manager service health not confirmed", 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoReleases t;
    t.h.installFake(t.b, c.scenario);
    ASSERT_TRUE(t.h.host->Select(Context::background(), t.b.record));
    // Set after Select and before Start, which reads it for its wait limit.
    t.h.updater.timings.serviceHealth = c.limit;
    const SoftwareHealth expected{.projectId = t.h.config.identity.projectId,
                                  .profileId = t.h.config.identity.profileId,
                                  .state = "active",
                                  .buildId = "b1"};
    const auto began = std::chrono::steady_clock::now();
    auto health = t.h.host->Start(Context::background(), t.b.record, expected);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(errorText(health), c.error);
    if (health) {
      EXPECT_EQ(health->sha256, t.b.record.sha256);
    }
  }
}

}  // namespace
}  // namespace zorv::manager::testing
