/*
 * Boot, Observe and Stop each hold the activation lock while one body runs, and release it whether
 * the body succeeds or fails. Every body starts from Manager::selected. That call accepts only an
 * inactive journal with no current release, or an active one whose validated release keeps the
 * journal's digest and matches the launch pointer field for field. Boot then starts a stopped
 * backend and admits it, and every call from the history gate on gets a retainedBootScope in its
 * context. Observe only inspects, and Stop fences and stops through the plain services.
 */
#include "runtime/manager/boot.hpp"

#include "runtime/manager/json.hpp"
#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager {
Error recoveryRequired() {
  return Error::operation("runtime_recovery_required", "Operazione Runtime interrotta; recupero richiesto");
}

namespace {

// Stop never calls this, so only Boot and Observe need services that also derive from
// BootServices; any other services get this plain error.
Result<BootServices*> bootServices(const Manager& manager) {
  auto* boot = dynamic_cast<BootServices*>(manager.services.get());
  if (boot == nullptr) return fail("trusted boot service controller required");
  return boot;
}

BootStatus statusOf(std::string state, const Release& release, json::Int processId) {
  return BootStatus{.state = std::move(state),
                    .releaseName = release.name,
                    .buildId = release.manifest.buildId,
                    .processId = processId};
}

// The pointer must name exactly the journal's release and operation; any
// other pointer means a switch stopped between its two writes.
Status requireMatchingPointer(const Manager& manager, const Release& release, const Journal& journal) {
  // A read failure, such as a missing pointer file, is returned unchanged.
  std::string bytes = ZORV_TRY(readBoundedFile(manager.pointerPath(), kMaxLaunchPointerBytes));
  LaunchPointer pointer;
  // The strict parse refuses members that LaunchPointer does not declare, before any field is
  // compared.
  ZORV_TRY(strictJSON(bytes, pointer));
  // The format version is fixed at 1, so a pointer naming the right release in another format is
  // still refused.
  const LaunchPointer expected{.formatVersion = 1,
                               .releaseName = release.name,
                               .buildId = release.manifest.buildId,
                               .manifestSha256 = release.manifestSha256,
                               .operationId = journal.operationId};
  if (!(pointer == expected)) return fail("selected launch pointer differs from active journal");
  return ok();
}

// Steps 2 to 10 of the boot, under the activation lock.
Result<BootStatus> bootLocked(const Manager& manager, const Context& ctx) {
  // This runs before the selection, so it also runs when nothing is selected or the selection
  // fails.
  ZORV_TRY(manager.neighbours->reconcilePresentation(ctx, manager));
  SelectedRelease selection = ZORV_TRY(manager.selected(ctx));
  if (!selection.release) return BootStatus{.state = "inactive"};
  const Release& release = *selection.release;
  // Validation inside selected saw the plain context; each call from the history gate on receives
  // this scope instead.
  const Context scoped =
      ctx.withValue<retainedBootContextKey>(retainedBootScope{.Identity = manager.config.identity,
                                                              .StateRoot = manager.config.stateRoot,
                                                              .OperationID = selection.journal.operationId,
                                                              .ReleaseName = release.name,
                                                              .ManifestSHA256 = release.manifestSha256});
  // The gate comes before the services lookup, so services without the boot extension are refused
  // only after it passes.
  ZORV_TRY(manager.neighbours->requirePreservedHistoryReader(scoped, manager, release));
  BootServices* services = ZORV_TRY(bootServices(manager));
  BackendState backend = ZORV_TRY(services->Inspect(scoped, release));
  if (backend.Stopped) {
    // A running backend is adopted as it is; only a start is validated.
    ZORV_TRY(manager.state->ValidateChange(scoped, &release, release));
    ZORV_TRY(services->StartFenced(scoped, release));
    ZORV_TRY(services->Ready(scoped, release));
    // Re-inspected so that the admission check below and the status judge the started backend, not
    // the stopped one.
    backend = ZORV_TRY(services->Inspect(scoped, release));
  }
  // Maintenance with an open API is the operator's deliberate state: left
  // as it is.
  if (!backend.AdmissionEnabled && (!backend.MaintenanceSuspended || backend.APIAdmissionFenced)) {
    // Reached when admission is off and the backend is outside maintenance, or in maintenance with
    // API admission fenced; admission off, maintenance on and API not fenced skips Enable.
    ZORV_TRY(services->Enable(scoped, release));
    backend = ZORV_TRY(services->Inspect(scoped, release));
  }
  return statusOf(backend.MaintenanceSuspended ? "maintenance" : "active", release, backend.ProcessID);
}

Result<BootStatus> observeLocked(const Manager& manager, const Context& ctx) {
  SelectedRelease selection = ZORV_TRY(manager.selected(ctx));
  if (!selection.release) return BootStatus{.state = "inactive"};
  BootServices* services = ZORV_TRY(bootServices(manager));
  const BackendState backend = ZORV_TRY(services->Inspect(ctx, *selection.release));
  return inspectedStatus(*selection.release, backend);
}

Result<BootStatus> stopLocked(const Manager& manager, const Context& ctx) {
  SelectedRelease selection = ZORV_TRY(manager.selected(ctx));
  if (!selection.release) return BootStatus{.state = "inactive"};
  const Release& release = *selection.release;
  // The selection is settled: a backend that died with it, or with the
  // host, is for the abnormal recovery, never a stop to confirm.
  Result<StopEvidence> stop = manager.services->FenceAndStop(ctx, &release, StopProof::exitOnly);
  if (!confirmedStop(stop, &release)) {
    // The FenceAndStop error becomes the cause only when that call itself failed; evidence that
    // does not confirm the stop gives no cause.
    return fail(Error::operation("runtime_stop_unconfirmed",
                                 "Arresto Runtime non confermato; il blocco resta attivo",
                                 stop ? std::nullopt : std::optional<Error>(stop.error())));
  }
  return statusOf("stopped", release, 0);
}

template <class Body>
Result<BootStatus> underActivationLock(const Manager& manager, const Context& ctx, Body body) {
  ReleaseFunc unlock = ZORV_TRY(manager.locked());
  Result<BootStatus> out = body(manager, ctx);
  // ZORV_TRY inside the body returns from the body only, so this unlock runs after both success
  // and failure.
  unlock();
  return out;
}

}  // namespace

// A stopped backend reports process id 0; maintenance outranks closed admission, so admission off
// with maintenance on reads "maintenance", not "fenced".
BootStatus inspectedStatus(const Release& release, const BackendState& backend) {
  if (backend.Stopped) return statusOf("stopped", release, 0);
  const char* state = backend.MaintenanceSuspended ? "maintenance"
                      : !backend.AdmissionEnabled  ? "fenced"
                                                   : "active";
  return statusOf(state, release, backend.ProcessID);
}

Result<SelectedRelease> Manager::selected(const Context& ctx) const {
  JournalResult read = readJournal();
  ZORV_TRY(read.status);
  Journal& journal = read.journal;
  // The only success without a release; the tests show that an absent journal also lands here.
  if (journal.phase == "inactive" && !journal.current)
    return SelectedRelease{std::nullopt, std::move(journal)};
  // Inactive with a current release, active without one, and every other phase all need recovery.
  if (journal.phase != "active" || !journal.current) return fail(recoveryRequired());
  Release release = ZORV_TRY(validateRelease(ctx, journal.current->name));
  // The release validated now must still have the digest the journal recorded.
  if (release.manifestSha256 != journal.current->manifestSha256) {
    return fail("selected journal release identity changed");
  }
  ZORV_TRY(requireMatchingPointer(*this, release, journal));
  return SelectedRelease{std::move(release), std::move(journal)};
}

Result<BootStatus> Manager::Boot(const Context& ctx) const {
  return underActivationLock(*this, ctx, bootLocked);
}

Result<BootStatus> Manager::Observe(const Context& ctx) const {
  return underActivationLock(*this, ctx, observeLocked);
}

Result<BootStatus> Manager::Stop(const Context& ctx) const {
  return underActivationLock(*this, ctx, stopLocked);
}

}  // namespace zorv::manager
