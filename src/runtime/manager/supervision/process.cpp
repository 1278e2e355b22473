/*
 * Validates the supervisor's options and builds it, reads and writes the backend ownership record,
 * and inspects, locates and stops the backend that record names. NewProcessServices checks the
 * configuration and options, then builds the supervisor around a copy of the options whose
 * environment has been bound. Inspect, RuntimeEndpoint and FenceAndStop each hold mu for their
 * whole run. Each one loads the record, preferring the live record of a child this instance
 * launched over the file, and settles any unrecorded launch intent before it observes the process
 * or queries it over the loopback control channel. A stop ends by marking the record
 * exit-verified, saving it and dropping the child's handles.
 */
#include "runtime/manager/supervision/process.hpp"

#include <chrono>
#include <limits>

#include "base/encoding/encoding.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/supervision/backend_account_unix.hpp"
#include "runtime/manager/supervision/environment.hpp"
#include "runtime/manager/supervision/host_control.hpp"
#include "runtime/manager/supervision/process_intent.hpp"
#include "runtime/manager/supervision/process_observer_linux.hpp"
#include "runtime/manager/systemd.hpp"

namespace zorv::manager {
namespace {

// The secret is compared by string size, so a record secret must hold at least 32 characters.
constexpr std::size_t kMinimumSecret = 32;

// The three native desktop settings are all or nothing. When the directory is empty and both
// renderer ids are 0, there is no native transport. Otherwise the directory must give a socket
// path, and both ids must be neither 0 nor the uint32 maximum. In production the renderer UID must
// also differ from the backend UID. For example, a directory with RendererUID 1001 and RendererGID
// 0 is refused.
Status validateNativeDesktop(const Config& config, const ProcessOptions& o) {
  if (o.NativeSocketDirectory.empty() && o.RendererUID == 0 && o.RendererGID == 0) return ok();
  constexpr std::uint32_t kInvalid = std::numeric_limits<std::uint32_t>::max();
  bool complete = !o.NativeSocketDirectory.empty() && nativeSocketPath(o.NativeSocketDirectory, config) &&
                  o.RendererUID != 0 && o.RendererGID != 0 && o.RendererUID != kInvalid &&
                  o.RendererGID != kInvalid && !(config.production() && o.RendererUID == o.UID);
  if (!complete) return fail("explicit separate native desktop account and socket directory required");
  return ok();
}

// Optional identifiers are checked only when they are non-empty. processId must lie in
// 1..kLargestProcessId and port in 1..65535, so the option value 0 (pick a free port) can never
// appear in a record.
Status validateRecord(const ProcessRecord& r) {
  bool valid = identifierPattern.matches(r.releaseName) && identifierPattern.matches(r.buildId) &&
               (r.projectId.empty() || identifierPattern.matches(r.projectId)) && r.processId > 0 &&
               r.processId <= kLargestProcessId && r.port >= 1 && r.port <= 65535 &&
               r.secret.size() >= kMinimumSecret && managerwire::validUUID(r.startupOperationId) &&
               (r.preparedOperationId.empty() || managerwire::validUUID(r.preparedOperationId)) &&
               (r.hostBootId.empty() || managerwire::validUUID(r.hostBootId));
  if (!valid) return fail("backend ownership record invalid");
  // A zero serviceHostPid requires an empty request id. A positive one must differ from the
  // backend's pid and come with a valid UUID. A negative pid fails both branches.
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

ProcessServices::ProcessServices(Config config, ProcessOptions options,
                                 std::shared_ptr<processNeighbours> neighbours)
    : config_(std::move(config)), options_(std::move(options)), neighbours_(std::move(neighbours)) {
  // Every control channel call of this supervisor inherits this timeout.
  client_.timeout = kControlTimeout;
}

// The order of checks is: config, port range, production restrictions, account, operator
// separation, environment, host control binding, and native desktop. Only the last two see the
// bound copy.
Result<std::shared_ptr<ProcessServices>> NewProcessServices(const Config& config,
                                                            const ProcessOptions& options,
                                                            std::shared_ptr<processNeighbours> neighbours) {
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
  // The binding writes into this copy, so the caller's options stay unchanged.
  ProcessOptions kept = options;
  ZORV_TRY(bindHostControlEnvironment(kept.Environment, config));
  ZORV_TRY(validateNativeDesktop(config, kept));
  return std::shared_ptr<ProcessServices>(
      new ProcessServices(config, std::move(kept), std::move(neighbours)));
}

Result<std::optional<ProcessRecord>> loadProcessRecord(const Config& config) {
  // Reads are capped at kRecordLimit bytes. A missing file yields an empty optional, while any
  // other read error is returned. The contents are decoded strictly and then validated, so a
  // malformed record is an error rather than an absence.
  Result<std::string> data = readBoundedFile(recordPath(config), kRecordLimit);
  if (!data) {
    if (data.error().isNotFound()) return std::optional<ProcessRecord>();
    return fail(data.error());
  }
  ProcessRecord record;
  ZORV_TRY(strictJSON(*data, record));
  ZORV_TRY(validateRecord(record));
  return record;
}

Result<std::optional<ProcessRecord>> ProcessServices::load() {
  // live_ is kept equal to the saved record by saveOwned, so this copy serves in place of
  // re-reading the file while the child runs.
  if (live_) return live_;
  return loadProcessRecord(config_);
}

Status ProcessServices::save(const ProcessRecord& record) {
  // The record is replaced atomically with mode 0600 and kept within kRecordLimit.
  return atomicJSONKeepingReserve(config_.stateRoot, recordPath(config_), record, 0600, kRecordLimit);
}

void ProcessServices::boundOutput() const { (void)boundBackendOutput(config_.stateRoot, outputBound_); }

Status ProcessServices::saveOwned(const ProcessRecord& record) {
  ZORV_TRY(save(record));
  // Only the live record of the same process follows the save. A record for another pid leaves
  // live_ untouched.
  if (live_ && live_->processId == record.processId) live_ = record;
  return ok();
}

Result<BackendState> ProcessServices::Inspect(const Context& ctx, const Release& release) {
  std::lock_guard lock(mu);
  // The periodic observation comes here: a backend that prints on after
  // its start is bounded at its pace.
  boundOutput();
  return inspectLocked(ctx, release);
}

Result<managerwire::RuntimeEndpoint> ProcessServices::RuntimeEndpoint(const Context& ctx,
                                                                      const Release& release) {
  // One hold across the inspection and the record, so that a start or stop
  // of this process cannot fall between them.
  std::lock_guard lock(mu);
  // Inspection and reload happen under the same hold. The reloaded record must still name the
  // inspected pid, build and release, or the endpoint is refused.
  BackendState state = ZORV_TRY(inspectLocked(ctx, release));
  if (state.Stopped) return fail(Error::operation("runtime_endpoint_unavailable", "Il Runtime e arrestato"));
  std::optional<ProcessRecord> record = ZORV_TRY(load());
  if (!record || record->processId != state.ProcessID || record->buildId != release.manifest.buildId ||
      record->releaseName != release.name) {
    return fail("active Runtime endpoint ownership changed");
  }
  managerwire::RuntimeEndpoint e;
  e.buildId = record->buildId;
  e.processId = record->processId;
  e.generation = record->startupOperationId;
  // The endpoint host is always loopback; only the port comes from the record.
  e.host = "127.0.0.1";
  e.port = record->port;
  return e;
}

// Intent settling runs without adoption, so an unrecorded launch fails the inspection instead of
// being written into the record. An exit-verified record reports Stopped without contacting
// anything. A process that has ended without a verified stop, or whose exit cannot be determined,
// is an error, not a stopped state.
Result<BackendState> ProcessServices::inspectLocked(const Context& ctx, const Release& release) {
  std::optional<ProcessRecord> record = ZORV_TRY(load());
  // A launch its record does not name may be running: nothing is known
  // until a stop settles it.
  if (Status st = settleLaunchIntentLocked(ctx, record, false); !st) {
    return fail(Error::operation("runtime_exit_unconfirmed",
                                 "Stato del precedente backend non verificato; recupero richiesto",
                                 st.error()));
  }
  if (!record) return fail("backend ownership record missing");
  if (record->releaseName != release.name || record->buildId != release.manifest.buildId) {
    return fail("backend ownership differs from selected release");
  }
  if (record->exitVerified) return BackendState{.Stopped = true};
  Result<std::unique_ptr<processObserver>> observer = observeProcess(static_cast<pid_t>(record->processId));
  if (!observer) {
    return fail(Error::operation("runtime_exit_unconfirmed",
                                 "Stato del precedente backend non verificato; recupero richiesto",
                                 observer.error()));
  }
  Result<bool> exited = (*observer)->Exited();
  (void)(*observer)->Close();
  if (!exited || *exited) {
    return fail(Error::operation("runtime_exit_unconfirmed",
                                 "Backend terminato senza una conferma di arresto sicuro",
                                 exited ? std::nullopt : std::optional<Error>(exited.error())));
  }
  backendStatus status;
  ZORV_TRY(checkStatus(ctx, *record, release, status));
  // The accepted states are: not prepared for update, admission equal to the record's, and either
  // admitted or paused. For example, record false with backend false and paused true is running;
  // with paused false it is inconsistent.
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

namespace {

// Every evidence flag is set, naming the given release or an empty name.
StopEvidence complete(std::string release) {
  return StopEvidence{.release = std::move(release),
                      .commandsReleased = true,
                      .sessionsClosed = true,
                      .externalOwnersExited = true,
                      .backendStopped = true};
}

// How often the stop looks for the waiter's exit signal.
constexpr std::chrono::milliseconds kExitSignalTick{10};

}  // namespace

Status ProcessServices::drainAndShutdown(const Context& ctx, const ProcessRecord& record,
                                         std::string_view preparedOperationId) {
  // Both requests send this same body. The project id falls back to the enrollment's when the
  // record has none.
  backendControlRequest body{
      .buildId = record.buildId,
      .operationId = std::string(preparedOperationId),
      .projectId = record.projectId.empty() ? config_.identity.projectId : record.projectId};
  backendDrainProof proof;
  ZORV_TRY(request(ctx, record, "POST", "prepare-update", body, proof));
  // The drain proof must echo protocol 1, the record's pid and the operation id, with every flag
  // set, before shutdown is requested.
  if (proof.managerProtocol != 1 || proof.processId != record.processId ||
      proof.operationId != preparedOperationId || !proof.commandsReleased || !proof.sessionsClosed ||
      !proof.externalOwnersExited || !proof.readyToStop) {
    return fail("backend drain/exit preparation proof incomplete");
  }
  backendShutdownAcknowledgement ack;
  ZORV_TRY(request(ctx, record, "POST", "shutdown", body, ack));
  if (ack.processId != record.processId || ack.operationId != preparedOperationId || !ack.shutdownAccepted) {
    return fail("backend shutdown acknowledgement mismatch");
  }
  return ok();
}

// True only when all three handles exist and both the live record and the command name the
// record's pid.
bool ProcessServices::launchedLocked(const ProcessRecord& record) const {
  return command_ && live_ && exit_ && live_->processId == record.processId &&
         command_->pid() == record.processId;
}

void ProcessServices::dropLaunchedLocked() {
  command_.reset();
  live_.reset();
  exit_.reset();
  // Resetting this flag keeps a later child from being treated as already drained.
  shutdownAcknowledged_ = false;
}

// Unless this instance's own child already acknowledged shutdown, the backend must be alive and
// answer a status check first. It is then drained and shut down under a prepared operation id, and
// its exit is awaited through the observer. Any held handle must belong to this record. The
// waiter's result decides whether the exit was clean. The caller saves the marked record.
Status ProcessServices::stopLaunched(const Context& ctx, ProcessRecord& record, const Release& release) {
  if (!shutdownAcknowledged_ || !launchedLocked(record)) {
    std::unique_ptr<processObserver> observer =
        ZORV_TRY(observeProcess(static_cast<pid_t>(record.processId)));
    Result<bool> ended = observer->Exited();
    if (!ended || *ended) return fail("backend exited before drain verification");
    backendStatus status;
    ZORV_TRY(checkStatus(ctx, record, release, status));
    if (record.preparedOperationId.empty()) {
      // The id is persisted before the drain, so a retried stop reuses the same operation id.
      record.preparedOperationId = encoding::newUuid();
      ZORV_TRY(saveOwned(record));
    }
    ZORV_TRY(drainAndShutdown(ctx, record, record.preparedOperationId));
    // Set only for a child this instance launched. An external backend is drained again on a
    // repeated stop.
    shutdownAcknowledged_ = launchedLocked(record);
    ZORV_TRY(observer->Wait(ctx));
  }
  if (command_ || live_ || exit_) {
    if (!launchedLocked(record)) return fail("owned process handle differs from authenticated backend");
    while (!exit_->done.load()) ZORV_TRY(ctx.sleepFor(kExitSignalTick));
    if (!exit_->err) {
      return fail(Error::operation("runtime_exit_unclean", "Backend terminato senza completare la chiusura",
                                   exit_->err.error()));
    }
  }
  record.admissionEnabled = false;
  record.exitVerified = true;
  return ok();
}

Result<StopEvidence> ProcessServices::FenceAndStop(const Context& ctx, const Release* release,
                                                   StopProof proof) {
  std::lock_guard lock(mu);
  // Only exitOrRestart lets a restart or an earlier host boot stand in for an observed exit.
  const bool restartCounts = proof == StopProof::exitOrRestart;
  std::string name = release != nullptr ? release->name : "";
  std::optional<ProcessRecord> record = ZORV_TRY(load());
  // With adoption enabled, a running unrecorded launch becomes the record that this stop then
  // drains.
  ZORV_TRY(settleLaunchIntentLocked(ctx, record, true));
  if (record && record->exitVerified) return complete(name);
  if (!record) {
    if (release == nullptr) {
      if (!config_.production()) return complete(name);
      if (!neighbours_) return fail("backend supervisor neighbours required");
      // Without a record or a release, production asks the neighbours for initial exit evidence
      // rather than treating absence as exit.
      InitialExitEvidence initial =
          ZORV_TRY(neighbours_->initialProductionExitEvidence(ctx, options_.UID, options_.GID, config_));
      return initial.evidence;
    }
    // A start of exactly this release and manifest that was refused counts as nothing launched.
    if (refusedStart_ && refusedStart_->name == release->name &&
        refusedStart_->manifestSha256 == release->manifestSha256) {
      return complete(name);
    }
    // No intent either: nothing was launched since, or its launch was
    // settled; absence still counts only as observed.
    if (restartCounts && goneAfterRestartLocked(ctx, nullptr)) return complete(name);
    return fail("owned backend record missing; absence is not exit proof");
  }
  if (release == nullptr || record->releaseName != release->name) {
    return fail("running backend is not the expected release owner");
  }
  bool quick =
      launchedLocked(*record) && !admissionAttempted_ && !record->admissionEnabled && exit_->done.load();
  if (quick) {
    record->exitVerified = true;
  } else if (restartCounts && goneAfterRestartLocked(ctx, &*record)) {
    // A backend of an earlier Manager that ended with it, as a power loss
    // or the unit's stop ends both: nothing of it can run any more.
    record->admissionEnabled = false;
    record->exitVerified = true;
  } else {
    ZORV_TRY(stopLaunched(ctx, *record, *release));
  }
  // Handles are dropped only after the record saves. If the save fails, they are kept for a retry.
  ZORV_TRY(save(*record));
  dropLaunchedLocked();
  return complete(name);
}

}  // namespace zorv::manager
