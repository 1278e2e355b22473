#pragma once

// Which Runtime storage features a preserved archive requires of its
// reader, and the schema preconditions of a history migration.

#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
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

}  // namespace zorv::database
