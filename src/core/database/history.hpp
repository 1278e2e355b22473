#pragma once

// Which Runtime storage features a preserved archive requires of its
// reader, and the schema preconditions of a history migration.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/database/digest.hpp"
#include "core/database/sql.hpp"

namespace zorv::database {

// The history half of RequiredRuntimeFeatures. A null handle gives
// "history database required".
Result<std::vector<std::string>> historyRuntimeFeatures(const Context& ctx, Queryer* db);
// In order, each at most once: "history-mapping-v1",
// "runtime-internal-variables-v1", "runtime-internal-composites-v1".
Result<std::vector<std::string>> RequiredRuntimeFeatures(const Context& ctx, Queryer* db);
// Fails with the first required feature missing from `supported`.
Status CheckRuntimeFeatures(const Context& ctx, Queryer* db, std::span<const std::string> supported);
// The inventory guard, the column check of the present tables and a
// complete history schema.
Status CheckHistoryMigrationSchema(const Context& ctx, Queryer* db);
// Creates the missing tables, empty, on a database proven, digest for
// digest, to hold exactly what the verified backup holds, and proves the
// same again afterwards. A failure after the creation leaves the new tables.
Status MigrateHistoryFromVerifiedBackup(const Context& ctx, DB* db, std::span<const TableDigest> backup);

namespace detail {
// Test seam: runs between the creation of the tables and the second
// fingerprint, where only a change of existing data can still be caught.
void setHistoryMigratedHook(std::function<void(DB&)> hook);
}  // namespace detail

}  // namespace zorv::database
