// The boot commands over the Linux host and its stand-in systemctl.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/database/sqlite.hpp"
#include "runtime/manager/software/software_linux.hpp"
#include "runtime/manager/software/software_linux_test_support.hpp"
#include "runtime/manager/software/software_recovery_linux.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/hot_journal.hpp"
#include "tests/support/private_mounts.hpp"

namespace zorv::manager::testing {
namespace {

namespace sfs = std::filesystem;

// The constructor points every alias at b, while pend names a as current and before and b as
// candidate. Tests that end on a therefore show the aliases moving back.
struct BootLab {
  BootLab() {
    a = h.fakeRelease("0.47.33", "release a");
    b = h.fakeRelease("0.47.34", "release b");
    h.installFake(a);
    h.pointAliases(h.installFake(b));
    h.writeUnit();
  }
  // The health record describes release a, and buildId "build-7" is what a reinstalled a must
  // report to match it.
  void pend(std::string phase) const {
    SoftwareState state{.formatVersion = 1, .current = a.record};
    state.pending = SoftwareOperation{.requestId = "0d6f7c1e-3b2a-4c5d-8e9f-a0b1c2d3e4f5",
                                      .digest = std::string(64, 'd'),
                                      .phase = std::move(phase),
                                      .before = a.record,
                                      .candidate = b.record,
                                      .health = {.projectId = h.config.identity.projectId,
                                                 .profileId = h.config.identity.profileId,
                                                 .version = a.record.version,
                                                 .sha256 = a.record.sha256,
                                                 .state = "active",
                                                 .buildId = "build-7"}};
    h.writeJournal(state);
  }
  // Reads each alias's link text in the host's order; the tests compare it against three entries,
  // one per alias.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const std::string& alias : h.host->aliases) out.push_back(sfs::read_symlink(alias).string());
    return out;
  }
  // The journal is read as raw text so tests can compare it byte for byte before and after a call.
  std::string journal() const { return fs::testing::slurp(softwareJournalPath(h.paths.stateRoot)); }
  // The Runtime's archive, in a data directory made for it.
  std::string archive() const {
    // The data subdirectory is created first so SQLite can create the archive at the returned
    // path.
    sfs::create_directories(h.paths.runtimeDataRoot + "/data");
    return h.paths.runtimeDataRoot + "/data/archive.sqlite";
  }
  // The recovery unit may write the state root and the aliases, never the
  // Runtime data root: the recovery's error text, "" when it succeeded.
  std::string recoverOnReadOnlyDataRoot() {
    // Runs in a child so the read-only mount, made in the child's private mounts, stays out of the
    // test process; the error text travels back as a string.
    return zorv::testing::textInChild([&] {
      Status prepared = zorv::testing::readOnlyInPrivateMounts(h.paths.runtimeDataRoot);
      // Recovery runs only if the read-only mount was made; errorText gives "" on success.
      if (prepared) prepared = PrepareLinuxBootRecovery(h.updater, Context::background());
      return errorText(prepared);
    });
  }
  // The phase the journal's pending operation is in, "" without one.
  std::string pendingPhase() const {
    SoftwareState after;
    // A journal that fails to decode also reads as "", just like one with nothing pending.
    if (!json::decodeStrict(journal(), after) || !after.pending) return "";
    return after.pending->phase;
  }
  // Three copies of the release's executable: what targets() returns when every alias names that
  // release.
  std::vector<std::string> allOn(const SignedManager& release) const {
    return std::vector<std::string>(3, h.executableOf(release));
  }

  HostInstallation h;
  SignedManager a, b;
};

TEST(BootRecovery, AnInterruptedStartEndsOnTheBeforeRelease) {
  BootLab t;
  t.pend("starting");
  const std::string onA = t.h.executableOf(t.a);
  const std::string onB = t.h.executableOf(t.b);
  std::vector<std::string> aliasesAtWrite;
  // Captures the alias targets at the moment the journal is written, and still writes the document
  // so the journal on disk moves on.
  t.h.updater.write = [&](std::string_view path, std::string_view doc, mode_t mode) -> Status {
    aliasesAtWrite = t.targets();
    EXPECT_NE(doc.find("\"boot_recovery\""), std::string_view::npos);
    fs::testing::writeFile(std::string(path), std::string(doc), mode);
    return ok();
  };
  ASSERT_EQ(errorText(PrepareLinuxBootRecovery(t.h.updater, Context::background())), "");
  // The boot_recovery journal was written before any alias moved, since all three still named b
  // then.
  EXPECT_EQ(aliasesAtWrite, (std::vector<std::string>{onB, onB, onB}));
  EXPECT_EQ(t.targets(), (std::vector<std::string>{onA, onA, onA}));
  SoftwareState after;
  ASSERT_TRUE(json::decodeStrict(t.journal(), after));
  ASSERT_TRUE(after.pending);
  EXPECT_EQ(after.pending->phase, "boot_recovery");
}

TEST(BootRecovery, ReadsACleanlyClosedArchiveOnTheReadOnlyDataRootOfItsUnit) {
  BootLab t;
  t.pend("stopping");
  const std::string archive = t.archive();
  {
    auto made = database::OpenSQLite(archive, true);
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(made->exec(Context::background(), "CREATE TABLE t (x)"));
    made->close();
  }
  // No write-ahead log is left, so a reader on a read-only root has nothing to replay.
  ASSERT_FALSE(std::filesystem::exists(archive + "-wal"));

  // Recovery succeeds even though the unit cannot write the data root.
  ASSERT_EQ(t.recoverOnReadOnlyDataRoot(), "");
  EXPECT_EQ(t.pendingPhase(), "boot_recovery");
  EXPECT_EQ(t.targets(), t.allOn(t.a));
}

// A backend that died inside a rollback-journal transaction left a torn
// file and the pages to mend it in a hot journal, which only a writer can
// roll back: the unit cannot, and judges no release on what it would read.
TEST(BootRecovery, RefusesAnArchiveWithAHotJournalOnTheReadOnlyDataRoot) {
  BootLab t;
  t.pend("stopping");
  const std::string archive = t.archive();
  Status hot = zorv::testing::leaveHotRollbackJournal(archive);
  ASSERT_TRUE(hot) << hot.error().text();

  const std::string refusal = t.recoverOnReadOnlyDataRoot();
  // The refusal carries SQLite's read-only error: rolling back the hot journal needs a write.
  EXPECT_NE(refusal.find("attempt to write a readonly database"), std::string::npos) << refusal;
  EXPECT_TRUE(std::filesystem::exists(archive + "-journal"));
  // The operation waits in its phase with the aliases as they were.
  EXPECT_EQ(t.pendingPhase(), "boot_recovery");
  // Unlike the clean case, the aliases stay on the candidate b.
  EXPECT_EQ(t.targets(), t.allOn(t.b));
}

TEST(BootRecovery, ARollbackStartingItsServiceKeepsItsJournal) {
  BootLab t;
  t.pend("recovery_starting");
  // Captured first so the later success can be shown to leave the journal untouched.
  const std::string before = t.journal();
  // The rollback selected before ahead of this phase: aliases elsewhere are
  // no state it left.
  EXPECT_EQ(errorText(PrepareLinuxBootRecovery(t.h.updater, Context::background())),
            "Manager code alias differs from its software journal");
  // Pointing every alias at a, the before release, is the state this phase expects.
  t.h.pointAliases(t.h.executableOf(t.a));
  EXPECT_EQ(errorText(PrepareLinuxBootRecovery(t.h.updater, Context::background())), "");
  EXPECT_EQ(t.journal(), before);
}

TEST(BootRecovery, AfterAFailedRunOfItsUnitSoftwareRecoverBringsThePreviousManagerBack) {
  BootLab t;
  // Reinstalls a with buildId build-7 so its reported health matches the health pend records.
  t.h.installFake(t.a, {{"buildId", "build-7"}});
  t.pend("starting");
  // The service requires the recovery unit, whose first step, as far as it
  // matters here, takes the software lock without waiting.
  const std::string recoveryUnit = t.h.bin + "/" + std::string(kRecoveryService);
  fs::testing::writeFile(t.h.bin + "/" + kService, "Requires=" + std::string(kRecoveryService) +
                                                       "\nAfter=" + std::string(kRecoveryService) +
                                                       "\nExecStart=" + t.h.paths.daemonAlias + "\n");
  // flock -n fails when the lock is already held, so the active state checked below shows the unit
  // started while the software lock was free.
  fs::testing::writeFile(
      recoveryUnit, "ExecStart=/usr/bin/flock -n " + softwareLockPath(t.h.paths.stateRoot) + " /bin/true\n");
  // The recovery unit starts out failed; Recover has to start it again.
  fs::testing::writeFile(recoveryUnit + ".state", "ActiveState=failed\nSubState=failed\nMainPID=0\n");
  fs::testing::writeFile(t.h.bin + "/systemctl.scenario", "requires=1\n");

  SoftwareAnswer answer = t.h.updater.Recover(Context::background());
  ASSERT_EQ(errorText(answer.status), "");
  EXPECT_TRUE(answer.result.rolledBack);
  EXPECT_EQ(answer.result.health.sha256, t.a.record.sha256);
  EXPECT_NE(fs::testing::slurp(recoveryUnit + ".state").find("ActiveState=active"), std::string::npos);
  SoftwareState after;
  ASSERT_TRUE(json::decodeStrict(t.journal(), after));
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(after.current, t.a.record);
  ASSERT_EQ(after.receipts.size(), 1u);
  EXPECT_EQ(after.receipts[0].failure, "Interrupted Manager update recovered; previous code restored");
  // Once settled, nothing names the candidate any more.
  EXPECT_FALSE(std::filesystem::exists(t.h.paths.codeRoot + "/" + t.b.record.name));
  EXPECT_TRUE(std::filesystem::exists(t.h.executableOf(t.a)));
}

TEST(BootRecovery, ARunningServiceOrAForeignHostChangesNothing) {
  BootLab t;
  t.pend("stopping");
  // With the service active, prepare refuses before touching the journal or the aliases.
  t.h.setState("active", "running", 0);
  const std::string before = t.journal();
  EXPECT_EQ(errorText(PrepareLinuxBootRecovery(t.h.updater, Context::background())),
            "boot recovery requires the Manager service stopped");
  EXPECT_EQ(t.journal(), before);
  const std::string onB = t.h.executableOf(t.b);
  EXPECT_EQ(t.targets(), (std::vector<std::string>{onB, onB, onB}));

  // A host that is not the Linux one makes prepare and check each fail with its own message.
  t.h.updater.Host = std::make_shared<IdleSoftwareHost>();
  EXPECT_EQ(errorText(PrepareLinuxBootRecovery(t.h.updater, Context::background())),
            "Linux software recovery controller required");
  EXPECT_EQ(errorText(CheckLinuxBootRecovery(t.h.updater, Context::background())),
            "Linux software boot checker required");
}

TEST(BootRecovery, WithNothingPendingOnlyTheAliasesAreChecked) {
  BootLab t;
  // A journal with a current release and no pending operation.
  t.h.writeJournal({.formatVersion = 1, .current = t.a.record});
  const std::string before = t.journal();
  // The aliases still name b while the journal's current is a, so prepare refuses.
  EXPECT_EQ(errorText(PrepareLinuxBootRecovery(t.h.updater, Context::background())),
            "Manager code alias differs from its software journal");
  t.h.pointAliases(t.h.executableOf(t.a));
  EXPECT_EQ(errorText(PrepareLinuxBootRecovery(t.h.updater, Context::background())), "");
  EXPECT_EQ(t.journal(), before);
  // An ordinary start has nothing to confirm.
  EXPECT_EQ(errorText(CheckLinuxBootRecovery(t.h.updater, Context::background())), "");
}

}  // namespace
}  // namespace zorv::manager::testing
