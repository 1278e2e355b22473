// A presentation swap stopped after each of its durable steps, then
// recovered by a fresh Manager and supervisor that find the stand-in
// backend still running and holding whatever it was last told.

#include <filesystem>
#include <set>
#include <string>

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

  void run(std::uint64_t first, std::uint64_t last, const std::set<std::string>& rows);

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
  table.operation = [&]() -> Status {
    // The child's own supervisor: the parent's waits on the backend.
    m = build(freshSupervisor());
    compiledTransfer tr = staged;
    return activate(tr, b);
  };
  Status recovered;
  table.recover = [&](const fs::testing::CrashRun&) -> Status {
    recovered = recoverFresh();
    return ok();
  };
  std::set<std::string> seen;
  table.check = [&](const fs::testing::CrashRun& run) {
    SCOPED_TRACE(fmt::format("swap stopped at step {}", run.n));
    const auto journal = journalOnDisk();
    const compiledTransfer tr = stored();
    const Served served = standInServes();
    EXPECT_FALSE(served.fenced);
    EXPECT_EQ(pointerOnDisk()->base, served.base);
    seen.insert(journal ? journal->phase + "/" + tr.status.phase : "none/" + tr.status.phase);
    if (!journal) {
      EXPECT_EQ(verdict(recovered), kNothingToRecover);
      EXPECT_EQ(tr.status.phase, "staged");
      EXPECT_EQ(*pointerOnDisk(), pointer(a, a, 4));
      return;
    }
    EXPECT_FALSE(presentationPending(*journal));
    if (journal->phase == "rolled_back") {
      EXPECT_EQ(verdict(recovered), "ok");
      // The previous presentation, at whatever generation the backend's
      // rollback gave it.
      EXPECT_EQ(pointerOnDisk()->releaseName, a.release.name);
      EXPECT_EQ(tr.status.phase, "rolled_back");
      EXPECT_FALSE(tr.status.receipt);
      return;
    }
    ASSERT_EQ(journal->phase, "active");
    EXPECT_EQ(*pointerOnDisk(), pointer(b, a, 5));
    if (tr.status.phase == "activating") {
      // The swap settled its journal; only the transfer's last write was
      // cut short, and the receipt reads the commit from the journal.
      EXPECT_EQ(verdict(recovered), kNothingToRecover);
      const PresentationResult got = receipt();
      ASSERT_EQ(verdict(got.status), "ok");
      ASSERT_TRUE(got.presentation);
      EXPECT_EQ(got.presentation->phase, "active");
      return;
    }
    // Settled by the recover, or by the swap itself before it stopped.
    EXPECT_TRUE(verdict(recovered) == "ok" || verdict(recovered) == kNothingToRecover) << verdict(recovered);
    EXPECT_EQ(tr.status.phase, "active");
    ASSERT_TRUE(tr.status.receipt);
    EXPECT_EQ(tr.status.receipt->generation, 5U);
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

}  // namespace
}  // namespace zorv::manager
