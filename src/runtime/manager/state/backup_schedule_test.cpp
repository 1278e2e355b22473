/*
 * Tests the automatic backup schedule from its JSON form up to whole attempts and crash recovery.
 * The first tests treat encoding, the UTC-day due rule and the status helpers as pure functions.
 * ScheduleTest drives the reader, start-up recovery and attempts over a boot fixture. Its doubles
 * record service calls, its fake clock sets the Manager's time, and its wrapped write counts each
 * document write and can fail a chosen one. RealStateTest repeats attempts over a SQLite-backed
 * state controller. Crash tables stop an attempt at each durable step and check that the next
 * start leaves a readable record that is interrupted, or completed with its snapshot.
 */
#include "runtime/manager/state/backup_schedule.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/time/clock.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "core/managerwire/wire_test_support.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/state/state_verify.hpp"
#include "runtime/manager/state/state_workspace.hpp"
#include "tests/support/boot_fixture.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/instant.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/state_doubles.hpp"

namespace zorv::manager {
namespace {

using managerwire::testing::kUuid;
using managerwire::testing::roundTrip;

// The encoded zero time. Each never-set time field appears in the text as this value instead of
// being left out.
constexpr std::string_view kZero = "0001-01-01T00:00:00Z";

using zorv::testing::at;

TEST(AutomaticBackupStatusRecord, NeverSetTimesAreWrittenAsTheZeroTime) {
  const std::string golden = fmt::format(
      R"({{"enabled":true,"state":"idle","lastAttemptAt":"{0}","lastSuccessAt":"{0}","nextAttemptAt":"{0}"}})",
      kZero);
  AutomaticBackupStatus s = roundTrip<AutomaticBackupStatus>(golden);
  // A zero time in the text decodes to an Instant that reports isZero.
  EXPECT_TRUE(s.lastAttemptAt.isZero());
}

TEST(AutomaticBackupStatusRecord, CompletedAttemptKeepsTimesAndSnapshot) {
  AutomaticBackupStatus s = roundTrip<AutomaticBackupStatus>(
      R"({"enabled":true,"state":"completed","attemptId":")" + kUuid +
      R"(","lastAttemptAt":"2026-12-14T10:00:00.5Z","lastSuccessAt":"2026-12-14T10:00:01.123456789Z",)"
      R"("nextAttemptAt":"0001-01-01T00:00:00Z","snapshot":{"id":")" +
      kUuid + R"(","sha256":")" + std::string(64, 'a') +
      R"(","schemaVersion":1},"failureCode":"runtime_backup_failed",)"
      R"("retentionFailureCode":"runtime_backup_retention_failed"})");
  // Fractional seconds keep all nine digits; they are not rounded to the second.
  EXPECT_EQ(s.lastSuccessAt.nanosecond(), 123456789);
}

TEST(AutomaticBackupStatusRecord, TimesThatAreNoTimesAreRefused) {
  // A quoted word and a bare number are refused as times. null is accepted and leaves the field
  // zero.
  for (std::string_view bad : {R"("yesterday")", "0", "null"}) {
    AutomaticBackupStatus s;
    const std::string doc = std::string(R"({"enabled":true,"state":"failed","lastAttemptAt":)") +
                            std::string(bad) +
                            fmt::format(R"(,"lastSuccessAt":"{0}","nextAttemptAt":"{0}"}})", kZero);
    Status st = json::decodeStrict(doc, s);
    // null leaves the member at its zero value, as for every member.
    EXPECT_EQ(bool(st), bad == "null") << doc;
  }
}

TEST(AutomaticBackupStatusRecord, UnreadableScheduleIsReportedAsFailedWithZeroTimes) {
  // Field order follows jsonFields. attemptId, snapshot and retentionFailureCode are omitted
  // because they are empty, while the three zero times are still written.
  EXPECT_EQ(json::encode(unreadableBackupSchedule()),
            fmt::format(R"({{"enabled":true,"state":"failed","lastAttemptAt":"{0}","lastSuccessAt":"{0}",)"
                        R"("nextAttemptAt":"{0}","failureCode":"runtime_backup_schedule_invalid"}})",
                        kZero));
}

TEST(AutomaticBackupStatusRecord, RememberedFailureReplacesOnlyRunningAndIdle) {
  struct Case {
    std::string state;
    std::string remembered;
    std::string wantState;
    std::string wantCode;
  };
  // The last case shows that an empty remembered code leaves even a running record unchanged. The
  // completed and interrupted cases keep their own code.
  const Case cases[] = {
      {"running", "runtime_backup_outcome_unconfirmed", "failed", "runtime_backup_outcome_unconfirmed"},
      {"idle", "runtime_backup_recovery_failed", "failed", "runtime_backup_recovery_failed"},
      {"completed", "runtime_backup_outcome_unconfirmed", "completed", "runtime_backup_failed"},
      {"interrupted", "runtime_backup_outcome_unconfirmed", "interrupted", "runtime_backup_failed"},
      {"running", "", "running", "runtime_backup_failed"},
  };
  for (const Case& c : cases) {
    AutomaticBackupStatus in{.enabled = true, .state = c.state, .failureCode = "runtime_backup_failed"};
    AutomaticBackupStatus out = withRememberedBackupFailure(in, c.remembered);
    EXPECT_EQ(out.state, c.wantState) << c.state << "/" << c.remembered;
    EXPECT_EQ(out.failureCode, c.wantCode) << c.state << "/" << c.remembered;
  }
}

TEST(BackupDay, IsTheUtcDateOfTheInstant) {
  // Offsets are converted to UTC before the date is taken. For example, 01:30 at +02:00 is 23:30
  // UTC on the previous day.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2026-12-14T23:59:59.999999999Z", "2026-12-14"},
      {"2026-12-15T01:30:00+02:00", "2026-12-14"},
      {"2026-12-14T22:30:00-03:00", "2026-12-15"},
      {"0001-01-01T00:00:00Z", "0001-01-01"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(backupDay(at(t)), want) << t;
}

TEST(AutomaticBackupDue, OneSuccessPerUtcDayAndNoAttemptBeforeItsTime) {
  struct Case {
    std::string name;
    bool enabled;
    std::string lastSuccessAt;  // empty: never
    std::string nextAttemptAt;  // empty: zero
    std::string now;
    bool due;
  };
  // Boundaries: a success at 23:59 UTC is followed by a due attempt at midnight, a retry time
  // equal to now is due, and one millisecond before it is not.
  const Case cases[] = {
      {"disabled", false, "", "", "2026-12-14T10:00:00Z", false},
      {"never succeeded, no limit", true, "", "", "2026-12-14T10:00:00Z", true},
      {"success today", true, "2026-12-14T02:00:00Z", "", "2026-12-14T23:59:59.999Z", false},
      {"success today, written with an offset", true, "2026-12-15T00:30:00+02:00", "", "2026-12-14T23:00:00Z",
       false},
      {"success 23:59 yesterday, now midnight", true, "2026-12-13T23:59:00Z", "", "2026-12-14T00:00:00Z",
       true},
      {"retry ahead", true, "", "2026-12-14T10:15:00Z", "2026-12-14T10:14:59.999Z", false},
      {"retry reached", true, "", "2026-12-14T10:15:00Z", "2026-12-14T10:15:00Z", true},
      {"retry behind", true, "2026-12-13T10:00:00Z", "2026-12-14T09:00:00Z", "2026-12-14T10:00:00Z", true},
      {"retry behind but success today", true, "2026-12-14T01:00:00Z", "2026-12-14T09:00:00Z",
       "2026-12-14T10:00:00Z", false},
  };
  for (const Case& c : cases) {
    // Identity and format are left empty, since the due rule reads only the status.
    backupSchedule r{.formatVersion = 1, .identity = {}, .status = {.enabled = c.enabled, .state = "failed"}};
    if (!c.lastSuccessAt.empty()) r.status.lastSuccessAt = at(c.lastSuccessAt);
    if (!c.nextAttemptAt.empty()) r.status.nextAttemptAt = at(c.nextAttemptAt);
    EXPECT_EQ(automaticBackupDue(at(c.now), r), c.due) << c.name;
  }
}

// A Manager over recording doubles whose clock the test moves, with one
// compiled release selected and running admitted unless a case says
// otherwise; every document write is counted and can be failed.
class ScheduleTest : public testing::BootFixture {
 protected:
  void SetUp() override {
    BootFixture::SetUp();
    clock.set(at("2026-12-14T10:00:00Z"));
    // Every Manager a test uses goes through observed, so writes and failWrite cover all document
    // writes.
    bm = observed(bm);
    for (const char* dir : {"/data", "/cache", "/backups"})
      std::filesystem::create_directories(config.stateRoot + dir);
  }

  Manager observed(Manager made) {
    made.now = [this] { return clock.now(); };
    made.write = [this, inner = made.write](std::string_view path, std::string_view encoded, mode_t mode,
                                            std::size_t limit) -> Status {
      ++writes;
      // writes is incremented before the comparison, so failWrite = n fails the n-th write and 0
      // fails none. The failing write never reaches the file.
      if (failWrite == writes) return fail("injected write failure");
      return inner(path, encoded, mode, limit);
    };
    return made;
  }

  [[nodiscard]] std::string path() const { return backupSchedulePath(config); }
  [[nodiscard]] bool exists() const { return std::filesystem::exists(path()); }
  [[nodiscard]] std::string bytes() const { return fs::testing::slurp(path()); }
  [[nodiscard]] backupSchedule onDisk() const {
    backupSchedule r;
    EXPECT_TRUE(json::decodeStrict(bytes(), r)) << bytes();
    return r;
  }
  void put(const backupSchedule& r) const { fs::testing::writeFile(path(), json::encode(r, true)); }
  // A valid record of the given phase whose attempt started 24 hours before the fixture's clock.
  // Tests edit it to build each case.
  [[nodiscard]] backupSchedule record(std::string phase) const {
    return {.formatVersion = 1,
            .identity = config.identity,
            .status = {.enabled = true,
                       .state = std::move(phase),
                       .attemptId = kUuid,
                       .lastAttemptAt = at("2026-12-13T10:00:00Z")}};
  }
  [[nodiscard]] static Snapshot snapshot() {
    // A snapshot reference that passes validation: a UUID id, 64 lower-case hex characters and
    // schema 1.
    return {.id = "2f1e4c9a-8b7d-4e6f-9a1b-3c5d7e9f1a2b", .sha256 = std::string(64, 'c'), .schemaVersion = 1};
  }
  void layWorkspaceRecord(std::string_view text) const {
    fs::testing::writeFile(config.stateRoot + "/data/snapshot-workspace.json", std::string(text));
  }

  time::FakeClock clock;
  int writes = 0;
  int failWrite = 0;
};

TEST_F(ScheduleTest, WrittenRecordIsIndentedPrivateAndLeavesOutWhatIsEmpty) {
  backupSchedule r{
      .formatVersion = 1, .identity = config.identity, .status = {.enabled = true, .state = "failed"}};
  // Goes through the Manager's own writeJSON with the mode and limit the schedule code uses.
  ASSERT_TRUE(bm.writeJSON(path(), r, 0600, kBackupScheduleLimit));
  // Identity and status are embedded flat beside formatVersion, two-space indented, with a
  // trailing newline.
  EXPECT_EQ(bytes(), fmt::format(R"({{
  "formatVersion": 1,
  "projectId": "{1}",
  "profileId": "{2}",
  "enabled": true,
  "state": "failed",
  "lastAttemptAt": "{0}",
  "lastSuccessAt": "{0}",
  "nextAttemptAt": "{0}"
}}
)",
                                 kZero, config.identity.projectId, config.identity.profileId));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // Only the permission bits are compared; the file type bits are masked off.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ScheduleTest, ReadingRefusesRecordsOfAnotherScopePhaseOrIdentity) {
  struct Case {
    std::string name;
    std::function<void(backupSchedule&)> edit;  // none: no file
    bool flag = true;
    std::string wantError;  // empty: read
  };
  const std::string scope = "automatic backup schedule scope invalid";
  const std::string phase = "automatic backup schedule phase invalid";
  const std::string identity = "automatic backup schedule identity invalid";
  // Each case starts from a valid completed record and changes one thing, except the flag case,
  // which changes only the caller's argument.
  const Case cases[] = {
      {"valid", [](backupSchedule&) {}, true, ""},
      {"braced attempt id", [](backupSchedule& r) { r.status.attemptId = "{" + kUuid + "}"; }, true, ""},
      {"with snapshot", [](backupSchedule& r) { r.status.snapshot = snapshot(); }, true, ""},
      {"flag false", [](backupSchedule&) {}, false, scope},
      {"enabled false", [](backupSchedule& r) { r.status.enabled = false; }, true, scope},
      {"format 2", [](backupSchedule& r) { r.formatVersion = 2; }, true, scope},
      {"other project", [](backupSchedule& r) { r.identity.projectId = "other"; }, true, scope},
      {"other profile", [](backupSchedule& r) { r.identity.profileId = "other"; }, true, scope},
      {"idle on disk", [](backupSchedule& r) { r.status.state = "idle"; }, true, phase},
      {"unknown phase", [](backupSchedule& r) { r.status.state = "paused"; }, true, phase},
      {"phase before identity", [](backupSchedule& r) { r.status.state = "x", r.status.attemptId = ""; },
       true, phase},
      {"no attempt id", [](backupSchedule& r) { r.status.attemptId = ""; }, true, identity},
      {"attempt id not a UUID", [](backupSchedule& r) { r.status.attemptId = "attempt-1"; }, true, identity},
      {"zero lastAttemptAt", [](backupSchedule& r) { r.status.lastAttemptAt = {}; }, true, identity},
      {"snapshot id",
       [](backupSchedule& r) {
         r.status.snapshot = Snapshot{"b1", std::string(64, 'c'), 1};
       },
       true, identity},
      {"snapshot sha upper case",
       [](backupSchedule& r) {
         r.status.snapshot = Snapshot{kUuid, std::string(64, 'C'), 1};
       },
       true, identity},
      {"snapshot sha short",
       [](backupSchedule& r) {
         r.status.snapshot = Snapshot{kUuid, "cc", 1};
       },
       true, identity},
      {"snapshot schema 2",
       [](backupSchedule& r) {
         r.status.snapshot = Snapshot{kUuid, std::string(64, 'c'), 2};
       },
       true, identity},
  };
  for (const Case& c : cases) {
    backupSchedule r = record("completed");
    c.edit(r);
    put(r);
    Result<backupSchedule> read = readBackupSchedule(c.flag, config);
    if (c.wantError.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().text();
      // A record that reads back equals the one written, so a braced UUID is kept exactly as
      // stored.
      EXPECT_EQ(*read, r) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().text(), c.wantError) << c.name;
    }
  }
  // Malformed files. All except the empty one fail to decode and report the scope error.
  for (std::string_view text : {"", "{", R"({"formatVersion":1,"extra":1})", "[]"}) {
    fs::testing::writeFile(path(), std::string(text));
    Result<backupSchedule> read = readBackupSchedule(true, config);
    ASSERT_FALSE(read) << text;
    // An empty file is no bounded file; the others do not decode.
    if (!text.empty()) {
      EXPECT_EQ(read.error().text(), scope) << text;
    }
  }
}

TEST_F(ScheduleTest, MissingRecordIsTheIdleDefaultWithTheGivenFlag) {
  for (bool flag : {true, false}) {
    Result<backupSchedule> read = readBackupSchedule(flag, config);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, (backupSchedule{.formatVersion = 1,
                                     .identity = config.identity,
                                     .status = {.enabled = flag, .state = "idle"}}));
  }
  // Another read error is no default.
  std::filesystem::create_directories(path());
  EXPECT_FALSE(readBackupSchedule(true, config));
}

TEST_F(ScheduleTest, ReportedStatusNeverFails) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    bool plain = true;
    AutomaticBackupStatus want;
  };
  backupSchedule completed = record("completed");
  completed.status.snapshot = snapshot();
  // Expected result when the workspace record is bad: the completed record's fields are kept, with
  // phase and code replaced.
  AutomaticBackupStatus workspaceInvalid = completed.status;
  workspaceInvalid.state = "failed";
  workspaceInvalid.failureCode = "runtime_backup_workspace_invalid";
  // The results cover all of automaticBackupStatus's outcomes: the record as read, the idle
  // default with either flag, unreadable, and workspace-invalid. The schedule error takes
  // precedence over a workspace error.
  const Case cases[] = {
      {"record as it is", [&] { put(completed); }, true, completed.status},
      {"no record", [] {}, true, {.enabled = true, .state = "idle"}},
      {"no record, wrapped controller", [] {}, false, {.enabled = false, .state = "idle"}},
      {"record, wrapped controller", [&] { put(completed); }, false, unreadableBackupSchedule()},
      {"unreadable record", [&] { fs::testing::writeFile(path(), "{}"); }, true, unreadableBackupSchedule()},
      {"unreadable workspace record",
       [&] {
         put(completed);
         layWorkspaceRecord("{}");
       },
       true, workspaceInvalid},
      {"unreadable record and workspace",
       [&] {
         fs::testing::writeFile(path(), "{}");
         layWorkspaceRecord("{}");
       },
       true, unreadableBackupSchedule()},
  };
  for (const Case& c : cases) {
    // The record and the workspace record are cleared so each case starts from nothing.
    std::filesystem::remove(path());
    std::filesystem::remove(config.stateRoot + "/data/snapshot-workspace.json");
    c.prepare();
    Manager manager = c.plain ? bm : withServices(boot);
    // ForwardingState wraps the same state but is not a PlainStateController, so the enabled flag
    // is false.
    if (!c.plain) manager.state = std::make_shared<testing::ForwardingState>(state);
    EXPECT_EQ(automaticBackupStatus(manager), c.want) << c.name;
  }
}

TEST_F(ScheduleTest, RecoverySettlesARecordLeftRunning) {
  const time::Instant now = clock.now();
  struct Case {
    std::string name;
    std::function<void(backupSchedule&)> edit;
    std::string wantState;
    std::string wantFailure;
    std::string wantRetention;
    time::Instant wantNext;
  };
  // Each case edits a running record. The expectations cover success before the attempt, a success
  // time with no snapshot, and equal times, which count because the comparison is >=.
  const Case cases[] = {
      {"no success in the attempt", [](backupSchedule&) {}, "interrupted", "runtime_backup_interrupted", "",
       now},
      {"success of an earlier attempt",
       [](backupSchedule& r) {
         r.status.snapshot = snapshot();
         r.status.lastSuccessAt = r.status.lastAttemptAt - std::chrono::hours(24);
       },
       "interrupted", "runtime_backup_interrupted", "", now},
      {"success time without snapshot",
       [](backupSchedule& r) { r.status.lastSuccessAt = r.status.lastAttemptAt + std::chrono::seconds(5); },
       "interrupted", "runtime_backup_interrupted", "", now},
      {"success of this attempt",
       [](backupSchedule& r) {
         r.status.snapshot = snapshot();
         r.status.lastSuccessAt = r.status.lastAttemptAt + std::chrono::seconds(5);
         r.status.failureCode = "runtime_backup_failed";
         // These stale values show that settling to completed clears failureCode and
         // nextAttemptAt.
         r.status.nextAttemptAt = r.status.lastAttemptAt;
       },
       "completed",
       "",
       "runtime_backup_retention_interrupted",
       {}},
      {"success at the attempt's very instant",
       [](backupSchedule& r) {
         r.status.snapshot = snapshot();
         r.status.lastSuccessAt = r.status.lastAttemptAt;
       },
       "completed",
       "",
       "runtime_backup_retention_interrupted",
       {}},
  };
  for (const Case& c : cases) {
    backupSchedule r = record("running");
    c.edit(r);
    put(r);
    ASSERT_TRUE(recoverAutomaticBackup(bm)) << c.name;
    backupSchedule want = r;
    want.status.state = c.wantState;
    want.status.failureCode = c.wantFailure;
    want.status.retentionFailureCode = c.wantRetention;
    want.status.nextAttemptAt = c.wantNext;
    EXPECT_EQ(onDisk(), want) << c.name;
  }
  // Records that are not running are left byte for byte unchanged and are not written at all.
  for (std::string phase : {"completed", "failed", "interrupted"}) {
    backupSchedule r = record(phase);
    r.status.failureCode = "runtime_backup_failed";
    put(r);
    const std::string before = bytes();
    const int writesBefore = writes;
    ASSERT_TRUE(recoverAutomaticBackup(bm)) << phase;
    EXPECT_EQ(bytes(), before) << phase;
    EXPECT_EQ(writes, writesBefore) << phase;
  }
  // A missing record stays missing; recovery does not create the idle default on disk.
  std::filesystem::remove(path());
  ASSERT_TRUE(recoverAutomaticBackup(bm));
  EXPECT_FALSE(exists());
}

TEST_F(ScheduleTest, RecoveryClearsTheWorkspaceFirstAndReturnsItsErrors) {
  // A workspace left behind goes even when the record then fails to read.
  Result<BegunWorkspace> begun = beginSnapshotWorkspace(config, true);
  ASSERT_TRUE(begun) << begun.error().text();
  fs::testing::writeFile(path(), "{}");
  Status recovered = recoverAutomaticBackup(bm);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().text(), "automatic backup schedule scope invalid");
  EXPECT_FALSE(std::filesystem::exists(begun->scratchDir));
  EXPECT_FALSE(std::filesystem::exists(config.stateRoot + "/data/snapshot-workspace.json"));

  // An unreadable workspace record stops it before the record is touched.
  put(record("running"));
  const std::string before = bytes();
  // A workspace record that cannot be read stops recovery before the schedule is read or written.
  layWorkspaceRecord("{}");
  recovered = recoverAutomaticBackup(bm);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().text(), "invalid state backup workspace; investigation required");
  EXPECT_EQ(bytes(), before);
  std::filesystem::remove(config.stateRoot + "/data/snapshot-workspace.json");

  // The write's own failure is the result.
  failWrite = writes + 1;
  recovered = recoverAutomaticBackup(bm);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().text(), "injected write failure");
  EXPECT_EQ(bytes(), before);
}

TEST_F(ScheduleTest, RecoveryLeavesAWrappedControllerAlone) {
  // Recovery returns ok for a wrapped controller but touches neither the record nor the workspace,
  // and writes nothing.
  Manager wrapped = observed(withServices(boot));
  wrapped.state = std::make_shared<testing::ForwardingState>(state);
  Result<BegunWorkspace> begun = beginSnapshotWorkspace(config, true);
  ASSERT_TRUE(begun) << begun.error().text();
  put(record("running"));
  const std::string before = bytes();
  ASSERT_TRUE(recoverAutomaticBackup(wrapped));
  EXPECT_EQ(bytes(), before);
  EXPECT_TRUE(std::filesystem::exists(begun->scratchDir));
  EXPECT_EQ(writes, 0);
}

// One attempt: the record on disk afterwards and the calls the doubles saw.
TEST_F(ScheduleTest, AttemptWritesEveryOutcomeOnceItRuns) {
  const auto retry = std::chrono::minutes(15);
  const time::Instant now = clock.now();
  // The expected nextAttemptAt after a failed or interrupted attempt: the clock's now plus the
  // 15-minute retry.
  const time::Instant later = now + retry;
  struct Want {
    std::string state;
    std::string failureCode;
    std::string retentionCode;
    time::Instant nextAttemptAt;
    bool snapshot = false;
  };
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string wantError;     // empty: success
    std::optional<Want> want;  // none: the record is untouched
    std::vector<std::string> wantCalls;
  };
  const std::string waits = "automatic backup waits for an active Runtime";
  const std::string live = "selected live Runtime required for automatic backup";
  const std::vector<std::string> inspected = {"Inspect"};
  // Each case lists the error, the record left on disk and the service calls made. The software
  // and selection checks run before Inspect, so they record no calls.
  const Case cases[] = {
      {"success", [] {}, "", Want{"completed", "", "", {}, true}, {"Inspect", "SnapshotLive", "Prune"}},
      {"software update pending",
       [&] { fs::testing::writeFile(config.stateRoot + "/data/software-state.json", "{}"); },
       "Manager software update prevents automatic backup",
       Want{"failed", "runtime_backup_failed", "", later},
       {}},
      {"no release selected",
       [&] { std::filesystem::remove(bm.journalPath()); },
       live,
       Want{"failed", "runtime_backup_failed", "", later},
       {}},
      {"backend stopped", [&] { boot->plain().setWorld({}); }, waits,
       Want{"failed", "runtime_backup_failed", "", later}, inspected},
      {"backend not admitted", [&] { run(false); }, waits, Want{"failed", "runtime_backup_failed", "", later},
       inspected},
      {"backend suspended", [&] { boot->maintenanceSuspended = true; }, waits,
       Want{"failed", "runtime_backup_failed", "", later}, inspected},
      {"inspection fails", [&] { log->failures.emplace("Inspect", Error::msg("inspect broke")); },
       "inspect broke", Want{"failed", "runtime_backup_failed", "", later}, inspected},
      {"backup fails",
       [&] { log->failures.emplace("SnapshotLive", Error::msg("disk full")); },
       "disk full",
       Want{"failed", "runtime_backup_failed", "", later},
       {"Inspect", "SnapshotLive"}},
      {"backup cancelled",
       [&] { log->failures.emplace("SnapshotLive", ErrCanceled().wrap("reading archive")); },
       "reading archive: context canceled",
       Want{"interrupted", "runtime_backup_interrupted", "", later},
       {"Inspect", "SnapshotLive"}},
      {"backup timed out",
       [&] { log->failures.emplace("SnapshotLive", ErrDeadlineExceeded().wrap("dumping")); },
       "dumping: context deadline exceeded",
       Want{"interrupted", "runtime_backup_interrupted", "", later},
       {"Inspect", "SnapshotLive"}},
      {"backup fails with a text that reads like a cancellation",
       [&] { log->failures.emplace("SnapshotLive", Error::msg("context canceled")); },
       "context canceled",
       Want{"failed", "runtime_backup_failed", "", later},
       {"Inspect", "SnapshotLive"}},
      {"retention fails",
       [&] { log->failures.emplace("Prune", Error::msg("a backup needs investigation")); },
       "",
       Want{"completed", "", "runtime_backup_retention_failed", {}, true},
       {"Inspect", "SnapshotLive", "Prune"}},
      {"write at the start fails", [&] { failWrite = 1; }, "injected write failure", std::nullopt, {}},
      {"write of the backup fails",
       [&] { failWrite = 2; },
       "injected write failure",
       Want{"failed", "runtime_backup_failed", "", later, true},
       {"Inspect", "SnapshotLive"}},
      {"activation lock held", [] {}, "Un'altra operazione Runtime e in corso", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no record, no software state, a selected release admitted and running,
    // and cleared doubles and write counters.
    std::filesystem::remove(path());
    std::filesystem::remove(config.stateRoot + "/data/software-state.json");
    selectRel();
    run(true);
    boot->maintenanceSuspended = false;
    log->failures.clear();
    log->calls.clear();
    writes = 0;
    failWrite = 0;
    c.prepare();
    std::optional<zorv::testing::LockHolder> holder;
    if (c.name == "activation lock held") holder.emplace(bm.lockPath());
    // The record the attempt leaves to retention, read when Prune is called.
    std::optional<backupSchedule> seenByPrune;
    // The record's state whenever the release was selected (validated
    // through the neighbours) or its backend inspected.
    std::vector<std::string> statesSeen;
    // Reads the record from disk at each watched call, so the test can see what had been made
    // durable at that moment.
    log->onCall = [&](const std::string& name) {
      if (name == "Prune") seenByPrune = onDisk();
      if (name == "Inspect" || name == "validateCompiledReleaseForPurpose") {
        statesSeen.push_back(onDisk().status.state);
      }
    };
    Status result = runAutomaticBackup(Context::background(), bm, retry);
    log->onCall = nullptr;
    if (c.wantError.empty()) {
      EXPECT_TRUE(result) << result.error().text();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.wantError);
    }
    if (holder) {
      EXPECT_EQ(findOperationError(result.error()).value_or(OperationError{}).code,
                "runtime_operation_active");
    }
    EXPECT_EQ(calls(), c.wantCalls);
    if (!c.want) {
      EXPECT_FALSE(exists());
      continue;
    }
    backupSchedule r = onDisk();
    EXPECT_EQ(r.status.state, c.want->state);
    EXPECT_EQ(r.status.failureCode, c.want->failureCode);
    EXPECT_EQ(r.status.retentionFailureCode, c.want->retentionCode);
    EXPECT_EQ(r.status.nextAttemptAt, c.want->nextAttemptAt);
    EXPECT_EQ(r.status.lastAttemptAt, now);
    EXPECT_TRUE(wirepatterns::validUUID(r.status.attemptId)) << r.status.attemptId;
    EXPECT_EQ(r.status.snapshot.has_value(), c.want->snapshot);
    EXPECT_EQ(r.status.lastSuccessAt, c.want->snapshot ? now : time::Instant{});
    // Every check and the backup itself ran while the durable record said "running".
    for (const std::string& seen : statesSeen) EXPECT_EQ(seen, "running");
    // When Prune ran, the snapshot and lastSuccessAt had already reached the disk, which is what
    // lets recovery settle a crash during retention as completed.
    if (seenByPrune) {
      EXPECT_EQ(seenByPrune->status.state, "running");
      EXPECT_EQ(seenByPrune->status.snapshot, r.status.snapshot);
      EXPECT_EQ(seenByPrune->status.lastSuccessAt, now);
    }
  }
}

TEST_F(ScheduleTest, AttemptThatIsNotDueOrNotPlainWritesNothing) {
  selectRel();
  run(true);
  backupSchedule done = record("completed");
  // The success was eight hours earlier on the same UTC day as the clock, so the attempt is not
  // due.
  done.status.lastSuccessAt = clock.now() - std::chrono::hours(8);
  done.status.snapshot = snapshot();
  put(done);
  const std::string before = bytes();
  writes = 0;
  ASSERT_TRUE(runAutomaticBackup(Context::background(), bm, std::chrono::minutes(15)));
  EXPECT_EQ(bytes(), before);
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(calls().empty());

  // After midnight UTC the same record is due.
  clock.set(at("2026-12-15T00:00:00Z"));
  ASSERT_TRUE(runAutomaticBackup(Context::background(), bm, std::chrono::minutes(15)));
  EXPECT_EQ(onDisk().status.state, "completed");
  EXPECT_EQ(onDisk().status.lastSuccessAt, clock.now());

  // The wrapped controller is refused after the lock is taken and before any write. expectLockFree
  // shows the lock was released.
  Manager wrapped = observed(withServices(boot));
  wrapped.state = std::make_shared<testing::ForwardingState>(state);
  const std::string after = bytes();
  clock.set(at("2026-12-16T00:00:00Z"));
  Status refused = runAutomaticBackup(Context::background(), wrapped, std::chrono::minutes(15));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "online database backup controller unavailable");
  EXPECT_EQ(bytes(), after);
  expectLockFree();
}

TEST_F(ScheduleTest, FailedFinalWriteJoinsBothErrors) {
  selectRel();
  run(true);
  log->failures.emplace("SnapshotLive", Error::msg("disk full"));
  writes = 0;
  // A failed backup has only two writes, the start and the final one. The second fails, so the
  // start's "running" record is what stays on disk.
  failWrite = 2;
  Status result = runAutomaticBackup(Context::background(), bm, std::chrono::minutes(15));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "disk full\ninjected write failure");
  // The last record that reached the disk is the attempt's start.
  EXPECT_EQ(onDisk().status.state, "running");
  expectLockFree();

  // A success whose final write fails returns that write's error alone.
  log->failures.clear();
  std::filesystem::remove(path());
  writes = 0;
  // A successful attempt writes three times: the start, the record after the snapshot, and the
  // final one. Failing the third leaves a running record that already holds the snapshot, which
  // recovery would settle as completed.
  failWrite = 3;
  result = runAutomaticBackup(Context::background(), bm, std::chrono::minutes(15));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "injected write failure");
  EXPECT_EQ(onDisk().status.state, "running");
  EXPECT_TRUE(onDisk().status.snapshot.has_value());
}

// A power loss at any durable step of an attempt leaves a record that the
// recovery at the next start settles: never "running" again, and
// "completed" only when that attempt's backup was recorded.
TEST_F(ScheduleTest, CrashAtAnyStepOfAnAttemptIsSettledByRecovery) {
  selectRel();
  run(true);
  fs::testing::CrashTable table;
  table.prefix = config.stateRoot;
  // Removing the record makes each run start from a missing file.
  table.prepare = [&] { std::filesystem::remove(path()); };
  table.operation = [&] { return runAutomaticBackup(Context::background(), bm, std::chrono::minutes(15)); };
  table.recover = [&](const fs::testing::CrashRun&) {
    // Recovery runs through a fresh observed Manager, as a restarted daemon has.
    return recoverAutomaticBackup(observed(withServices(boot)));
  };
  table.check = [&](const fs::testing::CrashRun& crash) {
    SCOPED_TRACE(crash.n);
    EXPECT_TRUE(std::filesystem::is_empty(config.stateRoot + "/cache"));
    EXPECT_TRUE(std::filesystem::is_empty(config.stateRoot + "/backups"));
    EXPECT_FALSE(std::filesystem::exists(config.stateRoot + "/data/snapshot-workspace.json"));
    // Before the first record landed there is nothing to settle.
    if (!exists()) return;
    ASSERT_TRUE(readBackupSchedule(true, config));
    const AutomaticBackupStatus s = onDisk().status;
    // An interrupted record never carries a snapshot. A crash after the snapshot was recorded is
    // settled as completed instead.
    if (s.state == "interrupted") {
      EXPECT_EQ(s.failureCode, "runtime_backup_interrupted");
      EXPECT_EQ(s.nextAttemptAt, clock.now());
      EXPECT_FALSE(s.snapshot);
      return;
    }
    // Anything not interrupted must be completed with this attempt's snapshot, and its success
    // time is the clock's now.
    EXPECT_EQ(s.state, "completed");
    EXPECT_TRUE(s.snapshot);
    EXPECT_EQ(s.lastSuccessAt, clock.now());
    EXPECT_EQ(s.failureCode, "");
  };
  auto steps = fs::testing::runCrashTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  EXPECT_FALSE(steps->empty());
}

// Attempts over the real state controller: real online backups of a real
// SQLite archive, verified, and real retention; the services double answers
// the inspection.
class RealStateTest : public ScheduleTest {
 protected:
  void SetUp() override {
    ScheduleTest::SetUp();
    std::filesystem::create_directories(config.runtimeDataRoot + "/data");
    // Creates and migrates a real archive database so the online backup has something to read.
    auto db = database::OpenSQLite(config.runtimeDataRoot + "/data/archive.sqlite", true);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(database::Migrate(Context::background(), *db));
    db->close();
    selectRel();
    run(true);
    real = makeState();
  }
  std::shared_ptr<testing::TestSQLiteState> makeState() {
    auto built =
        NewSQLiteState<testing::TestSQLiteState>("correct horse battery staple", {}, 0, 0, "", config,
                                                 std::make_shared<testing::RecordingStateNeighbours>(log));
    EXPECT_TRUE(built) << built.error().text();
    if (!built) return nullptr;
    (*built)->clock = [this] { return clock.now(); };
    return *built;
  }
  // A Manager of its own over the controller, as a restarted daemon has.
  Manager over(std::shared_ptr<StateController> controller) {
    // Builds a separate Manager over the given controller, sharing the fixture's boot, neighbours
    // and config.
    auto built = New(boot, std::move(controller), neighbours, config);
    EXPECT_TRUE(built) << built.error().text();
    Manager made = *built;
    made.now = [this] { return clock.now(); };
    return made;
  }
  [[nodiscard]] std::string backups() const { return config.stateRoot + "/backups"; }
  [[nodiscard]] std::vector<std::string> backupNames() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(backups())) out.push_back(e.path().filename());
    return out;
  }
  // The recorded snapshot is a published archive that verifies.
  void expectVerifies(const Snapshot& s) {
    fs::testing::TestTree scratch;
    auto verified =
        verifyFileAt(Context::background(), *real, s, backups() + "/" + s.id + ".zorvstate", scratch.path());
    EXPECT_TRUE(verified) << verified.error().text();
  }

  std::shared_ptr<testing::TestSQLiteState> real;
};

// The steps counted are those of the records (the schedule's, the
// workspaces', the locks) and those of the backups directory; the writes and
// removals in the scratch directory are the archive's and retention's own
// crash tables' concern, and would cost a full attempt per step here.
TEST_F(RealStateTest, CrashAtAnyStepIsSettledByTheNextStart) {
  const Manager first = over(real);
  // The crash steps are taken once under the data directory and once under the backups directory.
  for (const std::string& prefix : {config.stateRoot + "/data", backups()}) {
    SCOPED_TRACE(prefix);
    fs::testing::CrashTable table;
    table.prefix = prefix;
    table.trees = {config.stateRoot, config.runtimeDataRoot};
    table.prepare = [&] {
      std::filesystem::remove(path());
      // Each run starts with no record and an empty backups directory.
      for (const auto& e : std::filesystem::directory_iterator(backups())) std::filesystem::remove(e.path());
    };
    table.operation = [&] {
      return runAutomaticBackup(Context::background(), first, std::chrono::minutes(15));
    };
    // A fresh controller and Manager stand in for the next start after the crash.
    table.recover = [&](const fs::testing::CrashRun&) { return recoverAutomaticBackup(over(makeState())); };
    table.check = [&](const fs::testing::CrashRun& crash) {
      SCOPED_TRACE(crash.n);
      EXPECT_TRUE(std::filesystem::is_empty(config.stateRoot + "/cache"));
      EXPECT_FALSE(std::filesystem::exists(config.stateRoot + "/data/snapshot-workspace.json"));
      // Only published archives are ever found in the backups directory.
      for (const std::string& name : backupNames()) EXPECT_TRUE(name.ends_with(".zorvstate")) << name;
      if (!exists()) {
        // Without a record there can be no archive, because the running record is written before
        // the backup begins.
        EXPECT_TRUE(backupNames().empty());
        return;
      }
      Result<backupSchedule> read = readBackupSchedule(true, config);
      ASSERT_TRUE(read) << read.error().text();
      const AutomaticBackupStatus& s = read->status;
      if (s.state == "interrupted") {
        EXPECT_EQ(s.failureCode, "runtime_backup_interrupted");
        EXPECT_EQ(s.nextAttemptAt, clock.now());
        EXPECT_FALSE(s.snapshot);
        return;
      }
      // Saved with its snapshot: completed, retention known not to have
      // finished unless the final record itself landed.
      ASSERT_EQ(s.state, "completed");
      EXPECT_EQ(s.failureCode, "");
      // Empty only when the final record landed. Otherwise recovery marks retention as
      // interrupted.
      EXPECT_TRUE(s.retentionFailureCode.empty() ||
                  s.retentionFailureCode == "runtime_backup_retention_interrupted")
          << s.retentionFailureCode;
      EXPECT_EQ(s.lastSuccessAt, clock.now());
      EXPECT_TRUE(s.nextAttemptAt.isZero());
      ASSERT_TRUE(s.snapshot);
      expectVerifies(*s.snapshot);
    };
    auto steps = fs::testing::runCopyTable(table);
    ASSERT_TRUE(steps) << steps.error().text();
    // The run without a crash ends completed with retention done, and exactly one archive remains:
    // the snapshot it recorded.
    const AutomaticBackupStatus done = onDisk().status;
    EXPECT_EQ(done.state, "completed");
    EXPECT_EQ(done.retentionFailureCode, "");
    ASSERT_TRUE(done.snapshot);
    EXPECT_EQ(backupNames(), std::vector<std::string>{done.snapshot->id + ".zorvstate"});
  }
}

}  // namespace
}  // namespace zorv::manager
