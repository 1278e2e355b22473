/*
 * Holds the daemon's one published Runtime status and builds the answer to a status request. set
 * replaces the status under mu and calls the StateChanged callback only when the value changed.
 * fail turns an error into a "recovery_required" status through set. Status copies the status and
 * the remembered backup failure under mu, then reads the journal and the backup status without it.
 */
#include "runtime/manager/daemon/daemon.hpp"

#include <unistd.h>

#include <utility>

#include "runtime/manager/daemon/daemon_commands.hpp"
#include "runtime/manager/daemon/status_journal.hpp"
#include "runtime/manager/state/backup_schedule.hpp"

namespace zorv::manager {

namespace {

// The JSON shape of one event line: a fixed event name and the whole status it announces.
struct RuntimeStateEvent {
  std::string event;
  BootStatus state;
};

constexpr auto jsonFields(json::Tag<RuntimeStateEvent>) {
  using json::field;
  return json::record<RuntimeStateEvent>("RuntimeStateEvent", field("event", &RuntimeStateEvent::event),
                                         field("state", &RuntimeStateEvent::state));
}

}  // namespace

Daemon::Daemon(manager::Manager m, DaemonOptions options)
    : Manager(std::move(m)),
      Options(std::move(options)),
      commands(productionCommandOwners()),
      processId_(::getpid()),
      statusJournal_(std::make_shared<StatusJournal>()) {}

void Daemon::set(BootStatus status) {
  bool changed = false;
  {
    std::lock_guard lock(mu);
    // Compared before the store, so publishing an equal status twice calls the callback once.
    changed = !(state == status);
    state = status;
  }
  // The callback runs after mu is released, so a callback that asks for Status does not block on
  // mu.
  if (changed && Options.StateChanged) Options.StateChanged(status);
}

void Daemon::fail(const Error& err) {
  ControlError e = controlFailure(err);
  set(BootStatus{
      .state = "recovery_required", .failureCode = std::move(e.code), .message = std::move(e.message)});
}

ControlResponse Daemon::Status() {
  BootStatus boot;
  std::string remembered;
  {
    std::lock_guard lock(mu);
    boot = state;
    remembered = backupFailure;
  }
  // Read with mu released, since mu is never held while calling out.
  JournalResult journal = statusJournal_->read(Manager);
  ControlResponse r;
  r.identity = Manager.config.identity;
  r.managerProtocol = 1;
  r.managerVersion = Options.Version;
  r.managerProcessId = processId_;
  r.projectFeatures = {"operator-abnormal-runtime-recovery-plan-v1"};
  r.boot = std::move(boot);
  r.journal = std::move(journal.journal);
  r.error = controlFailure(journal.status);
  r.automaticBackup =
      withRememberedBackupFailure(Manager.neighbours->AutomaticBackupStatus(Manager), remembered);
  return r;
}

std::string eventLine(const BootStatus& status) {
  std::string out = json::encode(RuntimeStateEvent{.event = "runtime-state", .state = status});
  out.push_back('\n');
  return out;
}

}  // namespace zorv::manager
