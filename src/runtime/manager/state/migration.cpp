/*
 * Reads the initial migration journal at <stateRoot>/data/initial-migration.json and accepts it
 * only after a fixed chain of strict checks. loadMigration reads the owner-only file and parses it
 * strictly. It then checks the journal's identity against the config, its timestamp, both file
 * inventories, the legacy PKI receipt, and finally its phase. For prepared and later phases, that
 * last step also attaches the recovery-copy journal through loadMigrationRecoveryCopy. A missing
 * file yields an empty optional, and any failed check yields an error instead of a partial
 * journal.
 */
#include "runtime/manager/state/migration.hpp"

#include "base/text/paths.hpp"
#include "base/time/time.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/state/migration_copy.hpp"
#include "runtime/manager/state/state_sqlite.hpp"

namespace zorv::manager {
namespace {

constexpr std::size_t kJournalLimit = 1048576;
constexpr std::size_t kMaxInventoryFiles = 4096;
constexpr json::Int kMaxStateFileBytes = 2139095040;
constexpr std::size_t kMaxApplicationUriBytes = 2048;
constexpr json::Int kMaxPKICount = 512;

// Ties the journal to this device's project and profile, and accepts only format version 3.
// originalFiles must hold at least one file, while preparedFiles may be empty here because
// checkPhase decides whether it must be filled.
bool validIdentity(const migrationJournal& j, const Config& config) {
  using managerwire::validUUID;
  return j.formatVersion == 3 && j.projectId == config.identity.projectId &&
         j.profileId == config.identity.profileId && validUUID(j.id) && validUUID(j.legacyRequestId) &&
         identifierPattern.matches(j.releaseName) && identifierPattern.matches(j.buildId) &&
         sha256Pattern.matches(j.manifestSha256) && sha256Pattern.matches(j.environmentSha256) &&
         !j.originalFiles.empty() && j.originalFiles.size() <= kMaxInventoryFiles &&
         j.preparedFiles.size() <= kMaxInventoryFiles;
}

bool validInventory(const std::map<std::string, stateFile>& files) {
  for (const auto& [rel, file] : files) {
    // Each key is prefixed with "state/data/" so the state name rule judges it as a full state
    // path; an empty map passes.
    if (!validStateName("state/data/" + rel) || file.bytes < 0 || file.bytes > kMaxStateFileBytes ||
        !sha256Pattern.matches(file.sha256)) {
      return false;
    }
  }
  return true;
}

bool validPKI(const LegacyPKIReceipt& pki) {
  // Zero trusted or issuer certificates is allowed, but the application URI must be non-empty.
  return sha256Pattern.matches(pki.sourceSha256) && sha256Pattern.matches(pki.certificateSha256) &&
         !pki.applicationUri.empty() && pki.applicationUri.size() <= kMaxApplicationUriBytes &&
         pki.trustedCount >= 0 && pki.trustedCount <= kMaxPKICount && pki.issuerCount >= 0 &&
         pki.issuerCount <= kMaxPKICount;
}

bool validSnapshot(const std::optional<Snapshot>& s) {
  return s && managerwire::validUUID(s->id) && sha256Pattern.matches(s->sha256) && s->schemaVersion == 1;
}

Status checkPhase(migrationJournal& j, const Config& config) {
  // Unprepared phases must carry no snapshot, table digests or prepared files. Any phase string
  // outside the five listed, the empty string included, fails at the end.
  if (j.phase == "capturing" || j.phase == "aborted") {
    if (j.snapshot || !j.tables.empty() || !j.preparedFiles.empty()) {
      return fail("unprepared migration contains a prepared snapshot");
    }
    return ok();
  }
  if (j.phase == "prepared" || j.phase == "installing" || j.phase == "complete") {
    if (!validSnapshot(j.snapshot) || !database::ValidateDigests(j.tables) || j.preparedFiles.empty()) {
      return fail("migration verified archive receipt missing");
    }
    // A missing copy journal is still ok, so a prepared journal can come back with no transfer
    // attached.
    return loadMigrationRecoveryCopy(j, config);
  }
  return fail("migration journal phase invalid");
}

}  // namespace

Result<std::optional<migrationJournal>> loadMigration(const Config& config) {
  std::string path = text::join(config.stateRoot, "data/initial-migration.json");
  std::optional<std::string> data = ZORV_TRY(
      detail::readMigrationDocument(path, kJournalLimit, config, "owner-only migration journal required"));
  // No journal file means no migration, which is not an error.
  if (!data) return std::optional<migrationJournal>();
  migrationJournal j;
  if (!strictJSON(*data, j) || !validIdentity(j, config)) {
    return fail("migration journal identity/inventory invalid");
  }
  if (!time::parseRfc3339(j.updatedAt)) return fail("migration journal timestamp invalid");
  if (!validInventory(j.originalFiles) || !validInventory(j.preparedFiles)) {
    return fail("migration file inventory invalid");
  }
  if (j.legacyPki && !validPKI(*j.legacyPki)) return fail("migration OPC UA identity receipt invalid");
  // Outside production, a journal without a PKI receipt is accepted.
  if (config.production() && !j.legacyPki) {
    return fail("production migration requires original OPC UA identity proof");
  }
  // Runs last because it reads a second file and fills j.transfer and j.copy in place.
  ZORV_TRY(checkPhase(j, config));
  return std::optional<migrationJournal>(std::move(j));
}

}  // namespace zorv::manager
