/*
 * Builds the schema definition from a compiled-in JSON document and checks live databases against
 * it. definitionFrom accepts only format 1 with exactly 28 statements, then appends the two closed
 * Runtime storage tables, giving 30. check reads each table's actual columns from a zero-row
 * SELECT and requires every column that statementColumns parses from the CREATE TABLE text. The
 * other helpers find closed Runtime storage tables that are absent and relax the check for them,
 * detect which internal-values layout is stored, and quote identifier lists.
 */
#include "core/database/schema.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "core/database/tables.hpp"

namespace zorv::database {

namespace {

// Mirrors one element of the document's statements array; json::record maps both fields by name.
struct StatementDoc {
  std::string table;
  std::string sql;
};

// Keys in the document other than formatVersion and statements are accepted and ignored, as the
// tests show with an extra hashes object.
struct SchemaDoc {
  json::Int formatVersion = 0;
  std::vector<StatementDoc> statements;
};

constexpr auto jsonFields(json::Tag<StatementDoc>) {
  return json::record<StatementDoc>("Statement", json::field("table", &StatementDoc::table),
                                    json::field("sql", &StatementDoc::sql));
}

constexpr auto jsonFields(json::Tag<SchemaDoc>) {
  return json::record<SchemaDoc>("Schema", json::field("formatVersion", &SchemaDoc::formatVersion),
                                 json::field("statements", &SchemaDoc::statements));
}

constexpr std::size_t kDocumentStatements = 28;

// The only tables that missingRuntimeStorageTable accepts, and the ones legacyEmptyArchiveTable
// allows to be absent.
constexpr std::array<std::string_view, 5> kClosedRuntimeStorageTables = {
    "history_mappings_v1", "telemetry_history_v2", "logger_samples_v2", "runtime_internal_values_v1",
    "recipe_combinations"};

// Splits on any whitespace and skips runs of it: "  id TEXT NOT NULL," yields id, TEXT, NOT,
// NULL,.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // Converting through unsigned char keeps toupper defined for bytes above 127.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

}  // namespace

Result<SchemaDefinition> definitionFrom(std::string_view document) {
  SchemaDoc doc;
  ZORV_TRY(json::decodePlain(document, doc));
  if (doc.formatVersion != 1 || doc.statements.size() != kDocumentStatements) {
    return fail("invalid embedded Node schema");
  }
  // The version was checked to be 1 just above, so it fits.
  SchemaDefinition def{static_cast<int>(doc.formatVersion), {}};
  // Document order is kept, and the two appended statements come last, so recipe_combinations is
  // at index 29.
  for (auto& s : doc.statements) def.statements.push_back({std::move(s.table), std::move(s.sql)});
  def.statements.push_back({"runtime_internal_values_v1", std::string(mysqlInternalValuesStatement())});
  def.statements.push_back({"recipe_combinations", std::string(mysqlRecipeCombinationsStatement())});
  return def;
}

Result<SchemaDefinition> Definition() { return definitionFrom(schemaDocument()); }

std::vector<std::string> statementColumns(std::string_view /*table*/, std::string_view sql) {
  static constexpr std::array<std::string_view, 8> kNotColumns = {
      ")", "KEY", "UNIQUE", "FOREIGN", "PRIMARY", "CONSTRAINT", "REFERENCES", ")ENGINE=INNODB"};
  std::vector<std::string> out;
  // The first line is the CREATE TABLE header and is skipped; a statement on a single line yields
  // no columns.
  std::size_t nl = sql.find('\n');
  if (nl == std::string_view::npos) return out;
  std::string_view rest = sql.substr(nl + 1);
  while (!rest.empty()) {
    nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto w = words(line);
    // Lines with fewer than two words are skipped, such as a lone closing parenthesis.
    if (w.size() < 2) continue;
    std::string first = upper(w[0]);
    // Matching uses the uppercased first word, but the name is stored as written: "  PRIMARY KEY
    // (id)," is skipped, "  REFERENCES t(id)" on a foreign key's second line is skipped, and "
    // label TEXT," gives label.
    if (std::ranges::find(kNotColumns, first) != kNotColumns.end() || w[0].starts_with(')')) continue;
    out.emplace_back(w[0]);
  }
  return out;
}

Status check(const Context& ctx, Queryer& q, int /*formatVersion*/, std::span<const Statement> statements) {
  for (const auto& s : statements) {
    // LIMIT 0 returns the column names without reading any row.
    auto rows = q.query(ctx, fmt::format("SELECT * FROM `{}` LIMIT 0", s.table));
    if (!rows) return fail(rows.error().wrap(fmt::format("incompatible database table {}", s.table)));
    std::vector<std::string> have = (*rows)->columns();
    ZORV_TRY((*rows)->close());
    for (const auto& col : statementColumns(s.table, s.sql)) {
      // Only defined columns must exist; extra columns in the database pass, and the first missing
      // one stops the check.
      if (std::ranges::find(have, col) == have.end()) {
        return fail(fmt::format("incompatible database: {}.{} missing; automatic destructive migration refused",
                                s.table, col));
      }
    }
  }
  return ok();
}

Status Check(const Context& ctx, Queryer& db) {
  auto def = ZORV_TRY(Definition());
  return check(ctx, db, def.formatVersion, def.statements);
}

Status CheckRetainedRuntimeSchema(const Context& ctx, Queryer& db) {
  auto def = ZORV_TRY(Definition());
  bool missing = ZORV_TRY(missingRuntimeStorageTable(ctx, db, "recipe_combinations"));
  // Only recipe_combinations can be dropped here; any other missing table still fails in check.
  if (missing) std::erase_if(def.statements, [](const Statement& s) { return s.table == "recipe_combinations"; });
  return check(ctx, db, def.formatVersion, def.statements);
}

// True only when the table is one of the closed Runtime storage tables, or runtime_maintenance
// outside SQLite, and the catalogue shows no table of that name; any other table returns false
// without a query.
Result<bool> legacyEmptyArchiveTable(const Context& ctx, Queryer& q, std::string_view table, bool sqlite) {
  std::string sql;
  std::vector<Value> args;
  if (std::ranges::find(kClosedRuntimeStorageTables, table) != kClosedRuntimeStorageTables.end()) {
    sql = sqlite ? "SELECT COUNT(*) FROM sqlite_schema WHERE type='table' AND name=?"
                 : "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE() AND table_name=?";
    args.emplace_back(std::string(table));
  } else if (table == "runtime_maintenance" && !sqlite) {
    sql = "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE() AND "
          "table_name='runtime_maintenance'";
  } else {
    return false;
  }
  auto row = ZORV_TRY(queryRow(ctx, q, sql, args));
  return ZORV_TRY(cellInt64(row[0])) == 0;
}

Result<SchemaDefinition> checkArchiveSourceSchema(const Context& ctx, Queryer& q, bool sqlite) {
  auto def = ZORV_TRY(Definition());
  std::vector<Statement> present;
  for (const auto& s : def.statements) {
    bool legacy = ZORV_TRY(legacyEmptyArchiveTable(ctx, q, s.table, sqlite));
    // Tables reported absent are left out of the column check, but the returned definition still
    // holds every statement.
    if (!legacy) present.push_back(s);
  }
  ZORV_TRY(check(ctx, q, def.formatVersion, present));
  return def;
}

Result<int> internalVariableDataVersion(const Context& ctx, Queryer& q) {
  auto row = queryRow(ctx, q,
                      "SELECT 1 FROM runtime_internal_values_v1 WHERE data_type='ShapeV1' OR variable_id LIKE "
                      "'internal-leaf-%' LIMIT 1");
  // Any matching row means 2, for example a variable_id of internal-leaf-1; no row means 1, and
  // other errors are passed on.
  if (row) return 2;
  if (is(row.error(), ErrNoRows())) return 1;
  return fail(row.error());
}

Result<bool> missingRuntimeStorageTable(const Context& ctx, Queryer& db, std::string_view table) {
  if (std::ranges::find(kClosedRuntimeStorageTables, table) == kClosedRuntimeStorageTables.end()) {
    return fail("closed Runtime storage table required");
  }
  auto rows = db.query(ctx, fmt::format("SELECT 1 FROM {} LIMIT 0", table));
  if (!rows) {
    const Error& err = rows.error();
    // On SQLite this error code is accepted as absence only after the catalogue confirms there is
    // no such table; if the table exists, the original error is returned.
    if (db.isSQLite() && isSQLiteError(err, 1)) {
      auto row = ZORV_TRY(queryRow(ctx, db, "SELECT COUNT(*) FROM sqlite_schema WHERE type='table' AND name=?",
                                   std::vector<Value>{std::string(table)}));
      if (ZORV_TRY(cellInt64(row[0])) == 0) return true;
      return fail(err);
    }
    // On MySQL, this driver error code alone is taken to mean the table is absent.
    if (!db.isSQLite() && isMySQLError(err, 1146)) return true;
    return fail(err);
  }
  auto more = (*rows)->next();
  // The rows are closed before either result is checked, so the probe never leaves its result set
  // open; an error from next takes precedence over one from close.
  auto closed = (*rows)->close();
  if (!more) return fail(more.error());
  if (*more) return fail("bounded history metadata probe returned rows");
  ZORV_TRY(closed);
  return false;
}

// For a, we`ird and an empty name this gives `a`,`we``ird`,``; an empty span gives an empty
// string.
std::string identifierList(std::span<const std::string> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += '`';
    for (char c : names[i]) {
      if (c == '`') out += '`';
      out += c;
    }
    out += '`';
  }
  return out;
}

}  // namespace zorv::database
