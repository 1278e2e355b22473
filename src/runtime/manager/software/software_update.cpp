// The signed self-update of the Manager and its rollback. The journal is
// the table of phases: each phase is on disk before the step it names, so
// that after a crash the phase says what may have happened, and "recover"
// (or the boot recovery) always ends on the before release.

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "core/lockfile/lockfile.hpp"
#include "core/managerwire/patterns.hpp"
#include "core/managerwire/software.hpp"
#include "core/updates/verifier.hpp"
#include "runtime/manager/directories.hpp"
#include "runtime/manager/inbox_unix.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/software/executable_proofs.hpp"
#include "runtime/manager/software/recovery_executable.hpp"
#include "runtime/manager/software/service_refresh.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/software/software_project.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

constexpr std::uint64_t kCacheReserve = 268435456;
constexpr std::uint64_t kReleaseReserve = 583008256;

// Builds an answer that carries only a failed status and no result.
SoftwareAnswer refused(Error e) { return SoftwareAnswer{.status = fail(std::move(e))}; }

// A sentence of our own that keeps what caused it.
Error because(std::string_view sentence, const Error& cause) {
  return Error::withCause(std::string(sentence), cause);
}

// Runs the release function when the update returns.
class Released {
 public:
  // Copying is deleted so the release function runs exactly once, when this object goes out of
  // scope.
  explicit Released(std::function<void()> release) : release_(std::move(release)) {}
  ~Released() {
    if (release_) release_();
  }
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

 private:
  std::function<void()> release_;
};

// Whether the started Manager is release with the project state it was
// expected to come back with.
bool sameStart(const SoftwareHealth& got, const SoftwareHealth& expected, const SoftwareRelease& release) {
  // Project identity, state and build come from the expected health, but version and digest come
  // from the release, so a Manager that comes back as another build or in another state counts as
  // a failed start.
  return got.projectId == expected.projectId && got.profileId == expected.profileId &&
         got.state == expected.state && got.buildId == expected.buildId && got.version == release.version &&
         got.sha256 == release.sha256;
}

Status stopProved(const Result<SoftwareStopEvidence>& stop) {
  if (!stop) return fail(stop.error());
  // A stop counts only when the host answered and its evidence is complete.
  if (!stop->proved()) return fail("stop evidence incomplete");
  return ok();
}

Status setPhase(const SoftwareUpdater& u, SoftwareState& state, std::string_view phase) {
  // Requires state.pending to be set. The new phase is persisted with the whole state, so it is on
  // disk before the caller takes the step the phase names.
  state.pending->phase = std::string(phase);
  return u.persist(state);
}

// The fences every software change answers to before it looks at the
// journal.
Status otherSoftwareWork(const Config& config, std::string_view refresh, std::string_view bootstrap) {
  // A failed lookup returns the sentence with its cause, and a pending refresh or bootstrap
  // returns the sentence alone. The service refresh is checked before the bootstrap.
  auto service = serviceRefreshPending(config);
  if (!service) return fail(because(refresh, service.error()));
  if (*service) return fail(std::string(refresh));
  auto boot = bootstrapPending(config);
  if (!boot) return fail(because(bootstrap, boot.error()));
  if (*boot) return fail(std::string(bootstrap));
  return ok();
}

// Whether the Manager is busy with a project operation of this enrollment
// in the release that runs now: worth waiting for.
bool working(const SoftwareUpdater& u, const SoftwareHealth& h, const SoftwareRelease& current) {
  // This is true only for the "working" state of this enrollment's project and profile in exactly
  // the current version and digest. Any other non-valid health ends the preflight.
  return h.state == "working" && h.projectId == u.Config.identity.projectId &&
         h.profileId == u.Config.identity.profileId && h.version == current.version &&
         h.sha256 == current.sha256;
}

// The handover preflight: the last health once it is valid, else why not.
Result<SoftwareHealth> preflight(const SoftwareUpdater& u, const Context& ctx,
                                 const SoftwareRelease& current) {
  // One deadline covers the whole loop, so the total wait is bounded by timings.preflight, not by
  // each inspection.
  auto [limited, cancel] = ctx.withTimeout(u.timings.preflight);
  for (;;) {
    auto health = u.Host->Inspect(limited);
    if (!health) return fail(health.error().wrap("Manager software handover inspection failed"));
    // The first valid health wins. A working Manager is polled again after preflightPoll, and the
    // sleep's error, such as the deadline expiring, ends the loop through ZORV_TRY.
    if (u.validHealth(*health, current)) return health;
    if (!working(u, *health, current)) return fail("Manager/project state changed before software handover");
    ZORV_TRY(limited.sleepFor(u.timings.preflightPoll));
  }
}

// Ends an update that never stopped anything, with its receipt.
Error abortBeforeStop(const SoftwareUpdater& u, const SoftwareState& state, std::string_view failure,
                      const Error& cause, bool joinWriteError) {
  // The receipt records no update and no rollback, and it keeps the health stored in the pending
  // operation.
  const SoftwareOperation& p = *state.pending;
  SoftwareReceipt receipt{.requestId = p.requestId,
                          .digest = p.digest,
                          .result = {.updated = false, .rolledBack = false, .health = p.health},
                          .failure = std::string(failure)};
  Status written = u.finish(state, std::move(receipt));
  // When the receipt is written, the caller sees only the original cause.
  if (written) return cause;
  // The incompatibility path joins both errors. The preflight path instead folds the cause into
  // one sentence that says the fence stayed.
  if (joinWriteError) return join({cause, written.error()});
  return because(fmt::format("preflight failed ({}); software fence could not be cleared: {}", cause.text(),
                             written.error().text()),
                 written.error());
}

// The update or rollback is done whatever becomes of the old releases: a
// prune that cannot finish is finished by the next one.
void settled(const SoftwareUpdater& u, SoftwareState finished) {
  // The pending operation is cleared on this copy before pruning. The prune's result is ignored,
  // so a prune failure never changes the answer.
  finished.pending.reset();
  (void)pruneSoftwareReleases(u, finished);
}

constexpr std::string_view kAborted =
    "Software update aborted before stopping; project state must be checked";
constexpr std::string_view kIncompatible =
    "Manager candidate incompatible with signed project requirements; original service unchanged";

// Steps 13 to 20 of the update: the journal holds the prepared operation.
SoftwareAnswer handOver(const SoftwareUpdater& u, const Context& ctx, SoftwareState state, fs::File& lock) {
  // p refers into state.pending, so every setPhase below is visible through p as well.
  SoftwareOperation& p = *state.pending;
  auto health = preflight(u, ctx, state.current);
  if (health) {
    p.health = *health;
    // If the new health cannot be saved, it is turned into a failure and takes the same abort path
    // as a failed preflight.
    if (Status saved = u.persist(state); !saved) health = fail(saved.error());
  }
  if (!health) return refused(abortBeforeStop(u, state, kAborted, health.error(), false));
  // Both the running release and the candidate must fit the signed project requirements before
  // anything is stopped. Either failure aborts with a receipt.
  for (const SoftwareRelease* r : {&state.current, &p.candidate}) {
    if (Status fits = verifyProjectCompatibility(u, ctx, *r); !fits) {
      return refused(abortBeforeStop(u, state, kIncompatible, fits.error(), true));
    }
  }
  // If the "stopping" phase cannot be saved, no receipt is written. The pending operation stays in
  // the journal, and admit refuses new updates until it is recovered.
  if (Status saved = setPhase(u, state, "stopping"); !saved) return refused(saved.error());
  if (Status stopped = stopProved(u.Host->Stop(ctx)); !stopped) {
    // No rollback is attempted when the stop is unproven, because the old Manager may still be
    // running.
    return refused(stopped.error().wrap("Manager/backend stop not confirmed; recovery required"));
  }
  // Each phase is persisted before its step: stopped, selecting, then starting. Any failure in
  // this sequence goes to failed, which rolls back to p.before.
  auto switched = [&]() -> Result<SoftwareHealth> {
    ZORV_TRY(setPhase(u, state, "stopped"));
    ZORV_TRY(setPhase(u, state, "selecting"));
    // The candidate is verified again after the stop and just before it is selected.
    ZORV_TRY(u.verifyRelease(p.candidate));
    ZORV_TRY(verifyProjectCompatibility(u, ctx, p.candidate));
    ZORV_TRY(u.Host->Select(ctx, p.candidate));
    ZORV_TRY(setPhase(u, state, "starting"));
    SoftwareHealth started = ZORV_TRY(u.Host->Start(ctx, p.candidate, p.health));
    if (!sameStart(started, p.health, p.candidate))
      return fail("new Manager health or project state identity mismatch");
    return started;
  }();
  if (!switched) return u.failed(ctx, state, switched.error(), lock);
  // The copy still carries the pending operation. If finish fails, failed rolls back from state,
  // whose current is still the old release.
  SoftwareState done = state;
  done.previous = state.current;
  done.current = p.candidate;
  SoftwareResult result{.updated = true, .rolledBack = false, .health = *switched};
  Status finished = u.finish(done, {.requestId = p.requestId, .digest = p.digest, .result = result});
  if (!finished) return u.failed(ctx, state, finished.error(), lock);
  settled(u, std::move(done));
  return SoftwareAnswer{.result = result};
}

// Steps 4 to 8: what the journal and the request must say before anything
// is staged. Empty when the request is new.
Result<std::optional<SoftwareAnswer>> admit(const SoftwareUpdater& u, const SoftwareState& state,
                                            std::string_view requestId, const std::string& digest,
                                            const managerwire::ManagerSoftwareUpdate& input) {
  // Receipts are searched before the pending check, so a request that already finished is replayed
  // with its result and failure even while another operation is pending.
  for (const SoftwareReceipt& r : state.receipts) {
    if (r.requestId != requestId) continue;
    if (r.digest != digest) return fail("Manager operation UUID reused with different input");
    SoftwareAnswer replay{.result = r.result};
    if (!r.failure.empty()) replay.status = fail(r.failure);
    return replay;
  }
  if (state.pending) return fail("unfinished Manager software update; explicit recovery required");
  auto refresh = loadRecoveryRefresh(u);
  constexpr std::string_view kAlignment =
      "unfinished recovery bootstrap alignment; explicitly complete it before another Manager update";
  if (!refresh) return fail(because(kAlignment, refresh.error()));
  // An absent alignment record passes. A present one passes only in phase "complete".
  if (*refresh && (*refresh)->phase != "complete") return fail(std::string(kAlignment));
  // The request must name the digest of the release the journal says is current.
  if (input.expectedBinarySha256 != state.current.sha256)
    return fail("Manager changed since update selection");
  // An empty optional tells Update that the request is new and must be staged.
  return std::optional<SoftwareAnswer>();
}

}  // namespace

std::string softwareInputDigest(const managerwire::ManagerSoftwareUpdate& input) {
  // The digest is the hex SHA-256 of the input's JSON encoding, so a retry with the same input
  // matches its receipt.
  return encoding::hexEncode(crypto::sha256(json::encode(input)));
}

std::function<void()> lockPlatformHostForSoftware() {
  return [] {};
}

Result<fs::File> lockSoftwareAt(std::string_view stateRoot) {
  // Only a busy lock (EWOULDBLOCK) gets the explanatory sentence. Other errors from creating the
  // lock are returned as they are.
  auto lock = lockfile::CreateLockFile(softwareLockPath(stateRoot));
  if (!lock && lock.error().sysErrno() == EWOULDBLOCK)
    return fail(because("another Manager software operation is running", lock.error()));
  return lock;
}

Result<fs::File> lockProvisionAt(std::string_view path) {
  auto lock = lockfile::CreateLockFile(path);
  if (!lock && lock.error().sysErrno() == EWOULDBLOCK)
    return fail(because("another provisioning run holds provision.lock", lock.error()));
  return lock;
}

Result<fs::File> SoftwareUpdater::lockSoftware() const { return lockSoftwareAt(Config.stateRoot); }

SoftwareAnswer SoftwareUpdater::Update(const Context& ctx, std::string_view requestId,
                                       const managerwire::ManagerSoftwareUpdate& input) const {
  // Cheap checks of the request and the updater run before the lock. The journal is read only once
  // the lock is held.
  if (!managerwire::validUUID(requestId))
    return refused(Error::msg("Manager software operation UUID required"));
  if (Status s = input.Validate(); !s) return refused(s.error());
  if (Status s = validate(); !s) return refused(s.error());
  auto lock = lockSoftware();
  if (!lock) return refused(lock.error());
  ProofsWhileLocked proved(*this);
  if (Status s = otherSoftwareWork(Config, "service-template recovery required before Manager update",
                                   "inactive Manager bootstrap is unfinished; software update refused");
      !s) {
    return refused(s.error());
  }
  auto state = load();
  if (!state) return refused(state.error());
  const std::string digest = softwareInputDigest(input);
  auto admitted = admit(*this, *state, requestId, digest, input);
  if (!admitted) return refused(admitted.error());
  if (*admitted) return std::move(**admitted);
  Released platform(lockPlatformHostForSoftware());
  auto health = Host->Inspect(ctx);
  if (!health) return refused(health.error());
  if (!validHealth(*health, state->current)) {
    return refused(Error::msg("actual Manager is not in an updateable verified state"));
  }
  auto candidate = stage(ctx, input, *state);
  if (!candidate) return refused(candidate.error());
  // Cancellation is checked one last time before the pending operation is persisted. After that,
  // the hand-over runs through preflight and stop under the caller's context.
  if (Status s = ctx.err(); !s) return refused(s.error());
  // The operation starts in phase "prepared" with before set to the current release. The health
  // inspected here is what the started Manager must match later.
  state->pending = SoftwareOperation{.requestId = std::string(requestId),
                                     .digest = digest,
                                     .phase = "prepared",
                                     .before = state->current,
                                     .candidate = *candidate,
                                     .health = *health};
  if (Status s = persist(*state); !s) return refused(s.error());
  // The lock is passed by reference so that a rollback can release it and take it again.
  return handOver(*this, ctx, std::move(*state), *lock);
}

SoftwareAnswer SoftwareUpdater::failed(const Context& ctx, const SoftwareState& state, const Error& cause,
                                       fs::File& lock) const {
  // withoutCancel lets the rollback run even when the caller's context is already cancelled. Its
  // duration is bounded by timings.rollback alone.
  auto [detached, cancel] = ctx.withoutCancel().withTimeout(timings.rollback);
  SoftwareAnswer restored =
      recover(detached, state, "Manager update failed and previous code was restored", lock);
  if (!restored.status) {
    const Error& why = restored.status.error();
    return refused(because(
        fmt::format("Manager update failed ({}); recovery required: {}", cause.text(), why.text()), why));
  }
  // Even a successful rollback is reported as a failed update, with the rolled-back result kept in
  // the answer.
  restored.status = fail(cause.wrap("Manager update failed; verified previous version restored"));
  return restored;
}

SoftwareAnswer SoftwareUpdater::recover(const Context& ctx, SoftwareState state, std::string_view failure,
                                        fs::File& lock) const {
  if (!state.pending) return refused(Error::msg("no pending Manager software operation"));
  // A copy, so later writes to state.pending do not alter the release, health, request and digest
  // read below.
  const SoftwareOperation p = *state.pending;
  auto restarted = [&]() -> Result<SoftwareHealth> {
    ZORV_TRY(setPhase(*this, state, "recovering"));
    // Any stop error or incomplete evidence collapses into this one refusal.
    if (!stopProved(Host->Stop(ctx))) return fail("cannot restore Manager code while exit is uncertain");
    ZORV_TRY(verifyRelease(p.before));
    ZORV_TRY(verifyProjectCompatibility(*this, ctx, p.before));
    ZORV_TRY(Host->Select(ctx, p.before));
    ZORV_TRY(setPhase(*this, state, "recovery_starting"));
    // The service's start runs the recovery unit first unless that unit is
    // active, after a failed run for one, and the unit's first step takes
    // this lock: held, it would refuse the very start waited for here.
    // Meanwhile the phase keeps every other software operation out, and
    // nothing proved under the lock is kept past it.
    ExecutableProofs* const kept = std::exchange(proofs, nullptr);
    // Proofs gathered under the lock are forgotten and detached before the lock is closed. They
    // are put back only after the lock is retaken.
    if (kept != nullptr) kept->forget();
    ZORV_TRY(lock.close());
    auto started = Host->Start(ctx, p.before, p.health);
    if (!started || !sameStart(*started, p.health, p.before))
      return fail("previous Manager restart not verified");
    // If another process holds the lock at this point, the retake fails and the rollback is not
    // completed.
    lock = ZORV_TRY(lockSoftware());
    proofs = kept;
    // The in-memory state, now in phase "recovery_starting", must equal the journal on disk, so a
    // write by anyone else during the unlocked start is detected.
    if (ZORV_TRY(journal()) != state)
      return fail("Manager software journal changed while the previous Manager started");
    return started;
  }();
  if (!restarted) return refused(restarted.error());
  // Only current moves back to before. The previous entry is left as it was.
  state.current = p.before;
  SoftwareResult result{.updated = false, .rolledBack = true, .health = *restarted};
  Status finished = finish(
      state,
      {.requestId = p.requestId, .digest = p.digest, .result = result, .failure = std::string(failure)});
  if (!finished) return refused(finished.error());
  settled(*this, std::move(state));
  return SoftwareAnswer{.result = result};
}

SoftwareAnswer SoftwareUpdater::Recover(const Context& ctx) const {
  if (Status s = validate(); !s) return refused(s.error());
  auto lock = lockSoftware();
  if (!lock) return refused(lock.error());
  ProofsWhileLocked proved(*this);
  if (Status s = otherSoftwareWork(Config, "service-template recovery required before Manager recovery",
                                   "inactive Manager bootstrap requires its own recovery");
      !s) {
    return refused(s.error());
  }
  auto state = load();
  if (!state) return refused(state.error());
  Released platform(lockPlatformHostForSoftware());
  return recover(ctx, std::move(*state), "Interrupted Manager update recovered; previous code restored",
                 *lock);
}

bool softwareJournalNames(const SoftwareState& state, std::string_view name) {
  // A release counts as named when it is current, previous, or the before or candidate of the
  // pending operation.
  if (state.current.name == name || (state.previous && state.previous->name == name)) return true;
  return state.pending && (state.pending->before.name == name || state.pending->candidate.name == name);
}

Result<SoftwareRelease> SoftwareUpdater::stage(const Context& ctx,
                                               const managerwire::ManagerSoftwareUpdate& input,
                                               const SoftwareState& state) const {
  // The verifier is keyed by the current version.
  updates::Manager v = verifier(state.current.version);
  // Under the software lock: a directory the journal does not name selects
  // nothing and is no one's rollback, so its metadata may be signed anew.
  v.Restageable = [&state](std::string_view name) { return !softwareJournalNames(state, name); };
  return stageVerified(ctx, v, input);
}

Result<SoftwareRelease> SoftwareUpdater::stageVerified(
    const Context& ctx, const updates::Manager& v, const managerwire::ManagerSoftwareUpdate& input) const {
  const std::string_view envelope(reinterpret_cast<const char*>(input.envelope.data()),
                                  input.envelope.size());
  ZORV_TRY(strictSoftwareEnvelope(envelope));
  updates::Release signed_ = ZORV_TRY(v.Verify(envelope));
  // The signed archive digest must equal the upload's declared digest, and the signed release must
  // carry Manager metadata.
  if (encoding::hexEncode(signed_.info.sha256) != input.sha256 || !signed_.manager) {
    return fail("Manager upload differs from signed archive");
  }
  const std::string& cache = v.Paths.Cache;
  const std::string& releases = v.Paths.Releases;
  // The cache is created private (0700), while the release root is created readable by all (0755).
  ZORV_TRY(mkdirAllExact(cache, 0700));
  ZORV_TRY(mkdirAllExact(releases, 0755));
  ZORV_TRY(checkTrustedPath(cache, Config.production()));
  ZORV_TRY(checkTrustedPath(releases, Config.production()));
  const auto size = static_cast<std::uint64_t>(signed_.info.size);
  // The cache must hold the package size plus a fixed reserve. The release root needs only its
  // fixed reserve, whatever the package size.
  ZORV_TRY(checkSpace(cache, size + kCacheReserve));
  ZORV_TRY(checkSpace(releases, kReleaseReserve));
  updates::StagedRelease staged;
  {
    // The inbox file stays open only within this block, so it is closed once staging has read it.
    fs::File upload = ZORV_TRY(openInboxPackage(Config.inbox, input.package));
    fs::FileInfo info = ZORV_TRY(upload.stat());
    // The upload must be a regular file whose size equals the signed size exactly. Any other size
    // is refused before any byte is read.
    if (!info.isRegular() || info.size != size) return fail("regular exact-size Manager upload required");
    io::FdReader raw(upload.fd(), upload.name());
    // Reading through the context means cancellation interrupts the copy.
    auto reader = io::contextReader(ctx, raw);
    staged = ZORV_TRY(v.StageReader(ctx, reader, signed_));
  }
  // The executable staging wrote is proved by the digest of its copy.
  if (proofs != nullptr && staged.written) proofs->wrote(staged.written->identity, staged.written->sha256);
  // The release name is the last path component of the staged directory, and that name is what
  // softwareJournalNames matches.
  SoftwareRelease candidate{.name = text::base(staged.directory),
                            .version = signed_.info.version,
                            .sha256 = signed_.manager->binarySha256,
                            .envelope = input.envelope};
  // The candidate is verified before its executable is made executable.
  ZORV_TRY(verifyRelease(candidate));
  {
    // Through the file's own descriptor, in a release directory only root
    // writes (still private when staging just made it): the proof of the
    // bytes follows the mode change, which moves nothing but the change
    // time.
    const fs::File exe = ZORV_TRY(fs::open(staged.executable, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const fs::FileInfo before = ZORV_TRY(exe.stat());
    ZORV_TRY(exe.chmod(0755));
    if (proofs != nullptr) {
      const fs::FileInfo after = ZORV_TRY(exe.stat());
      // The file identity is taken before and after the chmod, so the proof can follow the change
      // of mode.
      proofs->changedMode(fs::FileIdentity::of(before), fs::FileIdentity::of(after));
    }
  }
  // The directory becomes 0755 only after the executable, and it is then synced so the new modes
  // are durable before the candidate is returned.
  ZORV_TRY(fs::chmod(staged.directory, 0755));
  ZORV_TRY(fs::syncDirectory(staged.directory));
  return candidate;
}

}  // namespace zorv::manager
