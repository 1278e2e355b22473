#pragma once

// The Manager: the object through which every operation that changes or
// inspects the selected release runs, with the activation journal (the one
// source of truth about the active release after a crash), the launch
// pointer and the activation lock.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "core/platform/config.hpp"
#include "core/presentation/base.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/releases/signing_trust.hpp"
#include "runtime/manager/state/state_records.hpp"
#include "runtime/manager/supervision/abnormal_recovery.hpp"
#include "runtime/manager/supervision/host_control.hpp"

namespace zorv::database {
class DB;
}

namespace zorv::managerwire {
struct RuntimeEndpoint;
}

namespace zorv::presentation {
struct Manifest;
}

namespace zorv::manager {

struct Manager;
struct BootStatus;
struct SelectedRelease;

// What a backend stop proves; not persisted.
struct StopEvidence {
  std::string release;
  bool commandsReleased = false;
  bool sessionsClosed = false;
  bool externalOwnersExited = false;
  bool backendStopped = false;
};

// What a stop may take for the end of a backend it did not see exit. Settling
// an interrupted operation may count the end of the host or of the Manager
// that launched it; the stop of a settled selection may not, so that a
// backend that died goes through the operator-confirmed abnormal recovery.
enum class StopProof { exitOrRestart, exitOnly };

// The backend process supervisor. A null release means none.
class Services {
 public:
  virtual ~Services() = default;
  virtual Status Enable(const Context& ctx, const Release& release) = 0;
  virtual Result<StopEvidence> FenceAndStop(const Context& ctx, const Release* release,
                                            StopProof proof = StopProof::exitOrRestart) = 0;
  virtual Status Ready(const Context& ctx, const Release& release) = 0;
  virtual Status StartFenced(const Context& ctx, const Release& release) = 0;
};

// Prepare reports whether the data may have changed also when it fails.
struct PrepareResult {
  bool changed = false;
  Status status;
};

// The backups a retention pass removed, in removal order, beside its
// verdict: a failure may come after some removals.
struct PruneResult {
  std::vector<std::string> removed;
  Status status;
};

// The Runtime's private state behind the release switch. A null current
// release means none.
class StateController {
 public:
  virtual ~StateController() = default;
  virtual PrepareResult Prepare(const Context& ctx, const Release* current, const Release& candidate,
                                const manager::Snapshot& snapshot) = 0;
  virtual Status Restore(const Context& ctx, const manager::Snapshot& snapshot) = 0;
  virtual Result<manager::Snapshot> Snapshot(const Context& ctx, const Release* current) = 0;
  virtual Status ValidateChange(const Context& ctx, const Release* current, const Release& candidate) = 0;
};

// The account the backend runs as and its private data belongs to; 0 and 0
// for none of its own (development only).
struct BackendAccount {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The plain state controller itself, as only the SQLite state controller
// implements it: what replacing a project's data needs beyond the four switch
// operations. No per-operation wrapper implements it, so a type test for it
// tells the plain controller from any wrapper, even one forwarding every call.
class PlainStateController : public StateController {
 public:
  // The backend environment of the private settings.
  [[nodiscard]] virtual const BackendEnvironment& privateEnvironment() const = 0;
  [[nodiscard]] virtual const Config& config() const = 0;
  [[nodiscard]] virtual time::Instant now() const = 0;
  // Whom the Runtime's data tree is given back to after the Manager wrote
  // into it.
  [[nodiscard]] virtual BackendAccount backendAccount() const = 0;
  // The state-operation lock, then the Runtime owner lock: each taken
  // without waiting, released by calling the returned function.
  virtual Result<std::function<void()>> operationLock() = 0;
  virtual Result<std::function<void()>> ownerLock() = 0;
  // Refuses an unfinished state restore or MySQL restore workspace.
  virtual Status stateRestoreComplete() = 0;
  // The Runtime's state database as the effective environment names it.
  virtual Result<database::DB> openStateDatabase(const Context& ctx,
                                                 const BackendEnvironment& environment) = 0;
  // Empties the project's tables but device access and history, loads the
  // catalog and gives the panel every line and machine, in one transaction.
  virtual Status ReplaceRuntimeProject(const Context& ctx, database::DB& db, std::string_view panelId,
                                       time::Instant now, const runtimecatalog::Catalog& catalog) = 0;
  // A verified backup of the running Runtime's state, taken while the
  // backend keeps running: no Runtime owner lock. A null current release
  // means none.
  virtual Result<manager::Snapshot> SnapshotLive(const Context& ctx, const Release* current) = 0;
  // Removes the backups older than the enrollment's retention period, none
  // of them unless every backup verifies.
  virtual PruneResult Prune(const Context& ctx) = 0;
  // Clears a snapshot workspace a crash left behind, under the
  // state-operation lock; a held lock is refused, never waited for.
  virtual Status RecoverBackupWorkspace() = 0;
};

struct Journal {
  json::Int formatVersion = 0;
  std::string operationId;
  std::string operation;
  std::string phase;
  std::string updatedAt;
  std::optional<Release> current;
  std::optional<Release> previous;
  std::optional<Release> candidate;
  std::optional<Snapshot> snapshot;
  bool stateMayHaveChanged = false;
  bool servicesStopped = false;
  bool startAttempted = false;
  bool enableAttempted = false;
  std::string failureCode;
  std::string projectName;
  std::string previousProjectName;
  std::optional<AbnormalRecoveryReceipt> abnormalRecovery;
  bool codeStateReuse = false;
  std::string compiledTransferId;
  std::optional<presentation::Base> compiledPresentationBase;
  bool compiledCommitConfirmed = false;
};

constexpr auto jsonFields(json::Tag<Journal>) {
  using json::field;
  using json::omitEmpty;
  using J = Journal;
  return json::record<J>(
      "Journal", field("formatVersion", &J::formatVersion), field("operationId", &J::operationId),
      field("operation", &J::operation), field("phase", &J::phase), field("updatedAt", &J::updatedAt),
      field("current", &J::current, omitEmpty), field("previous", &J::previous, omitEmpty),
      field("candidate", &J::candidate, omitEmpty), field("snapshot", &J::snapshot, omitEmpty),
      field("stateMayHaveChanged", &J::stateMayHaveChanged), field("servicesStopped", &J::servicesStopped),
      field("startAttempted", &J::startAttempted), field("enableAttempted", &J::enableAttempted),
      field("failureCode", &J::failureCode, omitEmpty), field("projectName", &J::projectName, omitEmpty),
      field("previousProjectName", &J::previousProjectName, omitEmpty),
      field("abnormalRecovery", &J::abnormalRecovery, omitEmpty),
      field("codeStateReuse", &J::codeStateReuse, omitEmpty),
      field("compiledTransferId", &J::compiledTransferId, omitEmpty),
      field("compiledPresentationBase", &J::compiledPresentationBase, omitEmpty),
      field("compiledCommitConfirmed", &J::compiledCommitConfirmed, omitEmpty));
}

// <releaseRoot>/current.json: which release the backend and the Viewer run.
struct LaunchPointer {
  json::Int formatVersion = 0;
  std::string releaseName;
  std::string buildId;
  std::string manifestSha256;
  std::string operationId;
  friend bool operator==(const LaunchPointer&, const LaunchPointer&) = default;
};

constexpr auto jsonFields(json::Tag<LaunchPointer>) {
  using json::field;
  using P = LaunchPointer;
  return json::record<P>("LaunchPointer", field("formatVersion", &P::formatVersion),
                         field("releaseName", &P::releaseName), field("buildId", &P::buildId),
                         field("manifestSha256", &P::manifestSha256), field("operationId", &P::operationId));
}

// A journal with its verdict: beside an error the journal is empty, except
// after a complete decode (invalid content, trailing bytes), where callers
// may still report what was read.
struct JournalResult {
  Journal journal;
  Status status;
};

// Calling it drops the activation lock; later calls do nothing.
using ReleaseFunc = std::function<void()>;

// Calls a release function, such as a lock's, on every way out of a scope.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(ReleaseFunc release) : release_(std::move(release)) {}
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  ~ReleaseOnExit() {
    if (release_) release_();
  }

 private:
  ReleaseFunc release_;
};

// The bounds of the journal's and the launch pointer's readers.
inline constexpr std::size_t kMaxJournalBytes = 1048576;
inline constexpr std::size_t kMaxLaunchPointerBytes = 65536;

// Writes an encoded document to path with mode, refusing one longer than its
// reader's bound; atomicJSON's writer by default.
using DocumentWriter = std::function<Status(std::string_view path, std::string_view encoded, mode_t mode,
                                            std::size_t readLimit)>;

struct AutomaticBackupStatus;

// The checks and records of the presentation, history, compiled-release and
// software subsystems that the Manager's switch consults. Each is owned by
// its subsystem; the Manager only calls them, in its own order.
class ManagerNeighbours {
 public:
  virtual ~ManagerNeighbours() = default;
  // Settles an interrupted presentation-only change, or refuses.
  virtual Status reconcilePresentation(const Context& ctx, const Manager& manager) = 0;
  // Whether the release reads the history the data holds.
  virtual Status requirePreservedHistoryReader(const Context& ctx, const Manager& manager,
                                               const Release& release) = 0;
  virtual Result<Release> validateCompiledReleaseForPurpose(const Context& ctx,
                                                            const CompiledReleaseCheck& check) = 0;
  // Room for a compiled transfer, before "prepare" or "stage" writes it.
  virtual Status reserveCompiledTransfer(const Context& ctx, const Manager& manager,
                                         std::string_view transferId, bool newTransfer,
                                         std::string_view releaseName,
                                         const presentation::Manifest& graph) = 0;
  // Whether the Manager side is ready to recover the release.
  virtual Status checkReleaseRecovery(const Context& ctx, const Config& config, const Release& release) = 0;
  // The daily automatic backup as the status reports it; never fails.
  virtual manager::AutomaticBackupStatus AutomaticBackupStatus(const Manager& manager) = 0;
};

// The production neighbours: each slot calls its owner's function.
std::shared_ptr<ManagerNeighbours> productionNeighbours();

// Built once per run by New and read-only afterwards; an operation that
// needs per-operation settings works on a value copy.
struct Manager {
  Config config;
  std::shared_ptr<Services> services;
  std::shared_ptr<StateController> state;
  // Shared by every per-operation copy.
  std::shared_ptr<ManagerNeighbours> neighbours;
  std::function<time::Instant()> now;
  DocumentWriter write;
  std::string candidateProjectName;
  std::string candidateTransferID;
  // The additional-data label of the Runtime's configuration store; tests
  // may share another 13-byte label with an outside implementation.
  std::string runtimeStoreLabel = std::string(platform::kRuntimeStoreLabel);
  std::optional<presentation::Base> candidatePresentationBase;

  [[nodiscard]] std::string journalPath() const;
  [[nodiscard]] std::string pointerPath() const;
  [[nodiscard]] std::string lockPath() const;

  [[nodiscard]] JournalResult readJournal() const;
  // Stamps the journal with the phase and the time (kept in the caller's
  // value also when the write fails) and writes it.
  Status save(Journal& journal, std::string_view phase) const;
  // Writes the launch pointer, or removes it when release is null.
  Status point(const Release* release, std::string_view operationId) const;
  // Takes the activation lock without waiting on another process; not
  // reentrant. A command waits while a read-only query of this process holds
  // it; lockedForQuery is the queries' form, which answers "held" at once
  // while a command holds or awaits it.
  Result<ReleaseFunc> locked() const;
  Result<ReleaseFunc> lockedForQuery() const;

  // The switch of the backend from the current release to another, under
  // the activation journal: each returns the journal as it stands at the
  // end beside the error.
  JournalResult Activate(const Context& ctx, std::string_view name) const;
  JournalResult Rollback(const Context& ctx) const;
  JournalResult Recover(const Context& ctx) const;
  // For callers that hold the activation lock (install, compiled transfer).
  JournalResult activate(const Context& ctx, std::string_view name, std::string_view operation,
                         bool force) const;
  // Recovers after the failed step and reports the code with the outcome.
  JournalResult compensate(const Context& ctx, std::string_view code, std::optional<Error> stepError,
                           Journal journal) const;
  // Settles an interrupted journal; updates it in place.
  Status recover(const Context& ctx, Journal& journal) const;

  // Whether a switch between the two releases may keep the data as it is.
  [[nodiscard]] bool canReuseCompiledState(const Release* current, const Release& candidate) const;
  // The switch that replaces only the backend; journal as activate read it,
  // with the freshly validated current.
  JournalResult activateCompiledCode(const Context& ctx, Journal journal, const Release& candidate) const;

  // Parts of the switch above, each under the lock its entry point took.
  JournalResult runFullSwitch(const Context& ctx, Journal read, const Release& candidate,
                              std::string_view operation) const;
  Status recoverSteps(const Context& ctx, Journal& journal, bool& restarted) const;
  Status restoreData(const Context& ctx, Journal& journal) const;
  JournalResult rollbackLocked(const Context& ctx) const;
  JournalResult recoverLocked(const Context& ctx) const;

  // An installed release validated for this device, the compiled part by
  // the neighbours' slot.
  Result<Release> validateRelease(const Context& ctx, std::string_view name) const;

  // The release the activation journal and the launch pointer both select,
  // or none; never chosen here.
  Result<SelectedRelease> selected(const Context& ctx) const;
  // Each under the activation lock, for the selected release only: Boot
  // starts, readies and admits it unless it already runs admitted; Observe
  // only looks; Stop succeeds only on complete stop evidence.
  Result<BootStatus> Boot(const Context& ctx) const;
  Result<BootStatus> Observe(const Context& ctx) const;
  Result<BootStatus> Stop(const Context& ctx) const;
  // Where the selected release's API listens, for a peer holding the
  // project's scope, proven from the supervisor's ownership record.
  Result<managerwire::RuntimeEndpoint> RuntimeEndpoint(const Context& ctx, std::string_view projectId,
                                                       std::string_view profileId,
                                                       std::string_view requestId) const;

  template <class T>
  Status writeJSON(std::string_view path, const T& value, mode_t mode, std::size_t readLimit) const {
    return write(path, json::encode(value, true), mode, readLimit);
  }
};

Result<Manager> New(std::shared_ptr<Services> services, std::shared_ptr<StateController> state,
                    std::shared_ptr<ManagerNeighbours> neighbours, const Config& config);

// A stop counts only without an error, with all four proofs, for the release
// that was to stop (an empty name when there was none).
bool confirmedStop(const Result<StopEvidence>& stop, const Release* release);

}  // namespace zorv::manager
