#pragma once

// Test-only: the release switch with real backends. The supervisor launches
// the stand-in backend from each installed release ("a" and "b"), so every
// start, readiness wait, admission and stop crosses a process boundary and
// the loopback control channel.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/process_fixture.hpp"
#include "tests/support/standin_neighbours.hpp"
#include "tests/support/switch_fixture.hpp"

namespace zorv::manager::testing {

// Each Manager call gets at most this long; the switch's own waits are
// shorter (15 s readiness), so a hang fails the call instead of the run.
constexpr auto kCallLimit = std::chrono::seconds(60);

class RealBackendSwitch : public SwitchFixture {
 protected:
  void SetUp() override {
    SwitchFixture::SetUp();
    std::filesystem::create_directories(config.runtimeDataRoot + "/data");
    const std::string standIn = fs::testing::slurp(fakes::fakeRuntimeBinary());
    ASSERT_FALSE(standIn.empty()) << fakes::fakeRuntimeBinary();
    for (const std::string id : {"a", "b"}) {
      releases[id] = layManagedRelease(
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
    if (backends) stopLeftBackend(*backends, manager);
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

}  // namespace zorv::manager::testing
