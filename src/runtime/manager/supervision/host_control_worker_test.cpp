// The host-control worker over a real host-control tree: request files of
// the backend account, receipts, responses, the owner check over the
// Manager's journal and services, the system actions and the worker task.

#include "runtime/manager/supervision/host_control_worker.hpp"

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
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time/clock.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/supervision/host_control_worker_test_support.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/supervision/viewer_close.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/boot_fixture.hpp"
#include "tests/support/process_fixture.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;
using fs::testing::slurp;
using fs::testing::writeFile;
using testing::hostworker::at;
using testing::hostworker::DaemonStandIn;
using testing::hostworker::FakeNetwork;
using testing::hostworker::kBackend;
using testing::hostworker::kGeneric;
using testing::hostworker::kId;
using testing::hostworker::kNetworkFile;
using testing::hostworker::kNow;
using testing::hostworker::kOwner;
using testing::hostworker::kSystemFile;
using testing::hostworker::textOf;
using testing::hostworker::Worker;

// Each case goes through process alone on a fresh state: receipt, response, Viewer close file,
// refusal, executor answers, asked log and clock are reset. Each then checks the result text, the
// empty queue, the owner checks asked, the receipt phase, the Viewer close file and the exact
// response document.
TEST_F(Worker, ProcessAnswersRecordsAndRemovesEveryRequest) {
  const std::string kRefusedOwner = "host request belongs to a different Runtime launch";
  const std::string kNotRepeated = "previous host action failed or has an uncertain outcome; not repeated";
  // The error for a receipt that is empty, oversized or a link, all caught by the bounded read.
  const std::string kReceiptRead = "regular bounded file required: system-" + kId + ".json";
  // The receipt a completed close of this very request leaves.
  const auto storedReceipt = [&](const std::string& phase, const std::string& accepted = kNow) {
    // Stores a receipt for a close-application request. Given another acceptance time, the stored
    // request differs from the queued one, so serveSystem's JSON comparison rejects it.
    HostSystemReceipt r{.formatVersion = 1,
                        .request = *decodeHostRequest(systemDoc("close-application", accepted)),
                        .phase = phase,
                        .problem = ""};
    ASSERT_TRUE(atomicJSON(receipt(), r, 0600, kHostReceiptLimit));
  };
  const std::string netQ = "network", sysQ = "system";
  // Expected entries of the fixture's asked log for an owner check of kOwner.
  const std::string reading = "reading " + kOwner, mutating = "mutating " + kOwner;
  struct Case {
    std::string name;
    std::string queue;
    std::function<void()> setUp{};
    // The request file: the queue's usual one when empty, none when "-".
    std::string doc{};
    // The request file's name, the queue's usual one when empty.
    std::string file{};
    // The text of the returned status, "ok" on success.
    std::string want = "ok";
    // The answer's result or error member, "none" when nothing was answered.
    std::string answer = "none";
    // The receipt's phase afterwards, "none" when there is none.
    std::string phase = "none";
    // Owner checks expected in order; empty when the request never reaches one.
    std::vector<std::string> asked{};
    // The viewer close request was written.
    bool closed = false;
  } cases[] = {
      {.name = "undecodable", .queue = netQ, .doc = "{", .want = "invalid host-control request"},
      {.name = "unreadable request",
       .queue = netQ,
       .setUp = [&] { request(netQ, kNetworkFile, "{}", 0640); },
       .doc = "-",
       .want = "private bounded backend host request required"},
      {.name = "network file name in upper case",
       .queue = netQ,
       .file = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427.request",
       .want = "invalid or expired network request",
       .answer = kGeneric},
      {.name = "network request expired",
       .queue = netQ,
       .doc = networkDoc("status", "2026-12-14T09:57:59Z"),
       .want = "invalid or expired network request",
       .answer = kGeneric},
      {.name = "owner refused",
       .queue = netQ,
       .setUp = [&] { refusal = Error::msg(kRefusedOwner); },
       .doc = networkDoc("apply", kNow),
       .want = kRefusedOwner,
       .answer = kGeneric,
       .asked = {mutating}},
      {.name = "refusal holding only an OperationError",
       .queue = netQ,
       .setUp = [&] { refusal = Error::operation("runtime_busy", "Il Runtime e occupato"); },
       .doc = networkDoc("confirm", kNow),
       .want = "Il Runtime e occupato",
       .answer = kGeneric,
       .asked = {mutating}},
      {.name = "executor host error",
       .queue = netQ,
       .setUp =
           [&] {
             // A host error carries a code and a message, which reach the response as a structured
             // error; the plain error of the next case reaches it as the generic one.
             net->answers.emplace("rollback", fail(hostcontrol::hostError("network_busy", "Rete occupata")));
           },
       .doc = networkDoc("rollback", kNow),
       .want = "Rete occupata",
       .answer = R"({"code":"network_busy","message":"Rete occupata"})",
       .asked = {mutating}},
      {.name = "executor plain error",
       .queue = netQ,
       .setUp = [&] { net->answers.emplace("apply", fail(Error::msg("nmcli vanished"))); },
       .doc = networkDoc("apply", kNow),
       .want = "nmcli vanished",
       .answer = kGeneric,
       .asked = {mutating}},
      {.name = "list served",
       .queue = netQ,
       .setUp = [&] { net->answers.emplace("list", R"({"interfaces":[]})"); },
       .doc = networkDoc("list", kNow),
       .answer = R"({"interfaces":[]})",
       .asked = {reading}},
      {.name = "status served", .queue = netQ, .answer = R"({"transaction":null})", .asked = {reading}},
      {.name = "system request with a null payload",
       .queue = sysQ,
       .doc = systemDoc("close-application", kNow, R"(,"payload":null)"),
       .want = "invalid or expired system request"},
      {.name = "system request carried out",
       .queue = sysQ,
       .phase = "complete",
       .asked = {mutating},
       .closed = true},
      {.name = "repetition of a complete action",
       .queue = sysQ,
       .setUp = [&] { storedReceipt("complete"); },
       .phase = "complete"},
      {.name = "receipt attempted",
       .queue = sysQ,
       .setUp = [&] { storedReceipt("attempted"); },
       .want = kNotRepeated,
       .phase = "attempted"},
      {.name = "receipt failed",
       .queue = sysQ,
       .setUp = [&] { storedReceipt("failed"); },
       .want = kNotRepeated,
       .phase = "failed"},
      {.name = "receipt of another request",
       .queue = sysQ,
       .setUp = [&] { storedReceipt("complete", "2026-12-14T10:00:00.5Z"); },
       .want = "invalid host system receipt",
       .phase = "complete"},
      {.name = "receipt undecodable",
       .queue = sysQ,
       .setUp = [&] { writeFile(receipt(), "{\"formatVersion\":1", 0600); },
       .want = "invalid host system receipt"},
      {.name = "receipt of format 2",
       .queue = sysQ,
       .setUp =
           [&] {
             // Turns the stored version 1 into 2; 18 is the length of the matched text
             // "formatVersion": 1, counting both quotes, the colon and the space.
             storedReceipt("complete");
             std::string text = slurp(receipt());
             text.replace(text.find("\"formatVersion\": 1"), 18, "\"formatVersion\": 2");
             writeFile(receipt(), text, 0600);
           },
       .want = "invalid host system receipt",
       .phase = "complete"},
      {.name = "receipt empty",
       .queue = sysQ,
       .setUp = [&] { writeFile(receipt(), "", 0600); },
       .want = kReceiptRead},
      {.name = "receipt over 64 KiB",
       .queue = sysQ,
       .setUp = [&] { writeFile(receipt(), std::string(65537, ' '), 0600); },
       .want = kReceiptRead},
      {.name = "receipt a link",
       .queue = sysQ,
       .setUp =
           [&] {
             // The receipt is moved aside and a symlink to it takes its place, so the content
             // stays valid but the path is a link, which the bounded read refuses.
             storedReceipt("complete");
             std::filesystem::rename(receipt(), root + "/private/elsewhere.json");
             std::filesystem::create_symlink("elsewhere.json", receipt());
           },
       .want = kReceiptRead,
       .phase = "complete"},
      {.name = "system owner refused",
       .queue = sysQ,
       .setUp = [&] { refusal = Error::msg(kRefusedOwner); },
       .want = kRefusedOwner,
       .phase = "failed: " + kRefusedOwner,
       .asked = {mutating}},
      {.name = "system action failed",
       .queue = sysQ,
       .setUp = [&] { net->answers.emplace("status", fail(Error::msg("status unreadable"))); },
       .doc = systemDoc("reboot", kNow),
       .file = "reboot-" + kId + ".request",
       .want = "status unreadable",
       .phase = "failed: status unreadable",
       .asked = {mutating}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(receipt());
    std::filesystem::remove(response());
    std::filesystem::remove(viewerClosePath(config));
    refusal.reset();
    net->answers.clear();
    asked.clear();
    // The clock is half a second past the usual acceptance time in every case, so the usual
    // documents are fresh and the expired one falls outside its window.
    clock.set(at("2026-12-14T10:00:00.5Z"));
    if (c.setUp) c.setUp();
    const bool network = c.queue == netQ;
    const std::string file = !c.file.empty() ? c.file : network ? kNetworkFile : kSystemFile;
    const std::string doc = !c.doc.empty() ? c.doc
                            : network      ? networkDoc("status", kNow)
                                           : systemDoc("close-application", kNow);
    // "-" means the set-up already wrote the request file, here with mode 0640.
    if (doc != "-") request(c.queue, file, doc);
    hostController w = controller();
    // The file is processed directly, without poll, so the queue limit plays no part.
    EXPECT_EQ(textOf(w.process(Context::background(), c.queue, file)), c.want);
    // Every outcome, success or refusal, leaves the queue empty.
    EXPECT_TRUE(queued(c.queue).empty());
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(receiptPhase(), c.phase);
    EXPECT_EQ(std::filesystem::exists(viewerClosePath(config)), c.closed);
    // Failures to read or decode, and all system requests, leave no response file.
    if (c.answer == "none") {
      EXPECT_FALSE(std::filesystem::exists(response()));
      continue;
    }
    const std::string answer = slurp(response());
    const bool success = c.want == "ok";
    // The expected response is built byte for byte: version 1, the request id, success, then
    // result or error, then completedAt from the fixture clock.
    EXPECT_EQ(answer, R"({"version":1,"requestId":")" + kId + R"(","success":)" +
                          (success ? "true" : "false") + (success ? R"(,"result":)" : R"(,"error":)") +
                          c.answer + R"(,"completedAt":"2026-12-14T10:00:00.5Z"})");
  }

  // A file that vanished before it was read is no error.
  std::filesystem::remove(receipt());
  // The last case already removed the request file, so a read that finds nothing returns ok.
  hostController w = controller();
  EXPECT_EQ(textOf(w.process(Context::background(), "system", kSystemFile)), "ok");
  // Without an owner check and a system function the request id is spent
  // all the same.
  request("system", kSystemFile, systemDoc("close-application", kNow));
  // With authorize cleared, serveSystem still writes the "attempted" receipt before it finds the
  // hook missing.
  w.authorize = {};
  EXPECT_EQ(textOf(w.process(Context::background(), "system", kSystemFile)),
            "host owner and system controller required");
  EXPECT_EQ(receiptPhase(), "attempted");
}

TEST_F(Worker, SystemActionStartsOnlyASecondAfterAcceptanceOnceItsReceiptIsDurable) {
  hostController w = controller();
  // onWait runs when the fixture's sleep is called; by then the "attempted" receipt must be
  // durable and the Viewer still open.
  onWait = [&](const Context&) -> Status {
    EXPECT_EQ(receiptPhase(), "attempted");
    EXPECT_FALSE(std::filesystem::exists(viewerClosePath(config)));
    return ok();
  };
  // Accepted 0.3 s before it is read.
  request("system", kSystemFile, systemDoc("close-application", "2026-12-14T09:59:59.7Z"));
  EXPECT_EQ(textOf(w.process(Context::background(), "system", kSystemFile)), "ok");
  // Accepted 0.3 s before the clock's reading, the wait is the remaining 0.7 s of the one-second
  // delay.
  EXPECT_EQ(waits, (std::vector<time::Duration>{700ms}));
  EXPECT_EQ(receiptPhase(), "complete");
  viewerClose doc;
  ASSERT_TRUE(json::decodeStrict(slurp(viewerClosePath(config)), doc));
  EXPECT_EQ(doc.requestId, kId);
  // requestedAt shows the clock after the 0.7 s wait, so the fixture's wait moves the clock.
  EXPECT_EQ(doc.requestedAt, at("2026-12-14T10:00:00.7Z"));

  // A daemon that stops during the wait leaves the receipt "attempted": a
  // resubmitted file with the same id is refused.
  const std::string other = "c1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f";
  // A second request with another id, made by swapping the id inside the document.
  std::string doc2 = systemDoc("close-application", "2026-12-14T10:00:00.5Z");
  doc2.replace(doc2.find(kId), kId.size(), other);
  const std::string file = "close-application-" + other + ".request";
  auto [stopped, stop] = Context::background().withCancel();
  // Cancels the context during the wait and returns its error, as a daemon stopping mid-wait
  // would.
  onWait = [&stop](const Context& ctx) -> Status {
    stop();
    return ctx.err();
  };
  request("system", file, doc2);
  EXPECT_EQ(textOf(w.process(stopped, "system", file)), "context canceled");
  onWait = {};
  // The same file sent again finds the "attempted" receipt and is refused without a second owner
  // check.
  request("system", file, doc2);
  EXPECT_EQ(textOf(w.process(Context::background(), "system", file)),
            "previous host action failed or has an uncertain outcome; not repeated");
  HostSystemReceipt r;
  ASSERT_TRUE(json::decodeStrict(slurp(w.receiptPath(other)), r));
  EXPECT_EQ(r.phase, "attempted");
  // Only the first, completed request reached the owner check.
  EXPECT_EQ(asked.size(), 1U);
}

TEST_F(Worker, ShutdownAndRebootStopTheRuntimeFirst) {
  // A status answer with an open transaction, which makes the system action roll it back first.
  const std::string pending =
      R"({"transaction":{"id":"5f0c1f8e-3c1b-4b7e-9a53-0a4c7f3b2d10","interfaceName":"eth0",)"
      R"("candidateConnection":"c","startedAt":"2026-12-14T10:00:00Z","expiresAt":"2026-12-14T10:01:30Z",)"
      R"("state":"pending"}})";
  // The rollback expected in the order log: the operation, then the payload naming the transaction
  // id.
  const std::string rollback = R"(rollback {"transactionId":"5f0c1f8e-3c1b-4b7e-9a53-0a4c7f3b2d10"})";
  const std::string stopped = "set stopped " + rel.name + " build-1";
  // order logs the network calls, the boot services' calls and state changes, and the runner's
  // commands in the order they happened.
  struct Case {
    std::string name;
    std::string action;
    bool selected = true;
    std::function<void()> setUp;
    std::string phase;
    std::vector<std::string> order;
    std::string state;
  } cases[] = {
      {"shutdown with a pending change",
       "shutdown",
       true,
       [&] { net->answers.emplace("status", pending); },
       "complete",
       {"status {}", rollback, "call FenceAndStop", stopped, "systemctl poweroff --no-block"},
       "stopped"},
      {"reboot, nothing pending",
       "reboot",
       true,
       {},
       "complete",
       {"status {}", "call FenceAndStop", stopped, "systemctl reboot --no-block"},
       "stopped"},
      {"reboot, no release selected",
       "reboot",
       false,
       {},
       "complete",
       {"status {}", "set inactive  ", "systemctl reboot --no-block"},
       "inactive"},
      {"status fails",
       "shutdown",
       true,
       [&] { net->answers.emplace("status", fail(Error::msg("no status"))); },
       "failed: no status",
       {"status {}"},
       ""},
      {"rollback fails",
       "shutdown",
       true,
       [&] {
         net->answers.emplace("status", pending);
         net->answers.emplace("rollback",
                              fail(hostcontrol::hostError("rollback_failed", "Ripristino fallito")));
       },
       "failed: Ripristino fallito",
       {"status {}", rollback},
       ""},
      {"stop unconfirmed",
       "shutdown",
       true,
       [&] { boot->plain().evidence = StopEvidence{.release = rel.name}; },
       "failed: <the stop's message>",
       {"status {}", "call FenceAndStop", "set recovery_required  "},
       "recovery_required"},
      {"systemctl fails",
       "reboot",
       true,
       [&] { runFails = Error::msg("systemctl refused"); },
       "failed: systemctl refused",
       {"status {}", "call FenceAndStop", stopped, "systemctl reboot --no-block"},
       "stopped"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(receipt());
    // Journal and pointer are removed, so a case starts with no release selected unless selectRel
    // runs.
    std::filesystem::remove(bm.journalPath());
    std::filesystem::remove(bm.pointerPath());
    net->answers.clear();
    boot->plain().evidence.reset();
    runFails.reset();
    // selectRel and run(true) leave an active, running release for the stop to act on.
    if (c.selected) {
      selectRel();
      run(true);
    }
    // The published state is reset to idle, so each case's final state comes from its own action.
    daemon->set(BootStatus{.state = "idle"});
    if (c.setUp) c.setUp();
    order.clear();
    request("system", c.action + "-" + kId + ".request", systemDoc(c.action, kNow));
    hostController w = controller();
    (void)w.process(Context::background(), "system", c.action + "-" + kId + ".request");
    // The stop's own words, whatever they are, reach the receipt.
    std::string phase = receiptPhase();
    // An unconfirmed stop's message is not fixed here, so the receipt is compared with the message
    // the daemon published.
    if (c.state == "recovery_required") {
      ASSERT_EQ(daemon->state.state, "recovery_required");
      EXPECT_EQ(daemon->state.failureCode, "runtime_stop_unconfirmed");
      EXPECT_EQ(phase, "failed: " + daemon->state.message);
    } else {
      EXPECT_EQ(phase, c.phase);
    }
    EXPECT_EQ(order, c.order);
    if (!c.state.empty()) {
      EXPECT_EQ(daemon->state.state, c.state);
    }
  }
  // An action other than close-application, shutdown and reboot is refused first, so the empty
  // runner is never reached.
  EXPECT_EQ(textOf(executeHostSystem(*daemon, Context::background(), "halt", kId, {})),
            "unsupported host action");
}

TEST_F(Worker, AuthorizeTiesTheRequestToTheRunningLaunch) {
  const std::string kInactive = "active enrolled Runtime required for host request";
  const std::string kOther = "host request belongs to a different Runtime launch";
  const std::string kFenced = "Runtime owner is stopped or fenced";
  // An upper-case copy of the owner shows that the comparison is exact.
  std::string upper = kOwner;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    std::string phase;
    bool running = true;
    bool admitted = true;
    std::optional<std::string> recorded;
    std::string owner;
    bool mutating = true;
    std::string want;
  } cases[] = {
      {"admitted, mutating", "active", true, true, kOwner, kOwner, true, "ok"},
      {"journal not active", "activating", true, true, kOwner, kOwner, false, kInactive},
      {"backend stopped", "active", false, true, kOwner, kOwner, false, kFenced},
      {"no record", "active", true, true, std::nullopt, kOwner, false, kOther},
      {"earlier launch", "active", true, true, "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a", kOwner, false, kOther},
      {"owner in upper case", "active", true, true, kOwner, upper, false, kOther},
      {"owner braced", "active", true, true, kOwner, "{" + kOwner + "}", false, kOther},
      {"fenced, reading", "active", true, false, kOwner, kOwner, false, "ok"},
      {"fenced, mutating", "active", true, false, kOwner, kOwner, true, kFenced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    select(&rel, c.phase);
    // An empty running name means the backend is stopped.
    boot->plain().setWorld({.running = c.running ? rel.name : "", .admitted = c.admitted});
    // Stands in for the supervisor's record: none when the case records nothing, else one with the
    // case's startup operation id.
    auto record = [&]() -> Result<std::optional<ProcessRecord>> {
      if (!c.recorded) return std::optional<ProcessRecord>{};
      ProcessRecord r;
      r.releaseName = rel.name;
      r.startupOperationId = *c.recorded;
      return std::optional<ProcessRecord>(r);
    };
    EXPECT_EQ(textOf(authorizeHostOwner(bm, *boot, record, Context::background(), c.mutating, c.owner)),
              c.want);
  }
  // With no release selected the journal check fails first, so the record, which would give
  // kOther, is never asked.
  select(nullptr);
  EXPECT_EQ(textOf(authorizeHostOwner(
                bm, *boot, [] { return Result<std::optional<ProcessRecord>>(std::nullopt); },
                Context::background(), false, kOwner)),
            kInactive);
}

TEST_F(Worker, PollStopsAtACrowdedQueue) {
  struct Case {
    std::string name;
    std::string queue;
    int entries;
    std::string want;
    bool networkServed;
    // Entries left in the crowded queue.
    std::size_t left;
  } cases[] = {
      {"256 other names in the system queue", "system", 256, "ok", true, 256},
      {"a 257th entry in the system queue", "system", 257, "host request queue limit exceeded", false, 257},
      {"a 257th entry in the network queue", "network", 256, "host request queue limit exceeded", false, 257},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both queues are emptied and the tree prepared again, so each case counts only its own
    // entries.
    for (const std::string q : {"system", "network"})
      std::filesystem::remove_all(root + "/" + q + "/requests");
    ASSERT_TRUE(prepareHostControl(kBackend, kBackend, config));
    std::filesystem::remove(response());
    // Filler names without the .request suffix count toward the limit but are never served.
    for (int i = 0; i < c.entries; ++i)
      writeFile(root + "/" + c.queue + "/requests/x-" + std::to_string(i), "");
    // In the third case this request is the 257th entry of the network queue; in the first it is
    // the only one there and is served.
    request("network", kNetworkFile, networkDoc("status", kNow));
    hostController w = controller();
    EXPECT_EQ(textOf(w.poll(Context::background())), c.want);
    EXPECT_EQ(std::filesystem::exists(response()), c.networkServed);
    // Names that are no requests stay where they are.
    EXPECT_EQ(queued(c.queue).size(), c.left);
  }
}

TEST(HostWorkerLoop, PrintsAnErrorOnceUntilItChanges) {
  DaemonStandIn lock;
  // The script's end cancels the loop; the limit ends it should it not.
  auto [limited, endLimit] = Context::background().withTimeout(std::chrono::seconds(20));
  auto [ctx, cancel] = limited.withCancel();
  // Scripted poll results: A, A again, success, A, B. The expected prints are A, A again after the
  // success cleared the memory, then B.
  const std::vector<std::string> script = {"A", "A", "", "A", "B"};
  std::size_t polls = 0;
  std::vector<std::string> printed;
  std::thread loop([&, c = ctx, stop = cancel] {
    runHostWorker(
        c, lock,
        [&](const Context& pc) -> Status {
          // Each poll has its own limit inside the worker's context.
          EXPECT_TRUE(pc.deadline().has_value());
          // Clamped to the last entry in case the loop polls again before the cancel takes effect.
          const std::string& text = script[std::min(polls, script.size() - 1)];
          // Cancels after the fifth poll, so the loop ends at its next sleep.
          if (++polls == script.size()) stop();
          return text.empty() ? ok() : Status(fail(text));
        },
        10ms, [&](std::string_view line) { printed.emplace_back(line); });
  });
  loop.join();
  endLimit();
  EXPECT_EQ(printed, (std::vector<std::string>{"Zorv host control: A\n", "Zorv host control: A\n",
                                               "Zorv host control: B\n"}));
  // The lock is free again.
  EXPECT_TRUE(lock.tryOperation());
}

// Stops a started worker however the test leaves its scope.
struct StopOnExit {
  Result<HostControlStop>& stop;
  ~StopOnExit() {
    // Only a successfully started worker is stopped; a stop function that already ran may be
    // called again.
    if (stop) (*stop)();
  }
};

// Lines printed by the worker task, awaited within a bound.
class Printed {
 public:
  // Called from the worker thread, so lines are appended under the mutex and waiters are woken.
  void operator()(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // The first n lines, once there are n; what there is after 10 s.
  std::vector<std::string> first(std::size_t n) {
    std::unique_lock lock(mu_);
    // The wait is bounded so that a missing line fails the test instead of hanging it.
    cv_.wait_for(lock, 10s, [&] { return lines_.size() >= n; });
    // Fewer than n lines on timeout, so the comparison fails with what was printed.
    return {lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(std::min(n, lines_.size()))};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST_F(Worker, StartHostControlServesTheQueuesUntilStopped) {
  const Context bg = Context::background();
  auto printed = std::make_shared<Printed>();
  std::promise<void> waiting;
  // The sleep seam signals the promise at the wait before the system action, then waits on the
  // context as the default does.
  HostControlSeams seams{.now = now,
                         .sleep =
                             [&waiting](const Context& ctx, time::Duration d) {
                               waiting.set_value();
                               return ctx.sleepFor(d);
                             },
                         .tick = 10ms,
                         .print = [printed](std::string_view line) { (*printed)(line); }};

  // The Manager's services must be the backend process supervisor.
  auto refused = startHostControl(*daemon, bg, seams);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "enrolled process services required for host control");

  ProcessOptions options;
  options.UID = kBackend;
  options.GID = kBackend;
  // Real process services meet startHostControl's requirement.
  auto supervisor = NewProcessServices(config, options);
  ASSERT_TRUE(supervisor) << supervisor.error().text();

  // Off: no tree and no task; the stop function returns at once.
  {
    // With host control off and a separate data root, no tree is prepared and the stop function
    // does nothing.
    Config off = config;
    off.hostControl = false;
    off.runtimeDataRoot = t / "off/data-root";
    auto offSupervisor = NewProcessServices(off, ProcessOptions{});
    ASSERT_TRUE(offSupervisor) << offSupervisor.error().text();
    auto offManager = New(*offSupervisor, state, neighbours, off);
    ASSERT_TRUE(offManager) << offManager.error().text();
    DaemonStandIn d(*offManager);
    auto stop = startHostControl(d, bg, seams);
    ASSERT_TRUE(stop) << stop.error().text();
    (*stop)();
    EXPECT_FALSE(std::filesystem::exists(t / "off/host-control"));
  }

  auto made = New(*supervisor, state, neighbours, config);
  ASSERT_TRUE(made) << made.error().text();
  made->now = now;
  DaemonStandIn d(*made);
  // A request kept past its freshness window by a held operation lock.
  ASSERT_TRUE(d.operation.tryLock());
  request("network", kNetworkFile, networkDoc("status", kNow));
  auto stop = startHostControl(d, bg, seams);
  StopOnExit stopOnExit{stop};
  ASSERT_TRUE(stop) << stop.error().text();
  clock.advance(121s);
  d.operation.release();
  EXPECT_EQ(printed->first(1),
            (std::vector<std::string>{"Zorv host control: invalid or expired network request\n"}));
  // The expired request was still answered, with the generic error.
  EXPECT_NE(slurp(response()).find(kGeneric), std::string::npos);

  // A fresh one reaches the owner check, which finds no active Runtime.
  const std::string other = "c1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f";
  // A second network request stamped with the current clock under a fresh id.
  std::string doc = networkDoc("status", time::formatRfc3339(clock.now()));
  doc.replace(doc.find(kId), kId.size(), other);
  request("network", other + ".request", doc);
  // It passes validation and is refused at the owner check, since the Manager has no active
  // Runtime.
  EXPECT_EQ(printed->first(2).back(),
            "Zorv host control: active enrolled Runtime required for host request\n");

  // Stopping cancels the wait before a system action; the id stays spent.
  request("system", kSystemFile, systemDoc("close-application", time::formatRfc3339(clock.now() + 15s)));
  ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
  const auto began = std::chrono::steady_clock::now();
  (*stop)();
  // Stopping must cancel the wait rather than let it run out, and 5 s bounds that.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  (*stop)();
  // The cancelled wait leaves the receipt "attempted" and the Viewer open, while the request file
  // is still removed.
  EXPECT_EQ(receiptPhase(), "attempted");
  EXPECT_FALSE(std::filesystem::exists(viewerClosePath(config)));
  EXPECT_TRUE(queued("system").empty());
  EXPECT_TRUE(queued("network").empty());
  // The lock is free once the task has ended.
  EXPECT_TRUE(d.operation.tryLock());
}

// The owner check against a real launch: the stand-in backend booted by the
// real supervisor, running as the Manager's own account.
TEST_F(Worker, OnlyTheRunningLaunchIsServed) {
  std::filesystem::remove_all(root);
  ASSERT_TRUE(prepareHostControl(0, 0, config));
  std::filesystem::create_directories(config.runtimeDataRoot + "/data");
  fakes::installFakeRuntime(rel.dir + "/payload");
  fakes::writeScenario(config.runtimeDataRoot, "projectId=plant-7\nbuildId=build-1\nprotocolVersion=1\n");
  selectRel();
  auto processNeighbours = std::make_shared<testing::RecordingProcessNeighbours>();
  processNeighbours->validated = rel.release();
  auto supervisor = NewProcessServices(config, ProcessOptions{}, processNeighbours);
  ASSERT_TRUE(supervisor) << supervisor.error().text();
  // A stopped record owned by kOwner is saved first; booting replaces it with the new launch's
  // record, so kOwner becomes an earlier launch.
  ASSERT_TRUE((*supervisor)->save(testing::stoppedRecord(rel.name, kOwner)));
  struct EndStandIn {
    ProcessServices& s;
    ~EndStandIn() {
      if (ProcessServicesTestAccess::holdsChild(s)) ::kill(ProcessServicesTestAccess::childPid(s), SIGKILL);
    }
  } endStandIn{**supervisor};
  auto made = New(*supervisor, state, neighbours, config);
  ASSERT_TRUE(made) << made.error().text();
  made->now = now;
  DaemonStandIn d(*made);
  auto booted = d.Manager.Boot(Context::background());
  ASSERT_TRUE(booted) << booted.error().text();
  ProcessRecord record;
  // The booted launch's own record, read back to learn its startup operation id.
  ASSERT_TRUE(json::decodeStrict(slurp(recordPath(config)), record));

  const std::string earlier = "f1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f";
  const std::string fresh = time::formatRfc3339(clock.now());
  const auto doc = [&](const std::string& id, const std::string& owner) {
    return R"({"version":1,"requestId":")" + id + R"(","owner":")" + owner +
           R"(","operation":"status","payload":{},"requestedAt":")" + fresh + "\"}";
  };
  // A request owned by the running launch, its file owned by uid 0.
  request("network", kNetworkFile, doc(kId, record.startupOperationId), 0600, 0);
  // A request owned by the earlier launch, which the owner check must refuse.
  request("network", earlier + ".request", doc(earlier, kOwner), 0600, 0);
  auto printed = std::make_shared<Printed>();
  auto stop = startHostControl(
      d, Context::background(),
      {.now = now, .tick = 10ms, .print = [printed](std::string_view line) { (*printed)(line); }});
  StopOnExit stopOnExit{stop};
  ASSERT_TRUE(stop) << stop.error().text();
  // Only the earlier launch's refusal is printed; the running launch's request succeeds without
  // printing anything.
  EXPECT_EQ(
      printed->first(1),
      (std::vector<std::string>{"Zorv host control: host request belongs to a different Runtime launch\n"}));
  (*stop)();
  // The running launch's status request is answered in full, with no pending transaction.
  EXPECT_EQ(slurp(response()), R"({"version":1,"requestId":")" + kId +
                                   R"(","success":true,"result":{"transaction":null},"completedAt":")" +
                                   fresh + "\"}");
  EXPECT_NE(slurp(root + "/network/responses/" + earlier + ".response").find(kGeneric), std::string::npos);
  // Stops the booted backend through the Manager so that the test leaves no Runtime running.
  auto ended = d.Manager.Stop(Context::background());
  EXPECT_TRUE(ended) << ended.error().text();
}

}  // namespace
}  // namespace zorv::manager
