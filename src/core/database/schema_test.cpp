/*
 * Tests the schema definition and the checks built on it, mostly against fresh SQLite files
 * migrated in a temporary directory. They cover parsing and validating the embedded document, the
 * column parser against a catalogue, quoting of identifiers, tables and indexes created by
 * Migrate, rerunning Migrate, refusing a missing column, engine-enforced constraints and triggers,
 * the absent-table probes and relaxed checks, the internal-values version, and the inventory guard
 * against unsupported objects.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/database/schema.hpp"
#include "core/database/schema_test_tables.hpp"
#include "core/database/sqlite.hpp"
#include "core/database/tables.hpp"
#include "core/database/test_support.hpp"

namespace zorv::database {
namespace {

// EXPECT rather than ASSERT, because ASSERT cannot be used in a helper that returns a value.
DB migratedSQLite(const TempDir& dir) {
  auto db = OpenSQLite(dir / "archive.sqlite", true);
  EXPECT_TRUE(db);
  auto st = Migrate(bg(), *db);
  EXPECT_TRUE(st) << st.error().text();
  return std::move(*db);
}

std::vector<std::string> sqliteColumns(Queryer& q, const std::string& table) {
  std::vector<std::string> out;
  // table_xinfo also lists hidden and generated columns, and ordering by cid gives declaration
  // order to compare with the catalogue.
  auto rows = q.query(bg(), "SELECT name FROM pragma_table_xinfo(?) ORDER BY cid", std::vector<Value>{table});
  EXPECT_TRUE(rows);
  while (rows && *(*rows)->next()) out.push_back(std::get<std::string>((*rows)->row()[0]));
  return out;
}

// Each statement must sit at the same position as its catalogue entry, follow the
// one-item-per-line layout, and end with the engine clause statementColumns skips.
TEST(Definition, ColumnsOfEveryStatementFollowTheCatalogue) {
  auto def = Definition();
  ASSERT_TRUE(def) << def.error().text();
  EXPECT_EQ(def->formatVersion, 1);
  const auto& want = catalogueColumns();
  ASSERT_EQ(def->statements.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& s = def->statements[i];
    EXPECT_EQ(s.table, want[i].first);
    EXPECT_EQ(statementColumns(s.table, s.sql), want[i].second) << s.table;
    EXPECT_TRUE(s.sql.starts_with("CREATE TABLE IF NOT EXISTS " + s.table + " (\n")) << s.table;
    bool engine = s.sql.ends_with("\n) ENGINE=InnoDB") || s.sql.ends_with("\n) ENGINE = InnoDB");
    EXPECT_TRUE(engine) << s.table;
  }
}

TEST(Definition, DocumentShapeIsChecked) {
  // Builds n minimal statements named t0 to t(n-1), each in the same layout as the real document.
  auto statements = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += fmt::format("{}{{\"table\":\"t{}\",\"sql\":\"CREATE TABLE IF NOT EXISTS t{} (\\n  a INT\\n) ENGINE=InnoDB\"}}",
                         i ? "," : "", i, i);
    }
    return out;
  };
  struct Case {
    std::string doc;
    std::string want;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"{\"formatVersion\":1,\"hashes\":{\"a\":\"b\"},\"statements\":[" + statements(28) + "]}", ""},
      {"{\"formatVersion\":1,\"statements\":[" + statements(27) + "]}", "invalid embedded Node schema"},
      {"{\"formatVersion\":1,\"statements\":[" + statements(29) + "]}", "invalid embedded Node schema"},
      {"{\"formatVersion\":2,\"statements\":[" + statements(28) + "]}", "invalid embedded Node schema"},
      {"{\"formatVersion\":1,\"statements\":[", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto def = definitionFrom(c.doc);
    if (c.want.empty()) {
      ASSERT_TRUE(def) << def.error().text();
      // 28 parsed plus the two appended statements.
      EXPECT_EQ(def->statements.size(), 30u);
      EXPECT_EQ(def->statements[29].table, "recipe_combinations");
    } else {
      ASSERT_FALSE(def);
      EXPECT_EQ(def.error().text(), c.want);
    }
  }
}

// The foreign key spans two lines, so both its FOREIGN line and its REFERENCES line must be
// excluded from the columns.
TEST(Definition, HistoryAlarmsColumnsSkipKeysAndTheTwoLineForeignKey) {
  auto def = Definition();
  ASSERT_TRUE(def);
  auto it = std::ranges::find(def->statements, std::string("history_alarms"), &Statement::table);
  ASSERT_NE(it, def->statements.end());
  EXPECT_EQ(statementColumns(it->table, it->sql),
            (std::vector<std::string>{"id", "machine_id", "alarm_id", "label_snapshot", "type_snapshot", "time_on",
                                      "time_off", "active"}));
}

TEST(IdentifierList, QuotesAndDoublesBackticks) {
  std::vector<std::string> names = {"a", "we`ird", ""};
  EXPECT_EQ(identifierList(names), "`a`,`we``ird`,``");
}

TEST(SQLiteSchema, MigratedTablesHaveTheCatalogueColumns) {
  TempDir dir;
  DB db = migratedSQLite(dir);
  for (const auto& [table, cols] : catalogueColumns()) EXPECT_EQ(sqliteColumns(db, table), cols) << table;
  // Counts indexes created by Migrate, leaving out those SQLite creates itself, whose names start
  // with sqlite_.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_schema WHERE type='index' AND name NOT LIKE 'sqlite_%'"), "20");
  EXPECT_TRUE(Check(bg(), db));
  EXPECT_TRUE(checkArchiveInventory(bg(), db));
  db.close();
  // The file is an ordinary SQLite database to the engine's own tool.
  {
    std::ofstream sql(dir / "check.sql");
    sql << "PRAGMA integrity_check;\nSELECT COUNT(*) FROM sqlite_schema WHERE type='table';\n";
  }
  // Needs the sqlite3 command-line tool on the PATH; -readonly keeps the check from changing the
  // file.
  std::string cmd = fmt::format("sqlite3 -readonly '{}' < '{}' > '{}' 2>&1", dir / "archive.sqlite",
                                dir / "check.sql", dir / "out.txt");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "out.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "ok\n32\n");  // 31 tables and sqlite_sequence
}

TEST(SQLiteSchema, MigrateTwiceCreatesNothingNew) {
  TempDir dir;
  DB db = migratedSQLite(dir);
  // Lists every schema object by type and name, so any object added by the second Migrate would
  // change the string.
  std::string before = scalar(db, "SELECT group_concat(type || ':' || name, ',') FROM sqlite_schema");
  ASSERT_TRUE(Migrate(bg(), db));
  EXPECT_EQ(scalar(db, "SELECT group_concat(type || ':' || name, ',') FROM sqlite_schema"), before);
  // The second run must not add a second row to zorv_go_schema.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM zorv_go_schema"), "1");
  EXPECT_EQ(scalar(db, "SELECT length(digest) FROM zorv_go_schema"), "64");
}

TEST(SQLiteSchema, MissingColumnFailsAndRollsBack) {
  TempDir dir;
  auto db = OpenSQLite(dir / "archive.sqlite", true);
  ASSERT_TRUE(db);
  // An alarm_catalog without group_id, so Migrate's column check fails on this table.
  mustExec(*db,
           "CREATE TABLE alarm_catalog (machine_id TEXT, alarm_id TEXT, alarm_index INTEGER, label TEXT, "
           "translations_json TEXT, enabled INTEGER)");
  auto st = Migrate(bg(), *db);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "incompatible database: alarm_catalog.group_id missing; automatic destructive migration refused");
  // Only the table created by the test remains, so none of the objects Migrate created before
  // failing were kept.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_schema"), "1");
}

TEST(SQLiteSchema, EngineEnforcesTheTranslatedTypes) {
  TempDir dir;
  DB db = migratedSQLite(dir);
  // Line l1 exists, so each media-asset case below breaks exactly one rule: the width check in one
  // and the unknown line nope in the other.
  mustExec(db, "INSERT INTO production_lines VALUES ('l1','L','', '{}', '2026-01-01', '2026-01-01')");
  struct Case {
    std::string sql;
    std::string want;
  };
  std::vector<Case> cases = {
      {"INSERT INTO users (id,username,display_name,role,password_hash,enabled) VALUES ('u','a','A','admin','h',2)",
       "CHECK constraint failed: enabled IN (0,1)"},
      {"INSERT INTO line_media_assets VALUES ('m','l1','k','f','image/png',-1,1,1,'s',1,'t','t')",
       "CHECK constraint failed: width BETWEEN 0 AND 4294967295"},
      {"INSERT INTO production_lines VALUES ('l2','L','', 'not json', 't', 't')",
       "CHECK constraint failed: json_valid(config_json)"},
      {"INSERT INTO line_media_assets VALUES ('m','nope','k','f','image/png',1,1,1,'s',1,'t','t')",
       "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    auto r = db.exec(bg(), c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(SQLiteSchema, TriggersAndGeneratedColumn) {
  TempDir dir;
  DB db = migratedSQLite(dir);
  mustExec(db,
           "INSERT INTO users (id,username,display_name,role,password_hash,updated_at) "
           "VALUES ('u','a','A','admin','h','2000-01-01 00:00:00.000')");
  // Updating without setting updated_at changes it from the old value, while setting it explicitly
  // keeps the value given.
  mustExec(db, "UPDATE users SET display_name='B' WHERE id='u'");
  EXPECT_NE(scalar(db, "SELECT CAST(updated_at AS TEXT) FROM users"), "2000-01-01 00:00:00.000");
  mustExec(db, "UPDATE users SET updated_at='2001-01-01 00:00:00.000' WHERE id='u'");
  EXPECT_EQ(scalar(db, "SELECT CAST(updated_at AS TEXT) FROM users"), "2001-01-01 00:00:00.000");

  mustExec(db, "INSERT INTO alarm_catalog (machine_id,alarm_id,alarm_index,translations_json) VALUES ('m','a',1,'{}')");
  mustExec(db, "INSERT INTO history_alarms (id,machine_id,alarm_id,type_snapshot,time_on) VALUES ('h1','m','a','alarm','t')");
  // A second alarm for the same machine and alarm is refused while the first has no time_off.
  EXPECT_FALSE(db.exec(bg(), "INSERT INTO history_alarms (id,machine_id,alarm_id,type_snapshot,time_on) "
                             "VALUES ('h2','m','a','alarm','t')"));
  mustExec(db, "UPDATE history_alarms SET time_off='t2' WHERE id='h1'");
  // Setting time_off turns the generated active column NULL, after which the same insert succeeds.
  EXPECT_EQ(scalar(db, "SELECT active FROM history_alarms WHERE id='h1'"), "NULL");
  mustExec(db, "INSERT INTO history_alarms (id,machine_id,alarm_id,type_snapshot,time_on) VALUES ('h2','m','a','alarm','t')");
}

TEST(SQLiteSchema, SourceSchemaAllowsLegacyEmptyTables) {
  TempDir dir;
  DB db = migratedSQLite(dir);
  mustExec(db, "DROP TABLE recipe_combinations");
  mustExec(db, "DROP TABLE runtime_internal_values_v1");
  // Both dropped tables are closed Runtime storage tables, so the source check skips them but
  // still returns all 30 statements.
  auto def = checkArchiveSourceSchema(bg(), db, true);
  ASSERT_TRUE(def) << def.error().text();
  EXPECT_EQ(def->statements.size(), 30u);
  auto st = Check(bg(), db);
  ASSERT_FALSE(st);
  // runtime_internal_values_v1 comes before recipe_combinations in definition order, so Check
  // reports it first.
  EXPECT_EQ(st.error().text(),
            "incompatible database table runtime_internal_values_v1: no such table: runtime_internal_values_v1");
  // Only recipe_combinations may be missing from a retained schema.
  st = CheckRetainedRuntimeSchema(bg(), db);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("incompatible database table runtime_internal_values_v1"));
  // On SQLite, runtime_maintenance is never treated as a legacy table.
  auto legacy = legacyEmptyArchiveTable(bg(), db, "runtime_maintenance", true);
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(*legacy);
}

TEST(SQLiteSchema, MissingTableProbe) {
  TempDir dir;
  DB db = migratedSQLite(dir);
  mustExec(db, "DROP TABLE recipe_combinations");
  auto missing = missingRuntimeStorageTable(bg(), db, "recipe_combinations");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_TRUE(*missing);
  missing = missingRuntimeStorageTable(bg(), db, "history_mappings_v1");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // users is not a closed Runtime storage table, so the probe refuses it before any query.
  missing = missingRuntimeStorageTable(bg(), db, "users");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "closed Runtime storage table required");
  EXPECT_TRUE(CheckRetainedRuntimeSchema(bg(), db));
}

TEST(SQLiteSchema, InternalVariableDataVersion) {
  TempDir dir;
  DB db = migratedSQLite(dir);
  auto v = internalVariableDataVersion(bg(), db);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1);
  mustExec(db, "INSERT INTO runtime_internal_values_v1 VALUES ('p','m','v','Int32','1')");
  // A plain variable id without the internal-leaf- prefix leaves the version at 1.
  EXPECT_EQ(*internalVariableDataVersion(bg(), db), 1);
  mustExec(db, "INSERT INTO runtime_internal_values_v1 VALUES ('p','m','internal-leaf-1','Int32','1')");
  EXPECT_EQ(*internalVariableDataVersion(bg(), db), 2);
}

TEST(SQLiteInventory, ForeignObjectsAreRefusedExtraIndexesAccepted) {
  struct Case {
    std::string sql;
    std::string want;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"CREATE INDEX ix_extra ON users(display_name)", ""},
      {"CREATE VIEW v AS SELECT * FROM users", "unsupported SQL object v; archive/migration would omit data, refused"},
      {"CREATE TABLE extra (x)", "unsupported SQL object extra; archive/migration would omit data, refused"},
      {"CREATE TRIGGER t AFTER INSERT ON users BEGIN SELECT 1; END",
       "custom SQLite triggers require explicit archive/migration support"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh database so one case's object cannot affect the next.
    TempDir dir;
    DB db = migratedSQLite(dir);
    mustExec(db, c.sql);
    auto st = checkArchiveInventory(bg(), db);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.sql;
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace zorv::database
