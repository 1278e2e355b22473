/*
 * Tests how the updater handles a Manager update that fails at different points. An unproved stop
 * leaves the journal in "stopping" with nothing rolled back. A failure after the stop selects and
 * starts the previous release and records a receipt. The fixture's `s` holds the installation and
 * its updater. `host` records each host call and lets a test inject failures, start results and a
 * hook that runs after each call. Every case rewrites the journal and resets the host first,
 * because all cases share one fixture. The last test checks softwareInputDigest against a digest
 * computed by Python over compact JSON.
 */
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/software/software_update_fixture.hpp"

namespace zorv::manager::testing {
namespace {

using namespace std::chrono_literals;

// Prefix of every error whose rollback succeeded; each case appends its own cause after it.
constexpr std::string_view kRestored = "Manager update failed; verified previous version restored: ";

// Two unproved stops: the stop itself fails, or its evidence sets only ManagerExited and
// ManagedBackendExited. Both must leave the update half done rather than roll it back.
TEST_F(UpdateLab, AStopThatIsNotProvedKeepsStoppingAndRollsNothingBack) {
  struct Case {
    std::string name;
    Result<SoftwareStopEvidence> stop;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an error", fail("stop timed out"),
       "Manager/backend stop not confirmed; recovery required: stop timed out"},
      {"a missing flag", SoftwareStopEvidence{.ManagerExited = true, .ManagedBackendExited = true},
       "Manager/backend stop not confirmed; recovery required: stop evidence incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The journal starts with the bootstrap release current and no pending operation, so no case
    // inherits the previous case's journal.
    s.writeJournal({.formatVersion = 1, .current = s.bootstrap.record});
    host->calls.clear();
    host->stop = c.stop;
    SoftwareAnswer answer = s.updater.Update(Context::background(), kUpdateId, offer(uploadOf("1.0.0")));
    EXPECT_EQ(errorText(answer.status), c.error);
    // An empty SoftwareResult means neither updated nor rolledBack, and health is left zero.
    EXPECT_EQ(answer.result, SoftwareResult{});
    // The calls end at Stop, with no Select or Start, so the previous code is never reselected
    // while the stop is unproved.
    EXPECT_EQ(host->ops(), (std::vector<std::string>{"Inspect", "Inspect", "Stop"}));
    // The pending operation stays in "stopping" instead of being cleared or moved to a recovery
    // phase.
    EXPECT_EQ(journalPhase(), "stopping");
  }
}

// Three failures after a confirmed stop: the alias switch fails, the journal write for "selecting"
// fails, or the candidate starts in the wrong state. Each must end with the old release selected
// and started, one receipt, and a repeatable answer.
TEST_F(UpdateLab, AFailureAfterTheStopRestoresThePreviousRelease) {
  const Upload& next = uploadOf("1.0.0");
  const std::string& old = s.bootstrap.record.name;
  const SoftwareHealth restored = healthOf(s.bootstrap.record);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a failing switch",
       [&] {
         // Only the first Select fails. The after hook clears the failure once that Select
         // returns, so the rollback's Select of the old release succeeds.
         host->failures = {{"Select", Error::msg("alias busy")}};
         host->after = [&](const std::string& op) {
           if (op == "Select") host->failures.clear();
         };
       },
       "alias busy"},
      {"a journal that cannot be written",
       [&] {
         // Replaces the updater's writer. Any document containing the "selecting" phase is
         // refused; every other document is written to disk with the requested mode.
         s.updater.write = [this](std::string_view path, std::string_view doc, mode_t mode) -> Status {
           if (doc.find("\"selecting\"") != std::string_view::npos) return fail("disk gone");
           fs::testing::writeFile(std::string(path), std::string(doc), mode);
           return ok();
         };
       },
       "disk gone"},
      {"a candidate that never reaches the state",
       [&] {
         // Reports the expected health with the started release's version and digest. A release
         // other than the old one reports "stopped", so only the candidate fails the health check.
         host->start = [&](const SoftwareRelease& r,
                           const SoftwareHealth& expected) -> Result<SoftwareHealth> {
           SoftwareHealth h = expected;
           h.version = r.version;
           h.sha256 = r.sha256;
           if (r.name != old) h.state = "stopped";
           return h;
         };
       },
       "new Manager health or project state identity mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.writeJournal({.formatVersion = 1, .current = s.bootstrap.record});
    host->calls.clear();
    // Clears every injected hook before arrange, so a hook from one case cannot affect the next.
    host->failures.clear();
    host->start = nullptr;
    host->after = nullptr;
    s.updater.write = nullptr;
    c.arrange();
    const managerwire::ManagerSoftwareUpdate in = offer(next);
    SoftwareAnswer answer = s.updater.Update(Context::background(), kUpdateId, in);
    EXPECT_EQ(errorText(answer.status), std::string(kRestored) + c.cause);
    EXPECT_EQ(answer.result, (SoftwareResult{.updated = false, .rolledBack = true, .health = restored}));
    std::vector<std::string> ops = host->ops();
    // The slice below takes the last three calls, so at least three must exist.
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
              (std::vector<std::string>{"Stop", "Select " + old, "Start " + old}));
    // After a successful rollback the journal has no pending operation, keeps the bootstrap
    // release current, has no previous release, and holds exactly one receipt.
    SoftwareState after = journal();
    EXPECT_FALSE(after.pending);
    EXPECT_EQ(after.current, s.bootstrap.record);
    EXPECT_FALSE(after.previous);
    ASSERT_EQ(after.receipts.size(), 1u);
    EXPECT_EQ(after.receipts[0].failure, "Manager update failed and previous code was restored");

    // The id now names the rollback: a repeat answers with it.
    host->calls.clear();
    // The repeat uses the default writer and an empty call list. It must be answered from the
    // receipt without any host call.
    s.updater.write = nullptr;
    SoftwareAnswer again = s.updater.Update(Context::background(), kUpdateId, in);
    // The repeat reports the receipt's failure text, not the kRestored prefix, but it returns the
    // same result as the first answer.
    EXPECT_EQ(errorText(again.status), "Manager update failed and previous code was restored");
    EXPECT_EQ(again.result, answer.result);
    EXPECT_TRUE(host->calls.empty());
  }
}

// The request context is cancelled in the middle of the update, and the rollback must still run to
// the end under its own deadline.
TEST_F(UpdateLab, TheRollbackOutlivesACancelledRequest) {
  auto [ctx, cancel] = Context::background().withCancel();
  host->failures = {{"Select", Error::msg("alias busy")}};
  host->after = [&, &cancel = cancel](const std::string& op) {
    if (op == "Select") {
      // The cancel fires right after the failed Select of the candidate, before any rollback call
      // begins.
      cancel();
      host->failures.clear();
    }
  };
  // Taken before Update, so it is a lower bound for every deadline the rollback computes.
  const auto begun = std::chrono::steady_clock::now();
  SoftwareAnswer answer = s.updater.Update(ctx, kUpdateId, offer(uploadOf("1.0.0")));
  EXPECT_EQ(errorText(answer.status), std::string(kRestored) + "alias busy");
  EXPECT_TRUE(answer.result.rolledBack);
  // Seven calls in all. Following the previous test's pattern, the last three (indices 4 to 6) are
  // the rollback's Stop, Select and Start.
  ASSERT_EQ(host->calls.size(), 7u);
  for (std::size_t i = 4; i < host->calls.size(); ++i) {
    const SoftwareHostCall& call = host->calls[i];
    SCOPED_TRACE(call.op);
    // None of the rollback calls sees its context as ended, even though the request context was
    // cancelled.
    EXPECT_FALSE(call.ended);
    ASSERT_TRUE(call.deadline);
    // The deadline must lie more than 200s and at most 245s after begun, which bounds a 240s limit
    // with 5s of slack.
    EXPECT_LE(*call.deadline, begun + 240s + 5s);
    EXPECT_GT(*call.deadline, begun + 200s);
  }
}

TEST_F(UpdateLab, AFailedRollbackKeepsItsPhaseAndNamesBothErrors) {
  // Every start fails, both the candidate's and the rollback's, so the error must name both
  // failures.
  host->start = [](const SoftwareRelease&, const SoftwareHealth&) -> Result<SoftwareHealth> {
    return fail("unit failed");
  };
  SoftwareAnswer answer = s.updater.Update(Context::background(), kUpdateId, offer(uploadOf("1.0.0")));
  EXPECT_EQ(errorText(answer.status),
            "Manager update failed (unit failed); recovery required: previous Manager restart not verified");
  EXPECT_EQ(answer.result, SoftwareResult{});
  // The failed rollback leaves the phase "recovery_starting" and returns an empty result.
  EXPECT_EQ(journalPhase(), "recovery_starting");

  // The explicit recovery repeats the rollback from the start.
  host->calls.clear();
  // Restores the host's default start, so the explicit Recover can verify the old release.
  host->start = nullptr;
  SoftwareAnswer recovered = s.updater.Recover(Context::background());
  ASSERT_TRUE(recovered.status) << errorText(recovered.status);
  EXPECT_EQ(recovered.result,
            (SoftwareResult{.updated = false, .rolledBack = true, .health = healthOf(s.bootstrap.record)}));
  const std::string& old = s.bootstrap.record.name;
  EXPECT_EQ(host->ops(), (std::vector<std::string>{"Stop", "Select " + old, "Start " + old}));
  std::vector<std::string> seen;
  // Collects the seen value of each host call; the expected list is recovering, recovering,
  // recovery_starting.
  for (const auto& c : host->calls) seen.push_back(c.seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"recovering", "recovering", "recovery_starting"}));
  SoftwareState after = journal();
  EXPECT_FALSE(after.pending);
  ASSERT_EQ(after.receipts.size(), 1u);
  EXPECT_EQ(after.receipts[0].failure, "Interrupted Manager update recovered; previous code restored");
}

// Recover refuses in this order: first when there is no pending operation, then when a native
// compatibility journal exists, then when the bootstrap receipt cannot be read. No refusal reaches
// the host.
TEST_F(UpdateLab, RecoverNeedsAPendingOperationAndNoOtherSoftwareWork) {
  EXPECT_EQ(errorText(s.updater.Recover(Context::background()).status),
            "no pending Manager software operation");
  fs::testing::writeFile(s.paths.stateRoot + "/data/native-compatibility.json", "{}", 0600);
  EXPECT_EQ(errorText(s.updater.Recover(Context::background()).status),
            "service-template recovery required before Manager recovery");
  // Removes the native journal so that the next Recover reaches the bootstrap receipt check
  // instead.
  std::filesystem::remove(s.paths.stateRoot + "/data/native-compatibility.json");
  // A receipt holding only "{" cannot be parsed, and that alone is enough to refuse.
  fs::testing::writeFile(s.paths.stateRoot + "/data/software-bootstrap.json", "{", 0600);
  EXPECT_EQ(errorText(s.updater.Recover(Context::background()).status),
            "inactive Manager bootstrap requires its own recovery");
  EXPECT_TRUE(host->calls.empty());
}

// A pending operation still in "prepared" is recovered by stopping the old Manager, then
// reselecting and starting it.
TEST_F(UpdateLab, RecoverFromPreparedStopsTheOldManagerToo) {
  const Upload& next = uploadOf("1.0.0");
  SoftwareState state{.formatVersion = 1, .current = s.bootstrap.record};
  state.pending = SoftwareOperation{.requestId = std::string(kUpdateId),
                                    .digest = std::string(64, 'd'),
                                    .phase = "prepared",
                                    .before = s.bootstrap.record,
                                    .candidate = next.release.record,
                                    .health = healthOf(s.bootstrap.record, "stopped")};
  s.writeJournal(state);
  SoftwareAnswer answer = s.updater.Recover(Context::background());
  ASSERT_TRUE(answer.status) << errorText(answer.status);
  // The result's health state is "stopped", matching the health stored in the pending operation.
  EXPECT_EQ(answer.result.health.state, "stopped");
  const std::string& old = s.bootstrap.record.name;
  EXPECT_EQ(host->ops(), (std::vector<std::string>{"Stop", "Select " + old, "Start " + old}));
}

// In a "starting" pending operation, Recover must release the software lock while the previous
// Manager starts. Afterwards it may close the operation only if the journal is unchanged.
TEST_F(UpdateLab, ARollbackGivesUpTheLockWhileItStartsAndConfirmsOnlyAnUnchangedJournal) {
  const Upload& next = uploadOf("1.0.0");
  SoftwareState state{.formatVersion = 1, .current = s.bootstrap.record};
  state.pending = SoftwareOperation{.requestId = std::string(kUpdateId),
                                    .digest = std::string(64, 'd'),
                                    .phase = "starting",
                                    .before = s.bootstrap.record,
                                    .candidate = next.release.record,
                                    .health = healthOf(s.bootstrap.record)};
  struct Case {
    std::string name;
    // What happens in the journal while the service starts.
    std::function<void()> meanwhile;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, ""},
      {"another writer",
       [&] {
         // Simulates another writer: the same operation is rewritten with phase "boot_recovery"
         // while start is running.
         SoftwareState changed = state;
         changed.pending->phase = "boot_recovery";
         s.writeJournal(changed);
       },
       "Manager software journal changed while the previous Manager started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.writeJournal(state);
    std::string lockAtStart;
    host->start = [&](const SoftwareRelease& r, const SoftwareHealth& expected) -> Result<SoftwareHealth> {
      // Taking the software lock inside start succeeds only if Recover is not holding it at that
      // moment. The lock is released again when `taken` goes out of scope.
      auto taken = lockfile::CreateLockFile(softwareLockPath(s.paths.stateRoot));
      lockAtStart = taken ? "free" : taken.error().text();
      c.meanwhile();
      SoftwareHealth h = expected;
      h.version = r.version;
      h.sha256 = r.sha256;
      return h;
    };
    SoftwareAnswer answer = s.updater.Recover(Context::background());
    EXPECT_EQ(lockAtStart, "free");
    EXPECT_EQ(errorText(answer.status), c.error);
    SoftwareState after = journal();
    // The pending operation is cleared, and one receipt written, only in the unchanged case; a
    // changed journal is left as the other writer left it.
    EXPECT_EQ(after.pending.has_value(), !c.error.empty());
    EXPECT_EQ(after.receipts.size(), c.error.empty() ? 1u : 0u);
  }
}

// Computes the same input with Python, using compact separators and sha256 hex, and expects
// softwareInputDigest to give the identical hex.
TEST(SoftwareInputDigest, MatchesTheCompactDocumentsDigest) {
  const managerwire::ManagerSoftwareUpdate in{.package = "update-" + std::string(64, 'a') + ".zip",
                                              .sha256 = std::string(64, 'a'),
                                              .expectedBinarySha256 = std::string(64, 'b'),
                                              .envelope = bytesOf(R"({"payload":{},"signature":"<&>"})")};
  // The envelope is base64-encoded and the keys are inserted in the order package, sha256,
  // expectedBinarySha256, envelope, so a match also pins that key order and that encoding.
  const std::string script =
      "import base64,hashlib,json,sys\n"
      "d={'package':'update-'+'a'*64+'.zip','sha256':'a'*64,'expectedBinarySha256':'b'*64,"
      "'envelope':base64.b64encode(b'{\"payload\":{},\"signature\":\"<&>\"}').decode()}\n"
      "sys.stdout.write(hashlib.sha256(json.dumps(d,separators=(',',':')).encode()).hexdigest())\n";
  process::Command cmd{.program = "/usr/bin/python3", .args = {"-c", script}};
  auto [ctx, cancel] = Context::background().withTimeout(10s);
  // Output is captured up to 4096 bytes and fails with "too much output" beyond that; the whole
  // run is bounded by the 10s context.
  process::RunResult run =
      process::run(ctx, cmd, process::RunOptions(process::Capture(4096, Error::msg("too much output"))));
  ASSERT_TRUE(run.status) << run.status.error().text() << run.output;
  EXPECT_EQ(softwareInputDigest(in), run.output);
}

}  // namespace
}  // namespace zorv::manager::testing
