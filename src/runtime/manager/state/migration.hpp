#pragma once

// The initial migration journal: the operator conversion tool's record of a
// legacy installation's conversion, in <stateRoot>/data. The Manager never
// writes it; it reads it strictly and gates starts and the first release
// switch on it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/database/digest.hpp"
#include "core/recoverycopy/copy.hpp"
#include "runtime/manager/legacy/legacy_pki.hpp"
#include "runtime/manager/state/state_records.hpp"
#include "runtime/manager/supervision/host_control.hpp"

namespace zorv::manager {

struct Config;

struct migrationJournal {
  json::Int formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string id;
  std::string legacyRequestId;
  std::string releaseName;
  std::string buildId;
  std::string manifestSha256;
  // "capturing", "aborted", "prepared", "installing" or "complete".
  std::string phase;
  std::string updatedAt;
  std::string environmentSha256;
  // Relative to <runtimeDataRoot>/data.
  std::map<std::string, stateFile> originalFiles;
  std::map<std::string, stateFile> preparedFiles;
  std::optional<LegacyPKIReceipt> legacyPki;
  std::optional<Snapshot> snapshot;
  std::vector<database::TableDigest> tables;

  // Read from the recovery-copy journal, never written to this document.
  std::optional<recoverycopy::Metadata> transfer;
  std::optional<recoverycopy::Receipt> copy;
};

constexpr auto jsonFields(json::Tag<migrationJournal>) {
  using namespace json;
  using J = migrationJournal;
  return record<J>(
      "migrationJournal", field("formatVersion", &J::formatVersion), field("projectId", &J::projectId),
      field("profileId", &J::profileId), field("id", &J::id), field("legacyRequestId", &J::legacyRequestId),
      field("releaseName", &J::releaseName), field("buildId", &J::buildId),
      field("manifestSha256", &J::manifestSha256), field("phase", &J::phase),
      field("updatedAt", &J::updatedAt), field("environmentSha256", &J::environmentSha256),
      field("originalFiles", &J::originalFiles), field("preparedFiles", &J::preparedFiles, omitEmpty),
      field("legacyPki", &J::legacyPki, omitEmpty), field("snapshot", &J::snapshot, omitEmpty),
      field("tables", &J::tables, omitEmpty));
}

// The journal with its recovery transfer and saved copy attached, or none
// when <stateRoot>/data/initial-migration.json does not exist.
Result<std::optional<migrationJournal>> loadMigration(const Config& config);

// Path relative to <runtimeDataRoot>/data to the file's size and digest.
using migrationInventory = std::map<std::string, stateFile>;

// Every file of <runtimeDataRoot>/data in lexical order, the backend's
// transient files at its top left out. The backend account owns the tree:
// it is walked through directory handles, each file hashed through the
// handle its check looked at, so no link (anywhere, "data" included) is
// followed and no pipe waited on. Cancelling ctx ends the walk before the
// next entry with the context's error.
Result<migrationInventory> migrationFiles(const Context& ctx, const Config& config);

// The table digests of the SQLite archive at path, which must exist.
Result<std::vector<database::TableDigest>> databaseTables(const Context& ctx, std::string_view path);

// SHA-256 (64 lower-case hex digits) of the environment's compact encoding.
std::string environmentSha256(const BackendEnvironment& environment);

// Whether the installed archive, backend environment and, with legacyPki,
// OPC UA identity are the ones the migration verified, installed by a
// completed restore of its snapshot.
Status verifyInitialMigrationDatabase(const Context& ctx, const migrationJournal& journal,
                                      const Config& config);
// The same, and the installed data tree is exactly the prepared one.
Status verifyInitialMigrationState(const Context& ctx, const migrationJournal& journal, const Config& config);

namespace detail {
// Test seam: called with each entry's relative path between the walk's look
// at it and its open.
void setMigrationWalkHook(std::function<void(std::string_view rel)> hook);
}  // namespace detail

}  // namespace zorv::manager
