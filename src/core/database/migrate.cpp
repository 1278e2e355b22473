/*
 * Brings the database schema up to the definition and records a SHA-256 digest of the schema text
 * applied. SQLite applies everything in one transaction and checks it before commit. MySQL runs on
 * one reserved connection under a server named lock derived from the database name, so two
 * migrations of one schema cannot overlap. The lock is released afterwards under a short deadline
 * of its own. Migrate chooses the path by driver.
 */
#include <chrono>

#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "core/database/schema.hpp"
#include "core/database/tables.hpp"

namespace zorv::database {

namespace {

// The named lock is released even after a cancellation, within this limit.
constexpr auto kLockReleaseLimit = std::chrono::seconds(2);

// Hex text of the 32-byte digest, 64 characters, matching the CHAR(64) digest column.
std::string hexSha256(std::string_view data) {
  auto d = crypto::sha256(data);
  return encoding::hexEncode(d);
}

Status migrateSQLite(const Context& ctx, DB& db) {
  auto tx = ZORV_TRY(db.begin(ctx));
  if (auto st = tx.exec(ctx, sqliteSchemaText()); !st) return fail(st.error().wrap("prepare SQLite schema"));
  if (auto st = tx.exec(ctx, sqliteInternalValuesStatement()); !st) {
    return fail(st.error().wrap("prepare internal variable schema"));
  }
  auto def = ZORV_TRY(Definition());
  // Validated inside the transaction; on a mismatch the commit below is never reached.
  ZORV_TRY(check(ctx, tx, def.formatVersion, def.statements));
  std::string digest =
      hexSha256(std::string(sqliteSchemaText()) + "\n" + std::string(sqliteInternalValuesStatement()));
  // A rerun of the same schema text leaves a single row for its digest.
  ZORV_TRY(tx.exec(ctx, "INSERT INTO zorv_go_schema(digest) VALUES (?) ON CONFLICT(digest) DO NOTHING",
                   std::vector<Value>{digest}));
  return tx.commit(ctx);
}

Status createMySQLTables(const Context& ctx, Lease& conn, const SchemaDefinition& def) {
  for (const auto& s : def.statements) {
    if (auto st = conn.exec(ctx, s.sql); !st) return fail(st.error().wrap(fmt::format("prepare table {}", s.table)));
  }
  // When alarm_catalog has no group_id column, it is added after alarm_index, with existing rows
  // reading 'default'.
  auto row = ZORV_TRY(queryRow(ctx, conn,
                               "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() "
                               "AND table_name = 'alarm_catalog' AND column_name = 'group_id'"));
  if (ZORV_TRY(cellInt64(row[0])) == 0) {
    ZORV_TRY(conn.exec(ctx,
                       "ALTER TABLE alarm_catalog ADD COLUMN group_id VARCHAR(120) NOT NULL DEFAULT 'default' "
                       "AFTER alarm_index"));
  }
  ZORV_TRY(check(ctx, conn, def.formatVersion, def.statements));
  ZORV_TRY(conn.exec(ctx,
                     "CREATE TABLE IF NOT EXISTS zorv_go_schema (digest CHAR(64) PRIMARY KEY, applied_at "
                     "DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3)) ENGINE=InnoDB"));
  // The digest covers three texts joined by newlines; INSERT IGNORE keeps reruns to one row.
  std::string digest = hexSha256(std::string(schemaDocument()) + "\n" + std::string(mysqlInternalValuesStatement()) +
                                 "\n" + std::string(mysqlRecipeCombinationsStatement()));
  ZORV_TRY(conn.exec(ctx, "INSERT IGNORE INTO zorv_go_schema(digest) VALUES (?)", std::vector<Value>{digest}));
  return ok();
}

Status migrateMySQL(const Context& ctx, DB& db) {
  auto def = ZORV_TRY(Definition());
  auto conn = ZORV_TRY(db.reserve(ctx));
  auto row = ZORV_TRY(queryRow(ctx, conn, "SELECT DATABASE()"));
  std::string name = ZORV_TRY(cellText(row[0]));
  // An empty name fails before any lock is taken.
  if (name.empty()) return fail("explicit database required");
  auto sum = crypto::sha256(name);
  // The first 16 digest bytes give 32 hex characters, so the lock name has a fixed length whatever
  // the database name.
  std::string lock = "zorv-schema-" + encoding::hexEncode(std::span(sum).first(16));
  // Timeout 0 returns at once; anything but 1, including a NULL, is taken as another migration
  // holding the lock.
  auto got = ZORV_TRY(queryRow(ctx, conn, "SELECT GET_LOCK(?, 0)", std::vector<Value>{lock}));
  auto held = cellInt64(got[0]);
  if (!held || *held != 1) return fail("database migration already running");

  // The result is kept so that the lock is released after failure as well as success.
  Status result = createMySQLTables(ctx, conn, def);
  // A separate context, so the release still runs when ctx has already ended.
  auto [cleanup, cancel] = cleanupContext(kLockReleaseLimit);
  if (!queryRow(cleanup, conn, "SELECT RELEASE_LOCK(?)", std::vector<Value>{lock})) {
    // A session still holding the lock must not go back to the pool: the
    // next migration of this schema would be refused for its whole life.
    conn.markBroken();
  }
  // Frees the cleanup context once the release has been tried.
  cancel();
  return result;
}

}  // namespace

Status Migrate(const Context& ctx, DB& db) {
  if (db.isSQLite()) return migrateSQLite(ctx, db);
  return migrateMySQL(ctx, db);
}

}  // namespace zorv::database
