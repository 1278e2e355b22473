// The release switch with real backends: the supervisor launches the
// stand-in backend from each release, so every start, readiness wait,
// admission and stop below crosses a process boundary and the loopback
// control channel.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/process_fixture.hpp"
#include "tests/support/standin_neighbours.hpp"
#include "tests/support/switch_fixture.hpp"

namespace zorv::manager {
namespace {

using fs::testing::writeFile;
using testing::ManagedRelease;
using testing::StandInNeighbours;

// Each Manager call gets at most this long; the switch's own waits are
// shorter (15 s readiness), so a hang fails the call instead of the run.
constexpr auto kCallLimit = std::chrono::seconds(60);

class RealBackendSwitch : public testing::SwitchFixture {
 protected:
  void SetUp() override {
    SwitchFixture::SetUp();
    std::filesystem::create_directories(config.runtimeDataRoot + "/data");
    const std::string standIn = fs::testing::slurp(fakes::fakeRuntimeBinary());
    ASSERT_FALSE(standIn.empty()) << fakes::fakeRuntimeBinary();
    for (const std::string id : {"a", "b"}) {
      releases[id] = testing::layManagedRelease(
          config, signer,
          {.buildId = id, .payload = {{"bin/zorv-runtime", standIn}, {"web/index.html", "<html></html>"}}});
    }
    processNeighbours = std::make_shared<StandInNeighbours>(config.runtimeDataRoot);
    auto made = NewProcessServices(config, ProcessOptions{}, processNeighbours);
    ASSERT_TRUE(made) << made.error().text();
    backends = *made;
    auto built = New(backends, state, neighbours, config);
    ASSERT_TRUE(built) << built.error().text();
    manager = *built;
  }

  void TearDown() override {
    for (auto& c : cancels) c();
    if (backends) testing::stopLeftBackend(*backends, manager);
  }

  // What the release's backend is doing, asked over its control channel.
  Result<BackendState> inspect(const std::string& id) {
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(10));
    Result<BackendState> got = backends->Inspect(ctx, releases[id].release());
    cancel();
    return got;
  }

  // The journal and the launch pointer after a switch that ended on `id`.
  void expectSettledOn(const std::string& id) {
    const Journal j = journal();
    EXPECT_EQ(j.phase, "active");
    ASSERT_TRUE(j.current);
    EXPECT_EQ(j.current->name, releases[id].name);
    EXPECT_FALSE(j.candidate);
    EXPECT_FALSE(j.servicesStopped || j.startAttempted || j.enableAttempted || j.stateMayHaveChanged);
    LaunchPointer p;
    ASSERT_TRUE(json::decodeStrict(pointerBytes(), p)) << pointerBytes();
    EXPECT_EQ(p, (LaunchPointer{.formatVersion = 1,
                                .releaseName = releases[id].name,
                                .buildId = id,
                                .manifestSha256 = releases[id].manifestSha256,
                                .operationId = j.operationId}));
    Result<BackendState> running = inspect(id);
    ASSERT_TRUE(running) << running.error().text();
    EXPECT_FALSE(running->Stopped);
    EXPECT_TRUE(running->AdmissionEnabled);
  }

  // A context for one Manager call; its timer is released with the fixture.
  Context call() {
    auto [ctx, cancel] = Context::background().withTimeout(kCallLimit);
    cancels.push_back(std::move(cancel));
    return ctx;
  }

  std::map<std::string, ManagedRelease> releases;
  std::shared_ptr<StandInNeighbours> processNeighbours;
  std::shared_ptr<ProcessServices> backends;
  Manager manager;
  std::vector<CancelFunc> cancels;
};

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
