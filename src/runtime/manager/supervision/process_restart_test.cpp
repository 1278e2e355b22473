// What a supervisor of a restarted Manager may conclude about backends an
// earlier Manager launched: the launch intent, the host boot, the Runtime
// owner lock and the process table, against real stand-in backends.

#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/supervision/process_intent.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/process_fixture.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::writeFile;
namespace sfs = std::filesystem;

constexpr std::string_view kOtherBoot = "00000000-0000-4000-8000-000000000001";

bool completeFor(const Result<StopEvidence>& e, const std::string& name) {
  return e && e->release == name && e->commandsReleased && e->sessionsClosed && e->externalOwnersExited &&
         e->backendStopped;
}

class Restart : public testing::SupervisorTree {
 protected:
  void SetUp() override {
    SupervisorTree::SetUp();
    release.manifest.runtime = RuntimeContract{};
    neighbours->validated = release;
    fakes::installFakeRuntime(config.releaseRoot + "/" + release.name);
    fakes::writeScenario(config.runtimeDataRoot, "projectId=plant-7\nbuildId=build-1\nprotocolVersion=1\n");
    first = fresh();
  }
  void TearDown() override {
    detail::setLaunchedHook({});
    if (first && ProcessServicesTestAccess::holdsChild(*first) &&
        !ProcessServicesTestAccess::exitSeen(*first)) {
      ::kill(ProcessServicesTestAccess::childPid(*first), SIGKILL);
    }
  }
  // A supervisor as a restarted Manager builds it: it knows only the files.
  std::shared_ptr<ProcessServices> fresh() {
    auto made = NewProcessServices(config, ProcessOptions{}, neighbours);
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : nullptr;
  }
  std::optional<ProcessRecord> readRecord() {
    if (!sfs::exists(recordFile())) return std::nullopt;
    ProcessRecord r;
    EXPECT_TRUE(json::decodeStrict(slurp(recordFile()), r));
    return r;
  }
  std::string ownerLock() { return config.runtimeDataRoot + "/data/runtime-owner.lock"; }
  std::string intentFile() { return launchIntentPath(config); }
  ProcessRecord unverified(std::int64_t pid) {
    ProcessRecord r = testing::stoppedRecord(release.name);
    r.exitVerified = false;
    r.admissionEnabled = true;
    r.processId = pid;
    return r;
  }

  std::shared_ptr<testing::RecordingProcessNeighbours> neighbours =
      std::make_shared<testing::RecordingProcessNeighbours>();
  std::shared_ptr<ProcessServices> first;
};

// Settling an interrupted operation may count the end of the host or of the
// earlier Manager as the backend's stop; the stop of a settled selection
// counts only an exit it sees, so that a backend that died is left to the
// abnormal recovery.
TEST_F(Restart, AStopCountsAsConfirmedOnlyWhereNoBackendCanRun) {
  struct Case {
    std::string name;
    // The record on disk; none for no record at all.
    std::optional<ProcessRecord> record;
    bool ownerLockHeld;
    // When restarts count, and when only an observed exit does.
    std::string settling;
    std::string stop;
  };
  ProcessRecord thisBoot = unverified(testing::vanishedPid());
  thisBoot.hostBootId = testing::hostBootId();
  ProcessRecord earlierBoot = thisBoot;
  earlierBoot.hostBootId = std::string(kOtherBoot);
  // Written before records kept the boot: read as before.
  ProcessRecord older = thisBoot;
  older.hostBootId.clear();
  const std::string unobservable =
      "exact process observation unavailable; refusing PID/timeout based exit assumptions";
  const std::string missing = "owned backend record missing; absence is not exit proof";
  const std::vector<Case> cases = {
      {"gone, lock free", thisBoot, false, "", unobservable},
      {"older record, lock free", older, false, "", unobservable},
      {"gone, lock held by something unknown", thisBoot, true, unobservable, unobservable},
      {"older record, lock held", older, true, unobservable, unobservable},
      {"an earlier boot's, lock held", earlierBoot, true, "", unobservable},
      {"an earlier boot's, lock free", earlierBoot, false, "", unobservable},
      {"no record, lock free", std::nullopt, false, "", missing},
      {"no record, lock held", std::nullopt, true, missing, missing},
  };
  for (const StopProof proof : {StopProof::exitOrRestart, StopProof::exitOnly}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (proof == StopProof::exitOnly ? ", observed exit only" : ", settling"));
      const std::string& want = proof == StopProof::exitOnly ? c.stop : c.settling;
      sfs::remove(recordFile());
      if (c.record) {
        ASSERT_TRUE(first->save(*c.record));
      }
      std::optional<zorv::testing::LockHolder> holder;
      if (c.ownerLockHeld) holder.emplace(ownerLock());
      Result<StopEvidence> stop = fresh()->FenceAndStop(Context::background(), &release, proof);
      EXPECT_EQ(errorText(stop), want);
      if (want.empty()) {
        EXPECT_TRUE(completeFor(stop, release.name));
      }
      std::optional<ProcessRecord> after = readRecord();
      ASSERT_EQ(after.has_value(), c.record.has_value());
      if (!after) continue;
      EXPECT_EQ(after->exitVerified, want.empty());
      EXPECT_EQ(after->admissionEnabled, !want.empty());
      EXPECT_EQ(after->hostBootId, c.record->hostBootId);
    }
  }
}

TEST_F(Restart, AnUnrecordedLaunchIsFoundFencedAndStopped) {
  // The launch as a Manager killed between the spawn and the record left
  // it: the earlier, verified record and the intent of the new launch.
  ASSERT_TRUE(first->save(testing::stoppedRecord(release.name)));
  const std::string before = slurp(recordFile());
  std::string intent;
  std::int64_t spawned = 0;
  detail::setLaunchedHook([&](std::int64_t pid) {
    intent = slurp(intentFile());
    spawned = pid;
  });
  ASSERT_TRUE(first->StartFenced(Context::background(), release));
  detail::setLaunchedHook({});
  EXPECT_FALSE(sfs::exists(intentFile())) << "a recorded launch keeps no intent";
  EXPECT_EQ(readRecord()->hostBootId, testing::hostBootId());
  ASSERT_FALSE(intent.empty());
  writeFile(recordFile(), before);
  writeFile(intentFile(), intent);
  fakes::waitListening(config.runtimeDataRoot);

  auto restarted = fresh();
  Result<BackendState> seen = restarted->Inspect(Context::background(), release);
  ASSERT_FALSE(seen);
  auto op = findOperationError(seen.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->code, "runtime_exit_unconfirmed");
  ASSERT_TRUE(seen.error().cause());
  EXPECT_EQ(seen.error().cause()->text(), kUnrecordedLaunch);
  EXPECT_EQ(slurp(recordFile()), before) << "an inspection writes nothing";

  // No second backend starts beside it: the launch takes it over instead.
  EXPECT_EQ(errorText(restarted->StartFenced(Context::background(), release)),
            "previous backend exit not verified");
  ASSERT_EQ(readRecord()->processId, spawned);
  EXPECT_FALSE(sfs::exists(intentFile()));

  Result<StopEvidence> stop = fresh()->FenceAndStop(Context::background(), &release);
  EXPECT_TRUE(completeFor(stop, release.name)) << errorText(stop);
  EXPECT_TRUE(readRecord()->exitVerified);
  // The first supervisor, the child's parent, reaps it once it has ended.
  for (int i = 0; i < 500 && !ProcessServicesTestAccess::exitSeen(*first); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ProcessServicesTestAccess::exitSeen(*first)) << "the adopted backend outlived its stop";
}

TEST_F(Restart, AnIntentWhoseBackendIsGoneIsForgotten) {
  ASSERT_TRUE(first->save(testing::stoppedRecord(release.name)));
  launchIntent intent{.releaseName = release.name,
                      .buildId = "build-1",
                      .projectId = "plant-7",
                      .executable = config.releaseRoot + "/" + release.name + "/bin/zorv-runtime",
                      .dataRoot = config.runtimeDataRoot,
                      .port = 8631,
                      .secret = std::string(64, 'k'),
                      .startupOperationId = "0d6c3a11-5b8f-4c2e-9a7d-1f2e3d4c5b6a",
                      .hostBootId = testing::hostBootId()};
  {
    // While something unknown holds the owner lock nothing is concluded.
    ASSERT_TRUE(writeLaunchIntent(config, intent));
    zorv::testing::LockHolder holder(ownerLock());
    EXPECT_EQ(errorText(fresh()->FenceAndStop(Context::background(), &release)), kUnrecordedLaunch);
    EXPECT_EQ(errorText(fresh()->StartFenced(Context::background(), release)), kUnrecordedLaunch);
    EXPECT_TRUE(sfs::exists(intentFile()));
    // A launch of an earlier boot ended with it.
    intent.hostBootId = std::string(kOtherBoot);
    ASSERT_TRUE(writeLaunchIntent(config, intent));
    EXPECT_TRUE(completeFor(fresh()->FenceAndStop(Context::background(), &release), release.name));
    EXPECT_FALSE(sfs::exists(intentFile()));
  }
  intent.hostBootId = testing::hostBootId();
  ASSERT_TRUE(writeLaunchIntent(config, intent));
  Result<BackendState> seen = fresh()->Inspect(Context::background(), release);
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_TRUE(seen->Stopped);
  EXPECT_TRUE(completeFor(fresh()->FenceAndStop(Context::background(), &release), release.name));
  EXPECT_FALSE(sfs::exists(intentFile()));

  writeFile(intentFile(), "{}");
  EXPECT_EQ(errorText(fresh()->FenceAndStop(Context::background(), &release)),
            "backend launch intent invalid");
}

}  // namespace
}  // namespace zorv::manager
