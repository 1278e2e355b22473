#pragma once

// Test-only: the compiled releases A and B of the swap fixture carrying the
// stand-in Runtime as their backend, launched by the real supervisor. Every
// presentation call crosses the loopback channel to a process that keeps
// what it serves in its own memory, so it outlives the Manager that asked.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/supervision/process.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/process_fixture.hpp"
#include "tests/support/standin_neighbours.hpp"
#include "tests/support/swap_fixture.hpp"

namespace zorv::manager::testing {

class StandInSwapFixture : public SwapFixture {
 protected:
  static constexpr const char* kRunningOperation = "5b6b3b3e-4a0b-4c38-9a77-8d1e2f3a4b5c";

  void SetUp() override {
    stopStandIns();
    static const std::string standIn = fs::testing::slurp(fakes::fakeRuntimeBinary());
    ASSERT_FALSE(standIn.empty()) << fakes::fakeRuntimeBinary();
    backendFiles = {{"bin/zorv-runtime", standIn}};
    SwapFixture::SetUp();
    // Promotion seals the backend executable; the laid releases stand in for
    // promoted ones.
    for (const CompiledRelease* r : {&a, &b}) {
      ASSERT_EQ(::chmod((r->release.dir + "/payload/bin/zorv-runtime").c_str(), 0755), 0);
    }
    std::filesystem::create_directories(config.runtimeDataRoot + "/data");
    standInNeighbours = std::make_shared<StandInNeighbours>(config.runtimeDataRoot);
    backends = freshSupervisor();
    m = build(backends);
  }
  void TearDown() override { stopStandIns(); }

  // A supervisor as a restarted Manager has it: it knows the backend only
  // from its record.
  std::shared_ptr<ProcessServices> freshSupervisor() {
    auto made = NewProcessServices(config, ProcessOptions{}, standInNeighbours);
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return nullptr;
    supervisors.push_back(*made);
    return *made;
  }

  // The stand-in of `runs` serves `shown`'s presentation at `generation`,
  // started by the supervisor on the pointer one generation before, with
  // these scenario lines; the journal names `runs` active.
  void runningStandIn(const CompiledRelease& runs, std::uint64_t generation, const std::string& scenario = "",
                      const CompiledRelease* shown = nullptr) {
    Journal j;
    j.formatVersion = 1;
    j.operationId = kRunningOperation;
    j.operation = "install";
    j.current = runs.release.release();
    ASSERT_TRUE(m.save(j, "active"));
    ASSERT_TRUE(writePresentationPointer(m, pointer(shown != nullptr ? *shown : runs, runs, generation - 1)));
    standInNeighbours->extra[runs.release.name] = scenario;
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(20));
    const Status started = backends->StartFenced(ctx, runs.release.release());
    cancel();
    ASSERT_TRUE(started) << started.error().text();
    const Served serving = standInServes();
    startedPid = serving.pid;
    ASSERT_EQ(serving.base, baseOf(shown != nullptr ? *shown : runs, generation));
  }

  // Starts and stops through the case's own supervisor, each bounded.
  Status startBackend(const Release& r) {
    std::filesystem::remove(config.runtimeDataRoot + "/fake-report.json");
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(20));
    Status st = backends->StartFenced(ctx, r);
    cancel();
    return st;
  }
  Status stopBackend(const Release& r) {
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(20));
    auto st = backends->FenceAndStop(ctx, &r);
    cancel();
    return st ? ok() : fail(st.error());
  }
  // The launch pointer naming the release runningStandIn made current, as
  // a switch leaves it: what a boot or stop selects by.
  void launchPointerOn(const CompiledRelease& runs) {
    const Release r = runs.release.release();
    ASSERT_TRUE(m.point(&r, kRunningOperation));
  }

  struct Served {
    presentation::Base base;
    bool fenced = false;
    std::int64_t pid = 0;
  };
  // The report of the stand-in the supervisor's record names, once it
  // listens.
  fakes::FakeReport standInReport() {
    ProcessRecord record;
    EXPECT_TRUE(
        json::decodeStrict(fs::testing::slurp(config.stateRoot + "/data/backend-process.json"), record));
    return fakes::waitForReport(config.runtimeDataRoot, [&](const fakes::FakeReport& rep) {
      return rep.listening && rep.pid == record.processId;
    });
  }
  // What that stand-in last reported serving.
  Served standInServes() {
    const fakes::FakeReport r = standInReport();
    const auto& served = r.presentation.base;
    return {{served.releaseId, served.presentationId, served.generation}, r.presentation.fenced, r.pid};
  }

  // Kills every stand-in a supervisor of the case launched and still holds.
  void stopStandIns() {
    for (auto& s : supervisors) {
      if (s && ProcessServicesTestAccess::holdsChild(*s) && !ProcessServicesTestAccess::exitSeen(*s)) {
        ::kill(ProcessServicesTestAccess::childPid(*s), SIGKILL);
      }
    }
    supervisors.clear();
    backends.reset();
  }

  std::shared_ptr<StandInNeighbours> standInNeighbours;
  // The process runningStandIn started.
  std::int64_t startedPid = 0;
  std::shared_ptr<ProcessServices> backends;
  std::vector<std::shared_ptr<ProcessServices>> supervisors;
};

}  // namespace zorv::manager::testing
