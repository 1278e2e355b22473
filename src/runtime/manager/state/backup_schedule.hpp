#pragma once

// The daily automatic backup: the record <stateRoot>/data/automatic-backup.json
// that says what the last attempt did, the rule that says when the next one
// is due, and the attempt itself (an online backup, then retention).

#include <chrono>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/time/instant_json.hpp"
#include "base/time/time.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/state/state_records.hpp"

namespace zorv::manager {

struct Manager;

struct AutomaticBackupStatus {
  bool enabled = false;
  // "idle" (the default record, in memory only), "running", "completed",
  // "failed" or "interrupted".
  std::string state{};
  std::string attemptId{};
  // Never-set times are written as the zero time, not left out.
  time::Instant lastAttemptAt{};
  time::Instant lastSuccessAt{};
  time::Instant nextAttemptAt{};
  std::optional<Snapshot> snapshot{};
  std::string failureCode{};
  std::string retentionFailureCode{};

  friend bool operator==(const AutomaticBackupStatus&, const AutomaticBackupStatus&) = default;
};

constexpr auto jsonFields(json::Tag<AutomaticBackupStatus>) {
  using json::field;
  using json::omitEmpty;
  using S = AutomaticBackupStatus;
  return json::record<S>(
      "AutomaticBackupStatus", field("enabled", &S::enabled), field("state", &S::state),
      field("attemptId", &S::attemptId, omitEmpty), field("lastAttemptAt", &S::lastAttemptAt),
      field("lastSuccessAt", &S::lastSuccessAt), field("nextAttemptAt", &S::nextAttemptAt),
      field("snapshot", &S::snapshot, omitEmpty), field("failureCode", &S::failureCode, omitEmpty),
      field("retentionFailureCode", &S::retentionFailureCode, omitEmpty));
}

// The record on disk: the enrollment it belongs to, then the status inline.
struct backupSchedule {
  json::Int formatVersion = 0;
  Identity identity;
  AutomaticBackupStatus status;

  friend bool operator==(const backupSchedule&, const backupSchedule&) = default;
};

constexpr auto jsonFields(json::Tag<backupSchedule>) {
  using json::field;
  using B = backupSchedule;
  return json::record<B>("backupSchedule", field("formatVersion", &B::formatVersion),
                         json::embed(&B::identity), json::embed(&B::status));
}

// The record's read bound, which its writer also keeps.
inline constexpr std::size_t kBackupScheduleLimit = 65536;

std::string backupSchedulePath(const Config& config);

// The record of the enrollment. A missing file is the idle default with
// `enabled` as given; `enabled` is true only for the plain state controller,
// and a record read while it is false is refused, as is one that says it was
// written while it was.
Result<backupSchedule> readBackupSchedule(bool enabled, const Config& config);

// The UTC calendar date of t as "YYYY-MM-DD".
std::string backupDay(time::Instant t);

// At most one success per UTC day; after a failure not before nextAttemptAt.
bool automaticBackupDue(time::Instant now, const backupSchedule& record);

// What is reported for a schedule record that cannot be read: enabled,
// failed, every time zero. Nothing that was not read is ever reported.
AutomaticBackupStatus unreadableBackupSchedule();

// The status the daemon reports, read from disk each time; never fails.
AutomaticBackupStatus automaticBackupStatus(const Manager& manager);

// A state of "running" or "idle" becomes "failed" with the remembered code
// of the daemon's last backup task or start-up recovery, when there is one.
AutomaticBackupStatus withRememberedBackupFailure(AutomaticBackupStatus status,
                                                  const std::string& remembered);

// At daemon start: clears a snapshot workspace left behind and settles a
// record a stopped Manager left "running". Does nothing unless the state
// controller is the plain one.
Status recoverAutomaticBackup(const Manager& manager);

// One attempt, under the daemon's operation lock and a context bounded by
// the backup time limit. Once the record says "running" every outcome is
// written back; a failed or interrupted attempt may retry after `retry`.
Status runAutomaticBackup(const Context& ctx, const Manager& manager, std::chrono::nanoseconds retry);

}  // namespace zorv::manager
