#include "runtime/manager/state/backup_schedule.hpp"

namespace zorv::manager {

AutomaticBackupStatus unreadableBackupSchedule() {
  return AutomaticBackupStatus{
      .enabled = true, .state = "failed", .failureCode = "runtime_backup_schedule_invalid"};
}

AutomaticBackupStatus automaticBackupStatus(const Manager&) { return unreadableBackupSchedule(); }

AutomaticBackupStatus withRememberedBackupFailure(AutomaticBackupStatus status,
                                                  const std::string& remembered) {
  if (!remembered.empty() && (status.state == "running" || status.state == "idle")) {
    status.state = "failed";
    status.failureCode = remembered;
  }
  return status;
}

}  // namespace zorv::manager
