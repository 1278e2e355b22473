#include "runtime/manager/state/backup_schedule.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "core/managerwire/wire_test_support.hpp"
#include "runtime/manager/releases/activation.hpp"

namespace zorv::manager {
namespace {

using managerwire::testing::kUuid;
using managerwire::testing::roundTrip;

constexpr std::string_view kZero = "0001-01-01T00:00:00Z";

TEST(AutomaticBackupStatusRecord, NeverSetTimesAreWrittenAsTheZeroTime) {
  const std::string golden = fmt::format(
      R"({{"enabled":true,"state":"idle","lastAttemptAt":"{0}","lastSuccessAt":"{0}","nextAttemptAt":"{0}"}})",
      kZero);
  AutomaticBackupStatus s = roundTrip<AutomaticBackupStatus>(golden);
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
  EXPECT_EQ(s.lastSuccessAt.nanosecond(), 123456789);
}

TEST(AutomaticBackupStatusRecord, TimesThatAreNoTimesAreRefused) {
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
  EXPECT_EQ(json::encode(automaticBackupStatus(Manager{})),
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

}  // namespace
}  // namespace zorv::manager
