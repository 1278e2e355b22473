/*
 * Tests the checks a Manager makes when it starts. StartupMode compares the running code's sha256
 * with the journal's pending operation and returns whether the Manager may only observe.
 * Unfinished service or native journals also force observe-only or stop the start. checkBoot
 * closes a "boot_recovery" operation only after it takes the software lock, rereads an unchanged
 * journal and proves health. softwareServiceRole accepts root only inside the cgroup of the
 * enrolled unit. The Startup fixture writes journals with a chosen phase.
 */
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/software/service_refresh_fixture.hpp"
#include "runtime/manager/software/software_recovery_linux.hpp"
#include "runtime/manager/software/software_update_fixture.hpp"
#include "tests/support/crash_table.hpp"

namespace zorv::manager::testing {
namespace {

using namespace std::chrono_literals;

class Startup : public UpdateLab {
 protected:
  // An empty phase writes a journal with no pending operation. Otherwise it writes an operation
  // moving from the bootstrap release to the 1.0.0 candidate, with health of the bootstrap release
  // in the given state.
  void pend(std::string phase, std::string state = "active") {
    SoftwareState journal{.formatVersion = 1, .current = s.bootstrap.record};
    if (!phase.empty()) {
      journal.pending = SoftwareOperation{.requestId = std::string(kUpdateId),
                                          .digest = std::string(64, 'd'),
                                          .phase = std::move(phase),
                                          .before = s.bootstrap.record,
                                          .candidate = uploadOf("1.0.0").release.record,
                                          .health = healthOf(s.bootstrap.record, std::move(state))};
    }
    s.writeJournal(journal);
  }
};

TEST_F(Startup, ThePhaseNamesTheCodeThatMayRunAndWhetherItOnlyObserves) {
  const std::string before = s.bootstrap.record.sha256;
  const std::string candidate = uploadOf("1.0.0").release.record.sha256;
  struct Case {
    std::string phase;
    std::string state;
    std::string running;
    bool observeOnly;
  };
  // Phases before the switch, plus both recovery phases, expect the previous code to be running;
  // "selecting" and "starting" expect the candidate. For example, "starting" with state "stopped"
  // expects the candidate and observe-only.
  const std::vector<Case> cases = {
      {"", "active", before, false},
      {"prepared", "active", before, true},
      {"stopping", "active", before, true},
      {"stopped", "active", before, true},
      {"recovering", "active", before, true},
      {"selecting", "active", candidate, false},
      {"starting", "active", candidate, false},
      {"starting", "stopped", candidate, true},
      {"boot_recovery", "active", before, false},
      {"recovery_starting", "stopped", before, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase + " " + c.state);
    pend(c.phase, c.state);
    auto mode = s.updater.StartupMode(c.running);
    ASSERT_TRUE(mode) << errorText(mode);
    EXPECT_EQ(*mode, c.observeOnly);
    // In every case the other of the two digests must be refused, so each phase accepts exactly
    // one release.
    const std::string other = c.running == before ? candidate : before;
    EXPECT_EQ(errorText(s.updater.StartupMode(other)),
              "running Manager code differs from the pending software operation");
  }
  // A digest belonging to neither release is refused as well.
  EXPECT_EQ(errorText(s.updater.StartupMode(std::string(64, 'e'))),
            "running Manager code differs from the pending software operation");
}

TEST_F(Startup, UnfinishedRefreshesOnlyLetItObserve) {
  pend("");
  const std::string data = s.paths.stateRoot + "/data/";
  writeUnfinishedServiceJournal(s, s.bootstrap.record);
  // value_or(false) turns an error into a failure here, so this passes only when observe-only is
  // returned as a value.
  EXPECT_EQ(s.updater.StartupMode(s.bootstrap.record.sha256).value_or(false), true);
  // One that cannot be judged stops the start.
  fs::testing::writeFile(data + "service-refresh.json", "{}", 0600);
  EXPECT_EQ(errorText(s.updater.StartupMode(s.bootstrap.record.sha256)),
            "invalid scoped service-template journal");
  std::filesystem::remove(data + "service-refresh.json");
  // A native journal that fails its reading checks stops the start.
  fs::testing::writeFile(data + "native-compatibility.json", "{}", 0600);
  EXPECT_EQ(errorText(s.updater.StartupMode(s.bootstrap.record.sha256)),
            "native compatibility journal scope differs");
}

TEST_F(Startup, TheBootCheckClosesOnlyAProvedBootRollback) {
  int proofs = 0;
  SoftwareHealth proved = healthOf(s.bootstrap.record);
  auto prove = [&](const Context&) -> Result<SoftwareHealth> {
    // Health proof fails on the first two attempts and succeeds from the third, so checkBoot must
    // poll.
    if (++proofs < 3) return fail("not yet");
    return proved;
  };

  // An ordinary start passes without the lock, which someone else holds.
  pend("starting");
  auto held = lockfile::CreateLockFile(softwareLockPath(s.paths.stateRoot));
  ASSERT_TRUE(held);
  // A "starting" operation needs no boot check: checkBoot succeeds without the lock and never
  // calls prove.
  EXPECT_EQ(errorText(s.updater.checkBoot(Context::background(), prove)), "");
  EXPECT_EQ(proofs, 0);
  // "boot_recovery" needs the lock, so the lock held above makes checkBoot refuse.
  pend("boot_recovery");
  EXPECT_EQ(errorText(s.updater.checkBoot(Context::background(), prove)),
            "another Manager software operation is running");
  // Replacing the Result drops the held lock, freeing it for the checks that follow.
  held = fail("released");

  SoftwareHealth needsRecovery = proved;
  needsRecovery.state = "recovery_required";
  // A 300ms window polled every 10ms, so that cases that are never proved end quickly.
  s.updater.timings.serviceHealth = 300ms;
  s.updater.timings.healthPoll = 10ms;
  struct Case {
    std::string name;
    SoftwareHealth health;
    std::string error;
  };
  SoftwareHealth otherBuild = proved;
  otherBuild.buildId = "build-8";
  for (const Case& c : std::vector<Case>{
           {"another build", otherBuild, "boot rollback Manager health not verified"},
           {"recovery required", needsRecovery, "project recovery required after Manager boot rollback"}}) {
    SCOPED_TRACE(c.name);
    proofs = 0;
    proved = c.health;
    const std::string bytes = journalBytes();
    EXPECT_EQ(errorText(s.updater.checkBoot(Context::background(), prove)), c.error);
    // A failed proof leaves the journal byte for byte unchanged.
    EXPECT_EQ(journalBytes(), bytes);
  }

  proofs = 0;
  proved = healthOf(s.bootstrap.record);
  ASSERT_EQ(errorText(s.updater.checkBoot(Context::background(), prove)), "");
  // The third attempt was the first success, so polling stopped there.
  EXPECT_EQ(proofs, 3);
  SoftwareState after = journal();
  EXPECT_FALSE(after.pending);
  ASSERT_EQ(after.receipts.size(), 1u);
  EXPECT_EQ(after.receipts[0],
            (SoftwareReceipt{.requestId = std::string(kUpdateId),
                             .digest = std::string(64, 'd'),
                             .result = {.updated = false, .rolledBack = true, .health = proved},
                             .failure = "Interrupted Manager update recovered at boot"}));
}

// Each case rewrites the journal right after the lock step, giving a "recovery_starting" operation
// or none at all. checkBoot must then notice the change under the lock.
TEST_F(Startup, ABootCheckWhoseOperationChangedBeforeItsLockConfirmsNothing) {
  // The journal is read once without the lock and once under it; another
  // software command may close or move the operation in between.
  for (const std::string phase : {"recovery_starting", ""}) {
    SCOPED_TRACE(phase);
    pend("boot_recovery");
    int proofs = 0;
    auto prove = [&](const Context&) -> Result<SoftwareHealth> {
      ++proofs;
      return healthOf(s.bootstrap.record);
    };
    std::string changed;
    Status checked;
    // afterStep runs after the one step stepsOf records on paths under the lock prefix, which
    // falls between the unlocked read and the locked read.
    auto steps = fs::testing::stepsOf({.prefix = softwareLockPath(s.paths.stateRoot),
                                       .afterStep =
                                           [&](std::uint64_t) {
                                             pend(phase);
                                             changed = journalBytes();
                                           }},
                                      [&] { checked = s.updater.checkBoot(Context::background(), prove); });
    ASSERT_TRUE(steps) << steps.error().text();
    ASSERT_EQ(steps->size(), 1u);
    EXPECT_EQ(errorText(checked), "boot recovery operation changed");
    // No proof is attempted and the changed journal is left as written, with nothing confirmed or
    // closed.
    EXPECT_EQ(proofs, 0);
    EXPECT_EQ(journalBytes(), changed);
  }
}

TEST(SoftwareServiceRole, OnlyRootInsideItsOwnUnitsGroup) {
  const std::string unit = "zorv-runtime-manager.service";
  const std::string refused = "software boot command is restricted to its enrolled systemd service";
  struct Case {
    std::string cgroup;
    std::string error;
  };
  // The unit must be a whole path element: a sub-cgroup such as "/start-post" is accepted, but
  // "services" and "serviced/x" are not. A numbered v1 hierarchy line naming the unit is accepted
  // even when the unified "0::" line names another slice. A non-numeric hierarchy id, another unit
  // or empty text is refused.
  const std::vector<Case> cases = {
      {"0::/system.slice/zorv-runtime-manager.service\n", ""},
      {"0::/system.slice/zorv-runtime-manager.service/start-post\n", ""},
      {"12:pids:/system.slice/zorv-runtime-manager.service\n0::/user.slice\n", ""},
      {"0::/system.slice/zorv-runtime-manager.services\n", refused},
      {"0::/system.slice/zorv-runtime-manager.serviced/x\n", refused},
      {"x:/system.slice/zorv-runtime-manager.service\n", refused},
      {"0::/system.slice/zorv-runtime-manager-recovery.service\n", refused},
      {"", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cgroup);
    EXPECT_EQ(errorText(softwareServiceRole(unit, 0, [&] { return Result<std::string>(c.cgroup); })),
              c.error);
  }
  bool read = false;
  auto reading = [&] {
    read = true;
    return Result<std::string>("0::/system.slice/zorv-runtime-manager.service\n");
  };
  // A non-root uid, or a unit name other than the main or recovery unit, is refused before the
  // cgroup is read; `read` stays false to prove it.
  for (const auto& [name, uid] : std::vector<std::pair<std::string, uid_t>>{
           {"zorv-runtime-manager.service", 1000}, {"zorv-runtime-manager-x.service", 0}, {"", 0}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(errorText(softwareServiceRole(name, uid, reading)), "trusted software service role required");
  }
  EXPECT_FALSE(read);
  // The recovery unit with uid 0 passes the name check, and the reader's own error is returned
  // unchanged.
  EXPECT_EQ(errorText(softwareServiceRole("zorv-runtime-manager-recovery.service", 0,
                                          [] { return Result<std::string>(fail("read refused")); })),
            "read refused");
  // This test does not run inside the unit.
  EXPECT_EQ(errorText(RequireSoftwareServiceRole(unit)), refused);
}

}  // namespace
}  // namespace zorv::manager::testing
