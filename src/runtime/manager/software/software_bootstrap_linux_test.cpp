/*
 * Exercises the Linux software bootstrap against a BootstrapHostTree fixture: a first run that
 * switches to the signed release, confirmation of a completed run, refusals that leave the tree
 * unchanged, and recovery of interrupted or failed runs. Tests drive runs through the fixture's
 * boot helper and compare settled() snapshots with BootstrapHostTree::changes, where an empty
 * string means nothing on disk moved. Several tests first write a bootstrap receipt in a chosen
 * phase to give the host the state an earlier run would leave. They then check the exact error
 * text and the phase the receipt records afterwards.
 */
#include "runtime/manager/software/software_bootstrap_linux.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/software/software_bootstrap_linux_fixture.hpp"
#include "tests/support/error_text.hpp"

namespace zorv::manager::testing {
namespace {

namespace stdfs = std::filesystem;

// Returns the text up to the first newline, or all of it when there is none, because find gives
// npos and substr clamps the count; used where an error joins several lines.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Expected whenever a receipt already exists but the request on disk differs from the one it was
// written for, whatever its phase.
const std::string kDiffers = "existing bootstrap differs; no files were changed";

// gtest builds a new fixture for every test, so each test starts from its own freshly built host
// tree.
class Bootstrap : public ::testing::Test {
 protected:
  BootstrapHostTree t;
};

// A first run must report installed with inactive health for the initial version and leave the
// receipt complete.
TEST_F(Bootstrap, SwitchesTheProvisionedManagerToItsSignedReleaseAndRestartsItInactive) {
  auto result = t.boot();
  ASSERT_TRUE(result) << result.error().text();
  const SoftwareHealth health{.projectId = "plant-7",
                              .profileId = "line.a",
                              .version = kInitialVersion,
                              .sha256 = t.initial.sha256,
                              .state = "inactive"};
  EXPECT_EQ(json::encode(*result),
            json::encode(SoftwareBootstrapResult{.installed = true, .health = health}));
  EXPECT_EQ(t.bootstrapReceipt().phase, "complete");
  // The running executable was signed as the initial version itself.
  EXPECT_EQ(t.candidate.sha256, t.initial.sha256);
  // The recovery executable must be a byte copy of the staged candidate, and the daemon alias must
  // link to that staged path.
  const std::string staged = t.paths.codeRoot + "/" + t.candidate.name + "/zorv-runtime-manager";
  EXPECT_EQ(fs::testing::slurp(t.paths.recoveryExecutable), fs::testing::slurp(staged));
  EXPECT_EQ(stdfs::read_symlink(t.paths.daemonAlias), staged);
  // Stopped while only prepared, files switched once applying, started with
  // the software-update lock free for the new Manager's boot check.
  const std::string calls = t.bootstrapCalls();
  // Matching with the trailing newline stops a logged call from matching a longer line that starts
  // the same way; npos means the call was never logged.
  const auto at = [&](const std::string& line) { return calls.find(line + "\n"); };
  ASSERT_NE(at("stop zorv-runtime-manager.service phase=prepared lock=held"), std::string::npos) << calls;
  ASSERT_NE(at("daemon-reload  phase=applying lock=held"), std::string::npos) << calls;
  ASSERT_NE(at("start zorv-runtime-manager.service phase=applying lock=free"), std::string::npos) << calls;
  // Ordering matters: the Manager must be logged as stopped before the daemon-reload that follows
  // the file switch.
  EXPECT_LT(at("stop zorv-runtime-manager.service phase=prepared lock=held"),
            at("daemon-reload  phase=applying lock=held"));
}

// After completion a second run only confirms, recovery is refused because nothing was
// interrupted, and the tree stays as it was.
TEST_F(Bootstrap, ACompletedBootstrapIsOnlyConfirmedAndNeverOverwritten) {
  ASSERT_TRUE(t.boot());
  const auto completed = t.settled();
  auto again = t.boot();
  ASSERT_TRUE(again) << again.error().text();
  // Only installed is set in the expected value, so a confirmation carries no health.
  EXPECT_EQ(json::encode(*again), json::encode(SoftwareBootstrapResult{.installed = true}));
  EXPECT_EQ(errorText(t.boot(true)), "only an interrupted bootstrap may be recovered");
  EXPECT_EQ(BootstrapHostTree::changes(t.settled(), completed), "");

  // A later signed update switches an alias; the bootstrap leaves it be.
  stdfs::remove(t.paths.commandAlias);
  // Repointing the command alias at another release directory imitates a later update; the next
  // run must refuse and leave the link as it is.
  stdfs::create_symlink(t.paths.codeRoot + "/0.51.0-0123456789abcdef/zorv-runtime-manager",
                        t.paths.commandAlias);
  const auto updated = t.settled();
  EXPECT_EQ(errorText(t.boot()),
            "completed bootstrap files changed; no files were overwritten\n"
            "bootstrap destination contents differ: " +
                t.paths.commandAlias);
  EXPECT_EQ(BootstrapHostTree::changes(t.settled(), updated), "");
}

// One row of the refusal table: arrange alters the host before the run, error is the exact
// expected text, and version and path replace the defaults passed to BootstrapSoftwareLinux, an
// empty path meaning the fixture's request path.
struct Refusal {
  std::string name;
  std::function<void(BootstrapHostTree&)> arrange;
  std::string error;
  std::string version = kInitialVersion;
  std::string path{};
};

// Each refusal comes before anything but the two lock files is written.
void refuse(BootstrapHostTree& t, const std::vector<Refusal>& rows) {
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    // The request, enrollment and provisioning receipt are saved before arrange so rows that
    // rewrite them can be undone afterwards.
    const std::string request = fs::testing::slurp(t.bootstrapRequestPath());
    const std::string enrollment = fs::testing::slurp(t.paths.enrollment);
    const std::string receipt = fs::testing::slurp(t.paths.provisionReceipt);
    if (row.arrange) row.arrange(t);
    // Snapshot taken after arrange, so the row's own edits do not count against the run.
    const auto before = t.settled();
    // Called directly rather than through boot so the row's version and path reach the entry
    // point.
    auto result =
        BootstrapSoftwareLinux(Context::background(), row.path.empty() ? t.bootstrapRequestPath() : row.path,
                               row.version, false, t.bootstrap);
    EXPECT_EQ(errorText(result), row.error);
    EXPECT_EQ(BootstrapHostTree::changes(t.settled(), before), "");
    // No bootstrap receipt may exist after any refusal.
    EXPECT_FALSE(stdfs::exists(t.receiptPath()));
    // Back to the provisioned host for the next row.
    t.bootstrap.afterRequestChecked = nullptr;
    // Removing first replaces a symlink a row left at the request path with a regular file again,
    // and the rewrite restores mode 0600.
    stdfs::remove(t.bootstrapRequestPath());
    fs::testing::writeFile(t.bootstrapRequestPath(), request, 0600);
    fs::testing::writeFile(t.paths.enrollment, enrollment, 0600);
    fs::testing::writeFile(t.paths.provisionReceipt, receipt, 0600);
    // Undoes the owner-only main-unit row.
    stdfs::permissions(t.paths.mainUnit, stdfs::perms(0644));
    EXPECT_EQ(fs::testing::slurp(t.paths.enrollment), enrollment);
  }
}

// Holds the lock file at path until the guard goes, as another run would.
struct HeldLock {
  // The lock stays held for as long as the fs::File member lives.
  explicit HeldLock(const std::string& path) : file(lockfile::CreateLockFile(path).value()) {}
  fs::File file;
};

// Rows follow the order in which the bootstrap checks its preconditions: each row breaks one check
// while all earlier checks still pass, so reordering rows would change which error is seen.
TEST_F(Bootstrap, RefusesEachPreconditionInStepOrderWritingNothing) {
  const std::string root = "explicit root Linux software bootstrap required";
  const std::string owner = "owner-only regular bootstrap request required";
  const std::string scope = "bootstrap request is invalid or has another device scope";
  const std::string provisioned = "initial provisioning receipt differs from reviewed metadata";
  const std::string provisionLock = t.paths.provisionLock;
  // Kept across rows: a lock taken by one row stays held until a later row replaces or resets it.
  std::optional<HeldLock> held;
  // Builds an arrange step that edits a copy of the fixture's request and writes it back.
  const auto request = [](auto change) {
    return [change](BootstrapHostTree& h) {
      SoftwareBootstrapRequest r = h.request;
      change(r);
      h.writeBootstrapRequest(r);
    };
  };
  const std::string enrollment = fs::testing::slurp(t.paths.enrollment);
  const std::string receipt = fs::testing::slurp(t.paths.provisionReceipt);
  refuse(
      t,
      {
          {"a two-part version", nullptr, root, "0.50"},
          {"an unclean path", nullptr, root, kInitialVersion, t.r + "/x/../bootstrap.json"},
          {"a relative path", nullptr, root, kInitialVersion, "bootstrap.json"},
          {"a development enrollment",
           [&](BootstrapHostTree& h) {
             std::string text = enrollment;
             // 12 is the length of "production" with its quotes, so only that token is replaced.
             text.replace(text.find("\"production\""), 12, "\"development\"");
             fs::testing::writeFile(h.paths.enrollment, text, 0600);
           },
           "fixed production Linux enrollment required"},
          {"a group-readable request",
           [](BootstrapHostTree& h) { stdfs::permissions(h.bootstrapRequestPath(), stdfs::perms(0640)); },
           owner},
          {"a link",
           [](BootstrapHostTree& h) {
             stdfs::rename(h.bootstrapRequestPath(), h.r + "/real.json");
             // The request path becomes a symlink to the real file, which must be refused like a
             // group-readable file.
             stdfs::create_symlink(h.r + "/real.json", h.bootstrapRequestPath());
           },
           owner},
          {"a third account's request",
           [](BootstrapHostTree& h) { ASSERT_EQ(::chown(h.bootstrapRequestPath().c_str(), 4242, 4242), 0); },
           "bootstrap request belongs to another account"},
          {"a 2048-bit key", request([](auto& r) { r.publicKey = smallReleaseKey().pem(); }), scope},
          {"another project", request([](auto& r) { r.projectId = "plant-8"; }), scope},
          {"a world-readable provisioning receipt",
           [](BootstrapHostTree& h) { stdfs::permissions(h.paths.provisionReceipt, stdfs::perms(0644)); },
           provisioned},
          {"an edited provisioning receipt",
           [&](BootstrapHostTree& h) {
             fs::testing::writeFile(h.paths.provisionReceipt, receipt + " ", 0600);
           },
           provisioned},
          {"an installation that stopped at its account",
           [&](BootstrapHostTree& h) {
             provisionReceipt r = h.receipt();
             r.phase = "account-created";
             const std::string text = json::encode(r, true) + "\n";
             fs::testing::writeFile(h.paths.provisionReceipt, text, 0600);
             // The request's expectedProvisionSha256 is updated to the edited receipt, so the hash
             // check passes and only the phase check refuses.
             request([&](auto& q) { q.expectedProvisionSha256 = hexSha256(text); })(h);
           },
           "completed matching initial installation required"},
          {"a held provisioning lock", [&](BootstrapHostTree&) { held.emplace(provisionLock); },
           "another provisioning run holds provision.lock"},
          {"a held software-update lock",
           [&](BootstrapHostTree& h) { held.emplace(softwareLockPath(h.paths.stateRoot)); },
           "another Manager software operation is running"},
          {"an owner-only main unit",
           [&](BootstrapHostTree& h) {
             // Releasing the lock lets this row reach the protected-file check.
             held.reset();
             stdfs::permissions(h.paths.mainUnit, stdfs::perms(0600));
           },
           "unexpected protected bootstrap file: " + t.paths.mainUnit},
      });
}

// Whether the request belongs to root or to the operator, or is swapped after its checks, the
// result stays the lock refusal and never an error about the request.
TEST_F(Bootstrap, TakesTheRequestOfRootOrTheOperatorFromTheHandleItJudged) {
  // Behind a held lock, whatever passed the request's checks stops there.
  HeldLock held(t.paths.provisionLock);
  const std::string locked = "another provisioning run holds provision.lock";
  EXPECT_EQ(errorText(t.boot()), locked);
  // An operator-owned request still passes its checks and stops at the held lock.
  ASSERT_EQ(::chown(t.bootstrapRequestPath().c_str(), 1000, 1000), 0);
  EXPECT_EQ(errorText(t.boot()), locked);
  // A file swapped in after the checks is never read.
  t.bootstrap.afterRequestChecked = [&] {
    // The replacement is invalid JSON, so reading it would give a parse error instead of the lock
    // message.
    fs::testing::writeFile(t.r + "/swapped.json", "{", 0600);
    stdfs::rename(t.r + "/swapped.json", t.bootstrapRequestPath());
  };
  EXPECT_EQ(errorText(t.boot()), locked);
}

TEST_F(Bootstrap, RefusesAManagerThatActivatedAProject) {
  // The restarted Manager reports an active state and a build id, so the run must refuse before
  // writing anything, receipt included.
  t.restartInitial(BootstrapHostTree::managerLines(kInitialVersion) + "states=active\nbuildId=b1\n");
  const auto before = t.settled();
  EXPECT_EQ(errorText(t.boot()), "bootstrap requires a never-activated inactive Manager");
  EXPECT_EQ(BootstrapHostTree::changes(t.settled(), before), "");
  EXPECT_FALSE(stdfs::exists(t.receiptPath()));
}

// For every receipt phase, a request that differs from the stored one is refused the same way with
// or without recovery.
TEST_F(Bootstrap, AnExistingReceiptBindsEveryLaterRunToItsRequest) {
  SoftwareBootstrapRequest other = t.request;
  // Changing one expected hash is enough to make the request differ.
  other.expectedDesktopSha256 = std::string(64, 'e');
  for (const char* phase :
       {"prepared", "applying", "complete", "recovering", "recovered", "recovery_required"}) {
    SCOPED_TRACE(phase);
    t.writeBootstrapReceipt(t.receiptIn(phase));
    t.writeBootstrapRequest(other);
    const auto before = t.settled();
    EXPECT_EQ(errorText(t.boot()), kDiffers);
    EXPECT_EQ(errorText(t.boot(true)), kDiffers);
    EXPECT_EQ(BootstrapHostTree::changes(t.settled(), before), "");
    // The same request meets the interrupted phases' refusal instead.
    t.writeBootstrapRequest(t.request);
    // complete and recovered are skipped: a complete run is only confirmed, and a recovered one
    // lets a fresh attempt go ahead.
    if (std::string_view(phase) != "complete" && std::string_view(phase) != "recovered") {
      EXPECT_EQ(errorText(t.boot()), "interrupted bootstrap; repeat with --recover before retrying");
    }
  }
  stdfs::remove(t.receiptPath());
  // Without a receipt there is nothing to recover.
  EXPECT_EQ(errorText(t.boot(true)), "only an interrupted bootstrap may be recovered");
}

TEST_F(Bootstrap, AStagingOrInstallerFileFailureWritesNoReceipt) {
  const std::string package = t.config.inbox + "/" + t.request.update.package;
  // Extra bytes after the archive make staging fail, and the error carries further detail lines.
  fs::testing::writeFile(package, t.archive + "tail", 0600);
  auto staged = t.boot();
  EXPECT_EQ(firstLine(errorText(staged)), "signed bootstrap candidate could not be staged");
  EXPECT_NE(errorText(staged).find('\n'), std::string::npos);
  EXPECT_FALSE(stdfs::exists(t.receiptPath()));

  fs::testing::writeFile(package, t.archive, 0600);
  stdfs::create_directories(stdfs::path(t.paths.recoveryExecutable).parent_path());
  // A different file already at the recovery executable path is refused, and the main image still
  // points at the initial release.
  fs::testing::writeFile(t.paths.recoveryExecutable, "another executable", 0755);
  EXPECT_EQ(errorText(t.boot()),
            "existing installer file differs; no overwrite: " + t.paths.recoveryExecutable);
  EXPECT_FALSE(stdfs::exists(t.receiptPath()));
  EXPECT_EQ(t.mainImage(), t.paths.codeRoot + "/" + t.initial.name + "/zorv-runtime-manager");

  // After a restoration, a fresh attempt stages against the directory the
  // first one left.
  stdfs::remove(t.paths.recoveryExecutable);
  // A recovered receipt lets a fresh run complete even with the candidate directory left by the
  // first attempt.
  t.writeBootstrapReceipt(t.receiptIn("recovered"));
  auto fresh = t.boot();
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(t.bootstrapReceipt().phase, "complete");
}

TEST_F(Bootstrap, ACandidateThatFailsToStartIsUndoneEvenAfterTheCallerGaveUp) {
  // The running executable is signed as the initial version, and the fake is told to report
  // recovery_required with state_schema_newer, so the candidate's start fails.
  t.signRunning(kInitialVersion, fs::testing::slurp(t.paths.runningExecutable),
                "states=recovery_required\nfailureCode=state_schema_newer\n");
  // The caller gives up once the restoration has begun.
  auto [ctx, cancel] = Context::background().withCancel();
  bool failedStart = false;
  // Wraps the real control client: once an answer shows recovery_required, every later control
  // call first cancels the caller's context, so the restoration runs after the caller gave up.
  t.bootstrap.control = [&, cancel = cancel](const Context& c, std::int64_t pid, const Config& config,
                                             const ControlRequest& request) {
    // failedStart is set only after an answer, so the call that first sees recovery_required is
    // not itself cancelled.
    if (failedStart) cancel();
    auto answer = daemonControlClient()(c, pid, config, request);
    if (answer && answer->boot.state == "recovery_required") failedStart = true;
    return answer;
  };
  auto result = t.boot(false, ctx);
  EXPECT_EQ(firstLine(errorText(result)),
            "inactive Manager bootstrap failed: new Manager requires project recovery (state_schema_newer)");
  // Despite the cancellation the receipt ends recovered, the main image and control alias point at
  // the initial release again, and no update policy is left.
  EXPECT_EQ(t.bootstrapReceipt().phase, "recovered");
  EXPECT_EQ(t.mainImage(), t.paths.codeRoot + "/" + t.initial.name + "/zorv-runtime-manager");
  EXPECT_FALSE(stdfs::exists(t.paths.updatePolicy));
  EXPECT_EQ(stdfs::read_symlink(t.paths.controlAlias),
            t.paths.codeRoot + "/" + t.initial.name + "/zorv-runtime-manager");
}

TEST_F(Bootstrap, ARecoveryThatCannotProveItsGroundChangesNothingAndAsksForReview) {
  const std::string review = "bootstrap recovery requires review; no project data was restored\n";
  // A recovery unit of other text than the bootstrap's.
  t.writeBootstrapReceipt(t.receiptIn("applying"));
  // These bytes differ from the recovery unit the receipt recorded, so recovery must stop and keep
  // the file.
  fs::testing::writeFile(t.paths.recoveryUnit, "[Service]\nExecStart=/bin/true\n", 0644);
  EXPECT_EQ(errorText(t.boot(true)),
            review + "bootstrap destination contents differ: " + t.paths.recoveryUnit);
  // The review phase is written even though nothing was restored.
  EXPECT_EQ(t.bootstrapReceipt().phase, "recovery_required");
  EXPECT_TRUE(stdfs::exists(t.paths.recoveryUnit));
  stdfs::remove(t.paths.recoveryUnit);

  // An initial Manager that never answers once restarted.
  t.restartInitial(BootstrapHostTree::managerLines(kInitialVersion) + "silent=1\n");
  // Stopped so that recovery finds no main process and restarts the silent Manager itself.
  EXPECT_TRUE(
      managerSystemctl(t.host.tools, Context::background(), {"stop", "zorv-runtime-manager.service"}));
  // A short restartProof bounds recovery's polling; the five-second check below shows the wait
  // ends on that limit.
  t.bootstrap.timings.restartProof = std::chrono::milliseconds(600);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(errorText(t.boot(true)), review + "previous inactive Manager restart was not verified");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(t.bootstrapReceipt().phase, "recovery_required");
}

TEST_F(Bootstrap, ARecoveryLeavesAnUnknownLiveManagerRunning) {
  t.writeBootstrapReceipt(t.receiptIn("applying"));
  // The service's unit now runs another build of the Manager.
  stdfs::create_directories(t.r + "/other");
  // A copy of the running executable with extra bytes hashes to neither the receipt's before
  // release nor its candidate.
  const std::string other = fs::testing::writeFile(
      t.r + "/other/zorv-runtime-manager", fs::testing::slurp(t.paths.runningExecutable) + "\nother\n", 0755);
  EXPECT_TRUE(
      managerSystemctl(t.host.tools, Context::background(), {"stop", "zorv-runtime-manager.service"}));
  stdfs::remove(t.r + "/usr/bin/zorv-runtime-manager.service");
  // The unit now starts that copy, so the live process after the restart is the unknown build.
  fs::testing::writeFile(t.r + "/usr/bin/zorv-runtime-manager.service",
                         "ExecStart=" + other + " serve --config " + t.paths.enrollment + "\n", 0644);
  // Removing the old socket makes waitForSocket wait for the new process.
  std::filesystem::remove(t.paths.stateRoot + "/data/manager.sock");
  EXPECT_TRUE(
      managerSystemctl(t.host.tools, Context::background(), {"start", "zorv-runtime-manager.service"}));
  t.waitForSocket();
  const long pid = t.mainPid();
  EXPECT_EQ(errorText(t.boot(true)),
            "bootstrap recovery requires review; no project data was restored\n"
            "unknown live Manager prevents bootstrap recovery");
  EXPECT_EQ(t.bootstrapReceipt().phase, "recovery_required");
  // The same main PID afterwards shows recovery never stopped the unknown Manager.
  EXPECT_EQ(t.mainPid(), pid);
}

// A completed run whose receipt is set back to applying stands in for a run stopped just after the
// switch.
TEST_F(Bootstrap, RecoversAnInterruptedSwitch) {
  ASSERT_TRUE(t.boot());
  // As if the run had stopped right after the switch.
  softwareBootstrapReceipt applying = t.bootstrapReceipt();
  applying.phase = "applying";
  t.writeBootstrapReceipt(applying);
  EXPECT_EQ(errorText(t.boot()), "interrupted bootstrap; repeat with --recover before retrying");
  auto recovered = t.boot(true);
  ASSERT_TRUE(recovered) << recovered.error().text();
  // Recovery reports recovered rather than installed, with health of the initial release.
  EXPECT_FALSE(recovered->installed);
  EXPECT_TRUE(recovered->recovered);
  EXPECT_EQ(recovered->health.sha256, t.initial.sha256);
  EXPECT_EQ(t.bootstrapReceipt().phase, "recovered");
  // Each file the receipt recorded must match its before state again.
  for (const softwareBootstrapFile& e : applying.files) {
    EXPECT_TRUE(bootstrapFileMatches(std::string(e.before.begin(), e.before.end()), e.exists, true, e))
        << e.path;
  }
  // The staged candidate and the recovery executable stay.
  EXPECT_TRUE(stdfs::exists(t.paths.codeRoot + "/" + t.candidate.name + "/zorv-runtime-manager"));
  EXPECT_TRUE(stdfs::exists(t.paths.recoveryExecutable));
}

// A recovery whose receipt already says recovered runs again, ends recovered and leaves the
// initial image in place.
TEST_F(Bootstrap, RepeatsARecoveryThatEndedRecovered) {
  t.writeBootstrapReceipt(t.receiptIn("recovered"));
  auto again = t.boot(true);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->recovered);
  EXPECT_EQ(t.bootstrapReceipt().phase, "recovered");
  EXPECT_EQ(t.mainImage(), t.paths.codeRoot + "/" + t.initial.name + "/zorv-runtime-manager");
}
}  // namespace
}  // namespace zorv::manager::testing
