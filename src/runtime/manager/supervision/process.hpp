#pragma once

// The supervisor of the one Runtime backend process the Manager runs: its
// launch options, the durable ownership record <stateRoot>/data/
// backend-process.json (the only proof across Manager restarts of which
// backend was launched, under which secret, and whether its exit was
// verified), the loopback control channel and the inspection.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/process/process.hpp"
#include "core/managerwire/abnormal_recovery.hpp"
#include "runtime/manager/boot.hpp"
#include "runtime/manager/compiled/presentation_control.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/runtime_endpoint.hpp"
#include "runtime/manager/supervision/abnormal_recovery_plan.hpp"
#include "runtime/manager/supervision/host_control.hpp"
#include "runtime/manager/supervision/process_output.hpp"
#include "runtime/manager/supervision/process_unix.hpp"

namespace zorv::manager {

struct ProcessOptions {
  // 0 picks a free loopback port at each launch (refused in production).
  json::Int Port = 0;
  std::map<std::string, std::string> Environment;
  // Both 0: the Manager's own account (refused in production).
  std::uint32_t UID = 0;
  std::uint32_t GID = 0;
  // Empty: no separate native desktop transport.
  std::string NativeSocketDirectory;
  std::uint32_t RendererUID = 0;
  std::uint32_t RendererGID = 0;
  // Always refused on this platform.
  std::string WindowsRendererSID;
  std::string DevelopmentInventory;
  bool AllowPilot = false;
};

// The ownership record. It holds the per-launch secret: mode 0600, never
// printed.
struct ProcessRecord {
  std::string releaseName;
  std::string buildId;
  std::string projectId;
  json::Int processId = 0;
  json::Int port = 0;
  std::string secret;
  std::string startupOperationId;
  std::string preparedOperationId;
  bool admissionEnabled = false;
  bool exitVerified = false;
  // A service host that launched the backend; never written on this platform.
  json::Int serviceHostPid = 0;
  std::string serviceRequestId;
  // The host boot the backend was launched in; empty in records written
  // before it was kept.
  std::string hostBootId;
  friend bool operator==(const ProcessRecord&, const ProcessRecord&) = default;
};

constexpr auto jsonFields(json::Tag<ProcessRecord>) {
  using json::field;
  using json::omitEmpty;
  using R = ProcessRecord;
  return json::record<R>("ProcessRecord", field("releaseName", &R::releaseName),
                         field("buildId", &R::buildId), field("projectId", &R::projectId, omitEmpty),
                         field("processId", &R::processId), field("port", &R::port),
                         field("secret", &R::secret), field("startupOperationId", &R::startupOperationId),
                         field("preparedOperationId", &R::preparedOperationId, omitEmpty),
                         field("admissionEnabled", &R::admissionEnabled),
                         field("exitVerified", &R::exitVerified),
                         field("serviceHostPid", &R::serviceHostPid, omitEmpty),
                         field("serviceRequestId", &R::serviceRequestId, omitEmpty),
                         field("hostBootId", &R::hostBootId, omitEmpty));
}

// What the backend of a release is doing: a stopped state carries nothing
// else; a running one the record's process id and the flags the backend
// reported.
struct BackendState {
  bool Stopped = false;
  json::Int ProcessID = 0;
  bool AdmissionEnabled = false;
  bool APIAdmissionFenced = false;
  bool MaintenanceSuspended = false;
  friend bool operator==(const BackendState&, const BackendState&) = default;
};

constexpr auto jsonFields(json::Tag<BackendState>) {
  using json::field;
  using json::omitEmpty;
  using S = BackendState;
  return json::record<S>("BackendState", field("stopped", &S::Stopped),
                         field("processId", &S::ProcessID, omitEmpty),
                         field("admissionEnabled", &S::AdmissionEnabled),
                         field("apiAdmissionFenced", &S::APIAdmissionFenced, omitEmpty),
                         field("maintenanceSuspended", &S::MaintenanceSuspended));
}

// The exit tracker of a launched child: err is written before done is
// raised, so a reader that sees done sees the final err.
struct processExit {
  std::atomic<bool> done{false};
  Status err;
};

struct AbnormalRecoveryReceipt;
struct launchIntent;

// What the first production start learns from the initial exit evidence.
struct InitialExitEvidence {
  StopEvidence evidence;
  // The start must claim the initial owner before it launches.
  bool claimInitialOwner = false;
};

// The checks and records of the state, release, presentation and software
// subsystems that a launch and a stop consult. Each is owned by its
// subsystem; the supervisor only calls them, in its own order.
class processNeighbours {
 public:
  virtual ~processNeighbours() = default;
  virtual Status checkReleaseRecovery(const Context& ctx, const Config& config, const Release& release) = 0;
  virtual Status stateRestoreComplete(const Config& config) = 0;
  virtual Status migrationNotPending(const Config& config) = 0;
  virtual Result<InitialExitEvidence> initialProductionExitEvidence(const Context& ctx, std::uint32_t uid,
                                                                    std::uint32_t gid,
                                                                    const Config& config) = 0;
  virtual Result<Release> ValidateRelease(const Context& ctx, std::string_view name,
                                          const Config& config) = 0;
  virtual Status requireReadyHistoryReader(const Context& ctx, const BackendEnvironment& settings,
                                           const Config& config, const Release& release) = 0;
  // The presentation entries of a compiled release ("NAME=value"); may
  // write the presentation pointer.
  virtual Result<std::vector<std::string>> prepareCompiledStartup(const Context& ctx, const Config& config,
                                                                  const Release& release) = 0;
  virtual Status claimInitialOwner(std::string_view operationId, const Config& config,
                                   const Release& release) = 0;
  virtual Status refuseInitialOwnerStart(std::string_view operationId, const Config& config,
                                         const Release& release) = 0;
};

// The backend an abnormal recovery found recorded: its process id, the file
// the record was read from and whether that was the safety backup of an
// earlier, interrupted recovery.
struct abnormalOwner {
  json::Int ProcessID = 0;
  std::string source;
  bool retired = false;
};

// Lets the next fenced start of exactly this release go ahead without a
// record, after the recorded backend was proven gone and its record retired.
// Held in memory only, so a restarted Manager never inherits it.
struct abnormalStartPermit {
  std::string releaseName;
  std::string manifestSHA256;
  std::function<Status(const Context&)> revalidate;
};

// What an operator-confirmed recovery needs of the Manager's Services beyond
// start and stop; callers find it by a run-time type check.
class abnormalRecoveryServices {
 public:
  virtual ~abnormalRecoveryServices() = default;
  virtual Result<abnormalOwner> inspectAbnormalOwner(const Context& ctx, const Release& release,
                                                     const managerwire::AbnormalRecovery& confirmation,
                                                     const AbnormalRecoveryReceipt* receipt) = 0;
  virtual Status retireAbnormalOwner(const Context& ctx, const Release& release,
                                     const managerwire::AbnormalRecovery& confirmation,
                                     const abnormalOwner& owner, std::string_view backupDir) = 0;
};

class ProcessServices final : public BootServices,
                              public abnormalRecoveryServices,
                              public abnormalRecoveryPlanner,
                              public endpointServices,
                              public PresentationServices {
 public:
  ProcessServices(const ProcessServices&) = delete;
  ProcessServices& operator=(const ProcessServices&) = delete;

  [[nodiscard]] const Config& config() const { return config_; }
  [[nodiscard]] const ProcessOptions& options() const { return options_; }

  // Launches the release's backend paused, after every check that could let
  // two backends own the data; does not wait for it to answer.
  Status StartFenced(const Context& ctx, const Release& release) override;
  // Waits at most 15 s until the launched backend proves its identity and
  // reaches its paused state.
  Status Ready(const Context& ctx, const Release& release) override;
  // Records the admission receipt, then opens the backend.
  Status Enable(const Context& ctx, const Release& release) override;
  // Drains, shuts down and observes the exit of the release's backend; all
  // four evidence flags, or an error. A null release means none.
  Result<StopEvidence> FenceAndStop(const Context& ctx, const Release* release,
                                    StopProof proof = StopProof::exitOrRestart) override;
  Status drainAndShutdown(const Context& ctx, const ProcessRecord& record,
                          std::string_view preparedOperationId);

  // The live record of a child this instance launched, else the record
  // file's (none when it is missing), checked. The caller holds mu.
  Result<std::optional<ProcessRecord>> load();
  // Writes the record durably with mode 0600.
  Status save(const ProcessRecord& record);

  // One call of the control channel without a request body; a 200 reply is
  // decoded leniently from its first JSON value into `reply`.
  template <class Reply>
  Status request(const Context& ctx, const ProcessRecord& record, std::string_view method,
                 std::string_view action, Reply& reply) {
    return decodeReply(method, action, exchange(ctx, record, method, action, ""), reply);
  }
  // The same with the request value sent as compact JSON.
  template <class Request, class Reply>
  Status request(const Context& ctx, const ProcessRecord& record, std::string_view method,
                 std::string_view action, const Request& value, Reply& reply) {
    return decodeReply(method, action, exchange(ctx, record, method, action, json::encode(value)), reply);
  }

  // The backend's status, checked against the record and the release it
  // claims; `out` holds the decoded status whenever the call got a reply.
  Status checkStatus(const Context& ctx, const ProcessRecord& record, const Release& release,
                     backendStatus& out);

  // What the release's backend is doing now; changes nothing.
  Result<BackendState> Inspect(const Context& ctx, const Release& release) override;
  // Inspect for callers that hold mu.
  Result<BackendState> inspectLocked(const Context& ctx, const Release& release);
  // Where the release's running backend listens, from its ownership record
  // as inspected, under one hold of mu; asks the backend nothing beyond the
  // inspection.
  Result<managerwire::RuntimeEndpoint> RuntimeEndpoint(const Context& ctx, const Release& release) override;

  // The recorded backend and proof that it no longer exists; changes nothing.
  Result<abnormalOwner> inspectAbnormalOwner(const Context& ctx, const Release& release,
                                             const managerwire::AbnormalRecovery& confirmation,
                                             const AbnormalRecoveryReceipt* receipt) override;
  // The same for callers that hold mu.
  Result<abnormalOwner> inspectAbnormalOwnerLocked(const Context& ctx, const Release& release,
                                                   const managerwire::AbnormalRecovery& confirmation,
                                                   const AbnormalRecoveryReceipt* receipt);
  // Moves the inspected owner's record into the safety backup directory,
  // drops the handles of it and leaves a start permit for the release.
  Status retireAbnormalOwner(const Context& ctx, const Release& release,
                             const managerwire::AbnormalRecovery& confirmation, const abnormalOwner& owner,
                             std::string_view backupDir) override;
  // What a plan may offer for the release, under one hold of mu: nothing
  // when the backend can be inspected, else the recorded owner's identities
  // once the owner inspection passed, or its error.
  Result<abnormalOwnerPlan> planAbnormalOwner(const Context& ctx, const Release& release,
                                              std::string_view journalOperationId,
                                              const AbnormalRecoveryReceipt* receipt) override;
  // Proves, without signalling or waiting, that the process is gone and no
  // other backend of an installed release survives. Holds no lock.
  Status requireAbsentAbnormalProcess(const Context& ctx, std::int64_t processId,
                                      std::string_view hostBootId);
  // Whether this instance holds nothing of a backend, or only handles of
  // exactly this record's backend that has already ended. The caller holds mu.
  bool abnormalHandlesExitedLocked(const ProcessRecord& record);

  // Asks the backend of the release, when this supervisor's record names it
  // as alive, to prepare, commit, roll back or report a presentation change.
  PresentationControlResult PresentationControl(const Context& ctx, const Release& release,
                                                std::string_view action,
                                                const PresentationChange& change) override;
  Status presentationOwner(const Context& ctx, const Release& release) override;

  // The supervisor lock: held for the whole of every operation on the
  // child, the record or the control channel.
  std::mutex mu;

 private:
  // The raw exchange: the 200 reply's body (at most kControlBodyLimit bytes),
  // or the channel's OperationError.
  Result<std::string> exchange(const Context& ctx, const ProcessRecord& record, std::string_view method,
                               std::string_view action, std::string_view body);
  // The record of a live backend of the release; the caller holds mu.
  Result<ProcessRecord> presentationOwnerLocked(const Release& release);
  static Error invalidResponse(std::string_view method, std::string_view action, Error cause);
  template <class Reply>
  static Status decodeReply(std::string_view method, std::string_view action, Result<std::string> body,
                            Reply& reply) {
    if (!body) return fail(body.error());
    if (Status st = json::decodePlain(*body, reply); !st)
      return fail(invalidResponse(method, action, st.error()));
    return ok();
  }

  ProcessServices(Config config, ProcessOptions options, std::shared_ptr<processNeighbours> neighbours);
  friend Result<std::shared_ptr<ProcessServices>> NewProcessServices(const Config&, const ProcessOptions&,
                                                                     std::shared_ptr<processNeighbours>);

  Status launch(const Context& ctx, const Release& release, std::optional<abnormalStartPermit> permit);
  // Every check before a per-launch value is drawn; whether the start must
  // claim the initial owner. Fills in the effective backend settings.
  Result<bool> launchGate(const Context& ctx, const Release& release,
                          const std::optional<abnormalStartPermit>& permit, BackendEnvironment& settings);
  Result<process::Command> backendCommand(const Context& ctx, const Release& release,
                                          const BackendEnvironment& settings, const ProcessRecord& record);
  // Saves the record and keeps the live record of the same process equal to it.
  Status saveOwned(const ProcessRecord& record);
  Status stopLaunched(const Context& ctx, ProcessRecord& record, const Release& release);
  // Settles a launch intent no record names: forgotten once its backend is
  // proven gone, adopted into `record` when it runs and answers as that
  // launch (only when `adopt` is set; the record is then saved), else an
  // error. Nothing happens while this instance holds a launched child.
  Status settleLaunchIntentLocked(const Context& ctx, std::optional<ProcessRecord>& record, bool adopt);
  Result<ProcessRecord> adoptLaunch(const Context& ctx, const launchIntent& intent, std::int64_t pid);
  // Whether no backend can be running: the record (when given) names a
  // launch of an earlier host boot, or this instance holds the Runtime owner
  // lock while no process of the backend account runs a Runtime executable.
  // Only for a backend this instance did not launch, and only where the
  // stop may count a restart (StopProof::exitOrRestart).
  bool goneAfterRestartLocked(const Context& ctx, const ProcessRecord* record);
  // Whether this instance launched the record's process and holds all of
  // its handles.
  bool launchedLocked(const ProcessRecord& record) const;
  // Drops the handles of the launched child.
  void dropLaunchedLocked();
  // Keeps the backend's output log within outputBound_. Its failure changes
  // no answer of the start, the readiness wait or the inspection: the bound
  // is the Manager's own housekeeping.
  void boundOutput() const;

  Config config_;
  ProcessOptions options_;
  std::shared_ptr<processNeighbours> neighbours_;
  // Shared with the waiter task, which reaps the child through it.
  std::shared_ptr<process::Child> command_;
  std::optional<ProcessRecord> live_;
  std::shared_ptr<processExit> exit_;
  ControlClient client_;
  std::optional<Release> refusedStart_;
  bool admissionAttempted_ = false;
  // The launched child acknowledged its drain and shutdown in this run, so
  // a repeated stop only waits for its exit: once it is gone no observer
  // could be opened on it any more.
  bool shutdownAcknowledged_ = false;
  std::optional<abnormalStartPermit> abnormalStart_;
  OutputBound outputBound_;

  friend class ProcessServicesTestAccess;
};

// The most bytes a record file may have.
inline constexpr std::size_t kRecordLimit = 65536;

// The largest process id a record may name: any more would be narrowed to
// another process when it is handed to the system as a pid.
inline constexpr std::int64_t kLargestProcessId = std::numeric_limits<pid_t>::max();

// <stateRoot>/data/backend-process.json
std::string recordPath(const Config& config);

// The record file of the enrollment, checked; none when it is missing.
Result<std::optional<ProcessRecord>> loadProcessRecord(const Config& config);

namespace detail {
// Test seam: called with the child's process id right after a launch
// created it, before its record is saved.
void setLaunchedHook(std::function<void(std::int64_t pid)> hook);
}  // namespace detail

// Validates the options against the enrollment and builds the supervisor;
// starts nothing and reads no file. The caller's map is not changed.
// Without neighbours the supervisor inspects and talks to a backend but
// refuses to start or stop one.
Result<std::shared_ptr<ProcessServices>> NewProcessServices(
    const Config& config, const ProcessOptions& options,
    std::shared_ptr<processNeighbours> neighbours = nullptr);

}  // namespace zorv::manager
