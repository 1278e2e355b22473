/*
 * Implements three desktop verbs: running the Viewer in the foreground, printing an autostart
 * entry that runs this executable, and printing the Viewer enrollment built from enrolled private
 * settings. view and desktop-entry read only the two viewer paths from the parsed general flags,
 * and both check that through onlyViewerPaths first. viewer-config also reads the loaded
 * configuration, so it needs both inv.flags and inv.config set before it is called.
 */
#include "runtime/cmd/zorv-runtime-manager/desktop_verbs.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/cmd/zorv-runtime-manager/signal_thread.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/private_settings.hpp"
#include "runtime/manager/releases/project_feature_catalog.hpp"
#include "runtime/manager/supervision/desktop.hpp"
#include "runtime/manager/supervision/viewer.hpp"
#include "runtime/manager/supervision/viewer_linux.hpp"

namespace zorv::cli {

namespace {

// The two viewer paths and nothing of the Manager's own.
Status onlyViewerPaths(const GeneralFlags& f) {
  // Refuses when either viewer path is missing, or when any Manager flag or positional argument is
  // present; for example --viewer-enrollment and --viewer-state together with --config fails.
  if (f.viewerEnrollment.empty() || f.viewerState.empty() || !f.config.empty() || !f.package.empty() ||
      !f.privateSettings.empty() || !f.release.empty() || !f.requestId.empty() || !f.positional.empty()) {
    return fail("view requires only --viewer-enrollment and --viewer-state");
  }
  return ok();
}

}  // namespace

Status viewVerb(Invocation& inv) {
  const GeneralFlags& f = *inv.flags;
  ZORV_TRY(onlyViewerPaths(f));
  // The mutex keeps each log line whole if logLine is called from more than one thread at a time.
  std::mutex mu;
  const auto logLine = [&mu](std::string_view line) {
    // The newline is added before the lock is taken, so the lock covers only one write call per
    // line.
    const std::string text = std::string(line) + "\n";
    std::lock_guard lock(mu);
    // Nothing is left to report a failed write to.
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  };
  // SignalThread is given cancelRun, so a signal cancels run and RunViewer sees the cancellation
  // and returns.
  auto [run, cancelRun] = inv.ctx.withCancel();
  SignalThread signals(cancelRun);
  Status viewed = manager::RunViewer(run, f.viewerEnrollment, f.viewerState, f.developmentPilot,
                                     std::chrono::nanoseconds(0), logLine);
  // Cancels the derived context once the Viewer has returned, before SignalThread is destroyed at
  // the end of the scope.
  cancelRun();
  return viewed;
}

Status desktopEntryVerb(Invocation& inv) {
  const GeneralFlags& f = *inv.flags;
  ZORV_TRY(onlyViewerPaths(f));
  // An autostart entry can never start the Viewer in development mode.
  if (f.developmentPilot) return fail("desktop autostart cannot enable development mode");
  // The entry points at the path of the executable that is running now.
  const std::string executable = ZORV_TRY(manager::runningExecutablePath());
  const std::string entry = ZORV_TRY(manager::DesktopEntry(executable, f.viewerEnrollment, f.viewerState));
  return inv.io.out(entry);
}

Status viewerConfigVerb(Invocation& inv) {
  const GeneralFlags& f = *inv.flags;
  const manager::Config& config = *inv.config;
  // Needs --private-settings and refuses --package, --release and --request-id; a configuration in
  // development mode is accepted only together with --development-pilot.
  if (f.privateSettings.empty() || !f.package.empty() || !f.release.empty() || !f.requestId.empty() ||
      (config.mode == "development" && !f.developmentPilot)) {
    return fail("viewer-config requires enrolled private settings");
  }
  // The settings file is checked against the configuration before its contents are read.
  ZORV_TRY(manager::CheckPrivateSettings(f.privateSettings, config));
  const manager::PrivateSettings settings = ZORV_TRY(manager::ReadPrivateSettings(f.privateSettings));
  const manager::ViewerEnrollment enrollment =
      ZORV_TRY(manager::viewerEnrollmentFromSettings(f.viewerRendererSid, config, settings));
  return inv.io.printJSON(enrollment);
}

}  // namespace zorv::cli
