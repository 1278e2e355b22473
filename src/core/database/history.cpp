/*
 * Decides which Runtime storage features a reader of the database must support, from which storage
 * tables exist and whether they hold rows, and refuses a reader that lacks one. The three history
 * tables count only as a set: all present or all absent. The history migration runs Migrate
 * between two Fingerprint calls, and each fingerprint is compared with the verified backup.
 */
#include "core/database/history.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/database/schema.hpp"

namespace zorv::database {

namespace {

// These must exist all together or not at all.
constexpr std::array<std::string_view, 3> kHistoryTables = {"history_mappings_v1", "telemetry_history_v2",
                                                            "logger_samples_v2"};

// Function-local static, empty by default, set only through detail::setHistoryMigratedHook and
// shared by every migration in the process.
std::function<void(DB&)>& migratedHook() {
  static std::function<void(DB&)> hook;
  return hook;
}

Error noHandle() { return Error::msg("history database required"); }

// Whether the query yields a row.
Result<bool> anyRow(const Context& ctx, Queryer& db, std::string_view sql) {
  // An empty result arrives as ErrNoRows and becomes false; other errors propagate.
  auto row = queryRow(ctx, db, sql);
  if (row) return true;
  if (is(row.error(), ErrNoRows())) return false;
  return fail(row.error());
}

}  // namespace

Result<std::vector<std::string>> historyRuntimeFeatures(const Context& ctx, Queryer* db) {
  if (db == nullptr) return fail(noHandle());
  int missing = 0;
  for (auto table : kHistoryTables) {
    if (ZORV_TRY(missingRuntimeStorageTable(ctx, *db, table))) ++missing;
  }
  // All three missing needs no feature; dropping only logger_samples_v2 leaves missing at 1, and
  // that is refused.
  if (missing == static_cast<int>(kHistoryTables.size())) return std::vector<std::string>{};
  if (missing > 0) return fail("incomplete history mapping schema; automatic rollback refused");
  if (ZORV_TRY(anyRow(ctx, *db, "SELECT 1 FROM history_mappings_v1 LIMIT 1"))) {
    return std::vector<std::string>{"history-mapping-v1"};
  }
  return std::vector<std::string>{};
}

Result<std::vector<std::string>> RequiredRuntimeFeatures(const Context& ctx, Queryer* db) {
  auto features = ZORV_TRY(historyRuntimeFeatures(ctx, db));
  // The dereference is reached only with a non-null handle, because historyRuntimeFeatures fails
  // first on null.
  if (ZORV_TRY(missingRuntimeStorageTable(ctx, *db, "runtime_internal_values_v1"))) return features;
  if (!ZORV_TRY(anyRow(ctx, *db, "SELECT 1 FROM runtime_internal_values_v1 LIMIT 1"))) return features;
  features.emplace_back("runtime-internal-variables-v1");
  // Composites are added only after variables, and only for data version 2.
  if (ZORV_TRY(internalVariableDataVersion(ctx, *db)) == 2)
    features.emplace_back("runtime-internal-composites-v1");
  return features;
}

Status CheckRuntimeFeatures(const Context& ctx, Queryer* db, std::span<const std::string> supported) {
  auto required = ZORV_TRY(RequiredRuntimeFeatures(ctx, db));
  for (const auto& feature : required) {
    // Checked in the order of required, so the first unsupported feature is the one named.
    if (std::ranges::find(supported, feature) == supported.end()) {
      return fail(
          fmt::format("preserved database requires {}; incompatible rollback reader refused", feature));
    }
  }
  return ok();
}

Status CheckHistoryMigrationSchema(const Context& ctx, Queryer* db) {
  if (db == nullptr) return fail(noHandle());
  ZORV_TRY(checkArchiveObjects(ctx, *db, db->isSQLite()));
  ZORV_TRY(checkArchiveSourceSchema(ctx, *db, db->isSQLite()));
  ZORV_TRY(RequiredRuntimeFeatures(ctx, db));
  return ok();
}

Status MigrateHistoryFromVerifiedBackup(const Context& ctx, DB* db, std::span<const TableDigest> backup) {
  if (db == nullptr || backup.empty()) return fail("verified history backup table digests required");
  std::vector<TableDigest> before = ZORV_TRY(Fingerprint(ctx, *db));
  // Compare's own error text is replaced; when live data already differs from the backup, Migrate
  // never runs.
  if (!Compare(backup, before)) return fail("database changed during history backup; migration refused");
  ZORV_TRY(Migrate(ctx, *db));
  if (migratedHook()) migratedHook()(*db);
  // The created tables digest as the backup's legacy-empty entries, so only
  // a change of data that existed before can differ here.
  std::vector<TableDigest> after = ZORV_TRY(Fingerprint(ctx, *db));
  // The backup's padded legacy-empty entries match the newly created empty tables, so only changed
  // existing data fails here.
  if (!Compare(backup, after)) return fail("history migration data preservation verification failed");
  return ok();
}

namespace detail {
void setHistoryMigratedHook(std::function<void(DB&)> hook) { migratedHook() = std::move(hook); }
}  // namespace detail

}  // namespace zorv::database
