/*
 * Tests the abnormal recovery plan on an AbnormalFixture with release a active and its vanished
 * backend recorded. The fixture's abnormal services log every call, and a case may fix their
 * planAbnormalOwner answer through planAnswer. supervisor is the real process services, used for
 * the owner part. Each plan case restores the journal, pointer and record, then checks that the
 * plan validates, leaves the roots unchanged, starts nothing and makes only the allowed calls.
 */
#include "runtime/manager/supervision/abnormal_recovery_plan.hpp"

#include <signal.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/supervision/abnormal_recovery_linux.hpp"
#include "tests/support/abnormal_fixture.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::writeFile;
using managerwire::AbnormalRecoverySelection;

// A valid UUID other than the journal's, so only the mismatch can refuse it.
constexpr const char* kOtherOperation = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

class PlanTest : public testing::AbnormalFixture {
 protected:
  // Keeps the original journal and pointer bytes for reset.
  void SetUp() override {
    AbnormalFixture::SetUp();
    journalBefore = journalBytes();
    pointerBefore = pointerBytes();
  }
  // Back to A active with its vanished backend recorded.
  void reset() {
    writeFile(m.journalPath(), journalBefore, 0600);
    writeFile(m.pointerPath(), pointerBefore, 0644);
    writeFile(recordPath(config), recordBytes, 0600);
    std::filesystem::remove(a.dir + "/web/extra");
    log->failures.clear();
    log->calls.clear();
    abnormal->planAnswer.reset();
    m.services = abnormal;
  }
  // Rewrites the journal through the manager's own writer, within the journal size limit.
  void editJournal(const std::function<void(Journal&)>& edit) {
    Journal j = journal();
    edit(j);
    ASSERT_TRUE(m.writeJSON(m.journalPath(), j, 0600, kMaxJournalBytes));
  }
  // The selection a plan must offer for the fixture's record: the journal's operation, the
  // confirmed digest and boot id, and build a.
  [[nodiscard]] AbnormalRecoverySelection selection() const {
    return {.journalOperationId = operationId,
            .processRecordSha256 = confirmation.processRecordSha256,
            .buildId = "a",
            .hostBootId = confirmation.hostBootId};
  }
  // Makes the owner answer a required recovery with the given selection.
  void planned(AbnormalRecoverySelection s) {
    abnormal->planAnswer = abnormalOwnerPlan{.selection = std::move(s), .required = true};
  }

  std::string journalBefore;
  std::string pointerBefore;
};

TEST_F(PlanTest, ReachesEveryStateAndReasonAndChangesNothing) {
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string state;
    std::string reason;
  };
  // Keeps a lock file open through the plan call in the lock case; it is cleared before the next
  // case.
  std::optional<fs::File> held;
  // The selection cases show that the plan re-checks the planner's answer: another operation,
  // another build, the malformed boot id "boot" or a missing selection each block it.
  const std::vector<Case> cases = {
      {"no journal at all", [&] { std::filesystem::remove(m.journalPath()); }, "not-required",
       "runtime_abnormal_recovery_not_required"},
      {"backend inspected", [&] { abnormal->planAnswer = abnormalOwnerPlan{}; }, "not-required",
       "runtime_abnormal_recovery_not_required"},
      {"vanished backend recorded", [] {}, "available", ""},
      {"activation lock held elsewhere",
       [&] {
         // Holding the activation lock makes the query lock fail, which yields the default blocked
         // plan.
         auto lock = lockfile::CreateLockFile(m.lockPath());
         ASSERT_TRUE(lock);
         held.emplace(std::move(*lock));
       },
       "blocked", "runtime_abnormal_recovery_observation_failed"},
      {"journal unreadable", [&] { writeFile(m.journalPath(), "{", 0600); }, "blocked",
       "runtime_abnormal_recovery_observation_failed"},
      {"selection names another operation",
       [&] {
         AbnormalRecoverySelection s = selection();
         s.journalOperationId = kOtherOperation;
         planned(s);
       },
       "blocked", "runtime_abnormal_recovery_observation_failed"},
      {"selection names another build",
       [&] {
         AbnormalRecoverySelection s = selection();
         s.buildId = "b";
         planned(s);
       },
       "blocked", "runtime_abnormal_recovery_observation_failed"},
      {"selection malformed",
       [&] {
         AbnormalRecoverySelection s = selection();
         s.hostBootId = "boot";
         planned(s);
       },
       "blocked", "runtime_abnormal_recovery_observation_failed"},
      {"required without selection",
       [&] { abnormal->planAnswer = abnormalOwnerPlan{.selection = std::nullopt, .required = true}; },
       "blocked", "runtime_abnormal_recovery_observation_failed"},
      {"a start was in progress",
       [&] {
         editJournal([](Journal& j) {
           j.phase = "starting";
           j.startAttempted = true;
         });
       },
       "blocked", "runtime_abnormal_recovery_scope_invalid"},
      {"a failed recovery had tried a start",
       [&] {
         editJournal([](Journal& j) {
           j.phase = "recovery_failed";
           j.failureCode = "runtime_abnormal_recovery_failed";
           j.startAttempted = true;
         });
       },
       "blocked", "runtime_abnormal_recovery_scope_invalid"},
      {"pointer names another operation",
       [&] {
         LaunchPointer p;
         ASSERT_TRUE(json::decodeStrict(pointerBefore, p));
         p.operationId = kOtherOperation;
         writeFile(m.pointerPath(), json::encode(p, true) + "\n");
       },
       "blocked", "runtime_abnormal_recovery_scope_invalid"},
      {"retained release changed on disk", [&] { writeFile(a.dir + "/web/extra", "x"); }, "blocked",
       "runtime_abnormal_release_unverified"},
      {"recovery checkpoint pending",
       [&] {
         log->failures = {{"checkReleaseRecovery", Error::msg("checkpoint unverified")}};
       },
       "blocked", "runtime_recovery_checkpoint_pending"},
      {"services without the planner", [&] { m.services = services; }, "blocked",
       "runtime_abnormal_recovery_unavailable"},
      {"backend record missing, no receipt", [&] { std::filesystem::remove(recordPath(config)); }, "blocked",
       "runtime_abnormal_owner_unconfirmed"},
      {"planner fails", [&] { abnormal->planAnswer = fail(Error::msg("handle still held")); }, "blocked",
       "runtime_abnormal_owner_unconfirmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // After reset, the held lock is released and the lock file removed, so every case starts from
    // the same files.
    reset();
    held.reset();
    std::filesystem::remove(m.lockPath());
    c.arrange();
    // The snapshot is taken after arrange, so only the plan's own effects are compared.
    const auto before = roots();
    managerwire::AbnormalRecoveryPlan plan = AbnormalRecoveryPlan(m, Context::background());
    EXPECT_EQ(plan.state, c.state);
    EXPECT_EQ(plan.reasonCode, c.reason);
    EXPECT_TRUE(plan.Validate()) << plan.Validate().error().text();
    EXPECT_EQ(roots(), before);
    EXPECT_EQ(services->world().running, "") << "a plan starts nothing";
    // Only the owner plan, the release validation and the checkpoint check may be called.
    for (const std::string& name : log->names()) {
      EXPECT_TRUE(name == "planAbnormalOwner" || name == "validateCompiledReleaseForPurpose" ||
                  name == "checkReleaseRecovery")
          << name;
    }
    // When the plan took the lock itself, the file it leaves is empty with mode 0600.
    if (!held) {
      // The lock step leaves the lock file behind, empty and private.
      EXPECT_EQ(slurp(m.lockPath()), "");
      EXPECT_EQ(testing::fileMode(m.lockPath()), 0600U);
    }
    // An available plan names release a and its manifest and carries exactly the expected
    // selection.
    if (c.state == "available") {
      EXPECT_EQ(plan.releaseName, a.name);
      EXPECT_EQ(plan.manifestSha256, a.manifestSha256);
      EXPECT_EQ(plan.selection, selection());
    }
  }
}

// The encoded blocked plan has no releaseName, manifestSha256 or selection keys, and both flags
// are false.
TEST_F(PlanTest, ABlockedPlanIsExactlyTheReadOnlyDocument) {
  editJournal([](Journal& j) {
    j.phase = "starting";
    j.startAttempted = true;
  });
  EXPECT_EQ(
      json::encode(AbnormalRecoveryPlan(m, Context::background())),
      R"({"formatVersion":1,"feature":"operator-abnormal-runtime-recovery-plan-v1","state":"blocked",)"
      R"("reasonCode":"runtime_abnormal_recovery_scope_invalid","servicesStarted":false,"plcContacted":false})");
}

// Each case spoils one thing in a good active journal. The cases follow the order of the checks,
// so each one reaches the check it targets.
TEST_F(PlanTest, RetainedReleaseChecksInOrder) {
  constexpr const char* kShape = "Recupero anomalo non ammesso: verificare la transazione interrotta.";
  constexpr const char* kUnverified = "Identita della release conservata non verificata.";
  constexpr const char* kPointer =
      "Recupero anomalo non ammesso: il puntatore non corrisponde al journal attivo.";
  const Journal active = journal();
  struct Case {
    std::string label;
    std::function<void(Journal&)> edit;
    std::string code;  // empty: the release is returned
    std::string message;
    std::string cause;  // empty: none
  };
  // Builds an edit that only sets the phase.
  auto phase = [](std::string p) { return [p](Journal& j) { j.phase = p; }; };
  const std::string missingPointer = "lstat " + m.pointerPath() + ": no such file or directory";
  // A cause of "any" only requires that a cause exists. stop_failed with a failure code, stopped
  // services and a candidate passes. recovering_abnormal passes with no pointer file, because only
  // active journals read it.
  const std::vector<Case> cases = {
      {"phase starting", phase("starting"), "runtime_abnormal_recovery_scope_invalid", kShape, ""},
      {"phase inactive", phase("inactive"), "runtime_abnormal_recovery_scope_invalid", kShape, ""},
      {"no current release", [](Journal& j) { j.current.reset(); }, "runtime_abnormal_recovery_scope_invalid",
       kShape, ""},
      {"operation id no UUID", [](Journal& j) { j.operationId = "op-1"; },
       "runtime_abnormal_recovery_scope_invalid", kShape, ""},
      {"state may have changed", [](Journal& j) { j.stateMayHaveChanged = true; },
       "runtime_abnormal_recovery_scope_invalid", kShape, ""},
      {"start attempted", [](Journal& j) { j.startAttempted = true; },
       "runtime_abnormal_recovery_scope_invalid", kShape, ""},
      {"enable attempted", [](Journal& j) { j.enableAttempted = true; },
       "runtime_abnormal_recovery_scope_invalid", kShape, ""},
      {"active with a candidate", [&](Journal& j) { j.candidate = j.current; },
       "runtime_abnormal_recovery_scope_invalid", kShape, ""},
      {"active with a failure code", [](Journal& j) { j.failureCode = "runtime_stop_unconfirmed"; },
       "runtime_abnormal_recovery_scope_invalid", kShape, ""},
      {"active with services stopped", [](Journal& j) { j.servicesStopped = true; },
       "runtime_abnormal_recovery_scope_invalid", kShape, ""},
      {"stop failed with its code and stopped services",
       [](Journal& j) {
         j.phase = "stop_failed";
         j.failureCode = "runtime_stop_unconfirmed";
         j.servicesStopped = true;
         j.candidate = j.current;
       },
       "", "", ""},
      {"release not installed", [](Journal& j) { j.current->name = "a-0000000000000000"; },
       "runtime_abnormal_release_unverified", kUnverified, "any"},
      {"release digest differs", [](Journal& j) { j.current->manifestSha256 = std::string(64, '0'); },
       "runtime_abnormal_release_unverified", kUnverified, ""},
      {"active, pointer missing", [&](Journal&) { std::filesystem::remove(m.pointerPath()); },
       "runtime_abnormal_recovery_scope_invalid", kPointer, missingPointer},
      {"active, pointer of another operation", [](Journal& j) { j.operationId = kOtherOperation; },
       "runtime_abnormal_recovery_scope_invalid", kPointer, ""},
      {"active, pointer not a document", [&](Journal&) { writeFile(m.pointerPath(), "[]"); },
       "runtime_abnormal_recovery_scope_invalid", kPointer, "any"},
      {"recovering, pointer not read",
       [&](Journal& j) {
         j.phase = "recovering_abnormal";
         std::filesystem::remove(m.pointerPath());
       },
       "", "", ""},
      {"recovery checkpoint pending",
       [&](Journal&) {
         log->failures = {{"checkReleaseRecovery", Error::msg("checkpoint unverified")}};
       },
       "runtime_recovery_checkpoint_pending", "Verifica del checkpoint di recupero richiesta.",
       "checkpoint unverified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    // Each case starts from a fresh copy of the active journal; an edit may also change files,
    // which reset restored first.
    Journal j = active;
    c.edit(j);
    Result<Release> got = abnormalRecoveryRelease(m, Context::background(), j);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->name, a.name);
      EXPECT_EQ(got->manifestSha256, a.manifestSha256);
      continue;
    }
    ASSERT_FALSE(got);
    const auto op = got.error().operationError();
    ASSERT_TRUE(op) << got.error().text();
    EXPECT_EQ(op->code, c.code);
    EXPECT_EQ(op->message, c.message);
    // An empty cause means the error must carry none.
    if (c.cause.empty()) {
      EXPECT_FALSE(got.error().cause()) << got.error().cause()->text();
    } else {
      ASSERT_TRUE(got.error().cause());
      if (c.cause != "any") {
        EXPECT_EQ(got.error().cause()->text(), c.cause);
      }
    }
  }
}

// The supervisor's own part of the plan, on the real record and the real
// process table.
TEST_F(PlanTest, OwnerPlanOfTheSupervisor) {
  // Uses the real supervisor, the real record file and the host's process table.
  const Release release = a.release();
  const AbnormalRecoveryReceipt* none = nullptr;

  Result<abnormalOwnerPlan> vanished =
      supervisor->planAbnormalOwner(Context::background(), release, operationId, none);
  ASSERT_TRUE(vanished) << vanished.error().text();
  EXPECT_TRUE(vanished->required);
  EXPECT_EQ(vanished->selection, selection());

  // A live process under the recorded id is never taken for gone.
  ProcessRecord alive = record;
  // The test's own process is certainly alive, so the absence proof must refuse it.
  alive.processId = ::getpid();
  writeRecord(alive);
  Result<abnormalOwnerPlan> live =
      supervisor->planAbnormalOwner(Context::background(), release, operationId, none);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().text(), "recorded process still exists; no termination permitted");

  // Without the record and without a receipt, the read error is returned and stays a not-found
  // error.
  std::filesystem::remove(recordPath(config));
  Result<abnormalOwnerPlan> missing =
      supervisor->planAbnormalOwner(Context::background(), release, operationId, none);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound()) << missing.error().text();
}

// A recovery retired the record and was interrupted: the journal's receipt
// leads to the retired copy, and the plan offers the same selection again.
TEST_F(PlanTest, RetiredRecordIsFoundThroughTheJournalReceipt) {
  // Request id of the interrupted recovery; the retired copy is placed in its backup directory.
  constexpr const char* kFirst = "3b2f4a10-7c6d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string dir = backupDir(kFirst);
  std::filesystem::create_directories(dir);
  // The retired copy holds the exact reviewed bytes and the data record is removed, as after a
  // retirement.
  writeFile(dir + "/retired-backend-process.json", recordBytes, 0600);
  std::filesystem::remove(recordPath(config));
  // The receipt's digest and boot id match the confirmation, so the owner inspection accepts the
  // retired copy.
  editJournal([&](Journal& j) {
    j.phase = "recovering_abnormal";
    j.abnormalRecovery = AbnormalRecoveryReceipt{.requestId = kFirst,
                                                 .priorOperationId = operationId,
                                                 .previousRecoveryId = "",
                                                 .releaseName = a.name,
                                                 .buildId = "a",
                                                 .processId = record.processId,
                                                 .processRecordSha256 = confirmation.processRecordSha256,
                                                 .hostBootId = confirmation.hostBootId,
                                                 .operatorConfirmedPlantSafe = true,
                                                 .operatorAcknowledgedUnconfirmedClosure = true,
                                                 .priorClosureVerified = false,
                                                 .phase = "prepared",
                                                 .createdAt = "2026-12-14T10:00:00Z",
                                                 .backup = {}};
  });
  // The plan offers the same selection as for the data record, since the digest now comes from the
  // receipt.
  managerwire::AbnormalRecoveryPlan plan = AbnormalRecoveryPlan(m, Context::background());
  EXPECT_EQ(plan.state, "available") << plan.reasonCode;
  EXPECT_EQ(plan.selection, selection());

  // The retired copy must still be the reviewed one.
  writeFile(dir + "/retired-backend-process.json", recordBytes + " ", 0600);
  // One appended space makes the copy differ from the receipt's digest, so the owner is
  // unconfirmed.
  plan = AbnormalRecoveryPlan(m, Context::background());
  EXPECT_EQ(plan.state, "blocked");
  EXPECT_EQ(plan.reasonCode, "runtime_abnormal_owner_unconfirmed");
}

}  // namespace
}  // namespace zorv::manager
