// The reviewed replacement of the Manager's unit file and its compensation.
// The journal is the table of phases: each is on disk before the step it
// names (prepared, stopping before Stop, publishing before the unit and
// enrollment change, starting before Start), so that after a crash the phase
// says what may have happened. A failure once files may have changed puts
// the before unit back at once; one before that leaves the journal for an
// explicit recovery, since the Manager may be stopped.

#include <chrono>
#include <string>
#include <string_view>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/directories.hpp"
#include "runtime/manager/software/recovery_executable.hpp"
#include "runtime/manager/software/service_refresh.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// A compensation outlives the request that failed.
constexpr auto kCompensationLimit = std::chrono::seconds(150);

using managerwire::ManagerServiceRefresh;

// Runs one reviewed service-template refresh under the software lock. RefreshService loads the
// software state, the journal and any receipt for the request id. It then replays a request that
// has a receipt, recovers an interrupted one on request, or starts a new attempt, and
// validateServiceOperation checks the release, the bootstrap, the recovery alignment and the
// host's view against the reviewed digests before the latter two. A new attempt saves its journal,
// stops the Manager and hands over to publishAndStart. publishAndStart publishes, reloads and
// starts, then verifies through finishServiceRefresh, falling back to restoreServiceRefresh on
// failure. finishServiceRefresh writes the receipt before saving the final phase, so a receipt
// next to a pending journal means that only that phase is left.
std::string hexSha(std::string_view text) { return encoding::hexEncode(crypto::sha256(text)); }
// The same lower-case hex SHA-256 as for text, taken over raw bytes.
std::string hexSha(const json::Bytes& bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

// The view points into b without copying it, so it is valid only while b lives and unchanged.
std::string_view textOf(const json::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

json::Bytes bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// A failed Stop call and evidence that proves nothing both count as a stop that is not proved.
bool stopProved(const Result<SoftwareStopEvidence>& stop) { return stop && stop->proved(); }

// Null when the updater's host does not implement this interface; callers turn that into a
// refusal.
serviceTemplateHost* templateHostOf(const SoftwareUpdater& u) {
  return dynamic_cast<serviceTemplateHost*>(u.Host.get());
}

hostControlServiceHost* hostControlHostOf(const SoftwareUpdater& u) {
  return dynamic_cast<hostControlServiceHost*>(u.Host.get());
}

// The host's view of the unit; for host control, of the journal's change
// when there is one, else of the change the host builds from the files.
Result<serviceTemplate> serviceView(const SoftwareUpdater& u, const Context& ctx, serviceTemplateHost& host,
                                    const serviceRefreshState* journal, const ManagerServiceRefresh& input) {
  // Without host control, the plain unit view is used and carries no enrollment change.
  if (!input.enableHostControl) return host.ServiceTemplate(ctx);
  hostControlServiceHost* control = hostControlHostOf(u);
  if (control == nullptr) return fail("host-control service setup is not supported by this host");
  // With a journal, the view is built from its recorded change, so an enrollment already switched
  // by this attempt still counts as known.
  const hostControlServiceChange* change =
      journal != nullptr && journal->enrollment ? &*journal->enrollment : nullptr;
  return control->HostControlTemplate(ctx, change);
}

// The first unit text is the one installed now, the second the one to
// install.
Status publishServiceView(const SoftwareUpdater& u, const Context& ctx, serviceTemplateHost& host,
                          const serviceRefreshState& journal, bool reverse) {
  // A host-control change publishes the enrollment and the unit through one call, passing reverse
  // on to it.
  if (journal.enrollment) {
    hostControlServiceHost* control = hostControlHostOf(u);
    if (control == nullptr) return fail("host enrollment publisher unavailable");
    return control->PublishHostControl(ctx, *journal.enrollment, textOf(journal.before),
                                       textOf(journal.after), reverse);
  }
  // Reverse swaps the sides: the installed unit is expected to be the after text, and it is
  // replaced by the before text.
  if (reverse) return host.PublishService(ctx, textOf(journal.after), textOf(journal.before));
  return host.PublishService(ctx, textOf(journal.before), textOf(journal.after));
}

// Creates the receipt directory with mode 0700 and checks it as a trusted path. It checks the
// directory again with lstat, so a link or another mode is refused. Finally it syncs
// stateRoot/data so the new entry survives a crash.
Status requireReceiptDirectory(const SoftwareUpdater& u) {
  const std::string dir = serviceReceiptDirectory(u.Config.stateRoot);
  const Error refused = Error::msg("private service receipt directory required");
  if (!mkdirAllExact(dir, 0700) || !checkTrustedPath(dir, u.Config.production())) return fail(refused);
  auto info = fs::lstat(dir);
  if (!info || !info->isDir() || info->perm() != 0700) return fail(refused);
  return fs::syncDirectory(text::join(u.Config.stateRoot, "data"));
}

// The Manager must report the journal's candidate identity and the health state and build id
// captured before the work. The installed unit must be the before bytes after a recovery and the
// after bytes otherwise. The receipt is written before the final phase is saved.
Status finishServiceRefresh(const SoftwareUpdater& u, const Context& ctx, serviceTemplateHost& host,
                            serviceRefreshState& journal, bool recovered) {
  auto health = u.Host->Inspect(ctx);
  if (!health || health->projectId != journal.identity.projectId ||
      health->profileId != journal.identity.profileId || health->version != journal.candidate.version ||
      health->sha256 != journal.candidate.sha256 || health->state != journal.health.state ||
      health->buildId != journal.health.buildId) {
    return fail("Manager identity/health unconfirmed after service-template work");
  }
  auto view = serviceView(u, ctx, host, &journal, journal.input);
  if (!view || !view->Known || bytesOf(view->Current) != (recovered ? journal.before : journal.after) ||
      !host.ServiceLoaded(ctx) || !host.ServiceInactive(ctx, false)) {
    return fail("installed service template or inactive state not verified");
  }
  ZORV_TRY(requireReceiptDirectory(u));
  const serviceRefreshReceipt receipt{.formatVersion = 1,
                                      .identity = journal.identity,
                                      .requestId = journal.requestId,
                                      .input = journal.input,
                                      .recovered = recovered};
  ZORV_TRY(writeServiceJSON(
      u, text::join(serviceReceiptDirectory(u.Config.stateRoot), journal.requestId + ".json"), receipt));
  // A failed final save is marked as a commit error, which publishAndStart does not compensate,
  // since the files are already final.
  if (Status saved = saveServiceRefresh(u, journal, recovered ? "recovered" : "complete"); !saved)
    return fail(serviceCommitError(saved.error()));
  return ok();
}

Status restoreServiceRefresh(const SoftwareUpdater& u, const Context& ctx, serviceTemplateHost& host,
                             serviceRefreshState& journal) {
  // Compensation only begins once the Manager's exit is proved; otherwise the journal stays for a
  // later attempt.
  if (!stopProved(u.Host->Stop(ctx)))
    return fail("cannot restore service metadata while process exit is uncertain");
  ZORV_TRY(host.ServiceInactive(ctx, true));
  auto view = serviceView(u, ctx, host, &journal, journal.input);
  if (!view || !view->Known ||
      (bytesOf(view->Current) != journal.before && bytesOf(view->Current) != journal.after)) {
    return fail("unknown service edits prevent compensation");
  }
  // The reverse is skipped only when the unit is already the before text and there is no
  // enrollment; an enrollment may have changed even when the unit did not.
  if (bytesOf(view->Current) != journal.before || journal.enrollment)
    ZORV_TRY(publishServiceView(u, ctx, host, journal, true));
  ZORV_TRY(host.ReloadService(ctx));
  ZORV_TRY(u.Host->Start(ctx, journal.candidate, journal.health));
  return finishServiceRefresh(u, ctx, host, journal, true);
}

// Steps 12 and 13: the files change, the Manager starts again; any failure
// but a commit error is compensated on a context of its own.
Status publishAndStart(const SoftwareUpdater& u, const Context& ctx, serviceTemplateHost& host,
                       serviceRefreshState& journal) {
  // The publishing phase is on disk before any file changes.
  ZORV_TRY(saveServiceRefresh(u, journal, "publishing"));
  Status forward = [&]() -> Status {
    ZORV_TRY(publishServiceView(u, ctx, host, journal, false));
    ZORV_TRY(host.ReloadService(ctx));
    ZORV_TRY(saveServiceRefresh(u, journal, "starting"));
    ZORV_TRY(u.Host->Start(ctx, journal.candidate, journal.health));
    return finishServiceRefresh(u, ctx, host, journal, false);
  }();
  // Success and commit errors are returned as they are, since both happen after the files reached
  // their final state.
  if (forward || isServiceCommitError(forward.error())) return forward;
  // Compensation runs on a fresh background context limited to 150 seconds, so a cancelled or
  // expired request cannot cut it short.
  auto [detached, cancel] = Context::background().withTimeout(kCompensationLimit);
  Status restored = restoreServiceRefresh(u, detached, host, journal);
  // Even a successful restoration returns the forward error, since the requested change did not
  // happen.
  if (restored) return forward;
  (void)saveServiceRefresh(u, journal, "recovery_required");
  // The save result is ignored; both the forward and the restore errors are reported together.
  return fail(join({forward.error(), restored.error()}));
}

// Step 4: a request that has a receipt. Its unfinished journal (the receipt
// was written, the final phase was not) is finished first.
Status replay(const SoftwareUpdater& u, const Context& ctx, serviceTemplateHost& host,
              std::optional<serviceRefreshState>& journal, const serviceRefreshReceipt& receipt,
              const SoftwareState& state, const ManagerServiceRefresh& input) {
  // A receipt's request id may not be reused with different input.
  if (receipt.input != input) return fail("service-template UUID reused with different input");
  // Only this request's own pending journal is finished, and it is validated again first, with the
  // receipt deciding whether it ends as recovered.
  if (journal && journal->requestId == receipt.requestId && serviceRefreshPhasePending(journal->phase)) {
    ZORV_TRY(validateServiceOperation(u, ctx, &*journal, state, input));
    ZORV_TRY(finishServiceRefresh(u, ctx, host, *journal, receipt.recovered));
  }
  // A recovered attempt is reported as an error even after its journal was finished, so that it is
  // reviewed first.
  if (receipt.recovered) return fail("service-template attempt was recovered; review before a new attempt");
  return ok();
}

// Steps 8 to 11: a new attempt, journaled, with the Manager stopped.
Status refresh(const SoftwareUpdater& u, const Context& ctx, serviceTemplateHost& host,
               std::string_view requestId, const ManagerServiceRefresh& input, const SoftwareState& state,
               serviceTemplate view) {
  ZORV_TRY(host.ServiceLoaded(ctx));
  auto health = u.Host->Inspect(ctx);
  // The Manager must pass health validation for the current release, report "inactive" with an
  // empty build id and be inactive as a service before anything is journaled.
  if (!health || !u.validHealth(*health, state.current) || health->state != "inactive" ||
      !health->buildId.empty() || !host.ServiceInactive(ctx, false)) {
    return fail("service-template upgrade requires a verified never-activated inactive Manager");
  }
  serviceRefreshState journal{.formatVersion = 1,
                              .identity = u.Config.identity,
                              .requestId = std::string(requestId),
                              .input = input,
                              .candidate = state.current,
                              .health = *health,
                              .before = bytesOf(view.Current),
                              .after = bytesOf(view.Expected),
                              .enrollment = std::move(view.Enrollment)};
  ZORV_TRY(saveServiceRefresh(u, journal, "prepared"));
  // When the unit needs no change and there is no enrollment, the attempt is verified and
  // completed without stopping the Manager.
  if (journal.before == journal.after && !journal.enrollment)
    return finishServiceRefresh(u, ctx, host, journal, false);
  ZORV_TRY(saveServiceRefresh(u, journal, "stopping"));
  if (!stopProved(u.Host->Stop(ctx)))
    return fail("service stop unconfirmed; explicit service-template recovery required");
  // After the proved stop, the never-activated checks run again before any file changes.
  ZORV_TRY(host.ServiceInactive(ctx, true));
  return publishAndStart(u, ctx, host, journal);
}

}  // namespace

Result<serviceTemplate> validateServiceOperation(const SoftwareUpdater& u, const Context& ctx,
                                                 const serviceRefreshState* journal,
                                                 const SoftwareState& state,
                                                 const ManagerServiceRefresh& input) {
  serviceTemplateHost* host = templateHostOf(u);
  if (host == nullptr) return fail("supported fixed service controller required");
  // The Manager binary must still be the reviewed one, with no software update pending.
  if (state.pending || state.current.sha256 != input.expectedBinarySha256)
    return fail("Manager changed or software update pending");
  if (journal != nullptr && journal->candidate != state.current)
    return fail("service-template code identity changed");
  ZORV_TRY(u.verifyRelease(state.current));
  // Both a failed bootstrap check and a pending bootstrap refuse the operation.
  if (auto boot = bootstrapPending(u.Config); !boot || *boot)
    return fail("initial software bootstrap is unfinished");
  // The recovery alignment journal must be absent or complete; an error reading it also refuses.
  if (auto alignment = loadRecoveryRefresh(u);
      !alignment || (*alignment && (*alignment)->phase != "complete"))
    return fail("recovery alignment must finish before service-template work");
  serviceTemplate view = ZORV_TRY(serviceView(u, ctx, *host, journal, input));
  if (!view.Known || hexSha(view.Expected) != input.expectedTemplateSha256)
    return fail("generated template or recognized installation changed");
  // A new attempt needs the installed unit to match the reviewed digest. With a journal, the unit
  // may be either the before or the after bytes, since the attempt may have stopped between them.
  if (journal == nullptr && hexSha(view.Current) != input.expectedUnitSha256)
    return fail("systemd unit changed after review");
  if (journal != nullptr && bytesOf(view.Current) != journal->before &&
      bytesOf(view.Current) != journal->after)
    return fail("systemd unit has unknown edits; no file changed");
  // Host control also requires the reviewed enrollment and private-settings digests, a change that
  // is valid against the running config, and a verified host-control pair.
  if (input.enableHostControl) {
    if (!view.Enrollment || hexSha(view.Enrollment->before) != input.expectedConfigSha256 ||
        view.Enrollment->privateSha256 != input.expectedPrivateSha256) {
      return fail("host enrollment or private settings changed after review");
    }
    ZORV_TRY(view.Enrollment->configs(u.Config));
    ZORV_TRY(u.verifyHostControlPair(ctx, state));
  }
  return view;
}

// A scoped request id and valid input are required before the lock is taken.
Status SoftwareUpdater::RefreshService(const Context& ctx, std::string_view requestId,
                                       const ManagerServiceRefresh& input, bool recover) const {
  if (!safeSoftwareTaskID(requestId) || !input.Validate())
    return fail("scoped service-template request required");
  serviceTemplateHost* host = templateHostOf(*this);
  if (host == nullptr) return fail("supported fixed service controller required");
  ZORV_TRY(validate());
  fs::File lock = ZORV_TRY(lockSoftware());
  const SoftwareState state = ZORV_TRY(load());
  std::optional<serviceRefreshState> journal = ZORV_TRY(readServiceRefresh(Config));
  const bool unfinished = journal && serviceRefreshPhasePending(journal->phase);
  // A pending journal from another request, or with other input, blocks every new request until it
  // is recovered.
  if (unfinished && (journal->requestId != requestId || journal->input != input))
    return fail("another service-template operation requires recovery");
  std::optional<serviceRefreshReceipt> receipt = ZORV_TRY(serviceReceipt(Config, requestId));
  // A receipt means the request was already carried out, so it is replayed instead of being run
  // again.
  if (receipt) return replay(*this, ctx, *host, journal, *receipt, state, input);
  // This request's journal has finished but has no receipt, which leaves its outcome for
  // inspection.
  if (journal && !unfinished && journal->requestId == requestId)
    return fail("service-template completion receipt missing; inspect before retry");
  // A finished journal of another request is dropped, so the checks below treat this request as a
  // new attempt.
  if (!unfinished) journal.reset();
  serviceTemplate view =
      ZORV_TRY(validateServiceOperation(*this, ctx, journal ? &*journal : nullptr, state, input));
  if (recover) {
    if (!journal) return fail("no interrupted service-template attempt to recover");
    return restoreServiceRefresh(*this, ctx, *host, *journal);
  }
  // A pending journal of this request is only resumed when recovery is asked for explicitly.
  if (journal) return fail("service-template outcome uncertain; explicit recovery required");
  return refresh(*this, ctx, *host, requestId, input, state, std::move(view));
}

}  // namespace zorv::manager
