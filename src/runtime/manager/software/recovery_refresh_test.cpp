// Replacing the protected recovery executable with the current Manager's:
// the refusals, the journal's phases, a resent request, a source of other
// bytes and a crash at any step of the publication.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "core/managerwire/software.hpp"
#include "runtime/manager/software/recovery_executable.hpp"
#include "runtime/manager/software/service_template_host.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/software/software_test_support.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/software_host_double.hpp"
#include "tests/support/stand_in_manager.hpp"

namespace zorv::manager::testing {
namespace {

namespace sfs = std::filesystem;
using fs::testing::slurp;
using fs::testing::writeFile;

// The request id each lab run uses by default; in braces the same id is refused.
const std::string kRequest = "0123abcd-4567-89ef-0123-456789abcdef";
// A second well-formed id, used for the journal of another request.
const std::string kOther = "fedcba98-7654-3210-fedc-ba9876543210";
// Error the idle double returns when marked busy; RefreshRecovery passes it through unchanged.
const std::string kBusy = "Manager recovery/startup service is busy or unverified";

// A legacy self-test answer of version serving the given project features.
std::string selfTestScript(const std::string& version, const std::vector<std::string>& projectFeatures) {
  // Builds the array body from the features: {"a","b"} becomes "a","b", and an empty list leaves
  // projectFeatures as [].
  std::string list;
  for (const std::string& f : projectFeatures) list += (list.empty() ? "\"" : ",\"") + f + "\"";
  zorv::testing::StandInManager m;
  m.writes.push_back({.text = R"({"application":"Zorv Runtime Manager","features":[],"managerProtocol":1,)"
                              R"("plcContacted":false,"projectFeatures":[)" +
                              list + R"(],"servicesStarted":false,"stateSchema":1,"version":")" + version +
                              R"("})"});
  return zorv::testing::standInManagerScript(m);
}

// Counts RecoveryIdle calls and fails them with busy when set; a successful refresh calls it
// twice, once before inspection and once after the copy.
class IdleHostDouble final : public SoftwareHostDouble, public recoveryIdleHost {
 public:
  Status RecoveryIdle(const Context&) override {
    ++idleCalls;
    if (busy) return fail(*busy);
    return ok();
  }
  std::optional<Error> busy{};
  int idleCalls = 0;
};

// An installation whose current Manager declares the recovery bootstrap,
// whose previous one (the enrolled bootstrap release) is the recovery copy,
// and whose journal saves are seen phase by phase.
struct RefreshLab {
  // The bootstrap release is installed first and recorded as previous; the recovery copy holds its
  // executable, so the reviewed recovery digest is the bootstrap's.
  RefreshLab() {
    s.install(s.bootstrap);
    current = signedManager("0.47.33", selfTestScript("0.47.33", {"recovery-bootstrap-v1"}));
    s.install(current);
    state = {.formatVersion = 1, .current = current.record, .previous = s.bootstrap.record};
    s.writeJournal(state);
    writeFile(recovery(), s.bootstrap.executable, 0755);
    // One inspection answer: the current release active with a well-formed build id, the plain
    // healthy case.
    host->inspections = {healthOf(current.record, "active", "build-7")};
    s.updater.Host = host;
    // Each write to the refresh journal path is strictly decoded and its phase appended, then the
    // document is written plainly, so phases lists every journal save in order.
    s.updater.write = [this](std::string_view path, std::string_view document, mode_t mode) -> Status {
      if (path == journalPath()) {
        recoveryRefreshState j;
        EXPECT_TRUE(json::decodeStrict(document, j));
        phases.push_back(j.phase);
      }
      writeFile(std::string(path), document, mode);
      return ok();
    };
    // Counts publications and, when publishFrom is set, swaps in that source while keeping target
    // and digest, so the real copy judges a wrong source.
    s.updater.publishRecovery = [this](const Context& ctx, std::string_view source, std::string_view target,
                                       std::string_view digest) {
      ++publishes;
      return manager::publishRecovery(ctx, publishFrom.empty() ? source : publishFrom, target, digest);
    };
    // The operator's review: the current Manager's digest and the bootstrap's digest as the
    // recovery copy.
    input = {.expectedBinarySha256 = current.record.sha256,
             .expectedRecoverySha256 = s.bootstrap.record.sha256};
  }

  // Health as the running Manager would report it for release r, with the lab's own project and
  // profile ids.
  SoftwareHealth healthOf(const SoftwareRelease& r, std::string bootState, std::string build) const {
    return {.projectId = s.config.identity.projectId,
            .profileId = s.config.identity.profileId,
            .version = r.version,
            .sha256 = r.sha256,
            .state = std::move(bootState),
            .buildId = std::move(build)};
  }

  Status run(const std::string& id = kRequest) const {
    return s.updater.RefreshRecovery(Context::background(), id, input);
  }

  std::string recovery() const { return s.paths.recoveryExecutable; }
  std::string journalPath() const { return recoveryRefreshPath(s.paths.stateRoot); }
  // No file reads as no journal; a file that fails strict decoding fails the test.
  std::optional<recoveryRefreshState> journal() const {
    if (!sfs::exists(journalPath())) return std::nullopt;
    recoveryRefreshState j;
    EXPECT_TRUE(json::decodeStrict(slurp(journalPath()), j));
    return j;
  }
  // Writes a journal in the given phase with a fixed update time, bypassing the write hook, so
  // phases stays empty.
  void writeRefresh(recoveryRefreshState j, const std::string& phase) const {
    j.phase = phase;
    j.updatedAt = "2026-12-14T08:00:00Z";
    writeFile(journalPath(), json::encode(j, true) + "\n", 0600);
  }
  // The journal refreshJournal would save for id over the lab's initial state, before its phase is
  // set.
  recoveryRefreshState refreshOf(const std::string& id) const {
    return {.formatVersion = 1,
            .identity = s.config.identity,
            .requestId = id,
            .input = input,
            .before = s.bootstrap.record,
            .candidate = current.record};
  }
  // The temporary names a publication left beside the copy.
  std::vector<std::string> strays() const {
    // Only the recovery copy's directory is scanned, since publication creates its temporary names
    // there.
    std::vector<std::string> out;
    for (const auto& e : sfs::directory_iterator(sfs::path(recovery()).parent_path())) {
      if (e.path().filename().string().starts_with(".recovery-executable-")) out.push_back(e.path());
    }
    return out;
  }

  SoftwareInstallation s;
  SignedManager current;
  SoftwareState state;
  managerwire::ManagerRecoveryRefresh input;
  std::shared_ptr<IdleHostDouble> host = std::make_shared<IdleHostDouble>();
  std::vector<std::string> phases;
  int publishes = 0;
  std::string publishFrom;
};

TEST(RefreshRecoveryTest, RefusalsBeforeTheCopyChangeNothing) {
  const std::string pending =
      "Manager changed or software update is pending; recheck before recovery refresh";
  const std::string identity = "actual Manager identity/state unverified before recovery refresh";
  const std::string changed = "recovery executable changed since selection";
  struct Case {
    std::string name;
    std::function<void(RefreshLab&)> arrange;
    std::string error;
    std::string id = kRequest;
  };
  // Cases run in the order of the checks in RefreshRecovery: request, fences, state, host,
  // journal, then the bytes on disk.
  const Case cases[] = {
      {"an id in braces", [](auto&) {}, "scoped recovery refresh request required", "{" + kRequest + "}"},
      {"an invalid input", [](auto& l) { l.input.expectedBinarySha256 = "x"; },
       "scoped recovery refresh request required"},
      {"a service refresh journal",
       [](auto& l) { writeFile(l.s.paths.stateRoot + "/data/service-refresh.json", "{}", 0600); },
       "service-template recovery required before recovery-code alignment"},
      {"an unfinished bootstrap",
       [](auto& l) {
         // A bootstrap receipt still in phase "applying" must stop the refresh at the bootstrap
         // fence.
         writeFile(bootstrapReceiptPath(l.s.paths.stateRoot),
                   R"({"formatVersion":1,"projectId":"plant-7","profileId":"line.a","digest":")" +
                       std::string(64, 'a') + R"(","phase":"applying"})",
                   0600);
       },
       "initial software bootstrap is unfinished"},
      {"another current Manager", [](auto& l) { l.input.expectedBinarySha256 = l.s.bootstrap.record.sha256; },
       pending},
      {"no recovery controller", [](auto& l) { l.s.updater.Host = std::make_shared<SoftwareHostDouble>(); },
       "trusted recovery service controller required"},
      {"a busy recovery unit", [](auto& l) { l.host->busy = Error::msg(kBusy); }, kBusy},
      {"no identity", [](auto& l) { l.host->inspections = {fail("no answer")}; }, identity},
      {"the previous Manager running",
       [](auto& l) { l.host->inspections = {l.healthOf(l.s.bootstrap.record, "active", "build-7")}; },
       identity},
      {"recovery required with an odd build",
       [](auto& l) { l.host->inspections = {l.healthOf(l.current.record, "recovery_required", "-x")}; },
       identity},
      {"an unfinished refresh of another request",
       [](auto& l) { l.writeRefresh(l.refreshOf(kOther), "recovery_required"); },
       "unfinished recovery refresh; explicitly resume its recorded request"},
      {"unknown recovery bytes", [](auto& l) { writeFile(l.recovery(), "bytes of no release", 0755); },
       "recovery executable is not a known signed/enrolled Manager"},
      {"a recovery copy where none was reviewed", [](auto& l) { l.input.expectedRecoverySha256.clear(); },
       changed},
      {"another known copy than reviewed",
       [](auto& l) { writeFile(l.recovery(), l.current.executable, 0755); }, changed},
      {"the same id with another review",
       [](auto& l) {
         // A recorded journal of this id reviewed the bootstrap bytes, while the request now
         // reviews none, so the inputs differ.
         l.writeRefresh(l.refreshOf(kRequest), "publishing");
         l.input.expectedRecoverySha256.clear();
       },
       "recovery refresh identity reused with different input"},
      {"the same id after another Manager became current",
       [](auto& l) {
         // Same id, but the recorded candidate and selected binary are the bootstrap release, not
         // the current one.
         recoveryRefreshState j = l.refreshOf(kRequest);
         j.candidate = l.s.bootstrap.record;
         j.input.expectedBinarySha256 = l.s.bootstrap.record.sha256;
         l.writeRefresh(j, "publishing");
       },
       "recovery refresh identity reused with different input"},
      {"the same id over unknown bytes",
       [](auto& l) {
         // The resent id gets its journal back without the reviewed-hash check, so unknown bytes
         // are caught only because they are neither reviewed nor current.
         l.writeRefresh(l.refreshOf(kRequest), "recovery_required");
         writeFile(l.recovery(), "bytes of no release", 0755);
       },
       "unknown recovery bytes require explicit review; not overwritten"},
      {"a completed copy changed back", [](auto& l) { l.writeRefresh(l.refreshOf(kRequest), "complete"); },
       "completed recovery copy was changed"},
  };
  // Each case starts from a fresh lab, and the bytes and journal are read after arranging, so only
  // changes made by the run count.
  for (const Case& c : cases) {
    RefreshLab l;
    c.arrange(l);
    const std::string before = slurp(l.recovery());
    // A missing journal compares as empty text, so a refusal that creates one fails the check.
    const std::string journal = sfs::exists(l.journalPath()) ? slurp(l.journalPath()) : "";
    EXPECT_EQ(errorText(l.run(c.id)), c.error) << c.name;
    EXPECT_EQ(slurp(l.recovery()), before) << c.name;
    EXPECT_EQ(sfs::exists(l.journalPath()) ? slurp(l.journalPath()) : "", journal) << c.name;
    EXPECT_EQ(l.publishes, 0) << c.name;
  }

  // Another holder keeps the software lock: the run returns the same error lockSoftware gives and
  // never asks the host for idleness.
  RefreshLab held;
  zorv::testing::LockHolder other(softwareLockPath(held.s.paths.stateRoot));
  const std::string lockError = errorText(held.s.updater.lockSoftware());
  ASSERT_FALSE(lockError.empty());
  EXPECT_EQ(errorText(held.run()), lockError);
  EXPECT_EQ(held.host->idleCalls, 0);
}

TEST(RefreshRecoveryTest, ACurrentReleaseWithoutTheRecoveryBootstrapIsAnUpgradeRequirement) {
  RefreshLab l;
  // Same version, but its self-test lists no project features; state, health and input are
  // realigned to it so that only the feature is missing.
  l.current = signedManager("0.47.33", selfTestScript("0.47.33", {}));
  l.s.install(l.current);
  l.state.current = l.current.record;
  l.s.writeJournal(l.state);
  l.host->inspections = {l.healthOf(l.current.record, "active", "build-7")};
  l.input.expectedBinarySha256 = l.current.record.sha256;
  // Requirements fail as an operation error with a code, and no journal is written.
  const Status refused = l.run();
  ASSERT_FALSE(refused);
  ASSERT_TRUE(findOperationError(refused.error()));
  EXPECT_EQ(findOperationError(refused.error())->code, "runtime_manager_upgrade_required");
  EXPECT_FALSE(sfs::exists(l.journalPath()));
}

// Each case runs a new request and then resends it; both runs must leave the current executable,
// mode 0755 and no temporary names.
TEST(RefreshRecoveryTest, PublishesTheCurrentReleaseThroughTheJournalPhases) {
  struct Case {
    std::string name;
    std::function<void(RefreshLab&)> arrange;
    std::vector<std::string> phases;
    int publishes;
  };
  const Case cases[] = {
      {"over the reviewed copy", [](auto&) {}, {"prepared", "publishing", "complete"}, 1},
      {"where there was none",
       [](auto& l) {
         // No recovery copy and no reviewed digest; the journal then records no before release.
         sfs::remove(l.recovery());
         l.input.expectedRecoverySha256.clear();
       },
       {"prepared", "publishing", "complete"},
       1},
      {"already equal",
       [](auto& l) {
         // Copy already current and reviewed as such: the journal goes from "prepared" to
         // "complete" with no publication.
         writeFile(l.recovery(), l.current.executable, 0755);
         l.input.expectedRecoverySha256 = l.current.record.sha256;
       },
       {"prepared", "complete"},
       0},
      {"a Manager in recovery",
       [](auto& l) { l.host->inspections = {l.healthOf(l.current.record, "recovery_required", "")}; },
       {"prepared", "publishing", "complete"},
       1},
      {"after a finished request",
       [](auto& l) { l.writeRefresh(l.refreshOf(kOther), "complete"); },
       {"prepared", "publishing", "complete"},
       1},
  };
  for (const Case& c : cases) {
    RefreshLab l;
    c.arrange(l);
    const Status done = l.run();
    ASSERT_TRUE(done) << c.name << ": " << errorText(done);
    EXPECT_EQ(l.phases, c.phases) << c.name;
    EXPECT_EQ(l.publishes, c.publishes) << c.name;
    // Two idle checks per run, before inspection and after the copy.
    EXPECT_EQ(l.host->idleCalls, 2) << c.name;
    EXPECT_EQ(slurp(l.recovery()), l.current.executable) << c.name;
    EXPECT_EQ(sfs::status(l.recovery()).permissions(), sfs::perms(0755)) << c.name;
    EXPECT_TRUE(l.strays().empty()) << c.name;
    const auto j = l.journal();
    ASSERT_TRUE(j) << c.name;
    EXPECT_EQ(j->requestId, kRequest) << c.name;
    // A before release is recorded exactly when a recovery digest was reviewed.
    EXPECT_EQ(j->before.has_value(), !l.input.expectedRecoverySha256.empty()) << c.name;
    EXPECT_EQ(j->candidate, l.current.record) << c.name;

    // Resending it re-verifies the copy and writes "complete" again.
    l.phases.clear();
    ASSERT_TRUE(l.run()) << c.name;
    EXPECT_EQ(l.phases, std::vector<std::string>{"complete"}) << c.name;
    // The resend publishes nothing, so the count stays at the first run's.
    EXPECT_EQ(l.publishes, c.publishes) << c.name;
  }
}

TEST(RefreshRecoveryTest, ASourceOfOtherBytesKeepsTheOldCopyUntilTheRequestIsResent) {
  RefreshLab l;
  // The hook reads this file instead, whose bytes are the executable plus one byte, so the digest
  // check in the copy fails.
  l.publishFrom = l.s.tree.path() + "/impostor";
  writeFile(l.publishFrom, l.current.executable + "#", 0755);
  struct stat before {};
  // The inode before and after shows the recovery file was never replaced, not just rewritten with
  // equal bytes.
  ASSERT_EQ(::stat(l.recovery().c_str(), &before), 0);
  EXPECT_EQ(errorText(l.run()), "recovery candidate bytes differ from signed executable");
  // "publishing" is followed by "recovery_required" from the failure path.
  EXPECT_EQ(l.phases, (std::vector<std::string>{"prepared", "publishing", "recovery_required"}));
  struct stat after {};
  ASSERT_EQ(::stat(l.recovery().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(slurp(l.recovery()), l.s.bootstrap.executable);
  EXPECT_TRUE(l.strays().empty());

  // Another request must resume this one.
  EXPECT_EQ(errorText(l.run(kOther)), "unfinished recovery refresh; explicitly resume its recorded request");
  // With the real source back, the same id resumes its recorded journal, so no new "prepared" save
  // appears.
  l.publishFrom.clear();
  l.phases.clear();
  const Status resent = l.run();
  ASSERT_TRUE(resent) << errorText(resent);
  EXPECT_EQ(l.phases, (std::vector<std::string>{"publishing", "complete"}));
  EXPECT_EQ(slurp(l.recovery()), l.current.executable);
}

TEST(PublishRecoveryTest, CopiesOnlyTheExpectedBytesAndLeavesNoTemporaryName) {
  RefreshLab l;
  const std::string target = l.recovery();
  const std::string source = l.s.tree.path() + "/source";
  struct Case {
    std::string name;
    std::string bytes;
    std::string digest;
    bool cancelled;
    std::string error;
  };
  // The empty source matches its digest yet is refused for its size; a context cancelled before
  // the call yields "context canceled".
  const Case cases[] = {
      {"the signed bytes", "manager bytes", hexSha256("manager bytes"), false, ""},
      {"other bytes", "manager bytes!", hexSha256("manager bytes"), false,
       "recovery candidate bytes differ from signed executable"},
      {"empty", "", hexSha256(""), false, "recovery candidate bytes differ from signed executable"},
      {"cancelled", "manager bytes", hexSha256("manager bytes"), true, "context canceled"},
  };
  for (const Case& c : cases) {
    // Each case restores the old target, so a failure shows as "old copy" left in place with its
    // 0755 mode.
    writeFile(target, "old copy", 0755);
    writeFile(source, c.bytes, 0644);
    auto [ctx, cancel] = Context::background().withCancel();
    if (c.cancelled) cancel();
    EXPECT_EQ(errorText(publishRecovery(ctx, source, target, c.digest)), c.error) << c.name;
    EXPECT_EQ(slurp(target), c.error.empty() ? c.bytes : "old copy") << c.name;
    EXPECT_EQ(sfs::status(target).permissions(), sfs::perms(0755)) << c.name;
    EXPECT_TRUE(l.strays().empty()) << c.name;
  }
  // A missing source fails at open, before any temporary name is created.
  EXPECT_FALSE(publishRecovery(Context::background(), source + ".missing", target, hexSha256("")));
}

TEST(RefreshRecoveryTest, ACrashAtAnyStepLeavesTheOldOrTheNewCopyWhole) {
  RefreshLab l;
  // The durable writer of production, so that every journal save counts.
  l.s.updater.write = nullptr;
  // The lab's starting recovery copy; each crash must leave it or the current executable whole.
  const std::string old = l.s.bootstrap.executable;
  fs::testing::CrashTable table;
  // The publication's steps; the journal around them is replaced whole by
  // the durable writer.
  table.prefix = sfs::path(l.recovery()).parent_path();
  // Each run starts from the lab's initial disk: no refresh journal, no temporary names and the
  // old recovery bytes.
  table.prepare = [&] {
    sfs::remove(l.journalPath());
    for (const std::string& stray : l.strays()) sfs::remove(stray);
    writeFile(l.recovery(), old, 0755);
  };
  table.operation = [&] { return l.run(); };
  // After a crash the same request id runs again, resuming a recorded journal or starting a new
  // one if none was saved.
  table.recover = [&](const fs::testing::CrashRun& run) -> Status {
    const std::string seen = slurp(l.recovery());
    EXPECT_TRUE(seen == old || seen == l.current.executable) << run.n;
    return l.run();
  };
  // Recovery must end with the current executable and a complete journal; temporary names are
  // checked only when run.reached is false.
  table.check = [&](const fs::testing::CrashRun& run) {
    EXPECT_EQ(slurp(l.recovery()), l.current.executable) << run.n;
    ASSERT_TRUE(l.journal()) << run.n;
    EXPECT_EQ(l.journal()->phase, "complete") << run.n;
    if (!run.reached) {
      EXPECT_TRUE(l.strays().empty());
    }
  };
  // Each row is the tree as a stop after that step leaves it: the
  // operation, with its feature probes, runs once.
  table.trees = {sfs::path(l.recovery()).parent_path(), l.s.paths.stateRoot};
  auto steps = fs::testing::runCopyTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  // At least one recorded step must be a rename onto the recovery path, so the copy reaches the
  // target by rename.
  const bool renamed = std::ranges::any_of(*steps, [&](const fs::testing::SeenStep& step) {
    return step.step == fs::fault::Step::rename && step.other == l.recovery();
  });
  EXPECT_TRUE(renamed);
}

}  // namespace
}  // namespace zorv::manager::testing
