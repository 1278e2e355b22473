// The Linux host's side of keeping the Manager's unit file right. Only bytes
// this system knows are ever published: the unit the running code generates
// for the enrollment, or the one the completed bootstrap recorded. Every
// publication reads the files again and proceeds only from a reviewed
// state, so repeating one after a crash is safe and a reverse undoes it.

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/text/unicode.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/boot.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/private_settings.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/software/software_linux.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/state/migration_gate.hpp"
#include "runtime/manager/state/state_restore.hpp"
#include "runtime/manager/supervision/abnormal_recovery.hpp"
#include "runtime/manager/supervision/admission.hpp"
#include "runtime/manager/supervision/host_control.hpp"
#include "runtime/manager/systemd.hpp"

namespace zorv::manager {

namespace {

// Upper bound, in bytes, on a recorded unit taken from the bootstrap receipt.
constexpr std::size_t kUnitLimit = 65536;

// Byte-for-byte conversions between JSON byte arrays and text, with no decoding step.
std::string textOf(const json::Bytes& b) { return {b.begin(), b.end()}; }
json::Bytes bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// True only when every key is present; extra keys are not checked here, so callers also compare
// the map size.
bool hasKeys(const std::map<std::string, std::string, std::less<>>& props,
             std::initializer_list<std::string_view> keys) {
  return std::ranges::all_of(keys, [&](std::string_view k) { return props.contains(k); });
}

// The recorded Manager unit among the receipt's files.
Result<std::string> recordedUnit(const softwareBootstrapReceipt& receipt, std::string_view unitPath) {
  // Scans every file so a second entry for the unit path is caught: two entries are invalid, none
  // is missing. The one found must be an existing regular file, not a link, of mode 0644, holding
  // 1 to 65536 bytes after the bootstrap.
  const softwareBootstrapFile* found = nullptr;
  for (const softwareBootstrapFile& f : receipt.files) {
    if (f.path != unitPath) continue;
    if (found != nullptr) return fail("recorded service template is invalid");
    found = &f;
  }
  if (found == nullptr) return fail("recorded service template missing");
  if (found->link || !found->exists || found->mode != 0644 || found->after.empty() ||
      found->after.size() > kUnitLimit) {
    return fail("recorded service template is invalid");
  }
  return textOf(found->after);
}

// Values from the show query; mainPid stays -1 until parsed.
struct unitState {
  std::string active;
  std::string sub;
  std::int64_t mainPid = -1;
};

// The string must parse as one integer with nothing left over: "0" gives 0 and true, while "12x"
// and "" give false.
bool parsePid(std::string_view s, std::int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// The common part of the idleness check; none when the unit fails it.
Result<std::optional<unitState>> recoveryUnitState(const linuxSoftwareHost& host, const Context& ctx,
                                                   std::string_view unit) {
  // A command failure or a key outside the five is an error. A missing key, an unparsable pid, an
  // empty SubState, a load state other than loaded or a running control process (ControlPID not 0)
  // yields an empty optional, which RecoveryIdle treats as busy.
  const std::string out =
      ZORV_TRY(host.command(ctx, {"show", std::string(unit), "--no-pager", "-p", "ActiveState", "-p",
                                  "SubState", "-p", "MainPID", "-p", "ControlPID", "-p", "LoadState"}));
  const Error invalid = Error::msg("invalid recovery service state");
  const auto props = ZORV_TRY(showProperties(out, invalid));
  const std::initializer_list<std::string_view> keys = {"ActiveState", "SubState", "MainPID", "ControlPID",
                                                        "LoadState"};
  for (const auto& entry : props) {
    if (std::ranges::find(keys, entry.first) == keys.end()) return fail(invalid);
  }
  unitState s;
  std::int64_t control = -1;
  // The loop above admitted only the five keys, and map keys are unique, so size five means each
  // key is present once.
  if (props.size() != keys.size() || !parsePid(props.at("MainPID"), s.mainPid) ||
      !parsePid(props.at("ControlPID"), control) || props.at("SubState").empty() ||
      props.at("LoadState") != "loaded" || control != 0) {
    return std::optional<unitState>();
  }
  s.active = props.at("ActiveState");
  s.sub = props.at("SubState");
  return std::optional<unitState>(std::move(s));
}

// Idle means no main process while inactive or failed, or active with sub-state exited; active
// with sub-state running, for example, is busy.
bool recoveryIdle(const unitState& s) {
  return (s.mainPid == 0 && (s.active == "inactive" || s.active == "failed")) ||
         (s.active == "active" && s.sub == "exited");
}

// When isAbnormalOfflineOwner holds, the Manager must be stopped; otherwise it must be running
// with a main pid, active or activating.
bool managerAsExpected(const unitState& s, bool offlineRecovery) {
  if (offlineRecovery) return s.mainPid == 0 && (s.active == "inactive" || s.active == "failed");
  return s.mainPid > 0 && (s.active == "active" || s.active == "activating");
}

}  // namespace

// generated is rendered for the given enrollment; recorded comes from the bootstrap receipt under
// the updater's own state root, so it is the same for any enrollment passed. The receipt must
// strictly decode, be format 1, match this project and profile, be complete, carry a well-formed
// digest and name the bootstrap policy's candidate, and that release must verify.
Result<ServiceTemplates> linuxSoftwareHost::serviceTemplatesFor(const Config& enrollment) const {
  const SoftwarePaths& p = *updater->paths;
  const PrivateSettings settings = ZORV_TRY(ReadPrivateSettings(p.privateSettings));
  ServiceTemplates out;
  out.generated = ZORV_TRY(SystemdUnit(enrollment, p.daemonAlias, p.enrollment, p.privateSettings,
                                       settings.nativeSocketDirectory, p.recoveryExecutable));
  const Config& own = updater->Config;
  const std::string bytes = ZORV_TRY(bootstrapReadFile(bootstrapReceiptPath(own.stateRoot), 0600));
  softwareBootstrapReceipt receipt;
  if (!strictJSON(bytes, receipt) || receipt.formatVersion != 1 ||
      receipt.projectId != own.identity.projectId || receipt.profileId != own.identity.profileId ||
      receipt.phase != "complete" || !managerwire::sha256Pattern.matches(receipt.digest) ||
      receipt.candidate != updater->Policy.bootstrap) {
    return fail("completed protected bootstrap receipt required for service review");
  }
  ZORV_TRY(updater->verifyRelease(receipt.candidate));
  out.recorded = ZORV_TRY(recordedUnit(receipt, p.mainUnit));
  return out;
}

// Known when the installed unit equals either template; Expected is always the generated one.
Result<serviceTemplate> linuxSoftwareHost::ServiceTemplate(const Context& ctx) {
  ZORV_TRY(ctx.err());
  std::string installed = ZORV_TRY(bootstrapReadFile(updater->paths->mainUnit, 0644));
  const ServiceTemplates t = ZORV_TRY(serviceTemplatesFor(updater->Config));
  const bool known = installed == t.generated || installed == t.recorded;
  return serviceTemplate{.Current = std::move(installed), .Expected = t.generated, .Known = known};
}

// Requires exactly the five queried properties: loaded from mainUnit, no drop-ins, enabled, and no
// daemon reload pending unless reloadPending allows one.
Status linuxSoftwareHost::serviceProperties(const Context& ctx, bool reloadPending) const {
  const std::string out = ZORV_TRY(
      command(ctx, {"show", std::string(kManagerService), "--no-pager", "-p", "LoadState", "-p",
                    "FragmentPath", "-p", "DropInPaths", "-p", "NeedDaemonReload", "-p", "UnitFileState"}));
  const auto props = ZORV_TRY(showProperties(out, Error::msg("invalid service-template property response")));
  const Error differs =
      Error::msg("service is disabled, has unreviewed overrides or loaded metadata differs");
  if (props.size() != 5 ||
      !hasKeys(props, {"LoadState", "FragmentPath", "DropInPaths", "NeedDaemonReload", "UnitFileState"})) {
    return fail(differs);
  }
  const std::string& reload = props.at("NeedDaemonReload");
  if (props.at("LoadState") != "loaded" || props.at("FragmentPath") != updater->paths->mainUnit ||
      !props.at("DropInPaths").empty() || props.at("UnitFileState") != "enabled" ||
      !(reload == "no" || (reloadPending && reload == "yes"))) {
    return fail(differs);
  }
  return ok();
}

// The strict form: a pending daemon reload counts as differing metadata.
Status linuxSoftwareHost::ServiceLoaded(const Context& ctx) { return serviceProperties(ctx, false); }

// Tolerates a pending reload, since that is what it clears.
Status linuxSoftwareHost::ReloadService(const Context& ctx) {
  ZORV_TRY(serviceProperties(ctx, true));
  ZORV_TRY(command(ctx, {"daemon-reload"}));
  return ok();
}

Status linuxSoftwareHost::PublishService(const Context& ctx, std::string_view reviewed,
                                         std::string_view next) {
  // Checks run in order: service metadata, then the installed unit still being known and equal to
  // the reviewed bytes, then next being the generated or recorded unit for the current enrollment.
  // Only after the last cancellation check is the unit replaced at 0644 and read back; a read-back
  // mismatch fails the call.
  ZORV_TRY(serviceProperties(ctx, true));
  auto view = ServiceTemplate(ctx);
  if (!view || !view->Known || view->Current != reviewed) {
    return fail("service-template bytes changed before replacement");
  }
  const ServiceTemplates t = ZORV_TRY(serviceTemplatesFor(updater->Config));
  if (next != t.generated && next != t.recorded) {
    return fail("only generated or protected original service bytes may be published");
  }
  ZORV_TRY(ctx.err());
  const std::string& unit = updater->paths->mainUnit;
  ZORV_TRY(bootstrapReplace(next, unit, 0644));
  auto back = bootstrapReadFile(unit, 0644);
  if (!back || *back != next) return fail("published service-template bytes unconfirmed");
  return ok();
}

// An initial installation only has to be stopped; otherwise the Manager must report inactive with
// no build id and both services must pass RecoveryIdle. Either way the selected journal must show
// no release, phase inactive, no current, previous or candidate, and no start attempt; then Go
// admission, state restore and migration are checked.
Status linuxSoftwareHost::ServiceInactive(const Context& ctx, bool initialInstallation) {
  if (initialInstallation) {
    ZORV_TRY(requireInitialStopped(ctx));
  } else {
    auto health = inspect(ctx, false);
    if (!health || health->state != "inactive" || !health->buildId.empty()) {
      return fail("inactive Manager required before service-template work");
    }
    ZORV_TRY(RecoveryIdle(ctx));
  }
  auto selection = services->selected(ctx);
  if (!selection || selection->release || selection->journal.phase != "inactive" ||
      selection->journal.current || selection->journal.previous || selection->journal.candidate ||
      selection->journal.startAttempted) {
    return fail("service-template transition requires a never-activated project");
  }
  const Config& config = updater->Config;
  auto admission = readGoAdmission(config);
  // A failed admission read refuses just as a recorded admission does.
  if (!admission || *admission)
    return fail("prior Go admission prevents inactive service-template transition");
  ZORV_TRY(stateRestoreComplete(config));
  ZORV_TRY(migrationNotPending(config));
  return ok();
}

// The recovery service must be idle and the Manager in the state its offline owner expects; an
// empty state from either query counts as busy.
Status linuxSoftwareHost::RecoveryIdle(const Context& ctx) {
  const Error busy = Error::msg("Manager recovery/startup service is busy or unverified");
  const auto recovery = ZORV_TRY(recoveryUnitState(*this, ctx, kRecoveryService));
  if (!recovery || !recoveryIdle(*recovery)) return fail(busy);
  const auto manager = ZORV_TRY(recoveryUnitState(*this, ctx, kManagerService));
  if (!manager || !managerAsExpected(*manager, isAbnormalOfflineOwner(ctx, updater->Config)))
    return fail(busy);
  return ok();
}

// Without a reviewed change, one is built from the enrollment on disk, which must strictly decode,
// validate, have hostControl off and equal the updater's Config; after is that enrollment with
// hostControl on, pretty-encoded with a trailing newline. Either way the enrollment on disk may
// hold the change's before or after bytes, so a half-published change still matches, and the
// private settings digest must be unchanged.
Result<serviceTemplate> linuxSoftwareHost::HostControlTemplate(const Context& ctx,
                                                               const hostControlServiceChange* reviewed) {
  ZORV_TRY(ctx.err());
  const SoftwarePaths& p = *updater->paths;
  const std::string enrollment = ZORV_TRY(bootstrapReadFile(p.enrollment, 0600));
  const std::string privateBytes = ZORV_TRY(bootstrapReadFile(p.privateSettings, 0600));
  hostControlServiceChange change;
  if (reviewed != nullptr) {
    change = *reviewed;
  } else {
    Config current;
    if (!strictJSON(enrollment, current) || !Validate(current) || current.hostControl ||
        current != updater->Config) {
      return fail("review the current inactive host enrollment before setup");
    }
    current.hostControl = true;
    change = {.before = bytesOf(enrollment),
              .after = bytesOf(json::encode(current, true) + "\n"),
              .privateSha256 = bootstrapSHA(privateBytes)};
  }
  const HostControlConfigs configs = ZORV_TRY(change.configs(updater->Config));
  if ((enrollment != textOf(change.before) && enrollment != textOf(change.after)) ||
      bootstrapSHA(privateBytes) != change.privateSha256) {
    return fail("host enrollment or private settings changed; no adoption");
  }
  const ServiceTemplates before = ZORV_TRY(serviceTemplatesFor(configs.before));
  const ServiceTemplates after = ZORV_TRY(serviceTemplatesFor(configs.after));
  std::string installed = ZORV_TRY(bootstrapReadFile(p.mainUnit, 0644));
  // Known units are the generated unit for either enrollment and the recorded unit; Expected is
  // the unit for host control.
  const bool known =
      installed == before.generated || installed == after.generated || installed == before.recorded;
  return serviceTemplate{
      .Current = std::move(installed), .Expected = after.generated, .Known = known, .Enrollment = change};
}

// Forward writes the after enrollment and unitAfter; reverse writes the before enrollment and
// unitBefore. Only forward prepares host control for the settings' uid and gid. Each file is
// rewritten only when it differs from its target, so a rerun after a crash skips what is done; the
// enrollment, unit and private digest are then read back.
Status linuxSoftwareHost::PublishHostControl(const Context& ctx, const hostControlServiceChange& change,
                                             std::string_view unitBefore, std::string_view unitAfter,
                                             bool reverse) {
  ZORV_TRY(requireInitialStopped(ctx));
  ZORV_TRY(serviceProperties(ctx, true));
  auto view = HostControlTemplate(ctx, &change);
  // The installed unit must be one of the two units this change moves between.
  if (!view || !view->Known || (view->Current != unitBefore && view->Current != unitAfter)) {
    return fail("unknown service/configuration bytes prevent host enrollment change");
  }
  const HostControlConfigs configs = ZORV_TRY(change.configs(updater->Config));
  const std::string targetBytes = textOf(reverse ? change.before : change.after);
  const Config& target = reverse ? configs.before : configs.after;
  const std::string_view targetUnit = reverse ? unitBefore : unitAfter;
  const SoftwarePaths& p = *updater->paths;
  if (!reverse) {
    const PrivateSettings settings = ZORV_TRY(ReadPrivateSettings(p.privateSettings));
    ZORV_TRY(prepareHostControl(settings.uid, settings.gid, target, tools));
  }
  ZORV_TRY(ctx.err());

  auto enrollment = bootstrapReadFile(p.enrollment, 0600);
  if (!enrollment || (*enrollment != textOf(change.before) && *enrollment != textOf(change.after))) {
    return fail("host enrollment changed before publication");
  }
  // Already at the target: nothing is written.
  if (*enrollment != targetBytes) ZORV_TRY(bootstrapReplace(targetBytes, p.enrollment, 0600));
  auto unit = bootstrapReadFile(p.mainUnit, 0644);
  if (!unit || (*unit != unitBefore && *unit != unitAfter)) {
    return fail("service changed before host-control publication");
  }
  if (*unit != targetUnit) ZORV_TRY(bootstrapReplace(targetUnit, p.mainUnit, 0644));

  // The updater and its supervisor go on with the enrollment now on disk.
  const PrivateSettings settings = ZORV_TRY(ReadPrivateSettings(p.privateSettings));
  // newProject must succeed before the updater's Config switches to the target.
  services = ZORV_TRY(newProject(target, settings));
  updater->Config = target;

  auto confirmed = bootstrapReadFile(p.enrollment, 0600);
  if (!confirmed || *confirmed != targetBytes) return fail("published host enrollment not confirmed");
  auto confirmedUnit = bootstrapReadFile(p.mainUnit, 0644);
  if (!confirmedUnit || *confirmedUnit != targetUnit) return fail("published host service not confirmed");
  // The private settings must still match the reviewed digest after host-control preparation ran.
  auto privateBytes = bootstrapReadFile(p.privateSettings, 0600);
  if (!privateBytes || bootstrapSHA(*privateBytes) != change.privateSha256) {
    return fail("private settings changed during host setup");
  }
  return ok();
}

}  // namespace zorv::manager
