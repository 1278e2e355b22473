// The storage-feature probes on a migrated SQLite archive and on the test
// MariaDB server (through the wrapper), one table of cases for both.

#include "core/database/history.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/database/archive_test_support.hpp"
#include "core/database/digest.hpp"
#include "core/database/schema.hpp"
#include "core/database/testing/mysql_testbed.hpp"

namespace zorv::database {
namespace {

using Features = std::vector<std::string>;

// The error that all three entry points give when only some history tables exist.
const std::string kIncomplete = "incomplete history mapping schema; automatic rollback refused";
const std::string kMapping =
    "INSERT INTO history_mappings_v1(mapping_id,project_id,machine_id,source_kind,source_id,descriptor_json) "
    "VALUES ('m','p','x','signal','s','{}')";
const std::string kScalar =
    "INSERT INTO runtime_internal_values_v1(project_id,machine_id,variable_id,data_type,value_json) VALUES "
    "('p','x','v','Int32','1')";
const std::string kShape =
    "INSERT INTO runtime_internal_values_v1(project_id,machine_id,variable_id,data_type,value_json) VALUES "
    "('p','x','w','ShapeV1','{}')";
const std::string kDropLogger = "DROP TABLE logger_samples_v2";
const std::string kDropTelemetry = "DROP TABLE telemetry_history_v2";
const std::string kDropMappings = "DROP TABLE history_mappings_v1";

// Setup statements run in order on a fresh database before the probes.
struct FeatureCase {
  std::string name;
  std::vector<std::string> setup;
  std::optional<Features> want;  // nullopt: kIncomplete
};

// Features are listed in the order RequiredRuntimeFeatures appends them, because the comparison is
// by sequence.
const std::vector<FeatureCase>& featureCases() {
  static const std::vector<FeatureCase> cases = {
      {"fresh", {}, Features{}},
      {"history tables all absent", {kDropLogger, kDropTelemetry, kDropMappings}, Features{}},
      {"one history table absent", {kDropLogger}, std::nullopt},
      {"two history tables absent", {kDropLogger, kDropTelemetry}, std::nullopt},
      {"a mapping row", {kMapping}, Features{"history-mapping-v1"}},
      {"a scalar internal value", {kScalar}, Features{"runtime-internal-variables-v1"}},
      {"mappings and a composite value",
       {kMapping, kScalar, kShape},
       Features{"history-mapping-v1", "runtime-internal-variables-v1", "runtime-internal-composites-v1"}},
      {"internal values table absent",
       {kMapping, "DROP TABLE runtime_internal_values_v1"},
       Features{"history-mapping-v1"}},
  };
  return cases;
}

// A fresh migrated database of one engine, and how statements are run on it.
using Fresh = std::function<DB()>;

// Each case gets its own fresh database, which is closed before the next case on both branches.
void runFeatureCases(const Fresh& fresh) {
  for (const auto& c : featureCases()) {
    SCOPED_TRACE(c.name);
    DB db = fresh();
    for (const auto& sql : c.setup) mustExec(db, sql);
    auto got = RequiredRuntimeFeatures(bg(), &db);
    auto checked = CheckHistoryMigrationSchema(bg(), &db);
    // A refused case must give kIncomplete from all three entry points.
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), kIncomplete);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), kIncomplete);
      EXPECT_EQ(historyRuntimeFeatures(bg(), &db).error().text(), kIncomplete);
      db.close();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, *c.want);
    EXPECT_TRUE(checked) << checked.error().text();
    // Every required feature must be supported, and only those.
    EXPECT_TRUE(CheckRuntimeFeatures(bg(), &db, *c.want));
    // Leaving the last feature out of the supported list must be refused, and the refusal must
    // name exactly that feature, since the others are still supported.
    if (!c.want->empty()) {
      Features fewer(c.want->begin(), c.want->end() - 1);
      auto refused = CheckRuntimeFeatures(bg(), &db, fewer);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(),
                "preserved database requires " + c.want->back() + "; incompatible rollback reader refused");
    }
    db.close();
  }
}

void runSchemaCases(const Fresh& fresh) {
  // A null handle is refused before any query.
  EXPECT_EQ(CheckHistoryMigrationSchema(bg(), nullptr).error().text(), "history database required");
  EXPECT_EQ(RequiredRuntimeFeatures(bg(), nullptr).error().text(), "history database required");
  {
    DB db = fresh();
    // The schema check refuses a view, an object the archive does not carry.
    mustExec(db, "CREATE VIEW v AS SELECT 1 AS one");
    EXPECT_EQ(CheckHistoryMigrationSchema(bg(), &db).error().text(),
              "unsupported SQL object v; archive/migration would omit data, refused");
    db.close();
  }
  {
    DB db = fresh();
    // The column check refuses a missing column of an existing table.
    mustExec(db, "ALTER TABLE production_lines DROP COLUMN description");
    EXPECT_EQ(CheckHistoryMigrationSchema(bg(), &db).error().text(),
              "incompatible database: production_lines.description missing; automatic destructive migration "
              "refused");
    db.close();
  }
}

// The history tables, the internal values table and recipe_combinations; legacyArchive drops all
// five.
const std::vector<std::string> kStorageTables = {"history_mappings_v1", "telemetry_history_v2",
                                                 "logger_samples_v2", "runtime_internal_values_v1",
                                                 "recipe_combinations"};
const std::string kLine =
    "INSERT INTO production_lines VALUES ('L1','Line','','{}','2026-01-01 00:00:00','2026-01-01 00:00:00')";
const std::string kLateLine =
    "INSERT INTO production_lines VALUES ('L2','Late','','{}','2026-01-01 00:00:00','2026-01-01 00:00:00')";

// An archive from before the Runtime storage tables, holding one row.
DB legacyArchive(const Fresh& fresh) {
  DB db = fresh();
  for (auto it = kStorageTables.rbegin(); it != kStorageTables.rend(); ++it)
    mustExec(db, "DROP TABLE " + *it);
  // One production line row, so the backup digests cover real data.
  mustExec(db, kLine);
  return db;
}

// Which of the storage tables exist.
std::vector<bool> present(DB& db) {
  std::vector<bool> out;
  for (const auto& table : kStorageTables) {
    auto missing = missingRuntimeStorageTable(bg(), db, table);
    EXPECT_TRUE(missing) << missing.error().text();
    out.push_back(missing && !*missing);
  }
  return out;
}

void runMigrationCases(const Fresh& fresh) {
  // Expected results of present: no storage table created, or all of them.
  const std::vector<bool> none(kStorageTables.size(), false);
  const std::vector<bool> all(kStorageTables.size(), true);
  const std::string kRequired = "verified history backup table digests required";
  // A null database is refused with the backup message before anything runs.
  EXPECT_EQ(MigrateHistoryFromVerifiedBackup(bg(), nullptr, {}).error().text(), kRequired);
  {
    SCOPED_TRACE("the backup's own state");
    DB db = legacyArchive(fresh);
    auto backup = Fingerprint(bg(), db);
    ASSERT_TRUE(backup) << backup.error().text();
    // An empty backup is refused the same way, before any fingerprint.
    EXPECT_EQ(MigrateHistoryFromVerifiedBackup(bg(), &db, {}).error().text(), kRequired);
    auto migrated = MigrateHistoryFromVerifiedBackup(bg(), &db, *backup);
    EXPECT_TRUE(migrated) << migrated.error().text();
    EXPECT_EQ(present(db), all);
    auto after = Fingerprint(bg(), db);
    ASSERT_TRUE(after) << after.error().text();
    // The created tables digest like the backup's padded legacy-empty entries, so the migrated
    // database still compares equal.
    EXPECT_TRUE(Compare(*backup, *after));
    db.close();
  }
  {
    SCOPED_TRACE("a row changed after the backup");
    DB db = legacyArchive(fresh);
    auto backup = Fingerprint(bg(), db);
    ASSERT_TRUE(backup) << backup.error().text();
    // A second line added after the backup makes the first comparison fail, so Migrate never runs
    // and no table is created.
    mustExec(db, kLateLine);
    EXPECT_EQ(MigrateHistoryFromVerifiedBackup(bg(), &db, *backup).error().text(),
              "database changed during history backup; migration refused");
    EXPECT_EQ(present(db), none);
    db.close();
  }
  {
    SCOPED_TRACE("a row changed during the migration");
    DB db = legacyArchive(fresh);
    auto backup = Fingerprint(bg(), db);
    ASSERT_TRUE(backup) << backup.error().text();
    // The hook adds that row between Migrate and the second fingerprint; it is cleared before the
    // assertions because it is process-wide and an early return must not leave it set.
    detail::setHistoryMigratedHook([](DB& migrated) { mustExec(migrated, kLateLine); });
    auto got = MigrateHistoryFromVerifiedBackup(bg(), &db, *backup);
    detail::setHistoryMigratedHook(nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "history migration data preservation verification failed");
    // The created tables stay; the caller restores the backup.
    EXPECT_EQ(present(db), all);
    db.close();
  }
}

TEST(HistoryFeatures, SQLite) {
  TempDir dir;
  int n = 0;
  // The counter gives each fresh database its own file in the one temporary directory.
  Fresh fresh = [&] { return migratedSQLite(dir, fmt::format("a{}.sqlite", ++n)); };
  runFeatureCases(fresh);
  runSchemaCases(fresh);
  runMigrationCases(fresh);
}

TEST(HistoryFeatures, MariaDB) {
  // The one schema is checked before any case runs, and only a schema that
  // exists is emptied for each case: without the server the test ends here.
  auto created = testing::TestSchema::create();
  ASSERT_TRUE(created) << created.error().text();
  std::unique_ptr<testing::TestSchema> schema = std::move(*created);
  Fresh fresh = [&] {
    // Each case empties and re-migrates the same schema, so cases share no data.
    auto emptied = schema->recreate();
    EXPECT_TRUE(emptied) << emptied.error().text();
    DB db = schema->open(std::make_shared<testing::Script>());
    auto st = Migrate(bg(), db);
    EXPECT_TRUE(st) << st.error().text();
    return db;
  };
  runFeatureCases(fresh);
  runSchemaCases(fresh);
  runMigrationCases(fresh);
}

}  // namespace
}  // namespace zorv::database
