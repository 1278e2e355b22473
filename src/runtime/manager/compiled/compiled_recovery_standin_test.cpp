// A presentation swap stopped after each of its durable steps, then
// recovered by a fresh Manager and supervisor that find the stand-in
// backend still running and holding whatever it was last told.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "runtime/manager/compiled/compiled_recovery.hpp"
#include "runtime/manager/compiled/compiled_transfer_actions.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/standin_swap_fixture.hpp"

namespace zorv::manager {
namespace {

using testing::verdict;

const std::string kNothingToRecover = "no interrupted Runtime operation to recover";

class SwapStandInCrashTest : public testing::StandInSwapFixture {
 protected:
  // The state before the swap, laid afresh under the same roots: the
  // releases stay, everything the swap or its recovery writes goes.
  void startOver() {
    stopStandIns();
    std::filesystem::remove_all(config.stateRoot);
    std::filesystem::remove_all(config.runtimeDataRoot);
    std::filesystem::remove(presentationPointerPath(config));
    for (const std::string& d : {config.stateRoot + "/data", config.runtimeDataRoot + "/data"}) {
      std::filesystem::create_directories(d);
    }
    backends = freshSupervisor();
    m = build(backends);
    runningStandIn(a, 4);
    staged = stage(b, "presentation", baseOf(a, 4));
    // The envelope as uploaded: the receipt reads the release's build from it.
    const std::string dir = *transferDirectory(config, testing::kTransferId);
    for (const char* name :
         {"manifest.json", "manifest.sig", "compiled-presentation.json", "compiled-presentation.sig"}) {
      std::filesystem::copy_file(b.release.dir + "/" + name, dir + "/" + name);
    }
  }

  // Recover as a restarted daemon does: its own supervisor, knowing the
  // backend only from the record the stopped one left.
  Status recoverFresh() {
    auto fresh =
        New(freshSupervisor(), state, std::make_shared<testing::SettlingNeighbours>(neighbours), config);
    if (!fresh) return fail(fresh.error());
    return fresh->Recover(Context::background()).status;
  }

  PresentationResult receipt() {
    managerwire::PresentationRequest q;
    q.action = "receipt";
    q.transferId = testing::kTransferId;
    q.base = baseOf(a, 4);
    return Presentation(Context::background(), m, "9a4c1f57-2b8e-4d3a-8f6e-0c1d2e3f4a5b", config.identity, q);
  }

  // The invariants every stop leaves once recovered, and the journal and
  // transfer phases it ended on. A recover stopped before may have settled
  // everything already.
  std::string expectSettled(const Status& recovered, bool recoveredBefore = false) {
    const auto journal = journalOnDisk();
    const compiledTransfer tr = stored();
    const Served served = standInServes();
    EXPECT_FALSE(served.fenced);
    EXPECT_EQ(pointerOnDisk()->base, served.base);
    const std::string row = (journal ? journal->phase : "none") + "/" + tr.status.phase;
    if (!journal) {
      EXPECT_EQ(verdict(recovered), kNothingToRecover);
      EXPECT_EQ(tr.status.phase, "staged");
      EXPECT_EQ(*pointerOnDisk(), pointer(a, a, 4));
      return row;
    }
    EXPECT_FALSE(presentationPending(*journal));
    if (journal->phase == "rolled_back") {
      if (!recoveredBefore) {
        EXPECT_EQ(verdict(recovered), "ok");
      }
      // The previous presentation, at whatever generation the backend's
      // rollback gave it.
      EXPECT_EQ(pointerOnDisk()->releaseName, a.release.name);
      EXPECT_EQ(tr.status.phase, "rolled_back");
      EXPECT_FALSE(tr.status.receipt);
      return row;
    }
    EXPECT_EQ(journal->phase, "active");
    EXPECT_EQ(*pointerOnDisk(), pointer(b, a, 5));
    if (tr.status.phase == "activating") {
      // The swap settled its journal; only the transfer's last write was
      // cut short, and the receipt reads the commit from the journal.
      EXPECT_EQ(verdict(recovered), kNothingToRecover);
      const PresentationResult got = receipt();
      EXPECT_EQ(verdict(got.status), "ok");
      EXPECT_TRUE(got.presentation && got.presentation->phase == "active");
      return row;
    }
    // Settled by the recover, or by the swap itself before it stopped.
    EXPECT_TRUE(verdict(recovered) == "ok" || verdict(recovered) == kNothingToRecover) << verdict(recovered);
    EXPECT_EQ(tr.status.phase, "active");
    EXPECT_TRUE(tr.status.receipt && tr.status.receipt->generation == 5U);
    return row;
  }

  // The swap as the table runs it, in a child with its own supervisor (the
  // parent's waits on the backend).
  Status swapInChild() {
    m = build(freshSupervisor());
    compiledTransfer tr = staged;
    return activate(tr, b);
  }
  // The state the swap leaves when stopped after its step n, against a
  // stand-in started afresh.
  void swapStoppedAt(std::uint64_t n) {
    fs::testing::CrashTable one;
    one.action = fs::fault::Action::exit;
    one.prefix = config.stateRoot + "/data";
    one.childLimit = std::chrono::milliseconds(20000);
    one.firstStep = n;
    one.lastStep = n;
    one.prepare = [&] { startOver(); };
    one.operation = [&] { return swapInChild(); };
    auto steps = fs::testing::runCrashTable(one);
    ASSERT_TRUE(steps) << steps.error().text();
  }
  void run(std::uint64_t first, std::uint64_t last, const std::set<std::string>& rows);
  void runNested(std::uint64_t swapStep, const std::string& phase, bool fenced, const std::string& outcome);

  compiledTransfer staged;
};

// The swap stopped after each of its steps from `first` to `last` (0: on
// to its end), each stop recovered; `rows` are the journal and transfer
// phases the recoveries ended on.
void SwapStandInCrashTest::run(std::uint64_t first, std::uint64_t last, const std::set<std::string>& rows) {
  fs::testing::CrashTable table;
  table.action = fs::fault::Action::exit;
  table.prefix = config.stateRoot + "/data";
  table.childLimit = std::chrono::milliseconds(20000);
  table.firstStep = first;
  table.lastStep = last;
  table.prepare = [&] { startOver(); };
  table.operation = [&] { return swapInChild(); };
  Status recovered;
  table.recover = [&](const fs::testing::CrashRun&) -> Status {
    recovered = recoverFresh();
    return ok();
  };
  std::set<std::string> seen;
  table.check = [&](const fs::testing::CrashRun& run) {
    SCOPED_TRACE(fmt::format("swap stopped at step {}", run.n));
    seen.insert(expectSettled(recovered));
  };
  auto steps = fs::testing::runCrashTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  EXPECT_EQ(seen, rows);
}

// The swap's steps under the state directory: the journal "preparing", the
// transfer "activating", the prepare sent, the journal "switching", the
// pointer (not counted) and the commit sent, the journal "active", the
// transfer "active"; each a write, flush, rename and directory flush.
TEST_F(SwapStandInCrashTest, StopsBeforeTheBackendWasAsked) {
  run(1, 6, {"none/staged", "rolled_back/rolled_back"});
}
TEST_F(SwapStandInCrashTest, StopsWithTheChangePrepared) { run(7, 12, {"rolled_back/rolled_back"}); }
TEST_F(SwapStandInCrashTest, StopsWithTheChangeCommitted) {
  run(13, 17, {"active/active", "active/activating"});
}
TEST_F(SwapStandInCrashTest, StopsAtTheEnd) { run(18, 0, {"active/active", "active/activating"}); }

// The swap stopped after its step `swapStep` leaves the journal in `phase`
// and the stand-in fenced or not; the recover of that state is stopped in
// its turn after each of its writes, and a second recover ends every row
// on `outcome`, the journal and transfer phases of one that ran through.
void SwapStandInCrashTest::runNested(std::uint64_t swapStep, const std::string& phase, bool fenced,
                                     const std::string& outcome) {
  fs::testing::CrashTable inner;
  inner.action = fs::fault::Action::exit;
  inner.prefix = config.stateRoot + "/data";
  inner.childLimit = std::chrono::milliseconds(20000);
  // A stop between a file's write and its rename leaves what a stop just
  // before that write leaves, bar a temporary: one row per write.
  inner.rowAt = [](const fs::testing::SeenStep& s) { return s.step == fs::fault::Step::write; };
  inner.prepare = [&] {
    swapStoppedAt(swapStep);
    const auto journal = journalOnDisk();
    ASSERT_TRUE(journal);
    ASSERT_EQ(journal->phase, phase);
    ASSERT_EQ(standInServes().fenced, fenced);
  };
  inner.operation = [&] { return recoverFresh(); };
  Status recovered;
  inner.recover = [&](const fs::testing::CrashRun&) -> Status {
    recovered = recoverFresh();
    return ok();
  };
  std::set<std::string> seen;
  inner.check = [&](const fs::testing::CrashRun& run) {
    SCOPED_TRACE(fmt::format("recover stopped at its write {}", run.n));
    // The last row's recover ran through in the child: the second finds
    // nothing left.
    seen.insert(expectSettled(recovered, !run.reached));
  };
  auto steps = fs::testing::runCrashTable(inner);
  ASSERT_TRUE(steps) << steps.error().text();
  // The recover that ran through wrote the pointer's settlement, the
  // transfer and the journal.
  EXPECT_GE(std::count_if(steps->begin(), steps->end(),
                          [](const auto& s) { return s.step == fs::fault::Step::write; }),
            2);
  EXPECT_EQ(seen, std::set<std::string>{outcome});
}

TEST_F(SwapStandInCrashTest, ARecoverStoppedWhileRollingBackAPreparedChangeEndsTheSame) {
  runNested(9, "preparing", true, "rolled_back/rolled_back");
}
TEST_F(SwapStandInCrashTest, ARecoverStoppedWhileSettlingACommitEndsTheSame) {
  runNested(13, "switching", false, "active/active");
}

// A daemon restarted after the swap stopped boots instead of recovering:
// the boot settles the change from the backend's report before anything
// else and admits the running release; a boot after a stop starts it on
// the settled pointer, one generation on.
TEST_F(SwapStandInCrashTest, ABootSettlesAStoppedSwapAndThenStartsTheRelease) {
  swapStoppedAt(13);
  ASSERT_EQ(journalPhase(), "switching");
  launchPointerOn(a);
  const std::int64_t adopted = startedPid;
  auto fresh =
      New(freshSupervisor(), state, std::make_shared<testing::SettlingNeighbours>(neighbours), config);
  ASSERT_TRUE(fresh) << fresh.error().text();
  auto booted = fresh->Boot(Context::background());
  ASSERT_TRUE(booted) << booted.error().text();
  EXPECT_EQ(booted->state, "active");
  EXPECT_EQ(booted->processId, adopted);
  EXPECT_EQ(expectSettled(ok()), "active/active");

  auto stopped = fresh->Stop(Context::background());
  ASSERT_TRUE(stopped) << stopped.error().text();
  booted = fresh->Boot(Context::background());
  ASSERT_TRUE(booted) << booted.error().text();
  EXPECT_EQ(booted->state, "active");
  const Served served = standInServes();
  EXPECT_NE(served.pid, adopted);
  EXPECT_EQ(booted->processId, served.pid);
  EXPECT_EQ(served.base, baseOf(b, 6));
  EXPECT_EQ(*pointerOnDisk(), pointer(b, a, 6));
}

// After a host restart the backend that held the change is gone: nothing
// can prove the outcome, so boot starts nothing and recover changes
// nothing, for as long as that lasts.
TEST_F(SwapStandInCrashTest, WithoutTheBackendBootAndRecoverLeaveTheSwapUnsettled) {
  swapStoppedAt(13);
  launchPointerOn(a);
  stopStandIns();
  std::filesystem::remove(config.runtimeDataRoot + "/fake-report.json");
  const std::string unread =
      "presentation_recovery_required: Esito presentazione non leggibile; nessun nuovo avvio o comando "
      "eseguito";
  auto fresh =
      New(freshSupervisor(), state, std::make_shared<testing::SettlingNeighbours>(neighbours), config);
  ASSERT_TRUE(fresh) << fresh.error().text();
  auto booted = fresh->Boot(Context::background());
  ASSERT_FALSE(booted);
  EXPECT_EQ(verdict(fail(booted.error())), unread);
  EXPECT_EQ(verdict(fresh->Recover(Context::background()).status), unread);
  EXPECT_EQ(journalPhase(), "switching");
  EXPECT_EQ(*pointerOnDisk(), pointer(b, a, 5));
  EXPECT_EQ(stored().status.phase, "activating");
  EXPECT_FALSE(std::filesystem::exists(config.runtimeDataRoot + "/fake-report.json"));
}

class StandInRecoveryTest : public SwapStandInCrashTest {
 protected:
  struct Case {
    std::string label;
    std::string scenario;
    // What the backend reports after its rollback, and whether the recover
    // takes it.
    std::uint64_t reported;
    bool adopted;
    // The pointer the unconfirmed swap left.
    PresentationPointer left;
  };
  // A swap left unconfirmed, recovered from the backend's report, then the
  // backend restarted.
  void recoverEach(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      SetUp();
      runningStandIn(a, 4, c.scenario);
      compiledTransfer tr = stage(b, "presentation", baseOf(a, 4));
      ASSERT_EQ(verdict(activate(tr, b)).substr(0, kUnsettled.size()), kUnsettled);
      ASSERT_EQ(standInServes().base, baseOf(a, c.reported));
      ASSERT_EQ(*pointerOnDisk(), c.left);
      const Status recovered = recoverFresh();
      if (c.adopted) {
        EXPECT_EQ(verdict(recovered), "ok");
        EXPECT_EQ(journalPhase(), "rolled_back");
        EXPECT_EQ(stored().status.phase, "rolled_back");
        EXPECT_EQ(*pointerOnDisk(), pointer(a, a, c.reported));
      } else {
        EXPECT_EQ(verdict(recovered), kDiffers);
        EXPECT_EQ(journalPhase(), "recovery_required");
        EXPECT_EQ(*pointerOnDisk(), c.left);
      }
      // Later starts count on from the pointer, never from a report no
      // counter reaches.
      const std::uint64_t from = pointerOnDisk()->base.generation;
      ASSERT_EQ(verdict(stopBackend(a.release.release())), "ok");
      ASSERT_EQ(verdict(startBackend(a.release.release())), "ok");
      EXPECT_EQ(pointerOnDisk()->base.generation, from + 1);
      EXPECT_EQ(standInServes().base, pointerOnDisk()->base);
    }
  }
  const std::string kUnsettled =
      "presentation_recovery_required: Esito aggiornamento presentazione non confermato";
  const std::string kDiffers =
      "presentation_recovery_required: Stato presentazione diverso dalla transazione registrata; nessuna "
      "modifica automatica";
};

constexpr std::uint64_t kInt64Max = 9223372036854775807ULL;
constexpr std::uint64_t kLast = 18446744073709551615ULL;

// Replies of another operation confirm nothing: the recover alone reads the
// generation the rollback gave.
TEST_F(StandInRecoveryTest, ARecoveredGenerationIsTakenOnlyWhereACounterReaches) {
  const std::string other = "presentationOperationId=other\nrollbackGeneration=";
  recoverEach({
      {"2^63-1", other + std::to_string(kInt64Max), kInt64Max, true, pointer(a, a, 4)},
      {"2^63", other + std::to_string(kInt64Max + 1), kInt64Max + 1, false, pointer(a, a, 4)},
      {"2^64-1", other + std::to_string(kLast), kLast, false, pointer(a, a, 4)},
  });
}

// A refused commit whose rollback reports what no counter reaches leaves
// the candidate's pointer, and neither the recover nor a later start takes
// the report.
TEST_F(StandInRecoveryTest, AnUnconfirmedRollbackLeavesLaterStartsTheirGenerations) {
  const std::string refused =
      "refuse.presentation-commit=500 {\"error\":{\"code\":\"x\",\"message\":\"y\"}}\n"
      "rollbackGeneration=";
  recoverEach({
      {"2^63", refused + std::to_string(kInt64Max + 1), kInt64Max + 1, false, pointer(b, a, 5)},
      {"2^64-1", refused + std::to_string(kLast), kLast, false, pointer(b, a, 5)},
  });
}

}  // namespace
}  // namespace zorv::manager
