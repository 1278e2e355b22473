#pragma once

// The archive schema: the ordered definition of the 30 tables, the column
// checks, migration and the inventory guards. Lower-camel names are the
// package's own building blocks, shared with the archive, digest and history
// code of this package.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/database/sql.hpp"

namespace zorv::database {

struct Statement {
  std::string table;
  std::string sql;
};

struct SchemaDefinition {
  int formatVersion = 0;
  std::vector<Statement> statements;  // definition order
};

// The 30 tables, parsed from the compiled-in document on every call.
Result<SchemaDefinition> Definition();
// The same from a given document (the compiled-in one is the only caller
// outside tests).
Result<SchemaDefinition> definitionFrom(std::string_view document);

// Creates what is missing and records the schema digest; never drops,
// renames or empties anything.
Status Migrate(const Context& ctx, DB& db);
// Every table with every defined column.
Status Check(const Context& ctx, Queryer& db);
// As Check, but recipe_combinations may be absent.
Status CheckRetainedRuntimeSchema(const Context& ctx, Queryer& db);

// Column check of the tables that are not legacy-empty; the whole definition
// on success.
Result<SchemaDefinition> checkArchiveSourceSchema(const Context& ctx, Queryer& q, bool sqlite);
Result<bool> legacyEmptyArchiveTable(const Context& ctx, Queryer& q, std::string_view table, bool sqlite);
Status check(const Context& ctx, Queryer& q, int formatVersion, std::span<const Statement> statements);
// The column names of a table statement, read from its one-item-per-line
// layout (generated columns included).
std::vector<std::string> statementColumns(std::string_view table, std::string_view sql);

// 2 when the internal-values table holds composite values, else 1.
Result<int> internalVariableDataVersion(const Context& ctx, Queryer& q);

// Whether one of the closed Runtime storage tables is absent.
Result<bool> missingRuntimeStorageTable(const Context& ctx, Queryer& db, std::string_view table);

// "`a`,`b`": every name between backticks, inner backticks doubled.
std::string identifierList(std::span<const std::string> names);

// The guards against objects an archive would silently miss.
Status checkArchiveInventory(const Context& ctx, Queryer& db);
Status checkArchiveObjects(const Context& ctx, Queryer& q, bool sqlite);
Status checkMySQLInventoryVisibility(const Context& ctx, Queryer& q);

}  // namespace zorv::database
