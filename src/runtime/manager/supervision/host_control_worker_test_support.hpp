/*
 * Test support for the host-control worker: the Worker fixture lays a real host-control tree for
 * the backend account and a release that requires managed-host-control-v1. The controller's
 * network, tool runs, owner check, system actions and clock are then replaced with doubles. State
 * announcements, network calls, tool runs and logged calls all append to one shared order vector,
 * so a test can assert the exact sequence of effects. Requests arrive through a staged file and a
 * rename. Helpers read back the receipt phase, the response path and the queued names. SetUp must
 * run before controller(), because root and daemon are set there.
 */
#pragma once

// Test-only: the host-control worker over a real host-control tree of the
// backend account, with the network executor, the host tools, the owner
// check and the clock as doubles.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time/clock.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/supervision/host_control_worker.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/supervision/viewer_close.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/boot_fixture.hpp"
#include "tests/support/instant.hpp"
#include "tests/support/process_fixture.hpp"

namespace zorv::manager::testing::hostworker {

// The same id serves as both UID and GID of the backend account throughout the fixture.
inline constexpr std::uint32_t kBackend = 65534;
inline const std::string kId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
inline const std::string kOwner = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
inline const std::string kGeneric =
    R"({"code":"network_control_failed","message":"Operazione host non riuscita; consultare i log del Manager"})";

using zorv::testing::at;
// Folds a Status into one string, "ok" on success or the error text, so a test can compare results
// with a single EXPECT_EQ.
inline std::string textOf(const Status& s) { return s ? "ok" : s.error().text(); }

// The daemon as the worker sees it: the Manager, an operation lock and the
// published status, a change announced as the daemon announces it.
class DaemonStandIn final : public HostControlDaemon {
 public:
  // The semaphore starts at 1, so tryLock succeeds once until release; a second operation is
  // refused at once rather than made to wait.
  struct Lock {
    std::binary_semaphore sem{1};
    bool tryLock() { return sem.try_acquire(); }
    void release() { sem.release(); }
  };
  struct Announcer {
    std::function<void(const BootStatus&)> StateChanged;
  };

  DaemonStandIn() = default;
  explicit DaemonStandIn(manager::Manager m) : Manager(std::move(m)) {}

  manager::Manager& hostManager() override { return Manager; }
  bool tryOperation() override { return operation.tryLock(); }
  void releaseOperation() override { operation.release(); }
  void publish(const BootStatus& status) override { set(status); }
  // The state is always recovery_required. When the error carries an OperationError, its code and
  // message are used; otherwise failureCode is empty and the message is the error's full text.
  void publishFailure(const Error& err) override {
    std::optional<OperationError> op = findOperationError(err);
    set(BootStatus{.state = "recovery_required",
                   .failureCode = op ? op->code : "",
                   .message = op ? op->message : err.text()});
  }
  void set(const BootStatus& status) {
    // An unchanged status is neither stored nor announced again, so publishing the same status
    // twice adds only one "set" entry to order.
    if (state == status) return;
    state = status;
    if (Options.StateChanged) Options.StateChanged(status);
  }

  manager::Manager Manager;
  Lock operation;
  BootStatus state;
  Announcer Options;
};

// The executor double: each operation's answer by name, every call recorded.
class FakeNetwork final : public hostNetworkExecutor {
 public:
  std::map<std::string, Result<std::string>> answers;
  std::vector<std::string>* order = nullptr;
  std::vector<std::string> calls;

  // Records "operation payload" in calls, and also in order when it is set. An operation with no
  // answer yields {"transaction":null}. A failing answer is returned as that failure; any other
  // answer text is parsed as the JSON reply.
  Result<json::RawJSON> Execute(const Context&, std::string_view operation,
                                const json::RawJSON& payload) override {
    std::string call = std::string(operation) + " " + std::string(payload.bytes());
    calls.push_back(call);
    if (order) order->push_back(call);
    auto it = answers.find(std::string(operation));
    if (it == answers.end()) return json::RawJSON::parse(R"({"transaction":null})");
    if (!it->second) return fail(it->second.error());
    return json::RawJSON::parse(*it->second);
  }
};

class Worker : public BootFixture {
 protected:
  void SetUp() override {
    BootFixture::SetUp();
    // Host control is switched on in both configs before the release is laid and the daemon built,
    // so each of them sees it on.
    config.hostControl = true;
    bm.config.hostControl = true;
    // Host control on admits only releases built for it.
    rel = layCompiledRelease(config, signer, "build-1", [](Manifest& manifest) {
      manifest.runtime->requiredManagerFeatures->push_back("managed-host-control-v1");
    });
    root = hostControlRoot(config);
    ASSERT_TRUE(prepareHostControl(kBackend, kBackend, config));
    ASSERT_TRUE(checkPrivate());
    // The daemon reads time from the fixture's fake clock, and each announcement becomes "set
    // <state> <release> <build>" in order.
    daemon = std::make_unique<DaemonStandIn>(bm);
    daemon->Manager.now = now;
    daemon->Options.StateChanged = [this](const BootStatus& s) {
      order.push_back("set " + s.state + " " + s.releaseName + " " + s.buildId);
    };
    net->order = &order;
    log->onCall = [this](const std::string& name) {
      // Every logged call except validateCompiledReleaseForPurpose is added to order as "call
      // <name>".
      if (name != "validateCompiledReleaseForPurpose") order.push_back("call " + name);
    };
  }

  [[nodiscard]] bool checkPrivate() const { return std::filesystem::is_directory(root + "/private"); }

  // A controller over the tree whose every outside part is a double.
  hostController controller() {
    // The controller runs as the backend account. Network, run, authorize and system are all
    // replaced after creation.
    ProcessOptions options;
    options.UID = kBackend;
    options.GID = kBackend;
    auto made = newHostController(config, options, {.now = now, .sleep = sleep});
    EXPECT_TRUE(made) << made.error().text();
    made->network = net;
    // Each tool run joins the tool and its args with spaces into order; when runFails is set,
    // every run fails with it.
    made->run = [this](const Context&, std::string_view tool, const std::vector<std::string>& args) {
      std::string call = std::string(tool);
      for (const auto& a : args) call += " " + a;
      order.push_back(call);
      return runFails ? Result<std::string>(fail(*runFails)) : Result<std::string>("");
    };
    // Each owner check is recorded as "mutating <owner>" or "reading <owner>"; when refusal is
    // set, every check fails with it.
    made->authorize = [this](const Context&, bool mutating, std::string_view owner) -> Status {
      asked.push_back(std::string(mutating ? "mutating " : "reading ") + std::string(owner));
      return refusal ? Status(fail(*refusal)) : ok();
    };
    // The run captured here is the one assigned just above, so a later change to made->run does
    // not reach system actions.
    made->system = [this, run = made->run](const Context& ctx, std::string_view action,
                                           std::string_view requestId) {
      return hostSystemAction(*daemon, *net, run, ctx, action, requestId);
    };
    return std::move(*made);
  }

  // A request file of the backend account. It appears whole, with its final
  // mode and owner, as the backend's own rename makes it appear: a running
  // worker must never see it half made.
  void request(const std::string& queue, const std::string& name, std::string_view content,
               mode_t mode = 0600, uid_t owner = kBackend) {
    // The staged name starts with a dot and lies outside requests. For example, queue "system"
    // with kSystemFile is written as root/system/.close-application-<id>.request.staged and then
    // renamed into root/system/requests/.
    std::string staged = root + "/" + queue + "/." + name + ".staged";
    fs::testing::writeFile(staged, content, mode);
    ASSERT_EQ(::chown(staged.c_str(), owner, owner), 0);
    std::string path = root + "/" + queue + "/requests/" + name;
    ASSERT_EQ(::rename(staged.c_str(), path.c_str()), 0) << path;
  }
  // extra is pasted raw before the closing brace, so it must begin with a comma, for example
  // R"(,"x":1)".
  [[nodiscard]] std::string systemDoc(const std::string& action, const std::string& accepted,
                                      const std::string& extra = "") const {
    return R"({"version":1,"requestId":")" + kId + R"(","owner":")" + kOwner + R"(","action":")" + action +
           R"(","acceptedAt":")" + accepted + R"(","requestedBy":{"id":"7","username":"op"})" + extra + "}";
  }
  [[nodiscard]] std::string networkDoc(const std::string& operation, const std::string& requestedAt) const {
    return R"({"version":1,"requestId":")" + kId + R"(","owner":")" + kOwner + R"(","operation":")" +
           operation + R"(","payload":{},"requestedAt":")" + requestedAt + "\"}";
  }
  [[nodiscard]] std::string receipt() const { return root + "/private/system-" + kId + ".json"; }
  [[nodiscard]] std::string response() const { return root + "/network/responses/" + kId + ".response"; }
  [[nodiscard]] std::string receiptPhase() const {
    HostSystemReceipt r;
    // "none" means the receipt is missing or fails strict decoding; otherwise the result is the
    // phase, with ": problem" added when a problem is recorded.
    if (!std::filesystem::exists(receipt()) || !json::decodeStrict(fs::testing::slurp(receipt()), r))
      return "none";
    return r.phase + (r.problem.empty() ? "" : ": " + r.problem);
  }
  [[nodiscard]] std::vector<std::string> queued(const std::string& queue) const {
    std::vector<std::string> out;
    // directory_iterator gives no set order, so a test that compares several names should sort
    // them first.
    for (const auto& e : std::filesystem::directory_iterator(root + "/" + queue + "/requests")) {
      out.push_back(e.path().filename());
    }
    return out;
  }

  std::string root;
  // It starts at the same instant as kNow, so request timestamps written with kNow match the
  // fixture's "now".
  time::FakeClock clock{at("2026-12-14T10:00:00Z")};
  std::function<time::Instant()> now = [this] { return clock.now(); };
  // The wait before a system action: recorded, then passed on the fake clock.
  std::vector<time::Duration> waits;
  std::function<Status(const Context&)> onWait;
  // Each wait is recorded and the clock then moves forward by it. onWait runs first, so a test can
  // act while the wait is still pending or make it fail.
  HostSleep sleep = [this](const Context& ctx, time::Duration d) -> Status {
    waits.push_back(d);
    if (onWait) ZORV_TRY(onWait(ctx));
    clock.advance(d);
    return ok();
  };
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  std::optional<Error> refusal;
  std::optional<Error> runFails;
  std::vector<std::string> asked;
  std::vector<std::string> order;
  std::unique_ptr<DaemonStandIn> daemon;
};

inline const std::string kNow = "2026-12-14T10:00:00Z";
// The system queue's file name carries the action prefix, while the network queue's file name is
// just the request id.
inline const std::string kSystemFile = "close-application-" + kId + ".request";
inline const std::string kNetworkFile = kId + ".request";

}  // namespace zorv::manager::testing::hostworker
