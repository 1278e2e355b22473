// The MySQL paths against the test MariaDB server, through the wrapper that
// scripts the MySQL 8 session variables. These tests fail when the server is
// not there: run them through scripts/test.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "core/database/mysql_library.hpp"
#include "core/database/schema.hpp"
#include "core/database/schema_test_tables.hpp"
#include "core/database/sequences.hpp"
#include "core/database/test_support.hpp"
#include "core/database/testing/mysql_testbed.hpp"

namespace zorv::database {
namespace {

using testing::Script;
using testing::TestSchema;

// Each test gets a fresh TestSchema. db is opened through a Script, which logs its statements and
// can fail chosen ones. admin is a second handle opened without that Script, so its statements
// stay out of the script's log.
class MySQL : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TestSchema::create();
    // A fatal assertion here leaves db and admin empty, which is why TearDown checks each optional
    // before closing it.
    ASSERT_TRUE(s) << s.error().text();
    schema = std::move(*s);
    script = std::make_shared<Script>();
    db.emplace(schema->open(script));
    admin.emplace(schema->admin());
  }
  void TearDown() override {
    if (db) db->close();
    if (admin) admin->close();
  }
  // In gtest a failed ASSERT inside a helper returns only from the helper, so a test that goes on
  // after migrate() can still run against a half-migrated schema.
  void migrate() {
    auto st = Migrate(bg(), *db);
    ASSERT_TRUE(st) << st.error().text();
  }
  // Must produce the same name that Migrate passes to GET_LOCK, as the migration test checks. 16
  // bytes of the SHA-256 hex-encode to 32 characters, so with the 12-character prefix the name is
  // 44 characters, within MySQL's 64-character limit for lock names.
  std::string lockName() const {
    auto sum = crypto::sha256(schema->name());
    return "zorv-schema-" + encoding::hexEncode(std::span(sum).first(16));
  }

  std::unique_ptr<TestSchema> schema;
  std::shared_ptr<Script> script;
  std::optional<DB> db;
  std::optional<DB> admin;
};

TEST_F(MySQL, ClientLayerKeepsTextAndServerErrorNumbers) {
  // One four-byte UTF-8 text through argument binding and back.
  const std::string text = "Linea \xF0\x9F\x8F\xAD caf\xC3\xA9 'quoted' \\ back";
  auto row =
      queryRow(bg(), *db, "SELECT ?, CHAR_LENGTH(?), @@SESSION.time_zone", std::vector<Value>{text, text});
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(*cellText((*row)[0]), text);
  // CHAR_LENGTH counts characters rather than bytes. The text is 32 bytes but 28 characters (6 + 1
  // + 4 + 1 + 10 + 1 + 5), so the four-byte and two-byte sequences each have to reach the server
  // whole.
  EXPECT_EQ(*cellInt64((*row)[1]), 28);
  // Sessions are expected to run with the +00:00 time zone.
  EXPECT_EQ(*cellText((*row)[2]), "+00:00");
  auto missing = db->query(bg(), "SELECT 1 FROM nope LIMIT 0");
  ASSERT_FALSE(missing);
  // The server's error number still has to be readable after the error is wrapped with extra
  // context.
  EXPECT_EQ(mysqlErrorNumber(missing.error().wrap("probing")), 1146u);
  // Server errors are formatted as "Error <number> (<SQLSTATE>): <text>".
  EXPECT_EQ(missing.error().text(),
            fmt::format("Error 1146 (42S02): Table '{}.nope' doesn't exist", schema->name()));
}

// A named lock belongs to the session that took it. That is why every logged statement, from
// GET_LOCK through RELEASE_LOCK, has to share one connection.
TEST_F(MySQL, MigrateCreatesTheCatalogueOnceUnderTheNamedLock) {
  migrate();
  auto log = script->log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].sql, "SELECT DATABASE()");
  EXPECT_EQ(log[1].sql, "SELECT GET_LOCK(?, 0)");
  ASSERT_EQ(log[1].args.size(), 1u);
  EXPECT_EQ(std::get<std::string>(log[1].args[0]), lockName());
  EXPECT_TRUE(log[2].sql.starts_with("CREATE TABLE IF NOT EXISTS runtime_maintenance (\n"));
  EXPECT_EQ(log[log.size() - 2].sql, "INSERT IGNORE INTO zorv_go_schema(digest) VALUES (?)");
  EXPECT_EQ(log.back().sql, "SELECT RELEASE_LOCK(?)");
  for (const auto& l : log) EXPECT_EQ(l.conn, log[0].conn) << l.sql;  // one reserved connection

  for (const auto& [table, cols] : catalogueColumns()) {
    EXPECT_EQ(resultColumns(*admin, fmt::format("SELECT * FROM `{}` LIMIT 0", table)), cols) << table;
  }
  // The second run must change nothing: INSERT IGNORE keeps a single digest row, and the table
  // count stays at 31.
  migrate();
  EXPECT_EQ(scalar(*admin, "SELECT COUNT(*) FROM zorv_go_schema"), "1");
  EXPECT_EQ(scalar(*admin, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE()"),
            "31");
  // A result of 1 shows the lock was released, not left for the pool's connection to keep holding.
  EXPECT_EQ(scalar(*admin, "SELECT IS_FREE_LOCK(?)", {lockName()}), "1");
}

// GET_LOCK with a timeout of 0 returns at once when another session holds the lock. The holder
// keeps its session, and so the lock, for the rest of the test.
TEST_F(MySQL, ConcurrentMigrationIsRefusedAtOnce) {
  auto holder = admin->reserve(bg());
  ASSERT_TRUE(holder);
  EXPECT_EQ(scalar(*holder, "SELECT GET_LOCK(?, 0)", {lockName()}), "1");
  auto st = Migrate(bg(), *db);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "database migration already running");
  // The refusal comes before any DDL, so no table has been created.
  EXPECT_EQ(scalar(*admin, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE()"),
            "0");
}

// A pre-existing table that lacks only group_id. Migration adds the column after alarm_index and
// fills the existing row with its default, 'default'.
TEST_F(MySQL, MigrateAddsTheOneMissingColumn) {
  mustExec(
      *admin,
      "CREATE TABLE alarm_catalog (machine_id CHAR(36) NOT NULL, alarm_id VARCHAR(120) NOT NULL, alarm_index "
      "INT UNSIGNED NOT NULL, label VARCHAR(500) NOT NULL DEFAULT '', translations_json JSON NOT NULL, "
      "enabled "
      "TINYINT(1) NOT NULL DEFAULT 1, PRIMARY KEY (machine_id, alarm_id))");
  mustExec(*admin,
           "INSERT INTO alarm_catalog (machine_id,alarm_id,alarm_index,translations_json) VALUES "
           "('m','a',1,'{}')");
  migrate();
  EXPECT_EQ(scalar(*admin, "SELECT group_id FROM alarm_catalog"), "default");
  EXPECT_EQ(resultColumns(*admin, "SELECT * FROM alarm_catalog LIMIT 0"),
            (std::vector<std::string>{"machine_id", "alarm_id", "alarm_index", "group_id", "label",
                                      "translations_json", "enabled"}));
}

TEST_F(MySQL, MissingTableProbeAndLegacyEmptyTables) {
  migrate();
  // Dropping the two tables sets up both probes: one table is reported missing, and the other
  // counts as a legacy empty archive table.
  mustExec(*admin, "DROP TABLE recipe_combinations");
  mustExec(*admin, "DROP TABLE runtime_maintenance");
  auto missing = missingRuntimeStorageTable(bg(), *db, "recipe_combinations");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_TRUE(*missing);
  EXPECT_FALSE(*missingRuntimeStorageTable(bg(), *db, "history_mappings_v1"));
  EXPECT_TRUE(*legacyEmptyArchiveTable(bg(), *db, "runtime_maintenance", false));
  // The missing table's own 1146 error is passed through inside the compatibility message.
  EXPECT_TRUE(CheckRetainedRuntimeSchema(bg(), *db).error().text().starts_with(
      "incompatible database table runtime_maintenance: Error 1146"));
  auto def = checkArchiveSourceSchema(bg(), *db, false);
  EXPECT_TRUE(def) << def.error().text();
}

TEST_F(MySQL, InventoryGuardUnderASchemaAccount) {
  migrate();
  std::string user = "g" + schema->name().substr(10);
  mustExec(*admin, fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY 'pw'", user));
  // SELECT, TRIGGER and EVENT are granted but EXECUTE is not, so routine coverage counts as
  // insufficient until EXECUTE is granted below.
  mustExec(*admin, fmt::format("GRANT SELECT, TRIGGER, EVENT ON `{}`.* TO '{}'@'%'", schema->name(), user));
  auto guarded = std::make_shared<Script>();
  DB account = schema->open(guarded, {1, 1}, {user, "pw"});
  const std::string insufficient =
      "insufficient MySQL metadata visibility: direct SELECT, TRIGGER, EVENT and routine coverage required "
      "before "
      "archive/migration";
  const std::string roles =
      "complete MySQL metadata visibility requires reviewed direct grants without active roles or partial "
      "revokes";
  EXPECT_EQ(checkArchiveInventory(bg(), account).error().text(), insufficient);
  mustExec(*admin, fmt::format("GRANT EXECUTE ON `{}`.* TO '{}'@'%'", schema->name(), user));
  auto st = checkArchiveInventory(bg(), account);
  EXPECT_TRUE(st) << st.error().text();
  // currentRole and partialRevokes fake the answer to the first statement of the check (asserted
  // below). A role of "NONE" and zero partial revokes are accepted, while any other role or a set
  // partial_revokes is refused.
  guarded->currentRole = "reviewer";
  EXPECT_EQ(checkArchiveInventory(bg(), account).error().text(), roles);
  guarded->currentRole = "NONE";
  guarded->partialRevokes = 1;
  EXPECT_EQ(checkArchiveInventory(bg(), account).error().text(), roles);
  guarded->partialRevokes = 0;
  EXPECT_EQ(guarded->statements().front(), "SELECT CURRENT_USER(),CURRENT_ROLE(),@@GLOBAL.partial_revokes");

  mustExec(*admin, "CREATE VIEW v AS SELECT id FROM users");
  EXPECT_EQ(checkArchiveInventory(bg(), account).error().text(),
            "unsupported SQL object v; archive/migration would omit data, refused");
  mustExec(*admin, "DROP VIEW v");
  // An extra index is accepted, but a view or a trigger is refused.
  mustExec(*admin, "CREATE INDEX ix_extra ON users(display_name)");
  EXPECT_TRUE(checkArchiveInventory(bg(), account));
  mustExec(*admin,
           "CREATE TRIGGER t BEFORE INSERT ON users FOR EACH ROW SET NEW.display_name = NEW.display_name");
  EXPECT_EQ(checkArchiveInventory(bg(), account).error().text(),
            "custom SQL triggers/routines/events require explicit migration; automatic conversion refused");
  // The account's connection is closed before its user is dropped.
  account.close();
  mustExec(*admin, fmt::format("DROP USER '{}'@'%'", user));
}

TEST_F(MySQL, SnapshotStatementsAndSessionRestore) {
  migrate();
  mustExec(*admin, "INSERT INTO auth_groups (id, name) VALUES (41, 'g')");
  {
    // The pooled session (the migration's) gets a sort buffer above 8 MiB.
    auto conn = db->reserve(bg());
    ASSERT_TRUE(conn);
    // This sets the only pooled connection's sort buffer to 16 MiB, and openCount shows the
    // snapshot has to reuse that same session.
    mustExec(*conn, "SET SESSION sort_buffer_size = 16777216");
  }
  ASSERT_EQ(db->openCount(), 1);
  script->clearLog();
  auto snap = beginArchiveSnapshot(bg(), *db);
  ASSERT_TRUE(snap) << snap.error().text();
  // auth_groups reports 41 after the explicit id 41. auth_users has never been written and reports
  // 0.
  EXPECT_EQ((*snap)->sequenceMap().at("auth_groups"), "41");
  EXPECT_EQ((*snap)->sequenceMap().at("auth_users"), "0");
  EXPECT_TRUE((*snap)->commit(bg()));
  (*snap)->close();
  auto log = script->log();
  std::vector<std::string> head;
  for (std::size_t i = 0; i < 6 && i < log.size(); ++i) head.push_back(log[i].sql);
  // The snapshot reads both session values, sets information_schema_stats_expiry to 0 so the
  // AUTO_INCREMENT it reads is current, checks increment and offset, and only then opens a
  // read-only repeatable-read transaction and reads the keys.
  EXPECT_EQ(head, (std::vector<std::string>{
                      "SELECT @@SESSION.information_schema_stats_expiry,@@SESSION.sort_buffer_size",
                      "SET SESSION information_schema_stats_expiry=0, sort_buffer_size=?",
                      "SELECT @@SESSION.auto_increment_increment,@@SESSION.auto_increment_offset",
                      "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", "START TRANSACTION READ ONLY",
                      "SELECT c.TABLE_NAME,c.COLUMN_NAME,CAST(t.AUTO_INCREMENT AS CHAR) FROM "
                      "information_schema.COLUMNS c JOIN information_schema.TABLES t ON "
                      "t.TABLE_SCHEMA=c.TABLE_SCHEMA AND t.TABLE_NAME=c.TABLE_NAME WHERE "
                      "c.TABLE_SCHEMA=DATABASE() AND c.EXTRA LIKE '%auto_increment%'"}));
  // The session's own sort buffer was above 8 MiB and is kept.
  EXPECT_EQ(*cellUint64(log[1].args[0]), 16777216u);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].sql, "COMMIT");
  // After COMMIT both values are put back: 86400 for the stats expiry that was read at the start,
  // and the session's own 16 MiB sort buffer.
  EXPECT_EQ(log.back().sql, "SET SESSION information_schema_stats_expiry=?, sort_buffer_size=?");
  EXPECT_EQ(*cellUint64(log.back().args[0]), 86400u);
  EXPECT_EQ(*cellUint64(log.back().args[1]), 16777216u);
  // The same connection comes back with its own values.
  auto conn = db->reserve(bg());
  ASSERT_TRUE(conn);
  // scalar returns the first column only, so the sort buffer is checked again on its own below.
  EXPECT_EQ(scalar(*conn, "SELECT @@SESSION.information_schema_stats_expiry,@@SESSION.sort_buffer_size"),
            "86400");
  EXPECT_EQ(scalar(*conn, "SELECT @@SESSION.sort_buffer_size"), "16777216");
}

TEST_F(MySQL, FailedSessionRestoreDiscardsTheConnection) {
  migrate();
  // Only the restore statement fails. The snapshot itself succeeds, and the failure shows only
  // when it is closed.
  script->failOn("SET SESSION information_schema_stats_expiry=?, sort_buffer_size=?",
                 Error::msg("scripted restore failure"));
  int closedBefore = script->closedConnections();
  auto snap = beginArchiveSnapshot(bg(), *db);
  ASSERT_TRUE(snap) << snap.error().text();
  (*snap)->close();
  // A session whose variables could not be restored is closed rather than pooled, so one more
  // connection is closed and none stays open.
  EXPECT_EQ(script->closedConnections(), closedBefore + 1);
  EXPECT_EQ(script->statements().back(), "SET SESSION information_schema_stats_expiry=?, sort_buffer_size=?");
  EXPECT_EQ(db->openCount(), 0);
}

TEST_F(MySQL, FailedCommitDiscardsTheConnectionWhoeverOwnsTheLease) {
  // A transaction begun on the pool owns its lease; one begun on a reserved
  // connection borrows it. Either way the session's state is unknown after a
  // failed COMMIT and it must never be handed out again.
  for (bool borrowed : {false, true}) {
    SCOPED_TRACE(borrowed ? "borrowed lease" : "owned lease");
    auto one = std::make_shared<Script>();
    DB single = schema->open(one, {1, 1});
    one->failOn("COMMIT", Error::msg("scripted commit failure"), 1);
    {
      std::optional<Lease> lease;
      if (borrowed) {
        auto l = single.reserve(bg());
        ASSERT_TRUE(l) << l.error().text();
        lease.emplace(std::move(*l));
      }
      // Either the pool's own begin, which owns the lease, or the reserved lease's begin, which
      // only borrows it.
      auto tx = borrowed ? lease->begin(bg()) : single.begin(bg());
      ASSERT_TRUE(tx) << tx.error().text();
      auto st = tx->commit(bg());
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "scripted commit failure");
    }
    EXPECT_EQ(one->closedConnections(), 1);
    EXPECT_EQ(single.openCount(), 0);
    single.close();
  }
}

TEST_F(MySQL, FailedBeginRestoresTheSession) {
  migrate();
  auto one = std::make_shared<Script>();
  DB single = schema->open(one, {1, 1});
  // An increment of 2 makes the snapshot refuse before its transaction starts.
  mustExec(single, "SET SESSION auto_increment_increment = 2");
  auto snap = beginArchiveSnapshot(bg(), single);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().text(), "portable archive requires MySQL automatic key increment/offset 1");
  // Even after the refusal the session values are restored first, so the connection stays in the
  // pool.
  EXPECT_EQ(one->statements().back(), "SET SESSION information_schema_stats_expiry=?, sort_buffer_size=?");
  EXPECT_EQ(single.openCount(), 1);  // restored, so kept
  single.close();
}

TEST_F(MySQL, KeysHandedOutDuringASnapshotFailItsCommit) {
  migrate();
  auto snap = beginArchiveSnapshot(bg(), *db);
  ASSERT_TRUE(snap) << snap.error().text();
  // These inserts hand out new automatic keys while the snapshot is open, and the snapshot's
  // commit has to notice that.
  mustExec(*admin, "INSERT INTO auth_groups (name) VALUES ('g'); ");
  mustExec(*admin,
           "INSERT INTO auth_users (name,username,email,password,group_id) VALUES ('n','u','e','p',1)");
  auto st = (*snap)->commit(bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "MySQL automatic key history changed during snapshot; fence the source before retrying");
}

// What the library holds about a failure: its number, SQLSTATE and text.
struct Held {
  // Zero means the library holds no error number, which sends the reporting code to its next
  // fallback.
  unsigned number = 0;
  const char* sqlstate = "00000";
  const char* text = "";
};
// kNothing stands for a library that keeps no cause at all. kLost is a lost connection, and
// kNoTable a server-side statement error.
const Held kNothing;
const Held kLost{2013, "HY000", "Lost connection to server during query"};
const Held kNoTable{1146, "42S02", "Table 'x.nope' doesn't exist"};

// The stand-in client library: the armed call fails without doing anything,
// and from then on the statement and the session hold what the case says.
// Its functions are plain function pointers, so they read this.
struct Armed {
  // Name of the client call to fail. An empty name never matches, so every call is forwarded.
  std::string call;
  Held statement;
  Held session;
  // Set by the first matching call and kept until gArmed is reset, so the held errors hold from
  // then on.
  bool failed = false;
} gArmed;
const mysqlclient::Library* gLoaded = nullptr;

// Every call with the armed name fails while it is armed, not just the first one.
bool failsNow(const char* call) {
  if (gArmed.call != call) return false;
  gArmed.failed = true;
  return true;
}
const Held* statementHeld() { return gArmed.failed ? &gArmed.statement : nullptr; }
const Held* sessionHeld() { return gArmed.failed ? &gArmed.session : nullptr; }

// Starts as a copy of the loaded table, so each function that is not overridden still goes to the
// real library with the real handles.
mysqlclient::Library standInLibraryTable() {
  mysqlclient::Library t = *gLoaded;
  // Nonzero returns mean failure for all three calls. For mysql_stmt_fetch, 1 means an error,
  // distinct from MYSQL_NO_DATA at the end of the rows.
  t.mysql_real_query = [](MYSQL* m, const char* q, unsigned long n) {
    return failsNow("mysql_real_query") ? 1 : gLoaded->mysql_real_query(m, q, n);
  };
  t.mysql_stmt_execute = [](MYSQL_STMT* s) {
    return failsNow("mysql_stmt_execute") ? 1 : gLoaded->mysql_stmt_execute(s);
  };
  t.mysql_stmt_fetch = [](MYSQL_STMT* s) {
    return failsNow("mysql_stmt_fetch") ? 1 : gLoaded->mysql_stmt_fetch(s);
  };
  // Until an armed call has failed, the error getters report whatever the real library holds.
  t.mysql_stmt_errno = [](MYSQL_STMT* s) {
    return statementHeld() ? statementHeld()->number : gLoaded->mysql_stmt_errno(s);
  };
  t.mysql_stmt_sqlstate = [](MYSQL_STMT* s) {
    return statementHeld() ? statementHeld()->sqlstate : gLoaded->mysql_stmt_sqlstate(s);
  };
  t.mysql_stmt_error = [](MYSQL_STMT* s) {
    return statementHeld() ? statementHeld()->text : gLoaded->mysql_stmt_error(s);
  };
  t.mysql_errno = [](MYSQL* m) { return sessionHeld() ? sessionHeld()->number : gLoaded->mysql_errno(m); };
  t.mysql_sqlstate = [](MYSQL* m) {
    return sessionHeld() ? sessionHeld()->sqlstate : gLoaded->mysql_sqlstate(m);
  };
  t.mysql_error = [](MYSQL* m) { return sessionHeld() ? sessionHeld()->text : gLoaded->mysql_error(m); };
  return t;
}

// Puts the stand-in in front of the loaded library while it lives.
class StandIn {
 public:
  StandIn() {
    // Loads the real library first, so gLoaded is set before any overridden function can run.
    gLoaded = *mysqlclient::loadLibrary();
    table_ = standInLibraryTable();
    // The registered pointer is &table_. That is why copying is deleted and the destructor
    // unregisters before table_ is destroyed.
    mysqlclient::standInLibrary(&table_);
  }
  ~StandIn() {
    mysqlclient::standInLibrary(nullptr);
    // Clears any armed call, so later tests run against the real behaviour.
    gArmed = {};
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

 private:
  mysqlclient::Library table_;
};

// A text statement, then a prepared one whose row is read: each armed call
// is met on the way.
Status runStatements(DB& db) {
  ZORV_TRY(db.exec(bg(), "DO 1"));
  auto rows = ZORV_TRY(db.query(bg(), "SELECT 1"));
  // Draining the rows makes sure the fetch call is reached. ZORV_TRY returns the first failure.
  while (ZORV_TRY(rows->next())) {
  }
  return rows->close();
}

// A call that failed is reported by the statement's number, else by the
// session's (the library keeps a row read cut short on the session only),
// else by its own name: never as an empty "Error 0". A session whose state
// nobody knows is not handed out again.
TEST_F(MySQL, AFailedCallIsNeverReportedWithoutItsCause) {
  struct Case {
    std::string call;
    Held statement;
    Held session;
    std::string want;
    std::optional<unsigned> number;
    // A server error on the statement keeps the connection. When the cause is unknown or is the
    // session's, the connection is dropped.
    bool kept;  // the connection goes back to the pool
  };
  const std::string lost = "Error 2013 (HY000): Lost connection to server during query";
  // Example: mysql_stmt_execute with kNoTable on the statement and kLost on the session reports
  // 1146, because the statement's number wins, and keeps the connection. With kNothing on the
  // statement it reports the session's 2013 and drops the connection.
  const std::vector<Case> cases = {
      {"mysql_stmt_execute", kNothing, kLost, lost, 2013, false},
      {"mysql_stmt_execute", kNothing, kNothing, "mysql_stmt_execute failed without an error number",
       std::nullopt, false},
      {"mysql_stmt_execute", kNoTable, kLost, "Error 1146 (42S02): Table 'x.nope' doesn't exist", 1146, true},
      {"mysql_stmt_fetch", kNothing, kLost, lost, 2013, false},
      {"mysql_stmt_fetch", kNothing, kNothing, "mysql_stmt_fetch failed without an error number",
       std::nullopt, false},
      {"mysql_real_query", kNothing, kLost, lost, 2013, false},
      {"mysql_real_query", kNothing, kNothing, "mysql_real_query failed without an error number",
       std::nullopt, false},
  };
  StandIn standIn;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + " with statement number " + std::to_string(c.statement.number) +
                 " and session number " + std::to_string(c.session.number));
    // The previous case may have dropped the pool's only connection. Reconnecting here keeps
    // connection set-up away from the armed call.
    ASSERT_TRUE(db->ping(bg()));  // connected before the call is armed
    gArmed = {c.call, c.statement, c.session};
    auto st = runStatements(*db);
    // Read before gArmed is reset, because the reset clears the flag.
    bool failed = gArmed.failed;
    gArmed = {};
    ASSERT_TRUE(failed) << "the armed call was never made";
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(mysqlErrorNumber(st.error()), c.number);
    // A kept connection leaves one open in the pool, while a dropped one leaves none.
    EXPECT_EQ(db->openCount(), c.kept ? 1 : 0);
  }
}

// The failure the stand-in fakes, made by a real server: a prepared
// statement's rows cut off mid-result by the end of its session.
TEST_F(MySQL, RowsCutOffMidResultKeepTheSessionsError) {
  // 4096 rows of 65536 bytes each make 268435456 bytes.
  constexpr int kCutRows = 4096;
  // A reserved lease keeps one session, so CONNECTION_ID names the session that runs the query
  // below.
  auto lease = db->reserve(bg());
  ASSERT_TRUE(lease) << lease.error().text();
  std::string id = scalar(*lease, "SELECT CONNECTION_ID()");
  // 256 MiB, far more than the socket buffers hold: the server is still
  // sending when its session ends.
  auto rows = lease->query(bg(), fmt::format("WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM s "
                                             "WHERE n<{}) SELECT n, REPEAT('x', 65536) FROM s",
                                             kCutRows));
  ASSERT_TRUE(rows) << rows.error().text();
  auto first = (*rows)->next();
  ASSERT_TRUE(first && *first);
  // KILL without QUERY ends the whole session from the admin connection while rows are still on
  // their way.
  mustExec(*admin, "KILL " + id);
  Result<bool> more = true;
  // Starts at 1 for the row already read. The bound in the loop stops it even if no error ever
  // arrives.
  int read = 1;
  while (more && *more && read <= kCutRows) {
    more = (*rows)->next();
    if (more && *more) ++read;
  }
  // The rows have to end in an error, not in a clean end of data.
  ASSERT_FALSE(more) << read << " rows read";
  EXPECT_LT(read, kCutRows);
  EXPECT_EQ(mysqlErrorNumber(more.error()), 2013u) << more.error().text();
}

}  // namespace
}  // namespace zorv::database
