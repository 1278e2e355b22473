// Import into SQLite files and into MariaDB through the scripted wrapper.

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "core/database/archive_test_support.hpp"
#include "core/database/digest.hpp"
#include "core/database/import.hpp"
#include "core/database/testing/mysql_testbed.hpp"

namespace zorv::database {
namespace {

using testing::Script;
using testing::TestSchema;

// Exports the whole database into memory; a failure is recorded and whatever was written is still
// returned.
std::string exportOf(DB& db) {
  io::StringWriter sink;
  auto st = Export(bg(), db, sink);
  EXPECT_TRUE(st) << st.error().text();
  return sink.out;
}

Status importInto(DB& db, std::string_view archive) {
  io::BytesReader r(archive);
  return Import(bg(), db, r);
}

// A failed fingerprint yields an empty vector, so comparisons fail visibly instead of
// dereferencing an error.
std::vector<TableDigest> digestsOf(DB& db) {
  auto d = Fingerprint(bg(), db);
  EXPECT_TRUE(d) << d.error().text();
  return d ? *d : std::vector<TableDigest>{};
}

// auth_users keys up to 12 under a counter that once reached 57.
void seedUsers(Queryer& db) {
  // Group 1 is created first because both users below name it as group_id.
  mustExec(db, "INSERT INTO auth_groups(id,name) VALUES (1,'g')");
  // Ids 3 and 12 leave gaps, and usernames and emails derive from the id so they stay distinct.
  for (int id : {3, 12}) {
    mustExec(db, "INSERT INTO auth_users(id,name,username,email,password,group_id) VALUES (?,'n',?,?,'p',1)",
             {std::int64_t{id}, fmt::format("u{}", id), fmt::format("e{}", id)});
  }
}

TEST(ImportSQLite, RestoresRowsAndCounters) {
  TempDir dir;
  DB src = migratedSQLite(dir, "src.sqlite");
  seedUsers(src);
  // The counter is raised above the highest id, so a restore that only derived counters from
  // MAX(id) would give 13 here instead of 58.
  mustExec(src, "UPDATE sqlite_sequence SET seq=57 WHERE name='auth_users'");
  // Non-ASCII text and a time zone offset check that text cells survive unchanged.
  mustExec(src,
           "INSERT INTO panel_profiles VALUES ('p','<caf\xC3\xA9>',1,NULL,'2024-05-01T12:00:00+02:00','x')");
  std::string archive = exportOf(src);

  DB dst = migratedSQLite(dir, "dst.sqlite");
  auto st = importInto(dst, archive);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(digestsOf(dst), digestsOf(src));
  mustExec(dst, "INSERT INTO auth_users(name,username,email,password,group_id) VALUES ('n','x','y','p',1)");
  // 58 is the archived mark 57 plus one.
  EXPECT_EQ(scalar(dst, "SELECT MAX(id) FROM auth_users"), "58");

  // A database without rows restores every counter, also at 0.
  DB empty = migratedSQLite(dir, "empty.sqlite");
  DB fresh = migratedSQLite(dir, "fresh.sqlite");
  ASSERT_TRUE(importInto(fresh, exportOf(empty)));
  // Every counter in the schema, seven here, comes back as an entry at zero.
  EXPECT_EQ(scalar(fresh, "SELECT COUNT(*) FROM sqlite_sequence WHERE seq=0"), "7");
}

// The same rows, the last one changed into `row`, imported into a fresh file.
Status importAltered(const TempDir& dir, std::string_view name, std::string_view table,
                     const std::string& row, DB*& out, std::vector<std::unique_ptr<DB>>& keep) {
  // Exports an empty database, then puts `row` right after the named table's header line so it is
  // read as that table's only row.
  DB empty = migratedSQLite(dir, std::string(name) + "-src.sqlite");
  auto text = gunzip(exportOf(empty));
  EXPECT_TRUE(text);
  auto lines = splitLines(*text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(fmt::format(R"("table":"{}")", table)) != std::string::npos) {
      lines.insert(lines.begin() + static_cast<long>(i) + 1, row);
      break;
    }
  }
  std::string joined;
  for (const auto& l : lines) joined += l + "\n";
  // keep owns the target databases, so the pointer in out stays valid after this returns.
  keep.push_back(std::make_unique<DB>(migratedSQLite(dir, std::string(name) + ".sqlite")));
  out = keep.back().get();
  return importInto(*out, gzipText(joined));
}

// Each case needs the exact error, and leaves the table and sqlite_sequence empty, showing the
// transaction was rolled back.
TEST(ImportSQLite, RefusalsLeaveTheTargetAsItWas) {
  TempDir dir;
  std::vector<std::unique_ptr<DB>> keep;
  DB* db = nullptr;
  struct Case {
    std::string table;
    std::string row;
    std::string want;
  };
  // A bytes cell that is not UTF-8, a non-integer for an INTEGER column, and a value that converts
  // but fails the table's CHECK constraint, whose error comes back wrapped with the table name.
  std::vector<Case> cases = {
      {"runtime_maintenance", R"({"row":[{"kind":"bytes","value":"/w=="},{"kind":"text","value":"{}"}]})",
       "non-text SQL value in runtime_maintenance.project_id; conversion refused"},
      {"panel_profiles",
       R"({"row":[{"kind":"text","value":"p"},{"kind":"text","value":"n"},{"kind":"text","value":"1.5"},{"kind":"null"},{"kind":"text","value":"t"},{"kind":"text","value":"t"}]})",
       "integer outside SQLite range in panel_profiles.enrolled; conversion refused"},
      {"panel_profiles",
       R"({"row":[{"kind":"text","value":"p"},{"kind":"text","value":"n"},{"kind":"text","value":"7"},{"kind":"null"},{"kind":"text","value":"t"},{"kind":"text","value":"t"}]})",
       "restore table panel_profiles: CHECK constraint failed: enrolled IN (0,1)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto st = importAltered(dir, fmt::format("t{}", n++), c.table, c.row, db, keep);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(scalar(*db, fmt::format("SELECT COUNT(*) FROM {}", c.table)), "0");
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_sequence"), "0");
  }
  // "+5" is 5 for an INTEGER column; bytes that are UTF-8 become text.
  auto st = importAltered(
      dir, "ok", "panel_profiles",
      R"({"row":[{"kind":"bytes","value":"cA=="},{"kind":"text","value":"n"},{"kind":"text","value":"+1"},{"kind":"null"},{"kind":"text","value":"t"},{"kind":"text","value":"t"}]})",
      db, keep);
  ASSERT_TRUE(st) << st.error().text();
  // Expects id stored as text from the bytes cell, and enrolled as integer 1.
  EXPECT_EQ(scalar(*db, "SELECT typeof(id) || typeof(enrolled) || enrolled FROM panel_profiles"),
            "textinteger1");
}

TEST(ImportSQLite, RefusesUsedOrFilledTargets) {
  TempDir dir;
  DB empty = migratedSQLite(dir, "src.sqlite");
  std::string archive = exportOf(empty);
  DB used = migratedSQLite(dir, "used.sqlite");
  // Insert then delete leaves no rows but a used counter, which is refused by the counter check
  // first.
  mustExec(used, "INSERT INTO auth_permissions(code,name) VALUES ('c','n')");
  mustExec(used, "DELETE FROM auth_permissions");
  EXPECT_EQ(importInto(used, archive).error().text(),
            "restore target already owns automatic ID history: auth_permissions");
  DB filled = migratedSQLite(dir, "filled.sqlite");
  // A row without counter history is caught by the emptiness probe instead.
  mustExec(filled, "INSERT INTO users VALUES ('u','a','A','admin','h',1,'t','t')");
  EXPECT_EQ(importInto(filled, archive).error().text(), "restore target is not empty: users");
}

class ImportMySQL : public ::testing::Test {
 protected:
  // Each test gets a fresh migrated schema; the log is cleared so tests see only the statements of
  // the import itself.
  void SetUp() override {
    auto s = TestSchema::create();
    ASSERT_TRUE(s) << s.error().text();
    schema = std::move(*s);
    script = std::make_shared<Script>();
    db.emplace(schema->open(script));
    auto st = Migrate(bg(), *db);
    ASSERT_TRUE(st) << st.error().text();
    script->clearLog();
  }
  void TearDown() override {
    if (db) db->close();
  }
  // Must compute the same lock name as importMySQL for the schema.
  std::string lockName() const {
    auto sum = crypto::sha256(schema->name());
    return "zorv-restore-" + encoding::hexEncode(std::span(sum).first(16));
  }
  std::vector<std::string> statements() const { return script->statements(); }
  bool sent(std::string_view sql) const {
    auto all = statements();
    return std::ranges::find(all, sql) != all.end();
  }

  std::unique_ptr<TestSchema> schema;
  std::shared_ptr<Script> script;
  std::optional<DB> db;
};

TEST_F(ImportMySQL, MariaDBExportImportsIntoSQLiteWithEqualDigests) {
  seedUsers(*db);
  mustExec(*db,
           "INSERT INTO panel_profiles VALUES ('p1','<caf\xC3\xA9 \xF0\x9F\x8F\xAD>',1,NULL,"
           "'2024-03-01 07:05:09.250','2024-03-01 07:05:09')");
  mustExec(*db, "INSERT INTO auth_permissions(id,code,name) VALUES (9,'a','x'),(10,'b','')");
  std::string archive = exportOf(*db);
  auto text = gunzip(archive);
  ASSERT_TRUE(text);
  // Table by table, as sets of rows.
  std::map<std::string, std::set<std::string>> tables;
  std::string current;
  for (const auto& line : splitLines(*text)) {
    // `{"table":"` is 10 characters, so the name runs from offset 10 to the next quote.
    if (line.starts_with(R"({"table":)")) current = line.substr(10, line.find('"', 10) - 10);
    // Rows are compared as sets, since the export need not keep insertion order.
    if (line.starts_with(R"({"row":)")) tables[current].insert(line);
  }
  // Integers export as text cells and character columns as bytes cells, and a NULL-free empty
  // string gives a bytes cell with no value.
  EXPECT_EQ(
      tables["auth_permissions"],
      (std::set<std::string>{
          R"({"row":[{"kind":"text","value":"9"},{"kind":"bytes","value":"YQ=="},{"kind":"bytes","value":"eA=="}]})",
          R"({"row":[{"kind":"text","value":"10"},{"kind":"bytes","value":"Yg=="},{"kind":"bytes"}]})"}));
  // The fractional seconds ".250" come back as ".25".
  EXPECT_EQ(
      tables["panel_profiles"],
      (std::set<std::string>{
          R"({"row":[{"kind":"bytes","value":"cDE="},{"kind":"bytes","value":"PGNhZsOpIPCfj60+"},{"kind":"text","value":"1"},{"kind":"null"},{"kind":"text","value":"2024-03-01 07:05:09.25"},{"kind":"text","value":"2024-03-01 07:05:09"}]})"}));

  TempDir dir;
  DB sqlite = migratedSQLite(dir);
  auto st = importInto(sqlite, archive);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(digestsOf(sqlite), digestsOf(*db));
  // The bytes cell was valid UTF-8, so SQLite stores the name as text.
  EXPECT_EQ(scalar(sqlite, "SELECT typeof(name) FROM panel_profiles"), "text");
}

// Sets a global server variable for the life of the object and puts the old
// value back; the server is shared, so the change is kept short.
class GlobalVariable {
 public:
  // Reads the old global value before setting the new one, so the destructor can put it back.
  GlobalVariable(DB& admin, std::string name, std::string value) : admin_(admin), name_(std::move(name)) {
    old_ = scalar(admin_, fmt::format("SELECT @@GLOBAL.{}", name_));
    mustExec(admin_, fmt::format("SET GLOBAL {}={}", name_, value));
  }
  ~GlobalVariable() { mustExec(admin_, fmt::format("SET GLOBAL {}={}", name_, old_)); }
  GlobalVariable(const GlobalVariable&) = delete;
  GlobalVariable& operator=(const GlobalVariable&) = delete;

 private:
  DB& admin_;
  std::string name_;
  std::string old_;
};

// Connections are closed explicitly before the packet limit is reset and the admin connection
// closed.
TEST_F(ImportMySQL, ACellOverHalfThePacketLimitRestoresIntoAFreshSchema) {
  // A 9 MiB JSON text under a 16 MiB packet limit: as a hex literal it would
  // need 18 MiB; bound as a parameter it needs its own size.
  DB admin = schema->admin();
  std::optional<GlobalVariable> packet;
  packet.emplace(admin, "max_allowed_packet", "16777216");
  DB source = schema->open(script);
  // 9u << 20 is 9437184 characters of 'x', plus a two-byte é, inside a JSON wrapper.
  std::string big = "{\"blob\":\"" + std::string(9u << 20, 'x') + "\u00e9\"}";
  mustExec(source, "INSERT INTO runtime_maintenance(project_id,state_json) VALUES (?,?)",
           {std::string("p"), big});
  mustExec(source, "INSERT INTO auth_permissions(id,code,name) VALUES (?,?,?)",
           {std::int64_t{4}, std::string("c"), Blob{{0xC3, 0xA9, 0x41}}});
  std::string archive = exportOf(source);

  auto fresh = TestSchema::create();
  ASSERT_TRUE(fresh) << fresh.error().text();
  DB target = (*fresh)->open(std::make_shared<Script>());
  ASSERT_TRUE(Migrate(bg(), target));
  auto st = importInto(target, archive);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(digestsOf(target), digestsOf(source));
  EXPECT_EQ(scalar(target, "SELECT LENGTH(state_json) FROM runtime_maintenance"), std::to_string(big.size()));
  EXPECT_EQ(scalar(target, "SELECT HEX(name) FROM auth_permissions"), "C3A941");
  target.close();
  source.close();
  packet.reset();
  admin.close();
}

TEST_F(ImportMySQL, RestoresCountersAndTheSession) {
  TempDir dir;
  DB src = migratedSQLite(dir);
  seedUsers(src);
  mustExec(src, "UPDATE sqlite_sequence SET seq=57 WHERE name='auth_users'");
  mustExec(src, "INSERT INTO auth_permissions(id,code,name) VALUES (0,'zero','z')");
  std::string archive = exportOf(src);
  auto st = importInto(*db, archive);
  ASSERT_TRUE(st) << st.error().text();
  // The archived mark 57 becomes AUTO_INCREMENT 58, and an unused counter at 0 becomes 1.
  EXPECT_TRUE(sent("ALTER TABLE `auth_users` AUTO_INCREMENT=58"));
  EXPECT_TRUE(sent("ALTER TABLE `logger_samples` AUTO_INCREMENT=1"));
  auto log = script->log();
  auto modeSet =
      std::ranges::find(log, std::string("SET SESSION sql_mode=?"), &testing::LoggedStatement::sql);
  ASSERT_NE(modeSet, log.end());
  std::string before = std::get<std::string>(modeSet->args[0]);
  // The first sql_mode statement is the import adding the flag, not the guard restoring the old
  // mode.
  EXPECT_TRUE(before.ends_with("NO_AUTO_VALUE_ON_ZERO")) << before;
  EXPECT_EQ(statements().back(), "SELECT RELEASE_LOCK(?)");
  EXPECT_EQ(digestsOf(*db), digestsOf(src));
  // The id 0 row keeps 0, because the mode was changed before the rows were inserted.
  EXPECT_EQ(scalar(*db, "SELECT id FROM auth_permissions WHERE code='zero'"), "0");
  mustExec(*db, "INSERT INTO auth_users(name,username,email,password,group_id) VALUES ('n','x','y','p',1)");
  EXPECT_EQ(scalar(*db, "SELECT MAX(id) FROM auth_users"), "58");
}

TEST_F(ImportMySQL, LockModeAndFailures) {
  TempDir dir;
  DB src = migratedSQLite(dir);
  std::string archive = exportOf(src);

  // Held elsewhere: refused at once, nothing changed.
  DB other = schema->admin();
  auto lease = other.reserve(bg());
  ASSERT_TRUE(lease);
  // Another session takes the restore lock first, so GET_LOCK with timeout 0 fails for the import.
  ASSERT_EQ(scalar(*lease, "SELECT GET_LOCK(?,0)", {lockName()}), "1");
  EXPECT_EQ(importInto(*db, archive).error().text(), "exclusive MySQL restore target required");
  EXPECT_FALSE(
      std::ranges::any_of(statements(), [](const std::string& s) { return s.starts_with("ALTER"); }));
  ASSERT_EQ(scalar(*lease, "SELECT RELEASE_LOCK(?)", {lockName()}), "1");
  lease->release();
  other.close();

  // An archive that fails verification touches nothing.
  script->clearLog();
  // Cutting three bytes off the end breaks the archive, which Verify rejects before the lock is
  // requested.
  std::string broken = archive.substr(0, archive.size() - 3);
  EXPECT_FALSE(importInto(*db, broken));
  EXPECT_FALSE(sent("SELECT GET_LOCK(?,0)"));

  // A failure after the counter step leaves the counters, rolls back the
  // rows, restores the session and says to discard the target.
  script->clearLog();
  mustExec(src, "INSERT INTO auth_permissions(code,name) VALUES ('c','n')");
  std::string one = exportOf(src);
  // Fails the first row insert, after the counters have already been set.
  script->failOn("INSERT INTO `auth_permissions` (`id`,`code`,`name`) VALUES (?,?,?)", Error::msg("refused"));
  auto st = importInto(*db, one);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "MySQL restore failed; discard target before retrying: restore table auth_permissions: refused");
  auto log = script->log();
  // The guard's three restore statements end the log, sql_mode first and the lock release last.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3].sql, "SET SESSION sql_mode=?");
  EXPECT_EQ(log.back().sql, "SELECT RELEASE_LOCK(?)");
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM auth_permissions"), "0");
  script->clearFailures();
  // The rows were rolled back but the ALTERed counter stays, so a retry on the same target is
  // refused.
  EXPECT_EQ(importInto(*db, one).error().text(),
            "restore target already owns automatic ID history: auth_permissions");

  // A mode that already has NO_AUTO_VALUE_ON_ZERO is left alone.
  auto fresh = TestSchema::create();
  ASSERT_TRUE(fresh);
  auto script2 = std::make_shared<Script>();
  DB db2 = (*fresh)->open(script2, {1, 1});
  ASSERT_TRUE(Migrate(bg(), db2));
  mustExec(db2, "SET SESSION sql_mode='STRICT_TRANS_TABLES,NO_AUTO_VALUE_ON_ZERO'");
  std::string mode = scalar(db2, "SELECT @@SESSION.sql_mode");
  script2->clearLog();
  ASSERT_TRUE(importInto(db2, archive));
  // Only the guard sets sql_mode, restoring the same value, because the flag was already present.
  EXPECT_EQ(std::ranges::count(script2->statements(), std::string("SET SESSION sql_mode=?")), 1);
  EXPECT_EQ(scalar(db2, "SELECT @@SESSION.sql_mode"), mode);
  db2.close();
}

// Every step before the counter statements leaves the schema and the
// session as they were, and the lock free, whether the server refuses the
// target or a statement fails.
TEST_F(ImportMySQL, FailuresBeforeTheCountersChangeNothing) {
  TempDir dir;
  DB src = migratedSQLite(dir);
  seedUsers(src);
  mustExec(src, "UPDATE sqlite_sequence SET seq=57 WHERE name='auth_users'");
  std::string archive = exportOf(src);

  // One connection, so that the session checked is the one imported through.
  DB one = schema->open(script, {1, 1});
  mustExec(one, "SET SESSION sql_mode='STRICT_TRANS_TABLES'");
  mustExec(one, "SET SESSION information_schema_stats_expiry=600");
  auto session = [&] {
    return scalar(one, "SELECT CONCAT(@@SESSION.sql_mode,'/',@@SESSION.information_schema_stats_expiry)");
  };
  auto counters = [&] {
    return scalar(one,
                  "SELECT GROUP_CONCAT(TABLE_NAME,'=',IFNULL(AUTO_INCREMENT,'-') ORDER BY TABLE_NAME) "
                  "FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE()");
  };
  ASSERT_EQ(session(), "STRICT_TRANS_TABLES/600");
  std::string countersBefore = counters();
  auto digestsBefore = digestsOf(one);
  DB admin = schema->admin();
  // An unchanged count of closed connections later shows the guard never marked the lease broken.
  int closedBefore = script->closedConnections();

  struct Case {
    std::string name;
    std::string failing;  // statement made to fail once, or empty
    std::string setup;    // run on the session before the import, or empty
    std::string undo;
    std::string want;
  };
  // Each case fails at a different step before any ALTER: a refused increment, failing reads, a
  // filled or unreadable table, or a failing mode change. Injected failures fire once and come
  // back unwrapped as "refused".
  const std::vector<Case> cases = {
      {"increment refused", "", "SET SESSION auto_increment_increment=2",
       "SET SESSION auto_increment_increment=1",
       "portable restore requires MySQL automatic key increment/offset 1"},
      {"increment read fails", "SELECT @@SESSION.auto_increment_increment,@@SESSION.auto_increment_offset",
       "", "", "refused"},
      {"counter read fails", "SELECT COALESCE(MAX(`id`),0) FROM `auth_users`", "", "", "refused"},
      {"table holds a row", "",
       "INSERT INTO users VALUES ('u','a','A','admin','h',1,'2024-01-01 00:00:00','2024-01-01 00:00:00')",
       "DELETE FROM users", "unused empty MySQL restore target required"},
      {"table unreadable", "SELECT 1 FROM `users` LIMIT 1", "", "",
       "unused empty MySQL restore target required"},
      {"mode change fails", "SET SESSION sql_mode=?", "", "", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setup runs before clearLog, so only the import's own statements are checked.
    if (!c.setup.empty()) mustExec(one, c.setup);
    if (!c.failing.empty()) script->failOn(c.failing, Error::msg("refused"), 1);
    script->clearLog();
    auto st = importInto(one, archive);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    auto sent = statements();
    // No counter statement may have been sent, and the guard's three restore statements must close
    // every attempt.
    EXPECT_FALSE(std::ranges::any_of(sent, [](const std::string& s) { return s.starts_with("ALTER"); }));
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(
        std::vector<std::string>(sent.end() - 3, sent.end()),
        (std::vector<std::string>{"SET SESSION sql_mode=?", "SET SESSION information_schema_stats_expiry=?",
                                  "SELECT RELEASE_LOCK(?)"}));
    EXPECT_EQ(script->closedConnections(), closedBefore);
    // The lock must be free again as seen from another session.
    EXPECT_EQ(scalar(admin, "SELECT IS_FREE_LOCK(?)", {lockName()}), "1");
    script->clearFailures();
    // The undo runs after the checks, so each case starts from the same session.
    if (!c.undo.empty()) mustExec(one, c.undo);
    EXPECT_EQ(session(), "STRICT_TRANS_TABLES/600");
    EXPECT_EQ(counters(), countersBefore);
    EXPECT_EQ(digestsOf(one), digestsBefore);
  }
  // The same session then imports the archive.
  auto st = importInto(one, archive);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(session(), "STRICT_TRANS_TABLES/600");
  admin.close();
  one.close();
}

}  // namespace
}  // namespace zorv::database
