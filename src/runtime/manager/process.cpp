/*
 * Builds the backend process service and inspects a running backend through an ownership record
 * stored as JSON under the state root. NewProcessServices checks the config and options before
 * construction. Inspect takes the mutex and calls inspectLocked, which loads the record from live_
 * or the file, matches it against the selected release, confirms through a process observer that
 * the process is still running, and then queries its status.
 */
#include "runtime/manager/process.hpp"

#include <limits>

#include "base/text/paths.hpp"
#include "runtime/manager/backend_account_unix.hpp"
#include "runtime/manager/environment.hpp"
#include "runtime/manager/host_control.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/process_observer_linux.hpp"
#include "runtime/manager/systemd.hpp"

namespace zorv::manager {
namespace {

constexpr std::size_t kMinimumSecret = 32;

Status validateNativeDesktop(const Config& config, const ProcessOptions& o) {
  // All three unset means no native desktop is configured; setting any one of them requires the
  // whole set.
  if (o.NativeSocketDirectory.empty() && o.RendererUID == 0 && o.RendererGID == 0) return ok();
  constexpr std::uint32_t kInvalid = std::numeric_limits<std::uint32_t>::max();
  // Zero and the maximum uint32 value are refused as renderer ids, and in production the renderer
  // account must also differ from the backend UID.
  bool complete = !o.NativeSocketDirectory.empty() && nativeSocketPath(o.NativeSocketDirectory, config) &&
                  o.RendererUID != 0 && o.RendererGID != 0 && o.RendererUID != kInvalid &&
                  o.RendererGID != kInvalid && !(config.production() && o.RendererUID == o.UID);
  if (!complete) return fail("explicit separate native desktop account and socket directory required");
  return ok();
}

Status validateRecord(const ProcessRecord& r) {
  bool valid = identifierPattern.matches(r.releaseName) && identifierPattern.matches(r.buildId) &&
               (r.projectId.empty() || identifierPattern.matches(r.projectId)) && r.processId > 0 &&
               r.port >= 1 && r.port <= 65535 && r.secret.size() >= kMinimumSecret &&
               managerwire::validUUID(r.startupOperationId) &&
               (r.preparedOperationId.empty() || managerwire::validUUID(r.preparedOperationId));
  if (!valid) return fail("backend ownership record invalid");
  // A zero service host PID requires an empty request id; otherwise the PID must be positive,
  // differ from the backend's processId and come with a valid UUID request id.
  bool scm = r.serviceHostPid == 0 ? r.serviceRequestId.empty()
                                   : r.serviceHostPid > 0 && r.serviceHostPid != r.processId &&
                                         managerwire::validUUID(r.serviceRequestId);
  if (!scm) return fail("backend SCM ownership record invalid");
  return ok();
}

}  // namespace

std::string recordPath(const Config& config) {
  return text::join(config.stateRoot, "data/backend-process.json");
}

ProcessServices::ProcessServices(Config config, ProcessOptions options)
    : config_(std::move(config)), options_(std::move(options)) {
  client_.timeout = kControlTimeout;
}

Result<std::shared_ptr<ProcessServices>> NewProcessServices(const Config& config,
                                                            const ProcessOptions& options) {
  ZORV_TRY(Validate(config));
  if (options.Port < 0 || options.Port > 65535) return fail("invalid backend loopback control port");
  if (config.production() &&
      (options.AllowPilot || !options.DevelopmentInventory.empty() || options.Port == 0)) {
    return fail("production service forbids pilot/external inventory and requires fixed control port");
  }
  if (!options.WindowsRendererSID.empty()) return fail("Windows desktop SID is not a Unix account override");
  ZORV_TRY(validateBackendAccount(options.UID, options.GID, config));
  if (config.production() && config.operatorUid != 0 && config.operatorUid == options.UID) {
    return fail("backend and enrolled SSH operator accounts must be distinct");
  }
  ZORV_TRY(validateBackendEnvironment(options.Environment));
  // The copy's environment is passed to bindHostControlEnvironment, and that bound copy is what is
  // validated next and stored.
  ProcessOptions kept = options;
  ZORV_TRY(bindHostControlEnvironment(kept.Environment, config));
  ZORV_TRY(validateNativeDesktop(config, kept));
  return std::shared_ptr<ProcessServices>(new ProcessServices(config, std::move(kept)));
}

Result<std::optional<ProcessRecord>> ProcessServices::load() {
  // A record held in live_ is returned without reading the file.
  if (live_) return live_;
  Result<std::string> data = readBoundedFile(recordPath(config_), kRecordLimit);
  if (!data) {
    // A missing file yields an empty optional, which inspectLocked reports as a missing record.
    if (data.error().isNotFound()) return std::optional<ProcessRecord>();
    return fail(data.error());
  }
  ProcessRecord record;
  ZORV_TRY(strictJSON(*data, record));
  // Parsed records are validated too, so a record holding a secret shorter than 32 bytes or a bad
  // identifier is refused.
  ZORV_TRY(validateRecord(record));
  return record;
}

Status ProcessServices::save(const ProcessRecord& record) {
  return atomicJSON(recordPath(config_), record, 0600);
}

Result<BackendState> ProcessServices::Inspect(const Context& ctx, const Release& release) {
  std::lock_guard lock(mu);
  return inspectLocked(ctx, release);
}

Result<BackendState> ProcessServices::inspectLocked(const Context& ctx, const Release& release) {
  std::optional<ProcessRecord> record = ZORV_TRY(load());
  if (!record) return fail("backend ownership record missing");
  // A record from another release or build is refused rather than inspected.
  if (record->releaseName != release.name || record->buildId != release.manifest.buildId) {
    return fail("backend ownership differs from selected release");
  }
  // Once the exit has been verified, no process lookup is made.
  if (record->exitVerified) return BackendState{.Stopped = true};
  Result<std::unique_ptr<processObserver>> observer = observeProcess(static_cast<pid_t>(record->processId));
  if (!observer) {
    return fail(Error::operation("runtime_exit_unconfirmed",
                                 "Stato del precedente backend non verificato; recupero richiesto",
                                 observer.error()));
  }
  Result<bool> exited = (*observer)->Exited();
  (void)(*observer)->Close();
  // An error from Exited and a true result both fail with the same operation code; the error is
  // attached as the cause only in the first case.
  if (!exited || *exited) {
    return fail(Error::operation("runtime_exit_unconfirmed",
                                 "Backend terminato senza una conferma di arresto sicuro",
                                 exited ? std::nullopt : std::optional<Error>(exited.error())));
  }
  backendStatus status;
  ZORV_TRY(checkStatus(ctx, *record, release, status));
  // A running state needs no pending update preparation, admission matching the record, and either
  // admission enabled or the backend paused; for example, admission off and not paused fails as
  // inconsistent.
  if (!status.preparedForUpdate && status.admissionEnabled == record->admissionEnabled &&
      (status.admissionEnabled || status.paused)) {
    return BackendState{.Stopped = false,
                        .ProcessID = record->processId,
                        .AdmissionEnabled = status.admissionEnabled,
                        .APIAdmissionFenced = status.apiAdmissionFenced,
                        .MaintenanceSuspended = status.maintenanceSuspended};
  }
  return fail("backend lifecycle state inconsistent");
}

}  // namespace zorv::manager
