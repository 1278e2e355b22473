// serve: the control daemon in the foreground, as the service unit starts
// it. SIGINT and SIGTERM end the run; the daemon then stops the Runtime with
// evidence before the process exits.

#include <unistd.h>

#include <mutex>

#include "runtime/cmd/zorv-runtime-manager/cli.hpp"
#include "runtime/cmd/zorv-runtime-manager/compose.hpp"
#include "runtime/cmd/zorv-runtime-manager/signal_thread.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/private_settings.hpp"
#include "runtime/manager/software/software_recovery.hpp"

namespace zorv::cli {
namespace {

// The status event lines: each in one write, never interleaved.
class EventPrinter {
 public:
  void operator()(const manager::BootStatus& status) {
    const std::string line = manager::eventLine(status);
    std::lock_guard lock(mu_);
    // Nothing is left to report a failed write to.
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
  }

 private:
  std::mutex mu_;
};

}  // namespace

Status serveVerb(Invocation& inv) {
  const manager::Config& config = *inv.config;
  const GeneralFlags& f = *inv.flags;
  ZORV_TRY(directModeGates(inv));
  ZORV_TRY(manager::PrepareLayout(config));
  ZORV_TRY(manager::CheckPrivateSettings(f.privateSettings, config));
  manager::PrivateSettings settings = ZORV_TRY(manager::ReadPrivateSettings(f.privateSettings));
  ComposedManager composed = ZORV_TRY(composeManager(config, settings));
  const bool observeOnly =
      ZORV_TRY(manager::PlatformSoftwareStartup(config, settings, composeSoftwareUpdater));

  auto printer = std::make_shared<EventPrinter>();
  auto [run, cancelRun] = inv.ctx.withCancel();
  SignalThread signals(cancelRun);
  manager::Daemon daemon(
      std::move(composed.manager),
      daemonOptions(observeOnly, [printer](const manager::BootStatus& s) { (*printer)(s); }));
  Status served = daemon.Serve(run);
  cancelRun();
  return served;
}

}  // namespace zorv::cli
