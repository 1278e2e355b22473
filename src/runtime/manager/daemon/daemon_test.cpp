/*
 * Checks how the daemon announces boot status, reports failures, builds its Status answer, and
 * maps errors to control codes. Most tests use DaemonFixture, whose StateChanged callback records
 * each announced status in `events`, so a test can count announcements. The Status tests write the
 * journal file directly and check that each answer shows what is on disk at that moment. The last
 * test checks that OperationLock can be released and waited on from threads other than the one
 * that took it.
 */
#include "runtime/manager/daemon/daemon.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/manager/daemon/daemon_test_support.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/supervision/process_control_diagnostic.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/loopback_server.hpp"

namespace zorv::manager {
namespace {

// Runs fn in a thread of its own; a call that does not return within the
// limit is a deadlock, which no later assertion could report.
void runBounded(std::function<void()> fn) {
  // Held through a shared_ptr so the detached thread still owns the promise if runBounded has
  // already aborted.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  // Detached rather than joined, because a join would hang on the very deadlock this helper exists
  // to report.
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "call did not return within 10 s: deadlock\n");
    std::abort();
  }
}

using DaemonTest = testing::DaemonFixture;

// Only a status that differs from the last one is announced: in a, a, b, a the second a is
// dropped, but the return to a after b is announced, giving three events.
TEST_F(DaemonTest, SetAnnouncesOnlyChanges) {
  const BootStatus a{.state = "active", .releaseName = "r", .buildId = "b", .processId = 10};
  BootStatus b = a;
  b.processId = 11;
  daemon->set(a);
  daemon->set(a);
  daemon->set(b);
  daemon->set(a);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], a);
  EXPECT_EQ(events[1], b);
  EXPECT_EQ(events[2], a);
  // Any of the six fields counts.
  BootStatus withMessage = a;
  withMessage.message = "x";
  // Differs from a only in its message, so it is the fourth announcement.
  daemon->set(withMessage);
  EXPECT_EQ(events.size(), 4u);
}

// The callback runs from inside set, reads Status and calls set again; runBounded turns a
// self-deadlock here into an abort.
TEST_F(DaemonTest, CallbackMayReadAndSetTheStatus) {
  std::vector<std::string> seen;
  daemon->Options.StateChanged = [&](const BootStatus& s) {
    // Records "working", so the new status is already visible to the callback it triggers.
    seen.push_back(daemon->Status().boot.state);
    daemon->set(s);  // equal: no second announcement
  };
  runBounded([&] { daemon->set(BootStatus{.state = "working", .message = "activate"}); });
  EXPECT_EQ(seen, std::vector<std::string>{"working"});
}

// fail keeps the code of the operation error and prefixes the message with the wrap context. The
// encoding has no release, build or process id, so the earlier active status's release fields are
// gone.
TEST_F(DaemonTest, FailPublishesRecoveryRequiredAndClearsTheRelease) {
  daemon->set(BootStatus{.state = "active", .releaseName = "r", .buildId = "b", .processId = 10});
  daemon->fail(
      Error::operation("runtime_stop_unconfirmed", "Arresto Runtime non confermato; il blocco resta attivo")
          .wrap("shutdown"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::encode(events[1]),
            R"({"state":"recovery_required","failureCode":"runtime_stop_unconfirmed",)"
            R"("message":"shutdown: Arresto Runtime non confermato; il blocco resta attivo"})");
}

// eventLine wraps the status under "state" with event "runtime-state" and ends it with a newline.
TEST(DaemonEvents, EventLine) {
  EXPECT_EQ(eventLine(BootStatus{.state = "working", .message = "activate"}),
            "{\"event\":\"runtime-state\",\"state\":{\"state\":\"working\",\"message\":\"activate\"}}\n");
  EXPECT_EQ(eventLine(BootStatus{.state = "recovery_required", .message = "<&>"}),
            "{\"event\":\"runtime-state\",\"state\":{\"state\":\"recovery_required\",\"message\":"
            "\"\\u003c\\u0026\\u003e\"}}\n");
}

struct Empty {};
// A record with no fields, so a reply can be decoded without expecting any member.
constexpr auto jsonFields(json::Tag<Empty>) { return json::record<Empty>("Empty"); }

// A real failure of the backend control channel: a reply of `status` or no
// reply at all when nothing listens.
Error channelFailure(int httpStatus) {
  zorv::testing::LoopbackServer server;
  // Answers the status action with the given HTTP code and an error body that carries a backend
  // code.
  server.server.Get("/internal/manager/status", [&](const httplib::Request&, httplib::Response& res) {
    res.status = httpStatus;
    res.set_content(R"({"error":{"code":"runtime_manager_authorization_required","message":"no"}})",
                    "application/json");
  });
  server.start();
  // Status 0 stops the server before the request, so the call finds nothing listening.
  if (httpStatus == 0) server.stop();
  auto svc = NewProcessServices(testing::validConfig(), ProcessOptions{});
  EXPECT_TRUE(svc);
  ProcessRecord record;
  record.port = server.port;
  record.secret = std::string(64, 's');
  Empty reply;
  zorv::Status st = (*svc)->request(Context::background(), record, "GET", "status", reply);
  EXPECT_FALSE(st);
  // If the request unexpectedly succeeds, a plain error is returned, which maps to no channel
  // code.
  return st ? Error::msg("no failure") : st.error();
}

// The code is that of the outermost operation error in the chain, or
// runtime_manager_operation_failed when there is none. The message is the top error's text with
// its wrap prefixes.
TEST(ControlFailure, CodeFromTheChainMessageFromTheTop) {
  const Error op = Error::operation("runtime_stop_unconfirmed", "m", Error::msg("inner cause"));
  struct Case {
    std::string name;
    Error err;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"plain", Error::msg("x"), "runtime_manager_operation_failed", "x"},
      {"operation", op, "runtime_stop_unconfirmed", "m"},
      {"wrapped", op.wrap("ctx"), "runtime_stop_unconfirmed", "ctx: m"},
      {"nested", Error::operation("runtime_operation_active", "outer", op), "runtime_operation_active",
       "outer"},
      {"refused", channelFailure(401), "runtime_control_refused",
       "Operazione backend rifiutata (HTTP 401); "
       "backend_control(method=GET,action=status,http=401,code=runtime_manager_authorization_required)"},
      {"unavailable", channelFailure(0), "runtime_control_unavailable",
       "Canale locale del backend non disponibile; "
       "backend_control(method=GET,action=status,http=0,code=unrecognized)"},
      {"wrapped diagnostic", channelFailure(401).wrap("activate"), "runtime_control_refused",
       "activate: Operazione backend rifiutata (HTTP 401); "
       "backend_control(method=GET,action=status,http=401,code=runtime_manager_authorization_required)"},
      {"look-alike",
       Error::msg("backend_control(method=GET,action=status,http=401,code=unrecognized)").wrap("x"),
       "runtime_manager_operation_failed",
       "x: backend_control(method=GET,action=status,http=401,code=unrecognized)"},
  };
  // Channel failures keep their backend_control diagnostic. The look-alike case shows that text
  // alone, without a real channel error, is classified as a plain failure.
  for (const Case& c : cases) {
    ControlError got = controlFailure(c.err);
    EXPECT_EQ(got.code, c.code) << c.name;
    EXPECT_EQ(got.message, c.message) << c.name;
  }
  // A successful status yields no control error at all.
  EXPECT_FALSE(controlFailure(zorv::Status{}).has_value());
}

// Times that were never set encode as this.
const std::string kZero = "0001-01-01T00:00:00Z";

// No record yet under the plain state controller: enabled and idle.
std::string newBackup() {
  // {0} is used three times; doubled braces are literal braces for fmt.
  return fmt::format(R"("automaticBackup":{{"enabled":true,"state":"idle","lastAttemptAt":"{0}",)"
                     R"("lastSuccessAt":"{0}","nextAttemptAt":"{0}"}})",
                     kZero);
}

// Identity, manager version and this process's pid open the answer. Before any set the boot state
// is empty, and with no journal file the journal is the default: format version 1, phase inactive.
TEST_F(DaemonTest, StatusOfANewDaemon) {
  daemon->Manager.neighbours = productionNeighbours();
  Journal fresh;
  fresh.formatVersion = 1;
  fresh.phase = "inactive";
  const std::string head = fmt::format(
      R"({{"projectId":"plant1","profileId":"line1","managerProtocol":1,"managerVersion":"0.47.32",)"
      R"("managerProcessId":{},"projectFeatures":["operator-abnormal-runtime-recovery-plan-v1"],)",
      ::getpid());
  EXPECT_EQ(json::encode(daemon->Status()),
            head + R"("boot":{"state":""},"journal":)" + json::encode(fresh) + "," + newBackup() + "}");
  daemon->set(BootStatus{.state = "inactive"});
  EXPECT_EQ(json::encode(daemon->Status()), head + R"("boot":{"state":"inactive"},"journal":)" +
                                                json::encode(fresh) + "," + newBackup() + "}");
  // Only the set above was announced; Status itself announces nothing.
  EXPECT_TRUE(events.size() == 1);
}

// A journal that cannot be read sets the answer's error while the boot status still comes back
// whole.
TEST_F(DaemonTest, UnreadableJournalIsTheAnswersErrorBesideTheStatus) {
  daemon->set(BootStatus{.state = "active", .releaseName = "r", .buildId = "b", .processId = 3});
  struct Case {
    std::string file;
    std::string phase;
    std::string message;
  };
  const Case cases[] = {
      {R"({"formatVersion":"1"})", "",
       "json: cannot unmarshal string into Journal.formatVersion of type int"},
      // A complete document with something after it: what was read is shown.
      {R"({"formatVersion":1,"operationId":"o","operation":"activate","phase":"stopping","updatedAt":"",)"
       R"("stateMayHaveChanged":false,"servicesStopped":false,"startAttempted":false,"enableAttempted":false} x)",
       "stopping", "trailing JSON content"},
  };
  for (const Case& c : cases) {
    writeJournal(c.file);
    ControlResponse r = daemon->Status();
    ASSERT_TRUE(r.error.has_value()) << c.file;
    EXPECT_EQ(r.error->code, "runtime_manager_operation_failed");
    EXPECT_EQ(r.error->message, c.message);
    EXPECT_EQ(r.journal.phase, c.phase);
    EXPECT_EQ(r.boot.state, "active");
    EXPECT_EQ(r.boot.processId, 3);
  }
}

// Status keeps the last read of a journal that has not changed for a while:
// every kind of change must still show in the very next answer, including a
// rewrite in place with bytes of the same length.
TEST_F(DaemonTest, StatusShowsEveryChangeOfTheJournalAtOnce) {
  const auto journal = [](std::string_view phase) {
    return fmt::format(R"({{"formatVersion":1,"operationId":"o","operation":"activate","phase":"{}"}})",
                       phase);
  };
  // Lets the journal go unchanged long enough for Status to answer from its kept read.
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };
  const std::string path = daemon->Manager.journalPath();
  // Two writes within one tick of the file clock leave equal times.
  writeJournal(journal("failed"));
  EXPECT_EQ(daemon->Status().journal.phase, "failed");
  writeJournal(journal("active"));
  EXPECT_EQ(daemon->Status().journal.phase, "active") << "rewritten within the file clock's tick";
  settle();
  EXPECT_EQ(daemon->Status().journal.phase, "active");
  EXPECT_EQ(daemon->Status().journal.phase, "active");

  // "failed" and "active" have the same length, so after settling this rewrite keeps the file's
  // size.
  writeJournal(journal("failed"));
  EXPECT_EQ(daemon->Status().journal.phase, "failed") << "rewritten in place, same length";
  settle();
  EXPECT_EQ(daemon->Status().journal.phase, "failed");

  // Written beside the journal and renamed over it, so the path names a new file.
  std::ofstream(path + ".next") << journal("active");
  ASSERT_EQ(std::rename((path + ".next").c_str(), path.c_str()), 0);
  EXPECT_EQ(daemon->Status().journal.phase, "active") << "replaced";
  settle();
  EXPECT_EQ(daemon->Status().journal.phase, "active");

  writeJournal(R"({"formatVersion":1,"phase":"active"} x)");
  ControlResponse trailing = daemon->Status();
  ASSERT_TRUE(trailing.error.has_value());
  EXPECT_EQ(trailing.error->message, "trailing JSON content");
  settle();
  EXPECT_TRUE(daemon->Status().error.has_value()) << "a failed read is not kept as a good one";

  // With the file removed, Status answers the default journal and no error.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  ControlResponse removed = daemon->Status();
  EXPECT_FALSE(removed.error.has_value());
  EXPECT_EQ(removed.journal.phase, "inactive");
}

// A remembered backup failure turns a running or idle backup into failed with that code. A
// completed backup, or an empty remembered code, leaves the reported state as it is.
TEST_F(DaemonTest, RememberedBackupFailureReplacesARunningOrIdleBackupState) {
  struct Case {
    std::string state;
    std::string remembered;
    std::string wantState;
    std::string wantCode;
  };
  const Case cases[] = {
      {"running", "runtime_backup_outcome_unconfirmed", "failed", "runtime_backup_outcome_unconfirmed"},
      {"idle", "runtime_backup_recovery_failed", "failed", "runtime_backup_recovery_failed"},
      {"completed", "runtime_backup_outcome_unconfirmed", "completed", ""},
      {"running", "", "running", ""},
  };
  for (const Case& c : cases) {
    neighbours->backupStatus = AutomaticBackupStatus{.enabled = true, .state = c.state};
    {
      // backupFailure is read by Status, so it is set under the daemon's mutex.
      std::lock_guard lock(daemon->mu);
      daemon->backupFailure = c.remembered;
    }
    ControlResponse r = daemon->Status();
    ASSERT_TRUE(r.automaticBackup.has_value());
    EXPECT_EQ(r.automaticBackup->state, c.wantState) << c.state << "/" << c.remembered;
    EXPECT_EQ(r.automaticBackup->failureCode, c.wantCode) << c.state << "/" << c.remembered;
  }
}

TEST(OperationLock, ReleasedOnAnotherThreadThanTheOneThatTookIt) {
  OperationLock lock;
  ASSERT_TRUE(lock.tryLock());
  EXPECT_FALSE(lock.tryLock());
  std::thread([&] { lock.release(); }).join();
  EXPECT_TRUE(lock.tryLock());
  // A waiter blocks until another thread releases.
  std::promise<void> taken;
  std::thread waiter([&] {
    lock.wait();
    taken.set_value();
  });
  auto f = taken.get_future();
  // Still waiting after 50 ms shows that wait blocks while the lock is held.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  lock.release();
  // A waiter that never wakes must fail the test, not hang it at the join.
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "waiter not woken within 10 s\n");
    std::abort();
  }
  waiter.join();
  lock.release();
}

}  // namespace
}  // namespace zorv::manager
