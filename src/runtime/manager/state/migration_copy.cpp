/*
 * Attaches a migration's recovery-copy journal, <stateRoot>/data/initial-migration-copy-<id>.json,
 * to a loaded migrationJournal, and provides the shared reader for the conversion tool's
 * owner-only documents. loadMigrationRecoveryCopy validates the transfer against the migration's
 * scope and snapshot before attaching anything. requireMigrationRecoveryCopy is the stricter gate:
 * it needs snapshot, transfer and copy all present and mutually consistent.
 */
#include "runtime/manager/state/migration_copy.hpp"

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/state/migration.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

constexpr std::size_t kCopyJournalLimit = 16384;

// Transfer and copy receipts are both validated against this scope, so a receipt from another
// project, profile or migration is refused.
recoverycopy::Scope migrationScope(const migrationJournal& journal) {
  return {.projectId = journal.projectId,
          .profileId = journal.profileId,
          .migrationId = journal.id,
          .legacyRequestId = journal.legacyRequestId};
}

// False when the journal has no snapshot; otherwise both snapshot id and digest must match.
bool namesSnapshot(const recoverycopy::Metadata& transfer, const std::optional<Snapshot>& snapshot) {
  return snapshot && transfer.snapshotId == snapshot->id && transfer.sha256 == snapshot->sha256;
}

}  // namespace

namespace detail {

Result<std::optional<std::string>> readMigrationDocument(const std::string& path, std::size_t limit,
                                                         const Config& config,
                                                         std::string_view notOwnerOnly) {
  // The directory is checked before the read, so a not-found result counts as "no document" only
  // inside a trusted directory.
  ZORV_TRY(checkTrustedPath(text::dir(path), config.production()));
  Result<std::string> data = readBoundedFile(path, limit);
  if (!data) {
    // Only not-found becomes none; every other read error is returned.
    if (data.error().isNotFound()) return std::optional<std::string>();
    return fail(data.error());
  }
  ZORV_TRY(checkTrustedPath(path, config.production()));
  // The bounded read refused a link, so this looks at the file just read.
  fs::FileInfo info = ZORV_TRY(fs::lstat(path));
  // Any group or other bit fails: 0600 passes, 0640 fails.
  if ((info.perm() & 077) != 0) return fail(std::string(notOwnerOnly));
  return std::optional<std::string>(std::move(*data));
}

}  // namespace detail

Status loadMigrationRecoveryCopy(migrationJournal& journal, const Config& config) {
  // The id is checked before it is put into the file name.
  if (!managerwire::validUUID(journal.id)) return fail("exact migration copy journal identity required");
  std::string path = text::join(config.stateRoot, "data/initial-migration-copy-" + journal.id + ".json");
  std::optional<std::string> data = ZORV_TRY(detail::readMigrationDocument(
      path, kCopyJournalLimit, config, "owner-only migration copy receipt required"));
  if (!data) return ok();
  migrationCopyJournal doc;
  // Only format version 1 is accepted, and the transfer must name this journal's snapshot.
  if (!strictJSON(*data, doc) || doc.formatVersion != 1 || !doc.transfer.Validate(migrationScope(journal)) ||
      !namesSnapshot(doc.transfer, journal.snapshot)) {
    return fail("protected migration recovery transfer scope invalid");
  }
  // Both are attached before the check below, which reads them from the journal; a failure there
  // still leaves them attached.
  journal.transfer = std::move(doc.transfer);
  journal.copy = std::move(doc.copy);
  if (journal.copy && !requireMigrationRecoveryCopy(journal)) {
    return fail("protected migration recovery copy receipt invalid");
  }
  return ok();
}

Status requireMigrationRecoveryCopy(const migrationJournal& journal) {
  // The copy's metadata must equal the attached transfer exactly.
  if (!journal.snapshot || !journal.transfer || !journal.copy ||
      !journal.copy->Validate(migrationScope(journal)) || journal.copy->metadata != *journal.transfer ||
      !namesSnapshot(*journal.transfer, journal.snapshot)) {
    return fail("verified saved recovery copy required before installing initial migrated state");
  }
  return ok();
}

}  // namespace zorv::manager
