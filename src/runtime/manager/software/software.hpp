#pragma once

// The software updater: the object that replaces, rolls back and guards the
// Manager's own executable, with what every software operation shares: the
// protected update policy, the software journal and the checks that decide
// whether a Manager release record can be trusted.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/software/software_result.hpp"

namespace zorv::fs {
class File;
}

namespace zorv::updates {
class Manager;
}

namespace zorv::managerwire {
struct ManagerSoftwareUpdate;
struct ManagerRecoveryRefresh;
struct ManagerNativeCompatibility;
struct NativeCompatibilityStatus;
}  // namespace zorv::managerwire

namespace zorv::manager {

struct SoftwarePaths;
class ExecutableProofs;

// The software fence: true while a Manager update, a service or native
// compatibility refresh or the first bootstrap is unfinished; an error
// always counts as pending.
Result<bool> softwarePending(const Config& config);

struct SoftwareRelease {
  // <version>-<16 hex digits of the signed archive's SHA-256>.
  std::string name{};
  std::string version{};
  // Of the release's executable, not of its archive.
  std::string sha256{};
  // The signed envelope exactly as received; only the enrolled bootstrap
  // release may go without one.
  json::Bytes envelope{};

  friend bool operator==(const SoftwareRelease&, const SoftwareRelease&) = default;
};

constexpr auto jsonFields(json::Tag<SoftwareRelease>) {
  using json::field;
  using R = SoftwareRelease;
  return json::record<R>("SoftwareRelease", field("name", &R::name), field("version", &R::version),
                         field("sha256", &R::sha256), field("envelope", &R::envelope, json::omitEmpty));
}

// updates.json.
struct SoftwarePolicy {
  json::Int formatVersion = 0;
  std::string publicKey{};
  SoftwareRelease bootstrap{};

  friend bool operator==(const SoftwarePolicy&, const SoftwarePolicy&) = default;
};

constexpr auto jsonFields(json::Tag<SoftwarePolicy>) {
  using json::field;
  using P = SoftwarePolicy;
  return json::record<P>("SoftwarePolicy", field("formatVersion", &P::formatVersion),
                         field("publicKey", &P::publicKey), field("bootstrap", &P::bootstrap));
}

// The operation in progress; its presence is the software fence.
struct SoftwareOperation {
  std::string requestId{};
  // The request's input digest.
  std::string digest{};
  std::string phase{};
  // Always equal, field for field, to the journal's current release.
  SoftwareRelease before{};
  SoftwareRelease candidate{};
  // The verified health of the Manager before it was stopped.
  SoftwareHealth health{};

  friend bool operator==(const SoftwareOperation&, const SoftwareOperation&) = default;
};

constexpr auto jsonFields(json::Tag<SoftwareOperation>) {
  using json::field;
  using O = SoftwareOperation;
  return json::record<O>("SoftwareOperation", field("requestId", &O::requestId), field("digest", &O::digest),
                         field("phase", &O::phase), field("before", &O::before),
                         field("candidate", &O::candidate), field("health", &O::health));
}

struct SoftwareReceipt {
  std::string requestId{};
  std::string digest{};
  SoftwareResult result{};
  // What a repeated request answers with as its error.
  std::string failure{};

  friend bool operator==(const SoftwareReceipt&, const SoftwareReceipt&) = default;
};

constexpr auto jsonFields(json::Tag<SoftwareReceipt>) {
  using json::field;
  using R = SoftwareReceipt;
  return json::record<R>("SoftwareReceipt", field("requestId", &R::requestId), field("digest", &R::digest),
                         field("result", &R::result), field("failure", &R::failure, json::omitEmpty));
}

// <stateRoot>/data/software-state.json.
struct SoftwareState {
  json::Int formatVersion = 0;
  SoftwareRelease current{};
  std::optional<SoftwareRelease> previous{};
  std::optional<SoftwareOperation> pending{};
  // Oldest first; the only memory of finished requests.
  std::vector<SoftwareReceipt> receipts{};

  friend bool operator==(const SoftwareState&, const SoftwareState&) = default;
};

constexpr auto jsonFields(json::Tag<SoftwareState>) {
  using json::field;
  using json::omitEmpty;
  using S = SoftwareState;
  return json::record<S>("SoftwareState", field("formatVersion", &S::formatVersion),
                         field("current", &S::current), field("previous", &S::previous, omitEmpty),
                         field("pending", &S::pending, omitEmpty),
                         field("receipts", &S::receipts, omitEmpty));
}

// The phases of a pending operation.
inline constexpr std::string_view kSoftwarePhases[] = {"prepared",          "stopping",     "stopped",
                                                       "selecting",         "starting",     "recovering",
                                                       "recovery_starting", "boot_recovery"};

// What a stop proved; held in memory only.
struct SoftwareStopEvidence {
  bool ManagerExited = false;
  bool ManagedBackendExited = false;
  bool CommandsReleased = false;

  [[nodiscard]] bool proved() const { return ManagerExited && ManagedBackendExited && CommandsReleased; }
  friend bool operator==(const SoftwareStopEvidence&, const SoftwareStopEvidence&) = default;
};

// The service controller under the updater, operations in slot order.
class SoftwareHost {
 public:
  virtual ~SoftwareHost() = default;
  // The verified identity of the Manager that runs now as the service.
  virtual Result<SoftwareHealth> Inspect(const Context& ctx) = 0;
  // Switches the code aliases to the release; only while the service is
  // stopped.
  virtual Status Select(const Context& ctx, const SoftwareRelease& release) = 0;
  // Starts the service and returns the started Manager's health once it is
  // that release with the expected identity, state and build.
  virtual Result<SoftwareHealth> Start(const Context& ctx, const SoftwareRelease& release,
                                       const SoftwareHealth& expected) = 0;
  // Stops the Runtime backend through the running Manager, then the service.
  virtual Result<SoftwareStopEvidence> Stop(const Context& ctx) = 0;
};

// The waits of the software operations; only tests shorten them.
struct SoftwareTimings {
  // How long a started Manager has to prove its health.
  std::chrono::nanoseconds serviceHealth = std::chrono::seconds(90);
  std::chrono::nanoseconds healthPoll = std::chrono::milliseconds(100);
  std::chrono::nanoseconds exitPoll = std::chrono::milliseconds(50);
  // How long a candidate's self-test may run.
  std::chrono::nanoseconds probe = std::chrono::seconds(20);
  // The handover preflight: how long a busy Manager may keep the update
  // waiting, and how often it is asked again.
  std::chrono::nanoseconds preflight = std::chrono::seconds(120);
  std::chrono::nanoseconds preflightPoll = std::chrono::milliseconds(250);
  // An automatic rollback, which outlives the request that failed.
  std::chrono::nanoseconds rollback = std::chrono::seconds(240);
  // Host provisioning: how long the Manager it started has to prove itself
  // inactive, and how often it is asked.
  std::chrono::nanoseconds inactiveCheck = std::chrono::seconds(15);
  std::chrono::nanoseconds inactivePoll = std::chrono::milliseconds(100);
  // The offline HTTPS set-up child at provisioning, and how long its outputs
  // are still collected once it ended.
  std::chrono::nanoseconds remoteWebLimit = std::chrono::seconds(20);
  std::chrono::nanoseconds remoteWebCollect = std::chrono::seconds(2);
  // The restoration after a failed bootstrap, which outlives the command's
  // own limit, and its proof that the initial Manager runs again.
  std::chrono::nanoseconds bootstrapRecovery = std::chrono::seconds(120);
  std::chrono::nanoseconds restartProof = std::chrono::seconds(30);
  std::chrono::nanoseconds restartPoll = std::chrono::milliseconds(100);
};

// What a software operation answers: a result may come with an error (a
// rollback that restored the previous code still failed the update).
struct SoftwareAnswer {
  SoftwareResult result{};
  Status status{};
};

}  // namespace zorv::manager

namespace zorv::managerwire {
struct ManagerServiceRefresh;
}

namespace zorv::manager {

struct BootstrapCandidate;

class SoftwareUpdater {
 public:
  // Replaces the durable JSON writer: path, the indented document and mode.
  using Writer = std::function<Status(std::string_view path, std::string_view document, mode_t mode)>;
  using RecoveryPublisher =
      std::function<Status(const Context& ctx, std::string_view, std::string_view, std::string_view)>;

  manager::Config Config{};
  SoftwarePolicy Policy{};
  std::string CodeRoot{};
  std::shared_ptr<SoftwareHost> Host{};
  Writer write{};
  RecoveryPublisher publishRecovery{};
  // The backend environment of the private settings, for the project
  // compatibility probes.
  std::map<std::string, std::string> databaseEnvironment{};
  // The fixed host locations; never null.
  const SoftwarePaths* paths = nullptr;
  SoftwareTimings timings{};
  const time::Clock* clock = &time::systemClock();
  // The executables proved within the operation that holds the software lock
  // now (ProofsWhileLocked); none outside one.
  mutable ExecutableProofs* proofs = nullptr;

  // Complete, and fitting the fixed installation.
  [[nodiscard]] Status validate() const;
  // The journal, read and verified.
  [[nodiscard]] Result<SoftwareState> load() const;
  // The journal as it is on disk, decoded and bounded; its releases are
  // not verified again.
  [[nodiscard]] Result<SoftwareState> journal() const;
  [[nodiscard]] Status persist(const SoftwareState& state) const;
  // Ends the pending operation with its receipt, keeping the newest 32.
  [[nodiscard]] Status finish(SoftwareState state, SoftwareReceipt receipt) const;
  // The update verifier for releases newer than version.
  [[nodiscard]] updates::Manager verifier(std::string_view version) const;
  // The signed identity of a release record.
  [[nodiscard]] Status verifyMetadata(const SoftwareRelease& release) const;
  // verifyMetadata, then the executable in the code root.
  [[nodiscard]] Status verifyRelease(const SoftwareRelease& release) const;
  // Whether the health proves that release runs healthy for this enrollment.
  [[nodiscard]] bool validHealth(const SoftwareHealth& health, const SoftwareRelease& release) const;
  // The protected recovery executable of this enrollment.
  [[nodiscard]] std::string recoveryExecutable() const;

  // The signed self-update ("software-update") and the explicit rollback
  // ("software-recover").
  [[nodiscard]] SoftwareAnswer Update(const Context& ctx, std::string_view requestId,
                                      const managerwire::ManagerSoftwareUpdate& input) const;
  [[nodiscard]] SoftwareAnswer Recover(const Context& ctx) const;
  // Replaces the protected recovery executable with the current release's
  // ("software-refresh-recovery"); a resent request id resumes its journal.
  [[nodiscard]] Status RefreshRecovery(const Context& ctx, std::string_view requestId,
                                       const managerwire::ManagerRecoveryRefresh& input) const;
  // The reviewed native compatibility step, or with recover set the
  // explicit rollback of its unfinished attempt.
  [[nodiscard]] Status RefreshNativeCompatibility(const Context& ctx, std::string_view requestId,
                                                  const managerwire::ManagerNativeCompatibility& input,
                                                  bool recover) const;
  // The native compatibility status of target 0, 33 or 34; it never fails,
  // locks or writes.
  [[nodiscard]] managerwire::NativeCompatibilityStatus nativeCompatibilityStatus(const Context& ctx,
                                                                                 json::Int target) const;
  [[nodiscard]] managerwire::NativeCompatibilityStatus NativeCompatibilityStatus(const Context& ctx) const;
  [[nodiscard]] managerwire::NativeCompatibilityStatus NativeNumericCompatibilityStatus(
      const Context& ctx) const;
  [[nodiscard]] managerwire::NativeCompatibilityStatus NativeStateCompatibilityStatus(
      const Context& ctx) const;
  // Stages the input for a release strictly newer than the journal's
  // current one. A directory of the same archive under other signed
  // metadata is staged anew unless the journal names it.
  [[nodiscard]] Result<SoftwareRelease> stage(const Context& ctx,
                                              const managerwire::ManagerSoftwareUpdate& input,
                                              const SoftwareState& state) const;
  [[nodiscard]] Result<SoftwareRelease> stageVerified(const Context& ctx, const updates::Manager& verifier,
                                                      const managerwire::ManagerSoftwareUpdate& input) const;
  // The signed release of the executable that runs the bootstrap (version
  // and sha256 its own), and the verifier to stage it with.
  [[nodiscard]] Result<BootstrapCandidate> bootstrapCandidate(
      std::string_view version, std::string_view sha256, const managerwire::ManagerSoftwareUpdate& update,
      const SoftwareRelease& initial) const;
  // The rollback after a failure once the old Manager was stopped; it runs
  // to its own limit whatever becomes of the request.
  [[nodiscard]] SoftwareAnswer failed(const Context& ctx, const SoftwareState& state, const Error& cause,
                                      fs::File& lock) const;
  // Restores the pending operation's before release and proves it runs.
  // lock is the software lock the caller holds: it is given up while the
  // service starts and taken again to confirm.
  [[nodiscard]] SoftwareAnswer recover(const Context& ctx, SoftwareState state, std::string_view failure,
                                       fs::File& lock) const;
  // <stateRoot>/data/software-update.lock, held while the file stays open.
  [[nodiscard]] Result<fs::File> lockSoftware() const;

  // The start-up decision for a Manager whose executable hashes to
  // runningSha256: whether its first boot pass may only observe.
  [[nodiscard]] Result<bool> StartupMode(std::string_view runningSha256) const;
  using IdentityProof = std::function<Result<SoftwareHealth>(const Context&)>;
  // Closes a boot rollback once its Manager is proved to run the before
  // release with the recorded project state.
  [[nodiscard]] Status checkBoot(const Context& ctx, const IdentityProof& prove) const;

  // The reviewed replacement of the Manager's unit file
  // ("software-refresh-service"), or with recover set the explicit recovery
  // of its unfinished attempt ("software-recover-service").
  [[nodiscard]] Status RefreshService(const Context& ctx, std::string_view requestId,
                                      const managerwire::ManagerServiceRefresh& input, bool recover) const;
  // Host control may be switched on only when the protected recovery
  // executable is the current release and that release serves host control.
  [[nodiscard]] Status verifyHostControlPair(const Context& ctx, const SoftwareState& state) const;
};

// Copies the executable at source over target once its bytes prove to be
// expectedDigest, through a temporary file beside target that never
// outlives the call.
Status publishRecovery(const Context& ctx, std::string_view source, std::string_view target,
                       std::string_view expectedDigest);

// SHA-256 (hex) of the input's compact JSON: whether a repeated request id
// carries the same input.
std::string softwareInputDigest(const managerwire::ManagerSoftwareUpdate& input);

// <stateRoot>/data/software-update.lock, held while the file stays open; a
// lock another process holds is refused in words of its own.
Result<fs::File> lockSoftwareAt(std::string_view stateRoot);

// provision.lock, taken by provisioning and by the bootstrap before the
// software lock; a run that holds it is named.
Result<fs::File> lockProvisionAt(std::string_view path);

// Whether the journal names the release directory: its current release,
// the rollback target, or either release of a pending operation.
bool softwareJournalNames(const SoftwareState& state, std::string_view name);

// Once a software operation settled, under the software lock: removes the
// release directories under the code root that nothing names (the
// journal, the bootstrap receipt, an unfinished installer's receipt, a code
// alias, a running process's executable), and what an earlier removal left
// set aside. Nothing is removed when any of them cannot be read.
Status pruneSoftwareReleases(const SoftwareUpdater& u, const SoftwareState& state);

// Serialises software work with host network control where a platform needs
// it; on Linux it takes nothing. The returned function releases it.
std::function<void()> lockPlatformHostForSoftware();

// Reads and checks updates.json of the fixed production installation.
Result<SoftwarePolicy> LoadSoftwarePolicy(const Config& config, const SoftwarePaths& paths);

// Production mode and the three fixed roots of the table, byte for byte.
bool fixedProductionInstallation(const Config& config, const SoftwarePaths& paths);

// A bounded envelope that decodes strictly, its payload too.
Status strictSoftwareEnvelope(std::string_view envelope);

// Whether one directory contains the other or both are the same, decided
// lexically.
bool softwareRootsOverlap(std::string_view a, std::string_view b);

// The whole environment of a self-test child working in workspace.
Result<std::vector<std::string>> softwareFeatureEnvironment(std::string_view workspace);

// A canonical UUID: 36 characters, lower-case hex, hyphens in place.
bool safeSoftwareTaskID(std::string_view text);

// SHA-256 of an opened regular file of 1 to 128 MiB, read through the
// context, or `bounded` for any other file. Open Manager executables with
// O_NONBLOCK: a pipe swapped in must not block the open.
Result<std::string> hashManagerExecutable(const Context& ctx, const fs::File& file, const Error& bounded);

}  // namespace zorv::manager
