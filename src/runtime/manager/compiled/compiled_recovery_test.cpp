/*
 * Tests the recovery of a presentation swap that was cut short, where the backend is swapped from
 * release A to release B. Each test writes a presentation journal, a pointer and a transfer as a
 * crash would leave them, and sets what the backend double serves. It then checks how
 * `reconcilePresentation`, `settleRolledBackTransfer` or `Manager::Recover` settles them. A
 * settled swap ends with the journal `active` and B's pointer at the backend's generation, or with
 * the journal `rolled_back` and A's pointer. Any mismatch is refused and leaves the files on disk
 * unchanged. The crash tests stop a real activation, and then its recovery, after each step.
 */
#include "runtime/manager/compiled/compiled_recovery.hpp"

#include <filesystem>
#include <functional>
#include <limits>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "runtime/manager/compiled/compiled_retention_inventory.hpp"
#include "runtime/manager/releases/signing_trust.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/swap_fixture.hpp"

namespace zorv::manager {
namespace {

using testing::PresentationBackendDouble;
using testing::verdict;

// The largest signed 64-bit generation, held unsigned so the cases can also build the value one
// past it, 2^63, which recovery refuses.
constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// The operation id recorded in every journal; a backend's report is attributed to this swap only
// when it carries this same id.
const std::string kOperation = "3c1e7f0a-5b2d-4e8f-9a6c-1d2e3f4a5b6c";

class CompiledRecoveryTest : public testing::SwapFixture {
 protected:
  // A swap of A's presentation (generation 4) for B's, cut short in the
  // phase given, with the transfer "activating".
  presentationJournal interrupted(const std::string& phase) {
    // A serves at generation 4 before the swap, so the journal's previous pointer and the staged
    // base agree with the running world.
    running(a, 4);
    compiledTransfer tr = stage(b, "presentation", baseOf(a, 4));
    // Marks the transfer as having entered activation; the expected phase after an unsettled or
    // refused recovery is still "activating".
    tr.status.phase = "activating";
    EXPECT_TRUE(writeTransfer(m, tr));
    // The previous pointer is A at generation 4; the candidate is B on A's backend at 5, one past
    // the base.
    presentationJournal j{
        .formatVersion = 1,
        .phase = phase,
        .change = {.operationId = kOperation,
                   .projectId = b.release.manifest.projectId,
                   .profileId = b.release.manifest.profileId,
                   .base = baseOf(a, 4),
                   .candidate = {.directory = config.releaseRoot + "/" + b.release.name,
                                 .graphSha256 = b.release.manifest.hashes.at("compiled-presentation.json"),
                                 .releaseId = b.release.manifestSha256}},
        .backend = a.release.release(),
        .previous = pointer(a, a, 4),
        .candidate = pointer(b, a, 5),
        .transferId = testing::kTransferId};
    EXPECT_TRUE(writePresentationJournal(m, j));
    // In "preparing" the candidate pointer has not been written yet, so A's previous pointer stays
    // on disk. In every later phase the crash left B's candidate pointer in place.
    if (phase != "preparing") {
      EXPECT_TRUE(writePresentationPointer(m, j.candidate));
    }
    return j;
  }
  // What the backend serves and holds.
  void serving(const presentation::Base& base, bool fenced, const std::string& operationId) {
    // `before` is always A at generation 4, whatever the case serves, so only the served base, the
    // fence and the operation id vary between cases.
    backend->model.served = base;
    backend->model.fenced = fenced;
    backend->model.operationId = operationId;
    backend->model.before = baseOf(a, 4);
  }
};

// A missing journal, or one already in a settled phase, needs no backend: reconcile answers "ok"
// and leaves the journal and pointer bytes as they were.
TEST_F(CompiledRecoveryTest, SettledOrMissingJournalsAskNothing) {
  running(a, 4);
  // No journal has been written yet at this point, only A's running state.
  EXPECT_EQ(verdict(reconcilePresentation(Context::background(), m)), "ok");
  // Each pass calls `interrupted` again, which rewrites the journal in the new phase.
  for (const std::string phase : {"active", "rejected", "rolled_back"}) {
    presentationJournal j = interrupted(phase);
    const std::string before = fs::testing::slurp(presentationJournalPath(config));
    const std::string pointerBefore = fs::testing::slurp(presentationPointerPath(config));
    EXPECT_EQ(verdict(reconcilePresentation(Context::background(), m)), "ok") << phase;
    EXPECT_EQ(fs::testing::slurp(presentationJournalPath(config)), before);
    EXPECT_EQ(fs::testing::slurp(presentationPointerPath(config)), pointerBefore);
  }
  // This checks all four reconciles at once: not one of them queried or commanded the backend.
  EXPECT_TRUE(backend->calls.empty());
}

TEST_F(CompiledRecoveryTest, TheBackendsReportSettlesTheJournal) {
  // The refusal returned whenever the backend's state cannot be matched to the recorded change.
  // The journal then keeps its phase and the pointer keeps its bytes.
  const std::string differs =
      "presentation_recovery_required: Stato presentazione diverso dalla transazione registrata; nessuna "
      "modifica automatica";
  struct Case {
    std::string label;
    std::string phase;
    std::function<void()> arrange;
    std::string want;
    std::string journalAfter;
    // The pointer afterwards: B's candidate when true, else A's previous,
    // at that generation; 0 leaves it as the crash left it.
    bool candidate;
    std::uint64_t generation;
    // The transfer's phase afterwards; only "active" carries a receipt.
    std::string transfer;
    // Backend requests in the order the reconcile made them; an empty list means it refused before
    // asking for status.
    std::vector<std::string> actions;
  };
  // B served under our operation id commits at whatever generation the backend reports, so 7
  // settles the pointer at 7. Generations of 2^63 and above are refused. Being fenced under our id
  // asks for a rollback.
  const std::vector<Case> cases = {
      {"committed before the crash",
       "switching",
       [&] { serving(baseOf(b, 5), false, kOperation); },
       "ok",
       "active",
       true,
       5,
       "active",
       {"status"}},
      {"committed, the backend a few generations on",
       "switching",
       [&] { serving(baseOf(b, 7), false, kOperation); },
       "ok",
       "active",
       true,
       7,
       "active",
       {"status"}},
      {"committed at the largest signed generation",
       "recovery_required",
       [&] { serving(baseOf(b, kInt64Max), false, kOperation); },
       "ok",
       "active",
       true,
       kInt64Max,
       "active",
       {"status"}},
      {"committed at 2^63: no counter reaches it",
       "switching",
       [&] { serving(baseOf(b, kInt64Max + 1), false, kOperation); },
       differs,
       "switching",
       true,
       0,
       "activating",
       {"status"}},
      {"never saw the change",
       "preparing",
       [&] { serving(baseOf(a, 4), false, ""); },
       "ok",
       "rolled_back",
       false,
       4,
       "rolled_back",
       {"status"}},
      {"back on the previous presentation at 2^64-1",
       "switching",
       [&] { serving(baseOf(a, std::numeric_limits<std::uint64_t>::max()), false, kOperation); },
       differs,
       "switching",
       true,
       0,
       "activating",
       {"status"}},
      {"still fenced: rolled back on request",
       "switching",
       [&] { serving(baseOf(a, 4), true, kOperation); },
       "ok",
       "rolled_back",
       false,
       4,
       "rolled_back",
       {"status", "rollback"}},
      {"still fenced, rollback at a higher generation",
       "switching",
       [&] {
         // The scripted rollback reports generation 12, so the settled pointer follows the
         // backend's answer rather than the journal's 4.
         serving(baseOf(a, 4), true, kOperation);
         backend->scripts["rollback"] = {
             .act = true, .answer = [](testing::BackendModel& model, const PresentationChange&) {
               PresentationBackendStatus s = PresentationBackendDouble::statusOf(model);
               s.base.generation = 12;
               return PresentationControlResult{s, ok()};
             }};
       },
       "ok",
       "rolled_back",
       false,
       12,
       "rolled_back",
       {"status", "rollback"}},
      {"still fenced, rollback unanswered",
       "switching",
       [&] {
         serving(baseOf(a, 4), true, kOperation);
         // With `act` false the model is left untouched and the rollback fails. The outcome is
         // unknown, so the journal moves to "recovery_required" and the pointer is not rewritten.
         backend->scripts["rollback"] = {.act = false,
                                         .answer = [](testing::BackendModel&, const PresentationChange&) {
                                           return PresentationControlResult{{}, fail("connection refused")};
                                         }};
       },
       "presentation_recovery_required: Esito aggiornamento presentazione non confermato; verificare lo "
       "stato "
       "prima di riprovare",
       "recovery_required",
       true,
       0,
       "activating",
       {"status", "rollback"}},
      {"the candidate under another operation",
       "switching",
       [&] { serving(baseOf(b, 5), false, "other"); },
       differs,
       "switching",
       true,
       0,
       "activating",
       {"status"}},
      {"fenced for another operation",
       "preparing",
       [&] { serving(baseOf(a, 4), true, "other"); },
       differs,
       "preparing",
       false,
       0,
       "activating",
       {"status"}},
      {"the backend is not running",
       "switching",
       [&] { recording->setWorld({}); },
       "presentation_recovery_required: Esito presentazione non leggibile; nessun nuovo avvio o comando "
       "eseguito",
       "switching",
       true,
       0,
       "activating",
       {"status"}},
      {"no presentation channel",
       "switching",
       [&] { m.services = recording; },
       "presentation_recovery_required: Canale di recupero presentazione non disponibile",
       "switching",
       true,
       0,
       "activating",
       {}},
      {"the backend release was replaced",
       "switching",
       [&] {
         // Giving the backend release another manifest digest makes the identity check fail before
         // any status request, which is why the expected action list is empty.
         Release other = a.release.release();
         other.manifestSha256 = std::string(64, '0');
         neighbours->compiledAnswer = other;
       },
       "presentation backend recovery identity changed",
       "switching",
       true,
       0,
       "activating",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one test body, so the fixture is reset for each one; otherwise the journal,
    // pointer and backend scripts of the previous case would carry over.
    SetUp();
    interrupted(c.phase);
    c.arrange();
    // Read after `arrange`, so the cases expecting generation 0 compare the pointer with exactly
    // what the crash left.
    const std::string pointerBefore = fs::testing::slurp(presentationPointerPath(config));
    EXPECT_EQ(verdict(reconcilePresentation(Context::background(), m)), c.want);
    EXPECT_EQ(backend->actions(), c.actions);
    EXPECT_EQ(journalPhase(), c.journalAfter);
    if (c.generation == 0) {
      EXPECT_EQ(fs::testing::slurp(presentationPointerPath(config)), pointerBefore);
    } else {
      // Either B or A is served through A's backend release, at the generation the case expects.
      EXPECT_EQ(*pointerOnDisk(), c.candidate ? pointer(b, a, c.generation) : pointer(a, a, c.generation));
    }
    const compiledTransfer tr = stored();
    EXPECT_EQ(tr.status.phase, c.transfer);
    if (c.transfer == "active") {
      ASSERT_TRUE(tr.status.receipt);
      // The receipt names B's manifest and presentation but A's build, since A's release stays the
      // backend, and it records the generation the backend reported.
      EXPECT_EQ(*tr.status.receipt, (PresentationReceipt{.transferId = testing::kTransferId,
                                                         .manifestSha256 = b.release.manifestSha256,
                                                         .presentationId = b.graph.presentationId,
                                                         .buildId = a.release.manifest.buildId,
                                                         .generation = c.generation}));
    } else {
      EXPECT_FALSE(tr.status.receipt);
    }
  }
}

// Even though the backend serves exactly the recorded previous base, a previous release whose
// manifest is no longer on disk is refused rather than settled as a rollback.
TEST_F(CompiledRecoveryTest, APreviousReleaseOfAnotherManifestIsNotTakenBack) {
  presentationJournal j = interrupted("preparing");
  // The journal recorded the previous presentation from a manifest that
  // the release directory no longer holds.
  j.previous->manifestSha256 = j.previous->base.releaseId = std::string(64, '1');
  ASSERT_TRUE(writePresentationJournal(m, j));
  serving(j.previous->base, false, "");
  EXPECT_EQ(verdict(reconcilePresentation(Context::background(), m)),
            "previous presentation recovery identity changed");
  EXPECT_EQ(journalPhase(), "preparing");
  EXPECT_EQ(stored().status.phase, "activating");
}

// Settling a rolled back transfer sets its phase and drops any receipt it held. It still answers
// "ok" when the journal names no transfer and the transfer directory is gone.
TEST_F(CompiledRecoveryTest, ARolledBackTransferLosesItsReceipt) {
  presentationJournal j = interrupted("rolled_back");
  compiledTransfer tr = stored();
  tr.status.receipt = PresentationReceipt{.transferId = testing::kTransferId};
  ASSERT_TRUE(writeTransfer(m, tr));
  ASSERT_EQ(verdict(settleRolledBackTransfer(m, j)), "ok");
  EXPECT_EQ(stored().status.phase, "rolled_back");
  EXPECT_FALSE(stored().status.receipt);
  j.transferId.clear();
  std::filesystem::remove_all(*transferDirectory(config, testing::kTransferId));
  EXPECT_EQ(verdict(settleRolledBackTransfer(m, j)), "ok");
}

TEST_F(CompiledRecoveryTest, RecoverIsTheReconciliationAloneWhenOnlyThePresentationWasInterrupted) {
  // Builds its own Manager with settling neighbours, so `Recover` runs against these neighbours
  // rather than the fixture's default ones.
  auto settling = std::make_shared<testing::SettlingNeighbours>(neighbours);
  auto built = New(backend, state, settling, config);
  ASSERT_TRUE(built) << built.error().text();
  m = *built;
  interrupted("switching");
  serving(baseOf(a, 4), true, kOperation);
  JournalResult recovered = m.Recover(Context::background());
  ASSERT_EQ(verdict(recovered.status), "ok");
  // The presentation journal was rolled back, yet the result's own journal reads "active", so the
  // two are separate records.
  EXPECT_EQ(journalPhase(), "rolled_back");
  EXPECT_EQ(recovered.journal.phase, "active");
  EXPECT_EQ(backend->actions(), (std::vector<std::string>{"status", "rollback"}));
  // Recovering only the presentation never stops the runtime.
  for (const auto& call : log->calls) EXPECT_NE(call.name, "FenceAndStop");
  // A second recover finds nothing left to do.
  EXPECT_EQ(verdict(m.Recover(Context::background()).status), "no interrupted Runtime operation to recover");
}

// A write of the release root cut short leaves its temporary file, which
// stops every retention pass: a recover removes it, and is then no refusal.
// Only the writer's plain files are its own.
TEST_F(CompiledRecoveryTest, RecoverClearsTheTemporariesOfAnInterruptedPointerWrite) {
  running(a, 4);
  // A leftover with the writer's temporary name, holding a truncated JSON body, next to a
  // directory that shares the prefix.
  const std::string left = config.releaseRoot + "/.state-2718281828";
  const std::string notOurs = config.releaseRoot + "/.state-directory";
  fs::testing::writeFile(left, "{\"formatVersion\"", 0600);
  std::filesystem::create_directories(notOurs);
  EXPECT_EQ(verdict(m.Recover(Context::background()).status), "ok");
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::is_directory(notOurs));
  // Clearing the temporary leaves the committed pointer, A at 4, untouched.
  EXPECT_EQ(*pointerOnDisk(), pointer(a, a, 4));
  EXPECT_EQ(verdict(m.Recover(Context::background()).status), "no interrupted Runtime operation to recover");
}

// A swap stopped after any durable step, then recovered by a fresh Manager
// whose backend kept running: the journal ends settled on what the backend
// serves, and a recover stopped in its turn ends the same when run again.
class SwapCrashTest : public CompiledRecoveryTest {
 protected:
  void run(const std::string& nested);
  // Reloads the backend's state from its file and builds a new Manager, so recovery sees only what
  // reached disk, as after a restart.
  Status recoverFresh() {
    backend->loadModel();
    auto fresh = New(backend, state, std::make_shared<testing::SettlingNeighbours>(neighbours), config);
    if (!fresh) return fail(fresh.error());
    return fresh->Recover(Context::background()).status;
  }
  // Snapshots both crash trees so each run of the nested table can start from the same stopped
  // swap.
  void keep() {
    std::filesystem::remove_all(t / "kept");
    std::filesystem::create_directories(t / "kept");
    ASSERT_TRUE(fs::testing::copyTree(rootsDir, t / "kept/roots"));
    ASSERT_TRUE(fs::testing::copyTree(worldDir, t / "kept/world"));
  }
  void putBack() {
    for (const auto& [from, to] :
         {std::pair{t / "kept/roots", rootsDir}, std::pair{t / "kept/world", worldDir}}) {
      std::filesystem::remove_all(to);
      ASSERT_TRUE(fs::testing::copyTree(from, to));
    }
    // Reloads the model so the backend double matches the restored world file.
    backend->loadModel();
  }
  // The invariants every stop leaves once recovered. A recover that ran
  // before may have settled everything already.
  void expectSettled(const Status& recovered, bool recoveredBefore = false) {
    // Whatever the stop cut short, the release root holds nothing that
    // stops the retention pass of every later "prepare" and "stage".
    auto keys = effectiveSigningKeys(checkTrustedPath, config);
    // A failed inventory here would mean the stop left something in the release root that blocks
    // later retention passes.
    ASSERT_TRUE(keys) << keys.error().text();
    auto admitted = inventoryRetainedReleases(Context::background(), config, *keys);
    EXPECT_TRUE(admitted) << admitted.error().text();
    const auto journal = journalOnDisk();
    const compiledTransfer tr = stored();
    // No stop may leave the backend fenced, and the pointer must name exactly what it serves.
    EXPECT_FALSE(backend->model.fenced);
    EXPECT_EQ(pointerOnDisk()->base, backend->model.served);
    // No journal means the swap stopped before its first durable write, so nothing changed: B is
    // still only staged.
    if (!journal) {
      EXPECT_EQ(verdict(recovered), "no interrupted Runtime operation to recover");
      EXPECT_EQ(tr.status.phase, "staged");
      EXPECT_EQ(*pointerOnDisk(), pointer(a, a, 4));
      return;
    }
    if (journal->phase == "rolled_back") {
      // An earlier recover may already have settled the journal, in which case this one reports
      // nothing to recover instead of "ok".
      if (!recoveredBefore) {
        EXPECT_EQ(verdict(recovered), "ok");
      }
      EXPECT_EQ(*pointerOnDisk(), pointer(a, a, 4));
      EXPECT_EQ(tr.status.phase, "rolled_back");
      EXPECT_FALSE(tr.status.receipt);
      return;
    }
    ASSERT_EQ(journal->phase, "active");
    EXPECT_EQ(*pointerOnDisk(), pointer(b, a, 5));
    // The journal committed but the transfer's final write was lost. The verdict then says there
    // is nothing to recover, and the transfer keeps "activating" without a receipt.
    if (tr.status.phase == "activating") {
      // The journal was settled before the stop; the transfer's own last
      // write is what the stop cut short.
      EXPECT_EQ(verdict(recovered), "no interrupted Runtime operation to recover");
      return;
    }
    EXPECT_EQ(tr.status.phase, "active");
    ASSERT_TRUE(tr.status.receipt);
    EXPECT_EQ(tr.status.receipt->generation, 5U);
  }
};

// Every stop of the swap is recovered; the recover of the first stop that
// leaves the journal in `nested` is itself stopped after each of its steps.
void SwapCrashTest::run(const std::string& nested) {
  // The backend's state lives inside the world tree, so the crash table copies and restores it
  // together with the roots.
  backend->modelFile = worldDir + "/backend.json";
  fs::testing::CrashTable table;
  table.action = fs::fault::Action::exit;
  table.prefix = rootsDir;
  table.trees = {rootsDir, worldDir};
  compiledTransfer staged;
  // Runs before each stopped attempt: A serving at 4 and B staged against that base.
  table.prepare = [&] {
    running(a, 4);
    staged = stage(b, "presentation", baseOf(a, 4));
  };
  table.operation = [&]() -> Status {
    // Activates a copy, so each run starts from the same staged transfer.
    compiledTransfer tr = staged;
    return activate(tr, b);
  };
  Status recovered;
  std::set<std::string> interruptedRecoveries;
  table.recover = [&](const fs::testing::CrashRun& run) -> Status {
    const auto journal = journalOnDisk();
    const bool pending = journal && presentationPending(*journal);
    // `insert(...).second` is true only the first time a phase is seen, so only the first stop
    // that leaves the journal in `nested` gets a nested table.
    if (pending && journal->phase == nested && interruptedRecoveries.insert(journal->phase).second) {
      // The state of that stop is kept so each nested run restores it before its own stop.
      keep();
      fs::testing::CrashTable inner;
      inner.action = fs::fault::Action::exit;
      inner.prefix = rootsDir;
      inner.trees = {rootsDir, worldDir};
      inner.prepare = [&] { putBack(); };
      inner.operation = [&]() -> Status { return recoverFresh(); };
      inner.recover = [&](const fs::testing::CrashRun&) -> Status {
        recovered = recoverFresh();
        return ok();
      };
      inner.check = [&](const fs::testing::CrashRun& inside) {
        SCOPED_TRACE(fmt::format("swap stopped at step {}, its recover at step {}", run.n, inside.n));
        // Nested checks pass `true` because one recover may already have settled the swap, which
        // changes the verdict the next one returns.
        expectSettled(recovered, true);
      };
      auto steps = fs::testing::runCopyTable(inner);
      if (!steps) return fail(steps.error());
      // Restores the stopped swap so the outer recover below starts from the same state as every
      // other stop.
      putBack();
    }
    recovered = recoverFresh();
    return ok();
  };
  std::set<std::string> seen;
  table.check = [&](const fs::testing::CrashRun& run) {
    SCOPED_TRACE(fmt::format("swap stopped at step {}", run.n));
    expectSettled(recovered);
    const auto journal = journalOnDisk();
    // Records which combination of journal phase and transfer phase each stop ended in.
    seen.insert(journal ? journal->phase + "/" + stored().status.phase : "none");
  };
  auto steps = fs::testing::runCopyTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  // Every row of the table came up: no journal, a rolled back change, and a
  // committed one with and without the transfer's last write.
  EXPECT_EQ(seen,
            (std::set<std::string>{"none", "rolled_back/rolled_back", "active/active", "active/activating"}));
  // Shows that some stop did leave the journal in `nested`, so the nested recovery really ran.
  EXPECT_EQ(interruptedRecoveries, std::set<std::string>{nested});
}

// A swap stopped in "preparing" has its recovery stopped after each step, and every one of those
// runs must end settled.
TEST_F(SwapCrashTest, ARecoverStoppedOnAPreparedChangeEndsTheSame) { run("preparing"); }
// The same as above for "switching", where the fenced backend is rolled back during recovery.
TEST_F(SwapCrashTest, ARecoverStoppedWhileRollingBackEndsTheSame) { run("switching"); }

}  // namespace
}  // namespace zorv::manager
