/*
 * Tests the daemon's observation tick, which reads the saved journal, asks the boot services to
 * inspect the journal's current release, and publishes one boot status when it changes.
 * InspectedServices fails every call except Inspect, records each inspected release name, and can
 * answer with a set state or wait until the tick's context ends. The Observe fixture installs it
 * as the Manager's services, turns observation on, and saves journals with a chosen phase. The
 * tests check which state, code and message each journal and backend combination publishes, when
 * observation turns itself off, and that the operation lock is released after every tick.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/boot.hpp"
#include "runtime/manager/daemon.hpp"
#include "runtime/manager/daemon_test_support.hpp"
#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager {
namespace {

// Services that answer Inspect with what the test sets, or wait until the
// context ends when told to.
class InspectedServices final : public BootServices {
 public:
  // Returned as is by Inspect, so a case can also hand back a failed result.
  Result<BackendState> answer = BackendState{.Stopped = true};
  bool waitForDeadline = false;
  // Release names in call order, so a test can prove that a tick inspected once or never.
  std::vector<std::string> inspected;

  // Any call that would change the backend fails loudly, so an observation that tried to act
  // instead of only inspect would show up as a failure.
  Status Enable(const Context&, const Release&) override { return fail("unexpected Enable"); }
  Result<StopEvidence> FenceAndStop(const Context&, const Release*) override {
    return fail("unexpected FenceAndStop");
  }
  Status Ready(const Context&, const Release&) override { return fail("unexpected Ready"); }
  Status StartFenced(const Context&, const Release&) override { return fail("unexpected StartFenced"); }
  Result<BackendState> Inspect(const Context& ctx, const Release& release) override {
    inspected.push_back(release.name);
    if (waitForDeadline) {
      // Bounded by the observation's own limit, which the test sets short.
      (void)ctx.sleepFor(std::chrono::seconds(10));
      // A context ended by its deadline makes ZORV_TRY return that context's error; only a full 10
      // second sleep reaches the failure below.
      ZORV_TRY(ctx.err());
      return fail("the observation's context never ended");
    }
    return answer;
  }
};

class Observe : public testing::DaemonFixture {
 protected:
  // The base SetUp runs first because it creates the daemon whose services and monitor flag are
  // replaced here.
  void SetUp() override {
    DaemonFixture::SetUp();
    inspect = std::make_shared<InspectedServices>();
    daemon->Manager.services = inspect;
    daemon->monitor = true;
    // Same name and build as the expected statuses' base, so a published status can be compared
    // field by field.
    release.name = "r1-0123456789abcdef";
    release.manifest.buildId = "b1";
  }
  // withCurrent decides whether the journal names the fixture's release; an ASSERT failure here
  // returns only from this helper.
  void journal(const std::string& phase, bool withCurrent) {
    Journal j;
    j.operationId = "5b0c3a2e-7f1d-4c8a-9e6b-2d4f6a8c0e1f";
    j.operation = "activate";
    if (withCurrent) j.current = release;
    ASSERT_TRUE(daemon->Manager.save(j, phase));
  }
  std::shared_ptr<InspectedServices> inspect;
  Release release;
};

TEST_F(Observe, PublishesWhatTheJournalAndTheBackendShow) {
  const std::string recovery = "runtime_recovery_required";
  struct Case {
    std::string name;
    std::string phase;  // empty: an unreadable journal
    bool current = true;
    Result<BackendState> backend = BackendState{.Stopped = true};
    BootStatus want;
    // Whether observation stays on after the tick; the three journals that contradict their phase
    // turn it off.
    bool monitorAfter = true;
  };
  const BootStatus base{.releaseName = "r1-0123456789abcdef", .buildId = "b1"};
  // For example with("maintenance", 9) gives release r1-0123456789abcdef, build b1, state
  // maintenance and process 9.
  auto with = [&](std::string name, json::Int pid) {
    BootStatus s = base;
    s.state = std::move(name);
    s.processId = pid;
    return s;
  };
  // Stopped maps to stopped with process 0, a suspended process to maintenance, admission off to
  // fenced, admission on to active; a failed inspection carries its own code and message and keeps
  // observation on.
  const std::vector<Case> cases = {
      {"no release", "inactive", false, {}, {.state = "inactive"}},
      {"stopped", "active", true, BackendState{.Stopped = true}, with("stopped", 0)},
      {"maintenance", "active", true,
       BackendState{.ProcessID = 9, .AdmissionEnabled = false, .MaintenanceSuspended = true},
       with("maintenance", 9)},
      {"fenced", "active", true, BackendState{.ProcessID = 9, .AdmissionEnabled = false}, with("fenced", 9)},
      {"active", "active", true, BackendState{.ProcessID = 9, .AdmissionEnabled = true}, with("active", 9)},
      {"inspection failed",
       "active",
       true,
       fail(Error::operation("runtime_backend_unreachable", "backend unreachable")),
       {.state = "recovery_required",
        .failureCode = "runtime_backend_unreachable",
        .message = "backend unreachable"}},
      {"intermediate phase",
       "stopping",
       true,
       {},
       {.state = "recovery_required",
        .failureCode = recovery,
        .message = "Operazione Runtime interrotta; recupero richiesto"},
       false},
      {"inactive naming a release",
       "inactive",
       true,
       {},
       {.state = "recovery_required",
        .failureCode = recovery,
        .message = "Operazione Runtime interrotta; recupero richiesto"},
       false},
      {"active without a release",
       "active",
       false,
       {},
       {.state = "recovery_required",
        .failureCode = recovery,
        .message = "Operazione Runtime interrotta; recupero richiesto"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting "starting" first makes every expected status a change from the last one, so the tick
    // must publish; the second clear leaves only the tick's event.
    events.clear();
    daemon->monitor = true;
    daemon->set(BootStatus{.state = "starting"});
    events.clear();
    journal(c.phase, c.current);
    inspect->answer = c.backend;
    daemon->observe(Context::background());
    // Exactly one event per tick, whatever the case.
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0], c.want);
    EXPECT_EQ(daemon->monitor, c.monitorAfter);
    // The lock is free again.
    ASSERT_TRUE(daemon->operation.tryLock());
    daemon->operation.release();
    // An unchanged next tick prints nothing; with the observation off it does
    // not even read the journal.
    daemon->observe(Context::background());
    // Still the one event from the first tick.
    EXPECT_EQ(events.size(), 1U);
  }
}

TEST_F(Observe, SkipsAndFailures) {
  // Held lock, observation off: the tick does nothing, not even a read.
  writeJournal("not json");
  ASSERT_TRUE(daemon->operation.tryLock());
  daemon->observe(Context::background());
  daemon->operation.release();
  daemon->monitor = false;
  daemon->observe(Context::background());
  // Neither skipped tick published or inspected anything.
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(inspect->inspected.empty());

  // An unreadable journal fails the tick; the next one tries again.
  daemon->monitor = true;
  daemon->observe(Context::background());
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].state, "recovery_required");
  // A journal read failure leaves observation on, unlike the inconsistent journals above.
  EXPECT_TRUE(daemon->monitor);

  // Services without inspection.
  journal("active", true);
  // The fixture's own services, which the test expects to lack inspection.
  daemon->Manager.services = services;
  events.clear();
  daemon->observe(Context::background());
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].message, "boot controller unavailable");

  // An inspection that outlives the tick's limit ends with the limit.
  daemon->Manager.services = inspect;
  inspect->waitForDeadline = true;
  events.clear();
  // Inspect sleeps up to 10 seconds; the 50 ms limit ends it, so the tick fails with the context's
  // error long before that.
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::milliseconds(50));
  daemon->observe(ctx);
  cancel();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].state, "recovery_required");
  // One inspection only, so the tick did not retry after the limit.
  EXPECT_EQ(inspect->inspected, std::vector<std::string>{release.name});
  // The lock is free even after a timed out inspection.
  ASSERT_TRUE(daemon->operation.tryLock());
  daemon->operation.release();
}

}  // namespace
}  // namespace zorv::manager
