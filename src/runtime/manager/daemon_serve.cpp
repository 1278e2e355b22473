// The daemon's periodic observation of the selected Runtime.

#include "runtime/manager/boot.hpp"
#include "runtime/manager/daemon.hpp"
#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager {

void Daemon::observe(const Context& ctx) {
  // A command, a backup or the start-up pass is at work: its own outcome is
  // published, and this tick has nothing to add.
  if (!operation.tryLock()) return;
  struct Unlock {
    OperationLock& lock;
    ~Unlock() { lock.release(); }
  } unlock{operation};
  if (!monitor) return;
  JournalResult read = Manager.readJournal();
  if (!read.status) {
    fail(read.status.error());
    return;
  }
  const Journal& journal = read.journal;
  if (journal.phase == "inactive" && !journal.current) {
    set(BootStatus{.state = "inactive"});
    return;
  }
  if (journal.phase == "active" && journal.current) {
    auto* boot = dynamic_cast<BootServices*>(Manager.services.get());
    if (boot == nullptr) {
      fail(Error::msg("boot controller unavailable"));
      return;
    }
    Result<BackendState> backend = boot->Inspect(ctx, *journal.current);
    if (!backend) {
      fail(backend.error());
      return;
    }
    set(inspectedStatus(*journal.current, *backend));
    return;
  }
  // Until a command settles the interrupted operation there is nothing new
  // to observe; the ticks stay quiet.
  monitor = false;
  fail(recoveryRequired());
}

}  // namespace zorv::manager
