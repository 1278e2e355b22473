// The release switch with real backends: the supervisor launches the
// stand-in backend from each release, so every start, readiness wait,
// admission and stop below crosses a process boundary and the loopback
// control channel.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/support/real_switch_fixture.hpp"

namespace zorv::manager {
namespace {

using fs::testing::writeFile;
using testing::RealBackendSwitch;

TEST_F(RealBackendSwitch, ActivateSwitchRollBackAndFailReadiness) {
  writeFile(state->dataFile(), "data-of-a");
  JournalResult first = manager.Activate(call(), releases["a"].name);
  ASSERT_TRUE(first.status) << first.status.error().text();
  expectSettledOn("a");
  EXPECT_FALSE(journal().previous);
  const std::int64_t pidOfA = inspect("a")->ProcessID;

  state->prepareChanges = true;
  JournalResult second = manager.Activate(call(), releases["b"].name);
  ASSERT_TRUE(second.status) << second.status.error().text();
  expectSettledOn("b");
  EXPECT_EQ(journal().previous->name, releases["a"].name);
  EXPECT_NE(::kill(static_cast<pid_t>(pidOfA), 0), 0) << "the backend of A outlived the switch";
  EXPECT_EQ(state->data(), "prepared-for-" + releases["b"].name);

  state->prepareChanges = false;
  writeFile(state->dataFile(), "data-of-a");
  JournalResult back = manager.Rollback(call());
  ASSERT_TRUE(back.status) << back.status.error().text();
  expectSettledOn("a");
  EXPECT_EQ(journal().operation, "rollback");
  EXPECT_EQ(journal().previous->name, releases["b"].name);

  // B's backend now ends while the Manager waits for it to answer: the
  // switch compensates, restores the data B may have changed and A serves
  // again.
  processNeighbours->extra[releases["b"].name] = "exitStatus=3\n";
  state->prepareChanges = true;
  const Journal before = journal();
  JournalResult failed = manager.Activate(call(), releases["b"].name);
  ASSERT_FALSE(failed.status);
  auto op = findOperationError(failed.status.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->code, "runtime_readiness_failed");
  EXPECT_EQ(failed.status.error().text(), "Aggiornamento rifiutato; release precedente recuperata");
  ASSERT_TRUE(failed.status.error().cause());
  EXPECT_EQ(failed.status.error().cause()->text(), "backend exited before readiness");
  expectSettledOn("a");
  const Journal j = journal();
  EXPECT_EQ(j.failureCode, "runtime_readiness_failed");
  EXPECT_EQ(j.operation, "install");
  EXPECT_NE(j.operationId, before.operationId);
  EXPECT_EQ(j.previous->name, releases["b"].name);
  ASSERT_TRUE(j.snapshot);
  EXPECT_EQ(state->restored.back(), j.snapshot->id);
  EXPECT_EQ(state->data(), "data-of-a");
  EXPECT_EQ(failed.journal.phase, "active");

  // The journal's current release is stopped with its proof.
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(20));
  Result<StopEvidence> stopped = backends->FenceAndStop(ctx, &*j.current);
  cancel();
  EXPECT_TRUE(confirmedStop(stopped, &*j.current));
  Result<BackendState> after = inspect("a");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(after->Stopped);
}

}  // namespace
}  // namespace zorv::manager
