// An update over the Linux host and its stand-ins, stopped after each of its
// durable steps, then brought back by the operator's recovery or by the
// next boot.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/managerwire/software.hpp"
#include "runtime/manager/software/software_linux_test_support.hpp"
#include "runtime/manager/software/software_recovery_linux.hpp"
#include "runtime/manager/software/software_update_fixture.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/restart_sweep.hpp"

namespace zorv::manager::testing {
namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;

// Release a runs as the service and is current; release b is offered as a
// signed upload whose scenario makes its staged copy serve this state root
// as b.
class CrashLab {
 public:
  CrashLab() {
    h.updater.timings.healthPoll = 10ms;
    h.updater.timings.exitPoll = 10ms;
    h.updater.timings.preflightPoll = 10ms;
    a = h.fakeRelease("0.47.33", "release a");
    h.installFake(a, {{"buildId", "b1"}});
    h.writeUnit();

    const Upload& upload =
        uploadOf("1.0.0", "stateRoot=" + h.paths.stateRoot + "\nprojectId=" + h.config.identity.projectId +
                              "\nprofileId=" + h.config.identity.profileId + "\nbuildId=b1\n");
    b = upload.release;
    archive = upload.archive;
    input = upload.input;
    input.expectedBinarySha256 = a.record.sha256;
    fs::testing::writeFile(h.config.inbox + "/" + input.package, archive, 0600);
  }

  // Release a current and running, with every alias on it, nothing staged
  // and no receipt: the state every row starts from.
  void reset() {
    // After each row the service runs the journal's current release.
    SoftwareState state;
    const bool onA = json::decodeStrict(fs::testing::slurp(softwareJournalPath(h.paths.stateRoot)), state) &&
                     state.current == a.record && h.unitState()["ActiveState"] == "active";
    if (!onA) {
      ASSERT_TRUE(managerSystemctl(h.tools, Context::background(), {"stop", kService}));
      h.pointAliases(h.executableOf(a));
      h.startService();
    }
    h.pointAliases(h.executableOf(a));
    h.writeJournal({.formatVersion = 1, .current = a.record});
    sfs::remove_all(h.paths.codeRoot + "/" + b.record.name);
  }

  std::string exeOf(const SoftwareRelease& r) const {
    return h.paths.codeRoot + "/" + r.name + "/zorv-runtime-manager";
  }

  SoftwareState journal() const {
    SoftwareState state;
    EXPECT_TRUE(json::decodeStrict(fs::testing::slurp(softwareJournalPath(h.paths.stateRoot)), state));
    return state;
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const std::string& alias : h.host->aliases) out.push_back(sfs::read_symlink(alias).string());
    return out;
  }

  // What a restart of the machine does: the service ends without being
  // asked to stop its backend, the recovery unit runs, the service starts
  // and its start-post step confirms the rollback.
  Status reboot() {
    ZORV_TRY(managerSystemctl(h.tools, Context::background(), {"stop", kService}));
    ZORV_TRY(PrepareLinuxBootRecovery(h.updater, Context::background()));
    ZORV_TRY(managerSystemctl(h.tools, Context::background(), {"start", kService}));
    ZORV_TRY(CheckLinuxBootRecovery(h.updater, Context::background()));
    // Without a rollback to confirm, nothing above waited for the service to
    // answer, and the checks that follow ask it.
    if (!h.awaitServiceAnswers()) return fail("the restarted Manager service never listened");
    return ok();
  }

  // The daemon's start-up sweep.
  void sweep() const { EXPECT_EQ(sweepAsARestartWould(h.config, h.paths), std::vector<std::string>{}); }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const std::string& dir : {softwareCachePath(h.paths.stateRoot), h.paths.codeRoot}) {
      if (!sfs::exists(dir)) continue;
      for (const auto& e : sfs::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        if (name.starts_with(".download-") || name.starts_with(".manager-self-test-") ||
            name.starts_with(".new-")) {
          out.push_back(name);
        }
      }
    }
    return out;
  }

  HostInstallation h;
  SignedManager a, b;
  std::string archive;
  managerwire::ManagerSoftwareUpdate input;
};

// The steps after which a restart finds something new: the journal or an
// alias replaced, and the directories staging makes (the upload's copy is
// there by the first of them).
bool worthACrash(const fs::testing::SeenStep& s, const std::string& journal,
                 const std::vector<std::string>& aliases) {
  if (s.step == fs::fault::Step::mkdir) {
    const std::string name = sfs::path(s.path).filename();
    return name.starts_with(".new-") || name.starts_with(".manager-self-test-");
  }
  return s.step == fs::fault::Step::rename &&
         (s.other == journal || std::find(aliases.begin(), aliases.end(), s.other) != aliases.end());
}

class SoftwareUpdateCrash : public ::testing::Test {
 protected:
  void SetUp() override { t.reset(); }

  // Stops the update after each of the rows from first to last (0: to its
  // end) in a child of its own; odd rows are then brought back by the
  // operator's recovery, even ones by a boot. Returns the steps of the
  // child that ran to the end, if one did.
  std::vector<fs::testing::SeenStep> crashRows(std::uint64_t first, std::uint64_t last) {
    bool wasPending = false;
    const std::string journal = softwareJournalPath(t.h.paths.stateRoot);
    fs::testing::CrashTable table{
        .prefix = t.h.tree.path(),
        .prepare = [&] { t.reset(); },
        .operation = [&] { return t.h.updater.Update(Context::background(), kUpdateId, t.input).status; },
        .recover = [&](const fs::testing::CrashRun& run) -> Status {
          const SoftwareState crashed = t.journal();
          wasPending = crashed.pending.has_value();
          std::set<std::string> named = {t.exeOf(crashed.current)};
          if (crashed.previous) named.insert(t.exeOf(*crashed.previous));
          if (crashed.pending) {
            named.insert(t.exeOf(crashed.pending->before));
            named.insert(t.exeOf(crashed.pending->candidate));
          }
          for (const std::string& target : t.targets()) {
            EXPECT_TRUE(named.contains(target)) << "row " << run.n << ": " << target;
          }
          for (const std::string& name : t.leftovers()) leftBehind.insert(name.substr(0, name.find('-', 1)));
          t.sweep();
          if (run.n % 2 == 0) return t.reboot();
          if (!wasPending) return ok();
          return t.h.updater.Recover(Context::background()).status;
        },
        .check = [&](const fs::testing::CrashRun& run) { checkRecovered(run, wasPending); },
        .childLimit = 60s,
        .firstStep = first,
        .lastStep = last,
        .rowAt = [&](const fs::testing::SeenStep& s) { return worthACrash(s, journal, t.h.host->aliases); },
    };
    auto steps = fs::testing::runCrashTable(table);
    EXPECT_TRUE(steps) << steps.error().text();
    return steps ? *steps : std::vector<fs::testing::SeenStep>{};
  }

  // What every restart must find: nothing pending, each alias on current,
  // current running with the project state the update recorded, no
  // staging leftover, and one receipt per outcome.
  void checkRecovered(const fs::testing::CrashRun& run, bool wasPending) {
    SCOPED_TRACE("row " + std::to_string(run.n));
    const SoftwareState after = t.journal();
    EXPECT_FALSE(after.pending);
    const std::string on = t.exeOf(after.current);
    EXPECT_EQ(t.targets(), (std::vector<std::string>{on, on, on}));
    auto health = t.h.host->Inspect(Context::background());
    ASSERT_TRUE(health) << health.error().text();
    EXPECT_EQ(health->sha256, after.current.sha256);
    EXPECT_EQ(health->state, "active");
    EXPECT_EQ(health->buildId, "b1");
    EXPECT_EQ(t.leftovers(), std::vector<std::string>{});
    if (after.current == t.b.record) {
      // The update ran to its end, or stopped right after the write that
      // completed it.
      EXPECT_EQ(run.error, std::nullopt);
      ASSERT_EQ(after.receipts.size(), 1u);
      EXPECT_TRUE(after.receipts[0].result.updated);
      EXPECT_EQ(after.previous, t.a.record);
      return;
    }
    EXPECT_TRUE(run.reached);
    EXPECT_EQ(after.current, t.a.record);
    ASSERT_EQ(after.receipts.size(), wasPending ? 1u : 0u);
    if (!wasPending) return;
    const SoftwareReceipt& r = after.receipts[0];
    EXPECT_EQ(r.requestId, kUpdateId);
    EXPECT_EQ(r.digest, softwareInputDigest(t.input));
    EXPECT_TRUE(r.result.rolledBack);
    EXPECT_EQ(r.result.health.sha256, t.a.record.sha256);
    EXPECT_EQ(r.failure, run.n % 2 == 0 ? "Interrupted Manager update recovered at boot"
                                        : "Interrupted Manager update recovered; previous code restored");
  }

  CrashLab t;
  // The kinds of staging leftover the stops found before the sweep.
  std::set<std::string> leftBehind;
};

// The rows: the new release directory and the self-test's workspace made
// (the upload's copy already there), then the journal in "prepared", with
// its last health, "stopping", "stopped", "selecting", the three aliases,
// "starting" and the receipt. A row costs a Manager stop and start or two,
// so the table is split, two rows a test.
TEST_F(SoftwareUpdateCrash, AStopWhileStagingLeavesWhatARestartSweeps) {
  crashRows(1, 2);
  EXPECT_EQ(leftBehind, (std::set<std::string>{".download", ".manager", ".new"}));
}

TEST_F(SoftwareUpdateCrash, AStopOncePreparedEndsOnTheRunningRelease) { crashRows(3, 4); }

TEST_F(SoftwareUpdateCrash, AStopAroundTheServiceStopEndsOnTheRunningRelease) { crashRows(5, 6); }

TEST_F(SoftwareUpdateCrash, AStopWhileSelectingEndsOnTheRunningRelease) { crashRows(7, 8); }

TEST_F(SoftwareUpdateCrash, AStopBetweenAliasSwitchesEndsOnTheRunningRelease) { crashRows(9, 10); }

TEST_F(SoftwareUpdateCrash, AStopWhileStartingOrAfterTheReceiptEndsOnOneRunningRelease) { crashRows(11, 12); }

// The row past the last: the update runs to its end and is checked as the
// rows are; its steps show where the rows lie.
TEST_F(SoftwareUpdateCrash, AnUpdateThatIsNotStoppedTakesTheRowsInOrder) {
  const std::vector<fs::testing::SeenStep> steps = crashRows(13, 0);
  const std::string journal = softwareJournalPath(t.h.paths.stateRoot);
  std::vector<std::string> rows;
  for (const fs::testing::SeenStep& s : steps) {
    if (!worthACrash(s, journal, t.h.host->aliases)) continue;
    rows.push_back(s.step == fs::fault::Step::mkdir ? sfs::path(s.path).filename().string().substr(0, 5)
                   : s.other == journal             ? "journal"
                                                    : s.other);
  }
  const std::vector<std::string>& aliases = t.h.host->aliases;
  EXPECT_EQ(rows,
            (std::vector<std::string>{".new-", ".mana", "journal", "journal", "journal", "journal", "journal",
                                      aliases[0], aliases[1], aliases[2], "journal", "journal"}));
}

}  // namespace
}  // namespace zorv::manager::testing
