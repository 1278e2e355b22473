/*
 * Holds back a converted device until its initial migration is complete and verified. Each gate
 * reloads the journal from disk on every call. migrationNotPending refuses a journal that is not
 * complete. validateMigrationChange accepts only the migration's signed candidate until a Go
 * admission record exists. initialMigrationExitEvidence runs migratedOwnerAbsent under the state
 * owner lock and turns success into full stop evidence. privateMigrationFile reads root-private
 * files under the production trust rule.
 */
#include "runtime/manager/state/migration_gate.hpp"

#include <optional>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/legacy/legacy.hpp"
#include "runtime/manager/legacy/original_cutover.hpp"
#include "runtime/manager/releases/candidate.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/state/initial_owner.hpp"
#include "runtime/manager/state/migration.hpp"
#include "runtime/manager/state/state_unix.hpp"
#include "runtime/manager/supervision/admission.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

// Name, manifest digest and build id must all match; one equal field is not enough.
bool sameCandidate(const Release& release, const migrationJournal& journal) {
  return release.name == journal.releaseName && release.manifestSha256 == journal.manifestSha256 &&
         release.manifest.buildId == journal.buildId;
}

// What the exit evidence checks while it holds the owner lock.
Status migratedOwnerAbsent(const Context& ctx, LegacyController* legacy, const Config& config,
                           const InitialOwnerHost& host) {
  // Loaded here, under the caller's lock, so the checks see the journal as it is now.
  std::optional<migrationJournal> journal = ZORV_TRY(loadMigration(config));
  // The legacy controller must be enrolled with this same config.
  if (!journal || journal->phase != "complete" || legacy == nullptr || legacy->config() != config) {
    return fail("initial production owner absence requires completed legacy migration");
  }
  Result<std::optional<admissionReceipt>> admitted = readGoAdmission(config);
  // A read error and an existing admission record both refuse; this evidence is only for devices
  // with no admission yet.
  if (!admitted || *admitted) return fail("Go admission history exists but its process metadata is missing");
  // The release is revalidated by name, so a changed or resigned release on disk refuses.
  Result<Release> release = ValidateRelease(ctx, journal->releaseName, config);
  if (!release || !sameCandidate(*release, *journal)) return fail("signed initial migration release changed");
  ZORV_TRY(requireCandidateReceipt(journal->legacyRequestId, config, *release));
  ZORV_TRY(checkInitialOriginalRecoveryLocked(ctx, journal->legacyRequestId, true, config, *release, host));
  LegacyStopResult stopped = legacy->VerifyStopped(ctx);
  // The stop receipt must belong to this migration's legacy request and candidate build.
  if (!stopped.status || stopped.receipt.requestId != journal->legacyRequestId ||
      stopped.receipt.candidateBuildId != journal->buildId) {
    return fail("old Runtime process exit is no longer confirmed");
  }
  return verifyInitialMigrationDatabase(ctx, *journal, config);
}

}  // namespace

Status migrationNotPending(const Config& config) {
  std::optional<migrationJournal> journal = ZORV_TRY(loadMigration(config));
  if (journal && journal->phase != "complete") {
    return fail("initial migration incomplete; explicit completion/recovery required");
  }
  return ok();
}

Status validateMigrationChange(const Context& ctx, const Config& config, const Release& candidate,
                               const InitialOwnerHost& host) {
  ZORV_TRY(migrationNotPending(config));
  // Loaded a second time; after the check above, a present journal is complete.
  std::optional<migrationJournal> journal = ZORV_TRY(loadMigration(config));
  if (!journal) return ok();
  // Once a Go admission exists, the migration no longer constrains releases.
  if (ZORV_TRY(readGoAdmission(config))) return ok();
  if (!sameCandidate(candidate, *journal))
    return fail("first Go release differs from signed migration candidate");
  ZORV_TRY(checkInitialOriginalRecoveryLocked(ctx, journal->legacyRequestId, true, config, candidate, host));
  // The stricter check: the database plus an installed data tree exactly equal to the prepared
  // one.
  return verifyInitialMigrationState(ctx, *journal, config);
}

Result<StopEvidence> initialMigrationExitEvidence(const Context& ctx, LegacyController* legacy,
                                                  const Config& config, const SQLiteStateOptions& options,
                                                  const InitialOwnerHost& host) {
  Result<fs::File> lock = openStateOwnerLock(options, config);
  // A lock that cannot be taken is reported as a not-stopped runtime, with the lock error as
  // cause.
  if (!lock) return fail(Error::withCause(std::string(kRuntimeNotStopped), lock.error()));
  Status checked = migratedOwnerAbsent(ctx, legacy, config, host);
  // The lock is closed before either result is returned, so it is released on both paths; a check
  // error wins over a close error.
  Status released = lock->close();
  ZORV_TRY(checked);
  ZORV_TRY(released);
  return StopEvidence{.release = "",
                      .commandsReleased = true,
                      .sessionsClosed = true,
                      .externalOwnersExited = true,
                      .backendStopped = true};
}

Result<std::string> privateMigrationFile(std::string_view path, std::size_t limit) {
  // The path must already be clean: "/etc/a/../b" fails because cleaning changes it.
  if (!text::isAbs(path) || text::clean(path) != path) {
    return fail("absolute normalized root-private migration file required");
  }
  // The production trust rule applies regardless of the config's mode.
  ZORV_TRY(checkTrustedPath(path, true));
  Result<fs::FileInfo> info = fs::lstat(path);
  // lstat does not follow links, so a symlink fails isRegular; for example, mode 0640 fails the
  // permission test.
  if (!info || !info->isRegular() || (info->perm() & 077) != 0) {
    return fail("root-private regular migration file required");
  }
  return readBoundedFile(path, limit);
}

}  // namespace zorv::manager
