// Boot, observation, stop and the endpoint report of a real stand-in
// backend under the real supervisor, across a restart of the Manager.

#include <signal.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/boot.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/daemon/daemon_commands.hpp"
#include "runtime/manager/supervision/abnormal_recovery_plan.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/boot_fixture.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/process_fixture.hpp"

namespace zorv::manager {
namespace {

using testing::RecordingProcessNeighbours;

// The same request id is passed to every RuntimeEndpoint call in these tests; only the answers are
// compared.
constexpr const char* kRequest = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

// Reduces a result to a string that can be compared: empty on success, the operation error's code
// when the error carries one, and otherwise the error's full text, so an unexpected failure shows
// its text in the assertion message.
template <class T>
std::string errorCode(const Result<T>& r) {
  if (r) return "";
  auto op = findOperationError(r.error());
  return op ? op->code : r.error().text();
}

// Each test starts with the fake runtime installed as the release's payload, a scenario naming
// project plant-7 and build build-1, and a first Manager run whose supervisor has saved a stopped
// record for the release.
class StandIn : public testing::BootFixture {
 protected:
  void SetUp() override {
    BootFixture::SetUp();
    std::filesystem::create_directories(config.runtimeDataRoot + "/data");
    fakes::installFakeRuntime(rel.dir + "/payload");
    // build-1 is the buildId the BootStatus and endpoint assertions expect, and plant-7 is the
    // project every RuntimeEndpoint call names.
    fakes::writeScenario(config.runtimeDataRoot, "projectId=plant-7\nbuildId=build-1\nprotocolVersion=1\n");
    selectRel();
    first = start();
    // Boot therefore begins from a saved stopped record for the release rather than from no record
    // at all.
    ASSERT_TRUE(first.supervisor->save(testing::stoppedRecord(rel.name)));
  }
  void TearDown() override {
    // A backend a failed test left running is no longer needed.
    for (Run* r : {&first, &second}) {
      // Only a supervisor that still holds a child is asked for its pid; SIGKILL needs nothing
      // from the backend, so a process left by a failed assertion is killed here.
      if (r->supervisor && ProcessServicesTestAccess::holdsChild(*r->supervisor)) {
        ::kill(ProcessServicesTestAccess::childPid(*r->supervisor), SIGKILL);
      }
    }
  }

  // One run of the Manager: its supervisor, the supervisor's neighbours and
  // the Manager over them.
  struct Run {
    // Records each call the supervisor makes on its neighbours, with the context it got in the
    // parallel contexts list, which the boot-scope check reads.
    std::shared_ptr<RecordingProcessNeighbours> neighbours;
    std::shared_ptr<ProcessServices> supervisor;
    Manager manager;
  };
  // Builds a fresh supervisor and Manager over the same config, so a second call acts as a
  // restarted Manager that finds the first run's record and backend on disk. A failed
  // NewProcessServices is reported but leaves supervisor null, and the Manager is still built over
  // it.
  Run start() {
    Run r;
    r.neighbours = std::make_shared<RecordingProcessNeighbours>();
    // The neighbours answer validation with this release.
    r.neighbours->validated = rel.release();
    auto made = NewProcessServices(config, ProcessOptions{}, r.neighbours);
    EXPECT_TRUE(made) << made.error().text();
    if (made) r.supervisor = *made;
    r.manager = withServices(r.supervisor);
    return r;
  }
  [[nodiscard]] ProcessRecord record() const {
    ProcessRecord r;
    // decodeStrict must succeed, so a missing or malformed record file fails the calling test.
    EXPECT_TRUE(json::decodeStrict(fs::testing::slurp(config.stateRoot + "/data/backend-process.json"), r));
    return r;
  }
  // The actions the backend was asked for so far.
  [[nodiscard]] std::vector<std::string> actions() const {
    std::vector<std::string> out;
    // Each request the fake backend logged becomes method plus path without the /internal/manager/
    // prefix, e.g. GET /internal/manager/status gives GET status. Tests take the size before an
    // action and erase that many entries afterwards to see only the new requests.
    for (const auto& q : fakes::waitListening(config.runtimeDataRoot).requests) {
      out.push_back(q.method + " " + q.path.substr(std::string("/internal/manager/").size()));
    }
    return out;
  }

  Run first;
  Run second;
};

TEST_F(StandIn, BootObserveStopAndAdoptionAfterARestart) {
  const Context ctx = Context::background();
  auto booted = first.manager.Boot(ctx);
  ASSERT_TRUE(booted) << booted.error().text();
  ProcessRecord launched = record();
  // A fresh launch is not exit-verified and admits traffic.
  EXPECT_FALSE(launched.exitVerified);
  EXPECT_TRUE(launched.admissionEnabled);
  EXPECT_EQ(*booted, (BootStatus{.state = "active",
                                 .releaseName = rel.name,
                                 .buildId = "build-1",
                                 .processId = launched.processId}));
  // The backend that reports itself listening is the process the record names.
  EXPECT_EQ(fakes::waitListening(config.runtimeDataRoot).pid, launched.processId);
  // The data was validated for the release before the start.
  EXPECT_EQ(log->names(),
            (std::vector<std::string>{"reconcilePresentation", "validateCompiledReleaseForPurpose",
                                      "requirePreservedHistoryReader", "ValidateChange"}));
  // Down to the supervisor's own neighbours, every call that takes a context
  // carries the boot scope.
  const retainedBootScope scope = expectedScope();
  // calls and contexts are filled in step, so index i pairs a call with its context.
  ASSERT_EQ(first.neighbours->calls.size(), first.neighbours->contexts.size());
  std::vector<std::string> scoped;
  for (std::size_t i = 0; i < first.neighbours->calls.size(); ++i) {
    const auto& c = first.neighbours->contexts[i];
    // Calls made without a context are skipped; only context-bearing ones must carry the boot
    // scope.
    if (!c) continue;
    EXPECT_EQ(c->value<retainedBootContextKey>(), scope) << first.neighbours->calls[i];
    scoped.push_back(first.neighbours->calls[i]);
  }
  EXPECT_EQ(scoped, (std::vector<std::string>{"checkReleaseRecovery", "ValidateRelease",
                                              "requireReadyHistoryReader"}));

  auto observed = first.manager.Observe(ctx);
  ASSERT_TRUE(observed) << observed.error().text();
  EXPECT_EQ(*observed, *booted);

  // A restarted Manager with a new supervisor adopts the running backend:
  // no validation, no start, no admission.
  second = start();
  // Clearing the log makes the names below list the adoption's calls alone.
  log->calls.clear();
  // The count taken now lets the erase below isolate what adoption asks of the backend.
  const std::size_t asked = actions().size();
  auto adopted = second.manager.Boot(ctx);
  ASSERT_TRUE(adopted) << adopted.error().text();
  EXPECT_EQ(*adopted, *booted);
  // Adoption made no neighbour call on the new supervisor: none of checkReleaseRecovery,
  // ValidateRelease or requireReadyHistoryReader ran.
  EXPECT_TRUE(second.neighbours->calls.empty());
  // Compared with the first boot, ValidateChange is absent.
  EXPECT_EQ(log->names(),
            (std::vector<std::string>{"reconcilePresentation", "validateCompiledReleaseForPurpose",
                                      "requirePreservedHistoryReader"}));
  std::vector<std::string> since = actions();
  since.erase(since.begin(), since.begin() + static_cast<std::ptrdiff_t>(asked));
  // Adoption asks the backend for one status read and nothing else.
  EXPECT_EQ(since, (std::vector<std::string>{"GET status"}));

  // Another process holding the activation lock stops all of them at once.
  {
    // While the holder lives, each of the four entry points fails with runtime_operation_active.
    zorv::testing::LockHolder other(second.manager.lockPath());
    EXPECT_EQ(errorCode(second.manager.Boot(ctx)), "runtime_operation_active");
    EXPECT_EQ(errorCode(second.manager.Observe(ctx)), "runtime_operation_active");
    EXPECT_EQ(errorCode(second.manager.Stop(ctx)), "runtime_operation_active");
    EXPECT_EQ(errorCode(second.manager.RuntimeEndpoint(ctx, "plant-7", "line.a", kRequest)),
              "runtime_operation_active");
  }
  // None of the refused calls changed the process record written at launch.
  EXPECT_EQ(record(), launched);

  auto stopped = second.manager.Stop(ctx);
  ASSERT_TRUE(stopped) << stopped.error().text();
  // A stopped status carries no processId.
  EXPECT_EQ(*stopped, (BootStatus{.state = "stopped", .releaseName = rel.name, .buildId = "build-1"}));
  // Stop marks the exit verified in the record.
  EXPECT_TRUE(record().exitVerified);
  auto after = second.manager.Observe(ctx);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(*after, (BootStatus{.state = "stopped", .releaseName = rel.name, .buildId = "build-1"}));
}

TEST_F(StandIn, EndpointOfTheRunningLaunch) {
  const Context ctx = Context::background();
  ASSERT_TRUE(first.manager.Boot(ctx));
  const ProcessRecord launched = record();
  const std::size_t asked = actions().size();

  auto one = first.manager.RuntimeEndpoint(ctx, "plant-7", "line.a", kRequest);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->processId, launched.processId);
  EXPECT_EQ(one->port, launched.port);
  // The endpoint's generation is the launch's startup operation id, which ties each answer to one
  // launch.
  EXPECT_EQ(one->generation, launched.startupOperationId);
  EXPECT_EQ(one->buildId, "build-1");
  EXPECT_EQ(one->host, "127.0.0.1");
  EXPECT_EQ(one->observedAt, "2025-12-14T10:00:00.000000005Z");
  // Nothing is asked of the backend beyond the inspection's status.
  std::vector<std::string> since = actions();
  since.erase(since.begin(), since.begin() + static_cast<std::ptrdiff_t>(asked));
  // Building the endpoint costs the backend a single status read.
  EXPECT_EQ(since, (std::vector<std::string>{"GET status"}));

  // One launch, one generation, also through a restarted Manager.
  second = start();
  // A second Manager over the same record reports the same generation and pid.
  auto two = second.manager.RuntimeEndpoint(ctx, "plant-7", "line.a", kRequest);
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(two->generation, one->generation);
  EXPECT_EQ(two->processId, one->processId);

  ASSERT_TRUE(first.manager.Stop(ctx));
  // After Stop, the endpoint is refused with runtime_endpoint_unavailable and the message below.
  auto stopped = first.manager.RuntimeEndpoint(ctx, "plant-7", "line.a", kRequest);
  ASSERT_FALSE(stopped);
  auto op = findOperationError(stopped.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->code, "runtime_endpoint_unavailable");
  EXPECT_EQ(op->message, "Il Runtime e arrestato");

  // A new launch is a new generation.
  ASSERT_TRUE(first.manager.Boot(ctx));
  auto relaunched = first.manager.RuntimeEndpoint(ctx, "plant-7", "line.a", kRequest);
  ASSERT_TRUE(relaunched) << relaunched.error().text();
  // The relaunch gets a new startup operation id, hence a new generation, and the new record's
  // pid.
  EXPECT_NE(relaunched->generation, one->generation);
  EXPECT_EQ(relaunched->processId, record().processId);
  ASSERT_TRUE(first.manager.Stop(ctx));
}

TEST_F(StandIn, AnAbnormalEndIsRecoveredThroughTheControlCommand) {
  const Context ctx = Context::background();
  ASSERT_TRUE(first.manager.Boot(ctx));
  const ProcessRecord launched = record();
  // SIGKILL ends the backend without a stop through the Manager: the abnormal end to recover from.
  ASSERT_EQ(::kill(launched.processId, SIGKILL), 0);
  // A pidfd still opens on a zombie: until the first supervisor's waiter has
  // reaped the backend, the plan rightly calls it blocked.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ProcessServicesTestAccess::exitSeen(*first.supervisor) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ProcessServicesTestAccess::exitSeen(*first.supervisor));

  // The Manager restarts after the abnormal end.
  second = start();
  // The restarted Manager's plan must offer recovery; reasonCode is printed when it does not.
  managerwire::AbnormalRecoveryPlan plan = AbnormalRecoveryPlan(second.manager, ctx);
  ASSERT_EQ(plan.state, "available") << plan.reasonCode;
  EXPECT_EQ(plan.releaseName, rel.name);

  Daemon daemon(second.manager, DaemonOptions{.Version = std::string(kManagerVersion)});
  // productionCommandOwners routes recover-abnormal to its real handler.
  daemon.commands = productionCommandOwners();
  ControlRequest request{.requestId = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", .command = "recover-abnormal"};
  // The request must match what is on disk: the journal's operation, the SHA-256 of the record
  // file as it is now, the build, the host boot id, and both operator confirmations.
  request.abnormalRecovery = managerwire::AbnormalRecovery{
      .journalOperationId = testing::kOperation,
      .processRecordSha256 =
          testing::sha256Hex(fs::testing::slurp(config.stateRoot + "/data/backend-process.json")),
      .buildId = "build-1",
      .hostBootId = testing::hostBootId(),
      .confirmPlantSafe = true,
      .acknowledgeUnconfirmedClosure = true};
  ControlResponse answer = daemon.execute(ctx, request);
  ASSERT_FALSE(answer.error) << answer.error->code << ": " << answer.error->message;

  JournalResult journal = daemon.Manager.readJournal();
  ASSERT_TRUE(journal.status) << journal.status.error().text();
  // Recovery leaves the journal active and keeps a receipt with this request's id.
  EXPECT_EQ(journal.journal.phase, "active");
  // The control command keeps the receipt in the journal.
  ASSERT_TRUE(journal.journal.abnormalRecovery);
  EXPECT_EQ(journal.journal.abnormalRecovery->requestId, request.requestId);
  EXPECT_EQ(journal.journal.abnormalRecovery->phase, "active");
  const ProcessRecord relaunched = record();
  // Recovery launched a new process that admits traffic and is not exit-verified.
  EXPECT_NE(relaunched.processId, launched.processId);
  EXPECT_TRUE(relaunched.admissionEnabled);
  EXPECT_FALSE(relaunched.exitVerified);
  EXPECT_EQ(fakes::waitListening(config.runtimeDataRoot).pid, relaunched.processId);
  // Once recovered, the plan reports nothing more to do.
  EXPECT_EQ(AbnormalRecoveryPlan(daemon.Manager, ctx).state, "not-required");
  ASSERT_TRUE(daemon.Manager.Stop(ctx));
}

// A backend that died with the host, or on its own within this boot, is
// not taken for stopped by a plain stop: the start that would follow finds
// it unconfirmed, and only the operator-confirmed abnormal recovery (with
// its safety backup) brings it back.
TEST_F(StandIn, AStopLeavesADeadBackendToTheAbnormalRecovery) {
  const Context ctx = Context::background();
  ASSERT_TRUE(first.manager.Boot(ctx));
  // Two rounds: one whose record claims an earlier host boot, one whose backend died in this boot.
  const struct {
    const char* name;
    bool powerLoss;
    const char* requestId;
  } cases[] = {
      {"a power loss", true, "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c41"},
      {"an end within this boot", false, "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c42"},
  };
  // The run whose supervisor launched the backend now running; the other
  // one is the Manager restarted after its end.
  Run* launcher = &first;
  Run* restarted = &second;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRecord launched = record();
    ASSERT_EQ(::kill(launched.processId, SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits up to 20 seconds, polling every 10 ms, for the launcher's waiter to see the exit.
    while (!ProcessServicesTestAccess::exitSeen(*launcher->supervisor) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ProcessServicesTestAccess::exitSeen(*launcher->supervisor));
    if (c.powerLoss) {
      // Giving the record a host boot id other than this boot's makes the dead launch read as one
      // from before a host restart.
      launched.hostBootId = "00000000-0000-4000-8000-000000000001";
      ASSERT_TRUE(launcher->supervisor->save(launched));
    }

    *restarted = start();
    // Stop refuses with runtime_stop_unconfirmed and does not set exitVerified; Boot then refuses
    // with runtime_exit_unconfirmed and starts nothing.
    auto stopped = restarted->manager.Stop(ctx);
    EXPECT_EQ(errorCode(stopped), "runtime_stop_unconfirmed");
    EXPECT_FALSE(record().exitVerified);
    EXPECT_EQ(errorCode(restarted->manager.Boot(ctx)), "runtime_exit_unconfirmed");
    EXPECT_EQ(record(), launched) << "nothing was started";

    managerwire::AbnormalRecoveryPlan plan = AbnormalRecoveryPlan(restarted->manager, ctx);
    ASSERT_EQ(plan.state, "available") << plan.reasonCode;
    ASSERT_TRUE(plan.selection);
    Daemon daemon(restarted->manager, DaemonOptions{.Version = std::string(kManagerVersion)});
    daemon.commands = productionCommandOwners();
    ControlRequest request{.requestId = c.requestId, .command = "recover-abnormal"};
    // Here the request copies the plan's selection field by field, so recovery gets exactly what
    // the plan offered.
    request.abnormalRecovery =
        managerwire::AbnormalRecovery{.journalOperationId = plan.selection->journalOperationId,
                                      .processRecordSha256 = plan.selection->processRecordSha256,
                                      .buildId = plan.selection->buildId,
                                      .hostBootId = plan.selection->hostBootId,
                                      .confirmPlantSafe = true,
                                      .acknowledgeUnconfirmedClosure = true};
    ControlResponse answer = daemon.execute(ctx, request);
    ASSERT_FALSE(answer.error) << answer.error->code << ": " << answer.error->message;
    const ProcessRecord relaunched = record();
    EXPECT_NE(relaunched.processId, launched.processId);
    EXPECT_TRUE(relaunched.admissionEnabled);
    EXPECT_EQ(fakes::waitListening(config.runtimeDataRoot).pid, relaunched.processId);
    // The restarted run launched the new backend, so the roles swap: the next round kills through
    // its supervisor and restarts into the other slot.
    std::swap(launcher, restarted);
  }
  // After the loop, launcher is the run whose supervisor started the backend now running.
  ASSERT_TRUE(launcher->manager.Stop(ctx));
}

}  // namespace
}  // namespace zorv::manager
