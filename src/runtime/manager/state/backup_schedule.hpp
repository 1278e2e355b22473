#pragma once

// The daily automatic backup as the daemon reports it: the status fields of
// the record <stateRoot>/data/automatic-backup.json.

#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "base/time/instant_json.hpp"
#include "base/time/time.hpp"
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

// What is reported for a schedule record that cannot be read: enabled,
// failed, every time zero. Nothing that was not read is ever reported.
AutomaticBackupStatus unreadableBackupSchedule();

// The status the daemon reports. Until the schedule record has a reader it
// is that of an unreadable record: the daemon never claims a backup state it
// has not read from disk.
AutomaticBackupStatus automaticBackupStatus(const Manager& manager);

// A state of "running" or "idle" becomes "failed" with the remembered code
// of the daemon's last backup task or start-up recovery, when there is one.
AutomaticBackupStatus withRememberedBackupFailure(AutomaticBackupStatus status,
                                                  const std::string& remembered);

}  // namespace zorv::manager
