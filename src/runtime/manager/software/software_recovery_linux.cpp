#include "runtime/manager/software/software_recovery_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/fs/fs.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_linux.hpp"
#include "runtime/manager/software/software_project.hpp"
#include "runtime/manager/software/software_recovery.hpp"
#include "runtime/manager/state/history_mapping.hpp"

namespace zorv::manager {

namespace {

constexpr std::size_t kCgroupLimit = 65536;

bool roleUnit(std::string_view unit) { return unit == kManagerService || unit == kRecoveryService; }

// Whether one "hierarchy:controllers:path" line puts the process in the
// unit's group or beneath it.
bool inUnitGroup(std::string_view line, std::string_view unit) {
  const std::size_t first = line.find(':');
  if (first == std::string_view::npos) return false;
  const std::size_t second = line.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view path = line.substr(second + 1);
  const std::string own = "/" + std::string(unit);
  return path.ends_with(own) || path.find(own + "/") != std::string_view::npos;
}

}  // namespace

Status softwareServiceRole(std::string_view unit, uid_t euid,
                           const std::function<Result<std::string>()>& readCgroup) {
  if (euid != 0 || !roleUnit(unit)) return fail("trusted software service role required");
  const std::string cgroup = ZORV_TRY(readCgroup());
  std::string_view rest = cgroup;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    if (inUnitGroup(rest.substr(0, nl), unit)) return ok();
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return fail("software boot command is restricted to its enrolled systemd service");
}

Status RequireSoftwareServiceRole(std::string_view unit) {
  // A proc file reports no size: it is read to its end, bounded.
  return softwareServiceRole(unit, ::geteuid(), []() -> Result<std::string> {
    fs::File cgroup = ZORV_TRY(fs::open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC));
    return cgroup.readAtMost(kCgroupLimit);
  });
}

Result<bool> LinuxSoftwareStartup(const Config& config, const PrivateSettings& settings,
                                  const SoftwareUpdaterFactory& build) {
  if (!ZORV_TRY(softwareStateExists(config))) return false;
  std::shared_ptr<SoftwareUpdater> updater = ZORV_TRY(build(config, settings));
  const std::string sha = ZORV_TRY(liveManagerSHA(Context::background(), ::getpid()));
  return updater->StartupMode(sha);
}

Status PrepareLinuxBootRecovery(SoftwareUpdater& updater, const Context& ctx) {
  auto* host = dynamic_cast<linuxSoftwareHost*>(updater.Host.get());
  if (host == nullptr) return fail("Linux software recovery controller required");
  fs::File lock = ZORV_TRY(updater.lockSoftware());
  SoftwareState state = ZORV_TRY(updater.load());
  auto unit = host->unit(ctx);
  if (!unit || unit->MainPID != 0 || (unit->ActiveState != "inactive" && unit->ActiveState != "failed")) {
    return fail("boot recovery requires the Manager service stopped");
  }
  if (!state.pending) return host->checkAliases(&state.current, state);
  // A rollback in this phase already selected before and gives up the lock
  // while it starts the service, whose start runs this unit first: the
  // journal stays the rollback's to confirm, and the Manager starts on
  // before as it expects. One interrupted here is repeated by
  // software-recover.
  if (state.pending->phase == "recovery_starting") return host->checkAliases(&state.pending->before, state);
  ZORV_TRY(host->confirmManagedStop(ctx));
  state.pending->phase = "boot_recovery";
  ZORV_TRY(updater.persist(state));
  // Under the lock, before the Manager service may start, with the
  // backend's stop proved: the archive cannot change, and this unit may
  // not write the data root.
  const Context held = ctx.withValue<heldHistoryArchiveContextKey>(true);
  ZORV_TRY(verifyProjectCompatibility(updater, held, state.pending->before));
  return host->Select(ctx, state.pending->before);
}

Status CheckLinuxBootRecovery(SoftwareUpdater& updater, const Context& ctx) {
  auto* host = dynamic_cast<linuxSoftwareHost*>(updater.Host.get());
  if (host == nullptr) return fail("Linux software boot checker required");
  return updater.checkBoot(ctx, [host](const Context& c) { return host->inspect(c, true); });
}

}  // namespace zorv::manager
