// The native compatibility step and its rollback. The journal is the table
// of phases: each is on disk before the step it names (prepared, stopping
// before Stop, publishing before the files change, starting before Start),
// so that after a crash the phase says what may have happened and an
// explicit recovery always ends on the before files.

#include <string>
#include <string_view>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "core/managerwire/native_compatibility.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/releases/project_features.hpp"
#include "runtime/manager/software/native_compatibility.hpp"
#include "runtime/manager/software/recovery_executable.hpp"
#include "runtime/manager/software/service_refresh.hpp"
#include "runtime/manager/software/service_template_host.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/software/software_project.hpp"

namespace zorv::manager {

namespace {

// A rollback outlives the request that failed.
constexpr auto kRollbackLimit = std::chrono::seconds(150);

// Hex SHA-256 of policy bytes, compared in prepare with the hashes fixed at review.
std::string hexSha(const json::Bytes& bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

// A failed Stop and a Stop whose evidence does not prove the drain are treated alike.
bool stopProved(const Result<SoftwareStopEvidence>& stop) { return stop && stop->proved(); }

// The Manager and recovery services at rest, under their protected unit.
// While a step is pending its Manager may be stopped on purpose, so only
// then idleness is not asked.
Status requireStable(const SoftwareUpdater& u, const Context& ctx) {
  // Non-production configs skip the stability check entirely.
  if (!u.Config.production()) return ok();
  const bool pending = ZORV_TRY(nativeCompatibilityPending(u.Config));
  // A host lacking either capability fails instead of being assumed stable.
  auto* idle = dynamic_cast<recoveryIdleHost*>(u.Host.get());
  if (idle == nullptr || (!pending && !idle->RecoveryIdle(ctx)))
    return fail("Manager/recovery services are busy or unverified");
  auto* unit = dynamic_cast<serviceTemplateHost*>(u.Host.get());
  if (unit == nullptr || !unit->ServiceLoaded(ctx))
    return fail("loaded Manager service must match its protected template");
  return ok();
}

// The features a Manager must declare to take the step, in the order the
// operator error names them.
Status requireStepFeatures(const SoftwareUpdater& u, const Context& ctx, json::Int target,
                           const SoftwareRelease& release) {
  // Target 34 reads the V3 catalog, needs its provider profile, and requires all nine features; a
  // catalog without a feature list counts as declaring none. Any other target needs the two base
  // features, and 33 adds three: 32 needs two, 33 needs five.
  if (target == 34) {
    managerwire::ProjectFeatureCatalogV3 catalog = ZORV_TRY(probeProjectFeatureCatalogV3(u, ctx, release));
    if (!catalog.providerProfile)
      return fail(
          "Native34 migration requires each signed Manager/recovery reviewed V3 provider declaration");
    return requireProjectFeaturesV3(
        {"manager-project-feature-catalog-v2", "manager-project-feature-catalog-v3", "native-protocol-32-v1",
         "manager-native-compatibility-refresh-v1", "native-protocol-33-v1",
         "manager-native-numeric-compatibility-v1", "compiled-presentation-abi2-v1", "native-protocol-34-v1",
         "manager-native-state-compatibility-v1"},
        catalog.features.value_or(FeatureList{}));
  }
  FeatureList required = {"native-protocol-32-v1", "manager-native-compatibility-refresh-v1"};
  if (target == 33) {
    required.insert(required.end(), {"native-protocol-33-v1", "manager-native-numeric-compatibility-v1",
                                     "compiled-presentation-abi2-v1"});
  }
  FeatureList declared = ZORV_TRY(probeProjectFeatures(u, ctx, release));
  return requireProjectFeatures(required, declared);
}

// Whether the restarted Manager is the journal's, running the current
// release.
bool sameManager(const SoftwareHealth& got, const SoftwareHealth& recorded, const SoftwareRelease& current) {
  // Identity, state and build come from the journal's recorded health, but version and hash from
  // the current release.
  return got.projectId == recorded.projectId && got.profileId == recorded.profileId &&
         got.state == recorded.state && got.buildId == recorded.buildId && got.version == current.version &&
         got.sha256 == current.sha256;
}

// Steps 8 to 12: what the journal allows for this request. True when the
// request is answered already (a replay).
Result<bool> admitted(const SoftwareUpdater& u, const Context& ctx, nativeCompatibilityHost& host,
                      std::string_view requestId, const managerwire::ManagerNativeCompatibility& input,
                      bool recover) {
  // No journal means a fresh attempt, unless recovering. The same request id must carry the same
  // input: complete replays as true, and recovered is refused. A different id is refused while
  // another attempt is pending. Recovery needs a pending attempt of this id, restores it and
  // returns true; otherwise a pending attempt demands explicit recovery.
  std::optional<nativeCompatibilityJournal> journal = ZORV_TRY(readNativeCompatibility(u.Config));
  if (!journal) {
    if (recover) return fail("no matching native compatibility attempt to recover");
    return false;
  }
  const bool pending = nativeCompatibilityPhasePending(journal->phase);
  if (journal->requestId == requestId) {
    if (journal->input != input) return fail("native compatibility UUID reused with different input");
    if (journal->phase == "complete") return true;
    if (journal->phase == "recovered")
      return fail("native compatibility attempt was recovered; review again");
  } else if (pending) {
    return fail("another native compatibility request requires recovery");
  }
  if (recover) {
    if (!pending || journal->requestId != requestId)
      return fail("no matching native compatibility attempt to recover");
    ZORV_TRY(restoreNativeCompatibility(u, ctx, host, *journal));
    return true;
  }
  if (pending) return fail("native compatibility outcome uncertain; explicit recovery required");
  return false;
}

// Steps 13 to 17: the journal of a new attempt, saved as "stopping".
Result<nativeCompatibilityJournal> prepare(const SoftwareUpdater& u, const Context& ctx,
                                           nativeCompatibilityHost& host, std::string_view requestId,
                                           const managerwire::ManagerNativeCompatibility& input,
                                           const SoftwareState& state) {
  // The files must still hash as reviewed, so an edit made after review stops the attempt before
  // any journal is saved.
  nativeCompatibilityFiles before = ZORV_TRY(host.NativeCompatibilityFiles(ctx));
  if (hexSha(before.Enrollment) != input.expectedEnrollmentSha256 ||
      hexSha(before.Viewer) != input.expectedViewerSha256) {
    return fail("native enrollment or Viewer changed after review");
  }
  nativeCompatibilityFiles after = ZORV_TRY(
      nativeCompatibilityChangeTarget(before.Enrollment, before.Viewer, input.targetProtocol, u.Config));
  // The health saved here is what sameManager later compares against and what Start receives.
  auto health = u.Host->Inspect(ctx);
  if (!health || !u.validHealth(*health, state.current) ||
      (health->state != "active" && health->state != "inactive")) {
    return fail("verified active or inactive Manager required before compatibility migration");
  }
  nativeCompatibilityJournal journal{.formatVersion = 1,
                                     .identity = u.Config.identity,
                                     .requestId = std::string(requestId),
                                     .input = input,
                                     .before = std::move(before),
                                     .after = std::move(after),
                                     .health = *health};
  // Both phases reach disk before Stop, so a crash during the stop leaves a pending journal that
  // admitted() sends to recovery.
  ZORV_TRY(saveNativeCompatibility(u, journal, "prepared"));
  ZORV_TRY(saveNativeCompatibility(u, journal, "stopping"));
  return journal;
}

// Step 19 and its rollback.
Status publishAndStart(const SoftwareUpdater& u, const Context& ctx, nativeCompatibilityHost& host,
                       nativeCompatibilityJournal& journal, const SoftwareState& state) {
  Status forward = [&]() -> Status {
    ZORV_TRY(saveNativeCompatibility(u, journal, "publishing"));
    ZORV_TRY(host.PublishNativeCompatibility(ctx, journal.before, journal.after));
    ZORV_TRY(saveNativeCompatibility(u, journal, "starting"));
    ZORV_TRY(u.Host->Start(ctx, state.current, journal.health));
    return finishNativeCompatibility(u, ctx, host, journal, false);
  }();
  // A commit error means only the final journal save failed after the outcome was verified, so it
  // is not rolled back. The rollback runs on a fresh background context limited to 150 seconds, so
  // a canceled request cannot cut it short. If it succeeds the forward error is returned;
  // otherwise the phase becomes recovery_required and both errors are joined.
  if (forward || isServiceCommitError(forward.error())) return forward;
  auto [detached, cancel] = Context::background().withTimeout(kRollbackLimit);
  Status restored = restoreNativeCompatibility(u, detached, host, journal);
  if (restored) return forward;
  (void)saveNativeCompatibility(u, journal, "recovery_required");
  return fail(join({forward.error(), restored.error()}));
}

}  // namespace

Status verifyNativeCompatibilityPair(const SoftwareUpdater& u, const Context& ctx,
                                     const managerwire::ManagerNativeCompatibility* input,
                                     const SoftwareState& state, json::Int target) {
  // The target argument counts only when there is no input.
  if (input != nullptr) target = input->targetProtocol;
  if (u.Config.platform != "linux-amd64" || state.pending)
    return fail("native compatibility refresh requires the verified LinuxAMD64 Manager");
  // A journal that cannot be read fails just as a pending one does.
  if (auto service = serviceJournalPending(u.Config); !service || *service)
    return fail("service-template recovery must finish before native compatibility work");
  if (auto boot = bootstrapPending(u.Config); !boot || *boot)
    return fail("initial software bootstrap is unfinished");
  auto refresh = loadRecoveryRefresh(u);
  // No recovery refresh at all is accepted; one that exists must be complete.
  if (!refresh || (*refresh && (*refresh)->phase != "complete"))
    return fail("recovery alignment must finish before native compatibility work");
  ZORV_TRY(requireStable(u, ctx));
  ZORV_TRY(u.verifyRelease(state.current));
  std::string hash;
  auto recovery = knownRecoveryRelease(u, ctx, state, hash);
  if (!recovery || !*recovery) return fail("verified protected recovery bootstrap required");
  if (input != nullptr && (state.current.sha256 != input->expectedManagerSha256 ||
                           (*recovery)->sha256 != input->expectedRecoverySha256)) {
    return fail("Manager or recovery changed after review");
  }
  const SoftwareRelease& recovered = **recovery;
  // Both the current Manager and the recovery release must declare the step's features.
  for (const SoftwareRelease* release : {&state.current, &recovered}) {
    ZORV_TRY(requireStepFeatures(u, ctx, target, *release));
  }
  return ok();
}

Status SoftwareUpdater::RefreshNativeCompatibility(const Context& ctx, std::string_view requestId,
                                                   const managerwire::ManagerNativeCompatibility& input,
                                                   bool recover) const {
  if (!safeSoftwareTaskID(requestId) || !input.Validate())
    return fail("explicit reviewed native compatibility request required");
  nativeCompatibilityHost* host = nativeCompatibilityHostOf(*this);
  if (host == nullptr) return fail("native compatibility refresh unsupported on this host");
  ZORV_TRY(validate());
  // The lock stays in scope for the rest of the call, covering load, verification, journal and
  // publication.
  fs::File lock = ZORV_TRY(lockSoftware());
  SoftwareState state = ZORV_TRY(load());
  ZORV_TRY(verifyNativeCompatibilityPair(*this, ctx, &input, state, 0));
  // Recovery ends on the before files, so it skips the Viewer check that a forward move needs.
  if (!recover) ZORV_TRY(host->NativeCompatibilityViewer(ctx, state.current.sha256));
  if (ZORV_TRY(admitted(*this, ctx, *host, requestId, input, recover))) return ok();
  nativeCompatibilityJournal journal = ZORV_TRY(prepare(*this, ctx, *host, requestId, input, state));
  // The journal already says stopping, so an unproved stop leaves an attempt that admitted() will
  // allow only to recover.
  if (!stopProved(Host->Stop(ctx)))
    return fail("compatibility drain unconfirmed; explicit recovery required");
  return publishAndStart(*this, ctx, *host, journal, state);
}

Status finishNativeCompatibility(const SoftwareUpdater& u, const Context& ctx, nativeCompatibilityHost& host,
                                 nativeCompatibilityJournal& journal, bool recovered) {
  SoftwareState state = ZORV_TRY(u.load());
  auto health = u.Host->Inspect(ctx);
  if (!health || !sameManager(*health, journal.health, state.current))
    return fail("Manager admission/health not verified after compatibility migration");
  auto files = host.NativeCompatibilityFiles(ctx);
  // Recovery must land on before and a forward step on after; anything else fails before the
  // journal is touched.
  if (!files || *files != (recovered ? journal.before : journal.after))
    return fail("native compatibility policy outcome not verified");
  if (!recovered) ZORV_TRY(host.NativeCompatibilityViewer(ctx, state.current.sha256));
  // The save failure is wrapped as a commit error so publishAndStart does not roll back a verified
  // outcome.
  if (Status saved = saveNativeCompatibility(u, journal, recovered ? "recovered" : "complete"); !saved)
    return fail(serviceCommitError(saved.error()));
  return ok();
}

Status restoreNativeCompatibility(const SoftwareUpdater& u, const Context& ctx, nativeCompatibilityHost& host,
                                  nativeCompatibilityJournal& journal) {
  // The Manager must be provably stopped before the files are written back.
  if (!stopProved(u.Host->Stop(ctx)))
    return fail("cannot recover compatibility metadata with uncertain owner");
  // The stored pair is passed as from, so publication starting on either side of a half-finished
  // write ends on before.
  ZORV_TRY(host.PublishNativeCompatibility(ctx, journal.after, journal.before));
  ZORV_TRY(saveNativeCompatibility(u, journal, "recovery_starting"));
  SoftwareState state = ZORV_TRY(u.load());
  ZORV_TRY(u.Host->Start(ctx, state.current, journal.health));
  return finishNativeCompatibility(u, ctx, host, journal, true);
}

}  // namespace zorv::manager
