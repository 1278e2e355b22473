// The host operations that change the Manager's service or its code: stop,
// switch and start, with the proofs each rests on.

#include <cerrno>
#include <set>
#include <string_view>

#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/boot.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/daemon_lock_linux.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/software/software_linux.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/supervision/process_observer_linux.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// Stopped means the unit read succeeded, MainPID is 0, and the state is "inactive" or "failed". A
// failed read counts as not stopped, and so does "deactivating" with PID 0.
bool stoppedService(const Result<ServiceUnit>& u) {
  return u && u->MainPID == 0 && (u->ActiveState == "inactive" || u->ActiveState == "failed");
}

// A failure code fit to be shown inside a sentence.
bool plainFailureCode(std::string_view code) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // Accepts 1 to 201 characters: an ASCII letter or digit first, then letters, digits, '_', '.' or
  // '-'. "runtime_recovery_required" passes; "runtime recovery" fails on the space, and "_x" fails
  // on its first character.
  if (code.empty() || code.size() > 201 || !alnum(code.front())) return false;
  for (char c : code.substr(1)) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

// The path aliases are compared with and switched to: the release's executable under the code root
// for this platform.
std::string linuxSoftwareHost::executableOf(const SoftwareRelease& release) const {
  return softwareExecutableForPlatform(updater->CodeRoot, updater->Config.platform, release.name);
}

// With a selected release, FenceAndStop's result must pass confirmedStop for that same release.
// With none, only a backend record whose exit is unverified fails, and no record passes. Read
// errors of the selection or record are returned unchanged.
Status linuxSoftwareHost::confirmManagedStop(const Context& ctx) const {
  SelectedRelease selection = ZORV_TRY(services->selected(ctx));
  if (selection.release) {
    if (!confirmedStop(services->FenceAndStop(ctx, &*selection.release), &*selection.release)) {
      return fail("managed backend command drain/exit not confirmed");
    }
    return ok();
  }
  std::optional<ProcessRecord> record = ZORV_TRY(services->load());
  if (record && !record->exitVerified) return fail("unselected managed backend exit is unverified");
  return ok();
}

// The bootstrap's precondition is checked in this order. First the service must be stopped. Then,
// under the direct control lock, the selection must have no release, phase "inactive" and no
// previous or candidate, and current.json must be absent. A selection read error gives the same
// changed-state failure.
Status linuxSoftwareHost::requireInitialStopped(const Context& ctx) const {
  if (!stoppedService(unit(ctx))) return fail("inactive Manager service exit not confirmed");
  const Config& config = updater->Config;
  fs::File lock = ZORV_TRY(DirectControlLock(config));
  auto selection = services->selected(ctx);
  if (!selection || selection->release || selection->journal.phase != "inactive" ||
      selection->journal.previous || selection->journal.candidate) {
    return fail("project state changed; inactive bootstrap cannot proceed or restore files");
  }
  // lstat does not follow the link, so a dangling current.json still counts as present; any lstat
  // error other than not-found also fails.
  auto pointer = fs::lstat(text::join(config.releaseRoot, "current.json"));
  if (pointer || !pointer.error().isNotFound())
    return fail("project launch pointer exists or cannot be verified");
  return confirmManagedStop(ctx);
}

// With no main process, the service is only stopped through systemctl. With one, the Manager must
// first report its backend "stopped" or "inactive"; then systemctl stops the service and the
// observer waits for that very process to exit. Either way the unit must then read as stopped, and
// the backend stop is confirmed under the control lock.
Result<SoftwareStopEvidence> linuxSoftwareHost::Stop(const Context& ctx) {
  const ServiceUnit u = ZORV_TRY(unit(ctx));
  if (u.MainPID == 0) {
    ZORV_TRY(command(ctx, {"stop", std::string(kManagerService)}));
  } else {
    // Opened before the stop request, so the exit of this PID is tracked from now on.
    std::unique_ptr<processObserver> observer = ZORV_TRY(observeProcess(static_cast<pid_t>(u.MainPID)));
    struct closer {
      processObserver& o;
      ~closer() { (void)o.Close(); }
    } closeObserver{*observer};
    ControlResponse answer =
        ZORV_TRY(control(ctx, u.MainPID, updater->Config,
                         ControlRequest{.requestId = encoding::newUuid(), .command = "stop"}));
    if (answer.error || (answer.boot.state != "stopped" && answer.boot.state != "inactive")) {
      return fail("Manager refused verified backend stop; service retained");
    }
    ZORV_TRY(command(ctx, {"stop", std::string(kManagerService)}));
    ZORV_TRY(observer->Wait(ctx));
  }
  if (!stoppedService(unit(ctx))) return fail("Manager service exit not confirmed");
  fs::File lock = ZORV_TRY(DirectControlLock(updater->Config));
  ZORV_TRY(confirmManagedStop(ctx));
  return SoftwareStopEvidence{.ManagerExited = true, .ManagedBackendExited = true, .CommandsReleased = true};
}

// The allowed targets are the single release's executable, or else the journal's current, previous
// and both sides of a pending operation. Each alias directory must pass checkTrustedPath. Each
// link text must equal an allowed path exactly, so a relative link to the same file, or a regular
// file, fails.
Status linuxSoftwareHost::checkAliases(const SoftwareRelease* single, const SoftwareState& state) const {
  std::set<std::string> allowed;
  if (single != nullptr) {
    allowed.insert(executableOf(*single));
  } else {
    allowed.insert(executableOf(state.current));
    if (state.previous) allowed.insert(executableOf(*state.previous));
    if (state.pending) {
      allowed.insert(executableOf(state.pending->before));
      allowed.insert(executableOf(state.pending->candidate));
    }
  }
  const bool production = updater->Config.production();
  for (const std::string& alias : aliases) {
    ZORV_TRY(checkTrustedPath(text::dir(alias), production));
    auto target = fs::readlink(alias);
    if (!target || !allowed.contains(*target))
      return fail("Manager code alias differs from its software journal");
  }
  return ok();
}

Status linuxSoftwareHost::switchAlias(const std::string& alias, const std::string& target) const {
  // A fresh link name in the alias's own directory, so the replacement over the alias stays within
  // one directory.
  const std::string temporary = text::join(text::dir(alias), ".zorv-link-" + encoding::newUuid());
  Status linked = fs::symlink(target, temporary);
  while (!linked && linked.error().sysErrno() == EINTR) linked = fs::symlink(target, temporary);
  ZORV_TRY(linked);
  // The temporary is removed on every outcome and that removal's result is ignored; the caller
  // sees only the replace result.
  Status replaced = replaceDurable(temporary, alias);
  (void)fs::removeFile(temporary);
  return replaced;
}

// The order is: service stopped, control lock, backend stop confirmed, release verified, aliases
// still on journal releases, then each alias switched in turn. A crash between aliases leaves each
// one on either the old or the new target. When the journal records that operation as pending,
// both pass checkAliases, so a repeated Select finishes.
Status linuxSoftwareHost::Select(const Context& ctx, const SoftwareRelease& release) {
  ZORV_TRY(ctx.err());
  if (!stoppedService(unit(ctx))) return fail("cannot switch Manager code while service exit is uncertain");
  fs::File lock = ZORV_TRY(DirectControlLock(updater->Config));
  ZORV_TRY(confirmManagedStop(ctx));
  ZORV_TRY(updater->verifyRelease(release));
  SoftwareState state = ZORV_TRY(updater->load());
  ZORV_TRY(checkAliases(nullptr, state));
  const std::string target = executableOf(release);
  for (const std::string& alias : aliases) ZORV_TRY(switchAlias(alias, target));
  return ok();
}

// Every alias must name this release before systemctl start. inspect then repeats under the
// serviceHealth limit every healthPoll. It stops when health matches expected and the release's
// version and hash, when the Manager reports recovery_required, or when the limit ends.
Result<SoftwareHealth> linuxSoftwareHost::Start(const Context& ctx, const SoftwareRelease& release,
                                                const SoftwareHealth& expected) {
  ZORV_TRY(updater->verifyRelease(release));
  SoftwareState state = ZORV_TRY(updater->load());
  ZORV_TRY(checkAliases(&release, state));
  ZORV_TRY(command(ctx, {"start", std::string(kManagerService)}));
  // The limit bounds every proof inside it, so a Manager that accepts and
  // never answers cannot hold the wait past it.
  auto [limited, cancel] = ctx.withTimeout(updater->timings.serviceHealth);
  for (;;) {
    auto health = inspect(limited, false);
    if (health && health->projectId == expected.projectId && health->profileId == expected.profileId &&
        health->state == expected.state && health->buildId == expected.buildId &&
        health->version == release.version && health->sha256 == release.sha256) {
      return *health;
    }
    if (health && health->state == "recovery_required") {
      if (plainFailureCode(health->failureCode)) {
        return fail("new Manager requires project recovery (" + health->failureCode + ")");
      }
      return fail("new Manager requires project recovery");
    }
    // sleepFor returning false means the limit or the caller's context ended; a cancelled caller
    // context is returned as its own error before the generic sentence.
    if (!limited.sleepFor(updater->timings.healthPoll)) {
      ZORV_TRY(ctx.err());
      return fail("new Manager service health not confirmed");
    }
  }
}

}  // namespace zorv::manager
