/*
 * Drives Daemon::execute through the ExecuteTest fixture. Its recording owners log each call and
 * can be made to fail, fail once, report a pending update or block, and its events list holds
 * every published status. Table tests fix, for each command, the owner calls in order, the answer
 * form, the identity and whether a receipt was left. Other tests check the published statuses, the
 * gate order around receipts, and, with threads and futures, that read-only answers run beside a
 * blocked command while mutating ones queue on the operation lock. The last tests use the
 * production owners, the update fence's files and the control socket at shutdown.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/daemon/control_receipt.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/daemon/daemon_commands.hpp"
#include "runtime/manager/daemon/daemon_execute_test_support.hpp"
#include "runtime/manager/daemon/daemon_linux.hpp"
#include "runtime/manager/software/software.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;
using testing::execute::ExecuteTest;
using testing::execute::install;
using testing::execute::kHex;
using testing::execute::kId;
using testing::execute::kOtherId;
using testing::execute::kScope;
using testing::execute::request;
using testing::execute::withMember;

// Each case names the owner calls expected in order, the protocol (0 for bare refusals, which
// carry no head), the answer identity and a check of the remaining members.
TEST_F(ExecuteTest, CommandTable) {
  const Identity enrolled = daemon->Manager.config.identity;
  const std::string windows = "detached Manager software task control requires Windows";
  struct Case {
    std::string name;
    ControlRequest request;
    std::vector<std::string> calls;
    json::Int protocol;
    Identity identity;
    std::function<void(const ControlResponse&)> check;
  };
  // Answers built only from answerHead, such as the plan and the catalogs, carry no process id, an
  // empty boot status and no journal phase.
  auto noProcessId = [](const ControlResponse& r) {
    EXPECT_EQ(r.managerProcessId, 0);
    EXPECT_EQ(json::encode(r.boot), "{\"state\":\"\"}");
    EXPECT_EQ(r.journal.phase, "");
  };
  // Mutating answers come from the daemon's status after publishing, so they carry this process's
  // id and the state that was published.
  auto mutatingAnswer = [&](std::string published) {
    return [published](const ControlResponse& r) {
      EXPECT_EQ(r.managerProcessId, ::getpid());
      EXPECT_EQ(r.boot.state, published);
      EXPECT_TRUE(r.automaticBackup);
      EXPECT_FALSE(r.error) << r.error->message;
    };
  };
  // A bare refusal must encode exactly like a response that holds only its identity and error.
  auto onlyError = [](std::string message) {
    return [message](const ControlResponse& r) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->code, "runtime_manager_operation_failed");
      EXPECT_EQ(r.error->message, message);
      EXPECT_EQ(json::encode(ControlResponse{.identity = r.identity, .error = r.error}), json::encode(r));
    };
  };
  const std::string pkg = install().package;
  std::vector<Case> cases = {
      {"status",
       request("status"),
       {},
       1,
       enrolled,
       [&](const ControlResponse& r) {
         // Read-only status publishes nothing, so it still shows the status restored before each
         // case. Without a scope, no owner is called and the identity is the enrolled one.
         EXPECT_EQ(r.boot, before);
         EXPECT_EQ(r.managerProcessId, ::getpid());
         EXPECT_EQ(r.projectFeatures, std::vector<std::string>{"operator-abnormal-runtime-recovery-plan-v1"});
       }},
      {"status with scope",
       request("status", kScope),
       {"requireProjectScope plant1/line1"},
       1,
       kScope,
       [&](const ControlResponse& r) { EXPECT_EQ(r.boot, before); }},
      {"project-status with scope, not checked",
       request("project-status", kScope),
       {"ProjectDeployment", "signingTrustStatus"},
       1,
       kScope,
       [&](const ControlResponse& r) {
         // project-status makes no scope check: only the deployment and trust owners are called.
         EXPECT_EQ(r.boot, before);
         ASSERT_TRUE(r.projectDeployment);
         EXPECT_EQ(r.projectDeployment->projectId, "plant1");
         ASSERT_TRUE(r.signingTrust);
         EXPECT_EQ(r.signingTrust->revision, kHex);
       }},
      {"signing-trust status",
       withMember(request("signing-trust-status")),
       {"ProjectDeployment", "signingTrustStatus"},
       1,
       enrolled,
       [](const ControlResponse& r) { EXPECT_TRUE(r.projectDeployment && r.signingTrust); }},
      {"runtime-endpoint",
       request("runtime-endpoint", kScope),
       {"RuntimeEndpoint plant1/line1 " + kId},
       1,
       kScope,
       [](const ControlResponse& r) {
         // The endpoint answer has the process id but an empty boot state, because it is built
         // from answerHead.
         EXPECT_EQ(r.managerProcessId, ::getpid());
         EXPECT_EQ(r.projectFeatures, std::vector<std::string>{"runtime-api-endpoint-v1"});
         ASSERT_TRUE(r.runtimeEndpoint);
         EXPECT_EQ(r.runtimeEndpoint->port, 8443);
         EXPECT_EQ(r.boot.state, "");
       }},
      {"recover-abnormal-plan",
       request("recover-abnormal-plan", kScope),
       {"requireProjectScope plant1/line1", "AbnormalRecoveryPlan"},
       1,
       kScope,
       [&](const ControlResponse& r) {
         noProcessId(r);
         EXPECT_EQ(r.projectFeatures, std::vector<std::string>{"operator-abnormal-runtime-recovery-plan-v1"});
         ASSERT_TRUE(r.abnormalRecoveryPlan);
         EXPECT_EQ(r.abnormalRecoveryPlan->state, "not-required");
       }},
      {"catalog v2",
       request("project-feature-catalog-v2", kScope),
       {"requireProjectScope plant1/line1", "ProjectFeatureCatalog 0.47.32"},
       1,
       kScope,
       [&](const ControlResponse& r) {
         noProcessId(r);
         ASSERT_TRUE(r.projectFeatureCatalog);
         EXPECT_EQ(r.projectFeatureCatalog->catalogVersion, 2);
       }},
      {"catalog v3",
       request("project-feature-catalog-v3", kScope),
       {"requireProjectScope plant1/line1", "ProjectFeatureCatalogV3 0.47.32"},
       1,
       kScope,
       [&](const ControlResponse& r) {
         noProcessId(r);
         ASSERT_TRUE(r.projectFeatureCatalog);
         // The v3 catalog keeps its version number 3 after conversion to the v2 shape.
         EXPECT_EQ(r.projectFeatureCatalog->catalogVersion, 3);
       }},
      {"software-status", request("software-status", kScope), {}, 0, kScope, onlyError(windows)},
      {"software-task-status", withMember(request("software-task-status")), {}, 0, {}, onlyError(windows)},
      {"software-update", withMember(request("software-update", kScope)), {}, 0, kScope, onlyError(windows)},
      {"stop without scope", request("stop"), {"Stop"}, 1, enrolled, mutatingAnswer("stopped")},
      {"start with scope",
       request("start", kScope),
       {"softwarePending", "requireControlScope plant1/line1 start", "Boot"},
       1,
       kScope,
       mutatingAnswer("active")},
      {"stage with scope",
       withMember(request("stage", kScope)),
       {"softwarePending", "requireControlScope plant1/line1 stage", "StageProjectInbox plant1/line1 " + pkg,
        "Observe"},
       1,
       kScope,
       [&](const ControlResponse& r) {
         // stage publishes the observed "active" status. The staged member encodes every
         // stagedPackage field, including the runtime part.
         mutatingAnswer("active")(r);
         ASSERT_TRUE(r.staged);
         EXPECT_EQ(json::encode(*r.staged),
                   R"({"releaseName":"b1-0123456789abcdef","buildId":"b1","manifestSha256":")" +
                       std::string(64, 'c') + R"(","packageSha256":")" + kHex +
                       R"(","target":"linux-amd64","storageProvider":"sqlite","schemaVersion":1})");
       }},
      {"stage without scope",
       withMember(request("stage")),
       {"softwarePending", "StageProjectInbox plant1/line1 " + pkg, "Observe"},
       1,
       enrolled,
       mutatingAnswer("active")},
      {"install with scope, not checked",
       withMember(request("install", {{"other", "line1"}})),
       {"softwarePending", "InstallProject other/line1 " + pkg, "Observe"},
       1,
       {"other", "line1"},
       [&](const ControlResponse& r) {
         // install skips the control-scope check and passes the other project's scope to its
         // owner.
         mutatingAnswer("active")(r);
         EXPECT_TRUE(r.installed);
       }},
      {"activate",
       withMember(request("activate", kScope)),
       {"softwarePending", "requireControlScope plant1/line1 activate", "Activate b1-0123456789abcdef",
        "Observe"},
       1,
       kScope,
       mutatingAnswer("active")},
      {"rollback",
       request("rollback"),
       {"softwarePending", "Rollback", "Observe"},
       1,
       enrolled,
       mutatingAnswer("active")},
      {"recover",
       request("recover", kScope),
       {"softwarePending", "requireControlScope plant1/line1 recover", "Recover", "Observe"},
       1,
       kScope,
       mutatingAnswer("active")},
      {"backup-prune",
       request("backup-prune"),
       {"softwarePending", "Prune", "Observe"},
       1,
       enrolled,
       [&](const ControlResponse& r) {
         mutatingAnswer("active")(r);
         EXPECT_EQ(r.removedBackupIds, (std::vector<std::string>{"backup-1", "backup-2"}));
       }},
      {"presentation, scope passed on",
       withMember(request("presentation", {{"other", "line1"}})),
       {"softwarePending", "Presentation " + kId + " other/line1 status"},
       1,
       {"other", "line1"},
       [&](const ControlResponse& r) {
         // presentation keeps the earlier status, which the fixture sets to "fenced", and receives
         // its scope unchecked.
         mutatingAnswer("fenced")(r);
         ASSERT_TRUE(r.presentation);
         EXPECT_EQ(r.presentation->phase, "ready");
       }},
      {"signing-trust add",
       withMember(request("signing-trust", kScope)),
       {"softwarePending", "addSigningKey " + withMember(request("signing-trust")).signingTrust->keyId,
        "ProjectDeployment"},
       1,
       kScope,
       [&](const ControlResponse& r) {
         // signing-trust publishes nothing, so the answer still shows the fenced status set before
         // the case.
         mutatingAnswer("fenced")(r);
         ASSERT_TRUE(r.signingTrust);
         EXPECT_EQ(r.signingTrust->revision, std::string(64, 'b'));
         EXPECT_TRUE(r.projectDeployment);
       }},
      {"recover-abnormal",
       withMember(request("recover-abnormal", kScope)),
       {"softwarePending", "requireControlScope plant1/line1 recover-abnormal",
        "recoverAbnormal " + kId + " keep=true b1", "Observe"},
       1,
       kScope,
       mutatingAnswer("active")},
      {"initialize-runtime status",
       withMember(request("initialize-runtime")),
       {"softwarePending", "InitializeRuntime status b1-0123456789abcdef"},
       1,
       enrolled,
       [&](const ControlResponse& r) {
         mutatingAnswer("fenced")(r);
         ASSERT_TRUE(r.initialization);
         EXPECT_EQ(r.initialization->releaseName, "b1-0123456789abcdef");
       }},
  };
  // Receipts are removed before each case. Cases share one request id, so a stored receipt would
  // replay the previous case's answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(daemon->Manager.config.stateRoot + "/data/control-receipts");
    owners->clear();
    daemon->set(before);
    ASSERT_TRUE(validControl(c.request));
    ControlResponse r = execute(c.request);
    EXPECT_EQ(owners->calls(), c.calls);
    EXPECT_EQ(r.managerProtocol, c.protocol);
    EXPECT_EQ(r.identity, c.identity);
    if (c.protocol == 1) {
      EXPECT_EQ(r.managerVersion, "0.47.32");
    }
    c.check(r);
    // A command counts as mutating when its first call is the update fence, or Stop, which skips
    // the fence; only those leave a receipt. The software commands take the mutating path but are
    // refused before the look-up, record no calls and leave no receipt.
    const bool mutating = c.calls.size() > 0 && (c.calls[0] == "softwarePending" || c.calls[0] == "Stop");
    EXPECT_EQ(receiptExists(), mutating);
  }
}

// Every refusal, read-only or mutating, must be the bare form, leave no receipt and publish
// nothing.
TEST_F(ExecuteTest, BareAndScopeRefusals) {
  const Error replacement = Error::operation("runtime_project_replacement_required", "other project");
  struct Case {
    std::string name;
    ControlRequest request;
    std::function<void()> arrange;
    std::string code;
    std::string message;
    Identity identity;
  };
  // Without withMember, this activate request fails validControl.
  ControlRequest invalid = request("activate");
  std::vector<Case> cases = {
      {"invalid", invalid, nullptr, "runtime_control_invalid", "Comando Manager non valido", {}},
      {"runtime-endpoint without scope",
       request("runtime-endpoint"),
       nullptr,
       "runtime_endpoint_scope_required",
       "Identita progetto/dispositivo richiesta",
       {}},
      {"catalog v2 without scope",
       request("project-feature-catalog-v2"),
       nullptr,
       "runtime_manager_operation_failed",
       "explicit enrolled project scope required for catalog v2",
       {}},
      {"catalog v3 without scope",
       request("project-feature-catalog-v3"),
       nullptr,
       "runtime_manager_operation_failed",
       "explicit enrolled project scope required for catalog v2",
       {}},
      {"status of another project",
       request("status", {{"other", "line1"}}),
       [&] { owners->failures.emplace("requireProjectScope", replacement); },
       "runtime_project_replacement_required",
       "other project",
       {"other", "line1"}},
      {"plan of another project",
       request("recover-abnormal-plan", {{"other", "line1"}}),
       [&] { owners->failures.emplace("requireProjectScope", replacement); },
       "runtime_project_replacement_required",
       "other project",
       {"other", "line1"}},
      {"activate of another project",
       withMember(request("activate", {{"other", "line1"}})),
       [&] { owners->failures.emplace("requireControlScope", replacement); },
       "runtime_project_replacement_required",
       "other project",
       {"other", "line1"}},
      {"update pending",
       request("rollback"),
       [&] { owners->pending = true; },
       "manager_software_update_pending",
       "Aggiornamento del Manager in corso; modifiche progetto sospese",
       {}},
      {"fence unreadable",
       request("rollback"),
       [&] { owners->pending = zorv::fail("lstat: denied"); },
       "manager_software_update_pending",
       "Aggiornamento del Manager in corso; modifiche progetto sospese",
       {}},
  };
  // Failures and the pending flag are reset, then each case arranges its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    owners->failures.clear();
    owners->pending = false;
    if (c.arrange) c.arrange();
    ControlResponse r = execute(c.request);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, c.code);
    EXPECT_EQ(r.error->message, c.message);
    EXPECT_EQ(json::encode(r), json::encode(ControlResponse{.identity = c.identity, .error = r.error}));
    EXPECT_FALSE(receiptExists());
    EXPECT_TRUE(events.empty());
  }
}

// Failures inside a read-only command keep that command's own answer form, with head and features,
// instead of the bare refusal form.
TEST_F(ExecuteTest, ReadOnlyFailuresAnswerInTheirOwnForm) {
  owners->failures.emplace("RuntimeEndpoint",
                           Error::operation("runtime_project_replacement_required", "other project"));
  ControlResponse endpoint = execute(request("runtime-endpoint", {{"other", "line1"}}));
  EXPECT_EQ(endpoint.managerProtocol, 1);
  EXPECT_EQ(endpoint.managerProcessId, ::getpid());
  EXPECT_EQ(endpoint.projectFeatures, std::vector<std::string>{"runtime-api-endpoint-v1"});
  ASSERT_TRUE(endpoint.error);
  EXPECT_EQ(endpoint.error->code, "runtime_project_replacement_required");
  EXPECT_FALSE(endpoint.runtimeEndpoint);

  // A catalog for another platform fails both versions after the scope check and leaves no catalog
  // member.
  owners->catalogPlatform = "windows-amd64";
  for (std::string c : {"project-feature-catalog-v2", "project-feature-catalog-v3"}) {
    ControlResponse r = execute(request(c, kScope));
    ASSERT_TRUE(r.error) << c;
    EXPECT_EQ(r.error->message, "running Manager platform differs from enrolled catalog v2 platform");
    EXPECT_FALSE(r.projectFeatureCatalog);
    EXPECT_EQ(r.managerProtocol, 1);
  }

  // A deployment failure stops project-status before the trust read, so neither member is set.
  owners->failures.emplace("ProjectDeployment", Error::msg("journal unreadable"));
  ControlResponse status = execute(request("project-status"));
  ASSERT_TRUE(status.error);
  EXPECT_EQ(status.error->message, "journal unreadable");
  EXPECT_FALSE(status.projectDeployment);
  EXPECT_FALSE(status.signingTrust);
  EXPECT_EQ(status.managerProtocol, 1);
  EXPECT_TRUE(events.empty());
}

// Each case lists, in order, the states published as state plus message, then the answer's error
// message, whether monitor ends set, and how many times Observe ran.
TEST_F(ExecuteTest, PublishedStatuses) {
  const Error commandError = Error::operation("runtime_activation_failed", "activation failed");
  const Error observeError = Error::operation("runtime_observation_failed", "observation failed");
  const BootStatus observed{.state = "active", .releaseName = "r1", .buildId = "b1", .processId = 42};
  const std::string recovery = "recovery_required activation failed";
  struct Case {
    std::string name;
    std::string command;
    std::map<std::string, Error> failures;
    std::map<std::string, Error> failOnce;
    std::vector<std::string> published;
    std::string answerError;
    bool monitor;
    int observations;
  };
  // Example: activate succeeds and Observe fails once. The first observation turns the result into
  // a failure and the second publishes "active", giving two observations, monitor set and
  // "observation failed" in the answer. stop and start take their status from the owner and
  // observe only when they fail.
  std::vector<Case> cases = {
      {"stop", "stop", {}, {}, {"working stop", "stopped"}, "", true, 0},
      {"start", "start", {}, {}, {"working start", "active"}, "", true, 0},
      {"activate", "activate", {}, {}, {"working activate", "active"}, "", true, 1},
      {"activate fails, observation works",
       "activate",
       {{"Activate", commandError}},
       {},
       {"working activate", "active"},
       "activation failed",
       true,
       1},
      {"activate fails, observation fails",
       "activate",
       {{"Activate", commandError}, {"Observe", observeError}},
       {},
       {"working activate", recovery},
       "activation failed",
       false,
       1},
      {"activate works, its observation fails once",
       "activate",
       {},
       {{"Observe", observeError}},
       {"working activate", "active"},
       "observation failed",
       true,
       2},
      {"activate works, every observation fails",
       "activate",
       {{"Observe", observeError}},
       {},
       {"working activate", "recovery_required observation failed"},
       "observation failed",
       false,
       2},
      {"stop fails, observation works",
       "stop",
       {{"Stop", commandError}},
       {},
       {"working stop", "active"},
       "activation failed",
       true,
       1},
      {"presentation", "presentation", {}, {}, {"working presentation", "fenced"}, "", true, 0},
      {"presentation fails",
       "presentation",
       {{"Presentation", commandError}},
       {},
       {"working presentation", "active"},
       "activation failed",
       true,
       1},
      {"initialize-runtime",
       "initialize-runtime",
       {},
       {},
       {"working initialize-runtime", "fenced"},
       "",
       true,
       0},
      {"signing-trust", "signing-trust", {}, {}, {}, "", true, 0},
      {"signing-trust fails, observation would fail",
       "signing-trust",
       {{"addSigningKey", commandError}, {"Observe", observeError}},
       {},
       {},
       "activation failed",
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(daemon->Manager.config.stateRoot + "/data/control-receipts");
    daemon->set(before);
    // monitor is cleared so each case shows whether its own publish set it.
    daemon->monitor = false;
    events.clear();
    owners->clear();
    owners->failures = c.failures;
    owners->failOnce = c.failOnce;
    // presentation dereferences the scope in carryOut, so only it is given one here.
    ControlResponse r = execute(
        withMember(request(c.command, c.command == "presentation" ? std::optional(kScope) : std::nullopt)));
    std::vector<std::string> seen;
    for (const auto& e : events) {
      seen.push_back(e.state + (e.message.empty() ? "" : " " + e.message));
      // Every "active" event except start's comes from Observe and must equal the observed status.
      if (e.state == "active" && c.command != "start") {
        EXPECT_EQ(e, observed);
      }
    }
    EXPECT_EQ(seen, c.published);
    if (c.answerError.empty()) {
      EXPECT_FALSE(r.error) << r.error->message;
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->message, c.answerError);
    }
    // The answer's boot state is the daemon's status after publishing.
    EXPECT_EQ(r.boot.state, daemon->Status().boot.state);
    EXPECT_EQ(daemon->monitor, c.monitor);
    int observations = 0;
    for (const auto& call : owners->calls()) observations += call == "Observe" ? 1 : 0;
    EXPECT_EQ(observations, c.observations);
  }
}

// Two completed receipts come first. A pending update and a failing scope check then show which
// gates run before the look-up and which after.
TEST_F(ExecuteTest, GateOrderAroundTheReceipt) {
  // A completed "start" and "stop" receipt each.
  ControlRequest start = request("start", kScope);
  ControlRequest stop = request("stop", kScope);
  stop.requestId = kOtherId;
  ASSERT_FALSE(execute(start).error);
  const std::string startAnswer = encodeControlResponse(execute(start));
  ASSERT_FALSE(execute(stop).error);
  owners->clear();

  // A pending update refuses even a replay of "start"; "stop" replays, and
  // a replay checks no scope.
  owners->pending = true;
  owners->failures.emplace("requireControlScope", Error::msg("scope refused"));
  ControlResponse refused = execute(start);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "manager_software_update_pending");
  ControlResponse replayed = execute(stop);
  EXPECT_FALSE(replayed.error);
  EXPECT_EQ(replayed.boot.state, "stopped");
  // The refused start reached the fence. The stop replay skipped the fence, and its look-up
  // answered before any scope check, so only one call was made in all.
  EXPECT_EQ(owners->calls(), std::vector<std::string>{"softwarePending"});

  // A new "stop" runs under a pending update; its scope check comes after
  // the look-up and refuses before any receipt.
  ControlRequest fresh = request("stop", kScope);
  // A new request id finds no receipt, so this stop goes on to the scope check.
  fresh.requestId = "2c5ea4c0-4067-11e9-8bad-9b1deb4d3b7d";
  ControlResponse scoped = execute(fresh);
  ASSERT_TRUE(scoped.error);
  EXPECT_EQ(scoped.error->message, "scope refused");
  EXPECT_EQ(scoped.identity, kScope);
  // The scope refusal comes before the incomplete receipt is written.
  EXPECT_FALSE(receiptExists(fresh.requestId));
  owners->failures.clear();
  // Once the scope check passes, stop runs despite the pending update and leaves its receipt.
  EXPECT_FALSE(execute(fresh).error);
  EXPECT_TRUE(receiptExists(fresh.requestId));
  (void)startAnswer;
}

// The test holds the operation lock, so each software command stays blocked for 100ms, which shows
// it waits for the lock before being refused. After release it is refused with no owner call and
// no receipt.
TEST_F(ExecuteTest, SoftwareUpdateCommandsTakeTheLockAndWriteNothing) {
  for (std::string c : {"software-update", "software-recover", "software-refresh-recovery"}) {
    SCOPED_TRACE(c);
    daemon->operation.wait();
    ControlRequest r0 = withMember(request(c, kScope));
    ASSERT_TRUE(validControl(r0));
    auto answer = std::async(std::launch::async, [&] { return execute(r0); });
    EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
    daemon->operation.release();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    ControlResponse r = answer.get();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "detached Manager software task control requires Windows");
    EXPECT_EQ(r.identity, kScope);
    EXPECT_FALSE(receiptExists());
    EXPECT_TRUE(owners->calls().empty());
  }
}

// Activate blocks inside its owner while holding the operation lock. Status answers at once with
// "working activate", while a rollback with another request id waits for the release, so the
// owners see Activate and then Rollback.
TEST_F(ExecuteTest, ReadOnlyAnswersWhileAMutatingCommandRuns) {
  std::promise<void> release;
  owners->blockOn = "Activate";
  owners->release = release.get_future().share();
  std::future<void> entered = owners->entered.get_future();
  auto first = std::async(std::launch::async, [&] { return execute(withMember(request("activate"))); });
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);

  ControlResponse status = execute(request("status"));
  EXPECT_EQ(status.boot.state, "working");
  EXPECT_EQ(status.boot.message, "activate");

  ControlRequest second = request("rollback");
  second.requestId = kOtherId;
  auto queued = std::async(std::launch::async, [&] { return execute(second); });
  // Still blocked after 200ms: the rollback is waiting on the operation lock.
  EXPECT_EQ(queued.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(first.get().error);
  EXPECT_FALSE(queued.get().error);
  std::vector<std::string> mutating;
  for (const auto& call : owners->calls()) {
    if (call.starts_with("Activate") || call.starts_with("Rollback")) mutating.push_back(call);
  }
  EXPECT_EQ(mutating, (std::vector<std::string>{"Activate b1-0123456789abcdef", "Rollback"}));
}

// The test takes the operation lock to stand for a running backup that gives it up only once
// cancelled.
TEST_F(ExecuteTest, LockOperationCancelsTheBackupAndHoldsItsLockWhileWaiting) {
  // A backup task that holds the operation lock until it is cancelled.
  daemon->operation.wait();
  auto [backupCtx, cancelBackup] = Context::background().withCancel();
  auto [doneCtx, closeDone] = Context::background().withCancel();
  {
    std::lock_guard lock(daemon->backupMu);
    daemon->backupCancel = cancelBackup;
    daemon->backupDone = std::make_shared<CompletionSignal>(CompletionSignal{doneCtx, closeDone});
  }
  std::atomic<bool> sawBackupLockHeld{false};
  // Polls up to 1000 times at 10ms for the cancellation. It then checks from this thread that
  // backupMu is still held, and releases the operation lock so lockOperation can return.
  std::thread backup([&, ctx = backupCtx] {
    for (int i = 0; i < 1000 && !ctx.done(); ++i) std::this_thread::sleep_for(10ms);
    // The scheduler could not slip in while the command waits.
    sawBackupLockHeld = !daemon->backupMu.try_lock();
    if (!sawBackupLockHeld) daemon->backupMu.unlock();
    daemon->operation.release();
  });
  auto locked = std::async(std::launch::async, [&] { daemon->lockOperation(); });
  ASSERT_EQ(locked.wait_for(10s), std::future_status::ready);
  backup.join();
  EXPECT_TRUE(backupCtx.done());
  EXPECT_TRUE(sawBackupLockHeld.load());
  // lockOperation returns holding the operation lock and having released backupMu.
  EXPECT_FALSE(daemon->operation.tryLock());
  daemon->operation.release();
  EXPECT_TRUE(daemon->backupMu.try_lock());
  daemon->backupMu.unlock();
}

// With the production owners, commands must reach their real code instead of the interim refusal,
// and the update fence reads the journal files under the state root.
TEST_F(ExecuteTest, ProductionOwners) {
  daemon->commands = productionCommandOwners();
  const std::string interim =
      "activation/service operations are not exposed until trusted controllers are integrated";
  const std::string data = daemon->Manager.config.stateRoot + "/data/";
  int n = 0;
  auto fresh = [&](ControlRequest r) {
    // Gives each command a fresh request id so no receipt replays; the first is
    // 00000000-0000-4000-8000-000000000001.
    r.requestId = fmt::format("00000000-0000-4000-8000-{:012}", ++n);
    return r;
  };
  // Initialization reaches the active release, which this fixture never
  // installed.
  ControlResponse initialize = execute(fresh(withMember(request("initialize-runtime"))));
  ASSERT_TRUE(initialize.error);
  // The error must come from the real initialization, here a missing file, and not be the interim
  // message.
  EXPECT_NE(initialize.error->message, interim);
  EXPECT_NE(initialize.error->message.find("no such file or directory"), std::string::npos)
      << initialize.error->message;
  // Staging and install reach the inbox, where no such package was put.
  for (std::string c : {"stage", "install"}) {
    SCOPED_TRACE(c);
    // Staging and install fail inside the owner with the operation-failed code and no staged
    // member.
    ControlResponse r = execute(fresh(withMember(request(c))));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "runtime_manager_operation_failed");
    EXPECT_NE(r.error->message, interim);
    EXPECT_FALSE(r.staged);
  }
  // Retention is the plain controller's own.
  state->pruned = {"2f1e4c9a-8b7d-4e6f-9a1b-3c5d7e9f1a2b"};
  // The plain controller's pruned ids come back as removedBackupIds, and a Prune failure injected
  // through log becomes the answer's error.
  ControlResponse pruned = execute(fresh(request("backup-prune")));
  EXPECT_FALSE(pruned.error) << pruned.error->message;
  EXPECT_EQ(pruned.removedBackupIds, state->pruned);
  log->failures.emplace("Prune", Error::msg("state retention inventory exceeds limit"));
  pruned = execute(fresh(request("backup-prune")));
  ASSERT_TRUE(pruned.error);
  EXPECT_EQ(pruned.error->message, "state retention inventory exceeds limit");
  log->failures.clear();
  // The transfer's "status" answers what the device serves: nothing yet.
  ControlResponse presentation = execute(fresh(withMember(request("presentation", kScope))));
  // The presentation status reaches the real transfer code and reports "inactive".
  EXPECT_FALSE(presentation.error) << presentation.error->message;
  ASSERT_TRUE(presentation.presentation);
  EXPECT_EQ(presentation.presentation->phase, "inactive");

  // Wrapping the state controller makes the dynamic cast in carryOut fail.
  daemon->Manager.state = std::make_shared<testing::ForwardingState>(daemon->Manager.state);
  ControlResponse prune = execute(fresh(request("backup-prune")));
  ASSERT_TRUE(prune.error);
  EXPECT_EQ(prune.error->code, "runtime_manager_operation_failed");
  EXPECT_EQ(prune.error->message, "backup retention controller unavailable");

  // The fence reads the journal: one with nothing pending lets commands
  // through, one with an operation or one that does not decode holds them.
  const std::string current =
      R"({"formatVersion":1,"current":{"name":"1.0.0-0123456789abcdef","version":"1.0.0","sha256":")" +
      std::string(64, 'a') + R"("})";
  // A journal with a current entry and nothing pending lets backup-prune through to its own
  // failure, which is not the pending code.
  fs::testing::writeFile(data + "software-state.json", current + "}", 0600);
  ControlResponse through = execute(fresh(request("backup-prune")));
  ASSERT_TRUE(through.error);
  EXPECT_EQ(through.error->code, "runtime_manager_operation_failed");
  fs::testing::writeFile(
      data + "software-state.json",
      current + R"(,"pending":{"requestId":"x","digest":"","phase":"starting",)" +
          R"("before":{"name":"","version":"","sha256":""},)" +
          R"("candidate":{"name":"","version":"","sha256":""},)" +
          R"("health":{"projectId":"","profileId":"","version":"","sha256":"","state":""}}})",
      0600);
  // A journal with a pending member holds commands.
  EXPECT_EQ(execute(fresh(request("backup-prune"))).error.value_or(ControlError{}).code,
            "manager_software_update_pending");
  // An empty object is held like an undecodable journal, so every command except stop is refused
  // as pending.
  fs::testing::writeFile(data + "software-state.json", "{}", 0600);
  for (std::string c : {"start", "activate", "rollback", "recover", "backup-prune", "signing-trust"}) {
    SCOPED_TRACE(c);
    ControlResponse r = execute(fresh(withMember(request(c))));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "manager_software_update_pending");
  }
  // stop skips the fence and answers with the inactive status.
  ControlResponse stop = execute(fresh(request("stop")));
  EXPECT_FALSE(stop.error) << stop.error->message;
  EXPECT_EQ(stop.boot.state, "inactive");
}

// With no fence files the answer is "not pending". An empty file under any of the three names, or
// a dangling symlink, reads as pending. A data path that is a regular file gives an ENOTDIR error,
// which the fence treats as pending.
TEST(SoftwarePending, FailsClosed) {
  fs::testing::TestTree tree{"/run"};
  Config config = testing::validConfig();
  config.stateRoot = tree / "state";
  std::filesystem::create_directories(config.stateRoot + "/data");
  EXPECT_EQ(softwarePending(config).value_or(true), false);
  // An error is a pending answer.
  auto fenced = [&] {
    auto pending = softwarePending(config);
    return !pending || *pending;
  };
  for (std::string name : {"software-state.json", "software-bootstrap.json", "native-compatibility.json"}) {
    SCOPED_TRACE(name);
    const std::string path = config.stateRoot + "/data/" + name;
    fs::testing::writeFile(path, "", 0600);
    EXPECT_TRUE(fenced());
    std::filesystem::remove(path);
  }
  std::filesystem::create_symlink("/nonexistent", config.stateRoot + "/data/software-bootstrap.json");
  EXPECT_TRUE(fenced());
  std::filesystem::remove_all(config.stateRoot + "/data");
  fs::testing::writeFile(config.stateRoot + "/data", "not a directory", 0600);
  auto failed = softwarePending(config);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sysErrno(), ENOTDIR);
}

}  // namespace
}  // namespace zorv::manager

namespace zorv::manager {
namespace {

// Over the socket: a "status" answers "working" while a mutating command
// blocks; the end of the run context loses that command's answer but not
// its receipt, and leaves no socket file.
TEST_F(ExecuteTest, OverTheSocketAtShutdown) {
  // The control listener and its tasks run under run, which the test ends while activate is still
  // blocked.
  auto [run, endRun] = Context::background().withCancel();
  auto listener = listenControl(daemon->Manager.config);
  ASSERT_TRUE(listener) << listener.error().text();
  auto tasks = startControlTasks(
      run, std::move(*listener),
      [this](const Context& ctx, const ControlRequest& r) { return daemon->execute(ctx, r); });
  ASSERT_TRUE(tasks) << tasks.error().text();

  std::promise<void> release;
  owners->blockOn = "Activate";
  owners->release = release.get_future().share();
  std::future<void> entered = owners->entered.get_future();
  auto activation = std::async(std::launch::async, [&] {
    return remoteControl(Context::background(), 0, daemon->Manager.config, withMember(request("activate")));
  });
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
  ControlRequest status = request("status");
  status.requestId = kOtherId;
  auto working = remoteControl(Context::background(), ::getpid(), daemon->Manager.config, status);
  ASSERT_TRUE(working) << working.error().text();
  EXPECT_EQ(working->boot.state, "working");

  // The command runs on under the ended context; only its answer is lost.
  endRun();
  release.set_value();
  ASSERT_EQ(activation.wait_for(10s), std::future_status::ready);
  // Polls up to 1000 times at 10ms for the accept loop to close.
  for (int i = 0; i < 1000 && !tasks->acceptEnded->closed.done(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(tasks->acceptEnded->closed.done());
  ASSERT_TRUE(tasks->connections->waitFor(10s));
  auto lost = activation.get();
  // The activation's connection closed without an answer, so the client reads EOF. The command
  // still completed, and its receipt is complete.
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "EOF");
  controlReceipt receipt;
  ASSERT_TRUE(
      json::decodeStrict(fs::testing::slurp(controlReceiptPath(daemon->Manager.config, kId)), receipt));
  EXPECT_TRUE(receipt.Complete);
  // Shutting the tasks down leaves no socket file.
  EXPECT_FALSE(std::filesystem::exists(controlSocketPath(daemon->Manager.config)));
}

}  // namespace
}  // namespace zorv::manager
