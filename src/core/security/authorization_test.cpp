// The first initialization and the project replacement on migrated SQLite
// archives and on the test MariaDB server, with every statement logged by
// the wrapper.

#include "core/security/authorization.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/database/digest.hpp"
#include "core/database/history.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "core/database/testing/mysql_testbed.hpp"
#include "core/security/mutation.hpp"
#include "tests/support/instant.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::security {
namespace {

using database::DB;
using database::Value;
using database::testing::Script;
using database::testing::TestSchema;
using managerwire::InitialAccount;
using runtimecatalog::Catalog;
using runtimecatalog::Line;
using runtimecatalog::Machine;

// Copies of refusal texts the implementation returns; the tests compare error text exactly.
const std::string kNotEmpty = "authorization archive is not empty; existing accounts must not be replaced";
const std::string kNoPanel = "device panel association is unavailable; existing project remains protected";

Context bg() { return Context::background(); }

using zorv::testing::at;

// formatVersion is fixed at 1, and both lists are always present, possibly empty.
Catalog catalogOf(std::vector<Line> lines, std::vector<Machine> machines) {
  return Catalog{.formatVersion = 1, .lines = std::move(lines), .machines = std::move(machines)};
}

// Every test machine is an enabled press named Machine at revision 3, which expectInitialized
// reads back.
Machine machine(std::string id, std::string line, std::uint32_t position) {
  return Machine{.id = std::move(id),
                 .lineId = std::move(line),
                 .name = "Machine",
                 .moduleType = "press",
                 .position = position,
                 .revision = 3,
                 .enabled = true};
}

// Two lines, two machines asking for the same position on the first.
Catalog firstCatalog() {
  // M1 is synced first and takes 0, so M2's search moves it to 1; expectInitialized checks for
  // M2|1.
  return catalogOf({{"L1", "Line one", "first"}, {"L2", "Line two", ""}},
                   {machine("M1", "L1", 0), machine("M2", "L1", 0)});
}

// The name carries spaces that validation trims to 'Admin'; the 21-character password clears the
// 12-code-point minimum.
InitialAccount admin() { return {" Admin ", "admin", "admin@example.com", "correct horse battery"}; }

// ASSERT_TRUE inside a void helper ends only this helper, not the calling test.
void mustExec(database::Queryer& q, std::string_view sql, std::vector<Value> args = {}) {
  auto r = q.exec(bg(), sql, args);
  ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

// Every cell of the first row, joined by "|".
std::string scalar(database::Queryer& q, std::string_view sql, std::vector<Value> args = {}) {
  // A failed query is recorded as a test failure and yields an empty string; null cells print NULL
  // and unreadable ones print '?'.
  auto row = database::queryRow(bg(), q, sql, args);
  EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().text());
  if (!row) return "";
  std::string out;
  for (std::size_t i = 0; i < row->size(); ++i) {
    if (i) out += '|';
    const Value& v = (*row)[i];
    out += database::isNull(v) ? "NULL" : database::cellText(v).value_or("?");
  }
  return out;
}

// A digest of every table, compared before and after a call to show that a refused call changed
// nothing; on error the failure is recorded and an empty list is returned.
std::vector<database::TableDigest> fingerprint(DB& db) {
  auto f = database::Fingerprint(bg(), db);
  EXPECT_TRUE(f) << f.error().text();
  return f.value_or(std::vector<database::TableDigest>{});
}

// A migrated SQLite archive whose connections go through the wrapper.
class LoggedSQLite {
 public:
  // The archive is created, and optionally migrated, through a plain connection, then closed and
  // reopened through the scripted wrapper, so the script logs, and can fail, only the statements
  // from here on.
  explicit LoggedSQLite(bool migrate = true) {
    auto created = database::OpenSQLite(path(), true);
    EXPECT_TRUE(created) << created.error().text();
    if (migrate) {
      EXPECT_TRUE(database::Migrate(bg(), *created));
    }
    created->close();
    db.emplace(database::testing::openScriptedSQLite(path(), script));
  }
  ~LoggedSQLite() { db->close(); }
  [[nodiscard]] std::string path() const { return dir / "archive.sqlite"; }
  // Each call yields a store sharing this archive, with an empty secret.
  MySQL store() const { return MySQL{.DB = db, .Secret = {}, .PersistShadows = false}; }

  fs::testing::TestTree dir;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::optional<DB> db;
};

// The statements of a first initialization with firstCatalog(), after the
// transaction's start.
const std::vector<std::string>& initializationStatements() {
  // Worked order for firstCatalog: seven account counts, then four project counts from the hook.
  // Next, L1 and L2 are each looked up and inserted, and the reserved connection is looked up and
  // inserted. M1 needs one probe at 0; M2 needs probes at 0, held by M1, and at 1. Then come the
  // panel profile, two line grants, two machine grants and the activation code. Last are the
  // administrator's group, permission, link and user.
  static const std::vector<std::string> s = {
      "SELECT COUNT(*) FROM auth_users",
      "SELECT COUNT(*) FROM auth_groups",
      "SELECT COUNT(*) FROM auth_permissions",
      "SELECT COUNT(*) FROM auth_group_permissions",
      "SELECT COUNT(*) FROM auth_users_tokens",
      "SELECT COUNT(*) FROM auth_users_details",
      "SELECT COUNT(*) FROM users",
      "SELECT COUNT(*) FROM production_lines",
      "SELECT COUNT(*) FROM machines",
      "SELECT COUNT(*) FROM opcua_connections",
      "SELECT COUNT(*) FROM panel_profiles",
      "SELECT id FROM production_lines WHERE id=?",
      "INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) VALUES "
      "(?,?,?,'{}',?,?)",
      "SELECT id FROM production_lines WHERE id=?",
      "INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) VALUES "
      "(?,?,?,'{}',?,?)",
      "SELECT endpoint_url FROM opcua_connections WHERE id=?",
      "INSERT INTO opcua_connections(id,name,endpoint_url,created_at,updated_at) VALUES (?,?,'',?,?)",
      "SELECT line_id,position FROM machines WHERE id=?",
      "SELECT id FROM machines WHERE line_id=? AND position=?",
      "INSERT INTO "
      "machines(id,line_id,connection_id,module_type,module_version,name,position,enabled,revision,config_"
      "json,"
      "created_at,updated_at) VALUES (?,?,?,?,'compiled',?,?,?,?,'{}',?,?)",
      "SELECT line_id,position FROM machines WHERE id=?",
      "SELECT id FROM machines WHERE line_id=? AND position=?",
      "SELECT id FROM machines WHERE line_id=? AND position=?",
      "INSERT INTO "
      "machines(id,line_id,connection_id,module_type,module_version,name,position,enabled,revision,config_"
      "json,"
      "created_at,updated_at) VALUES (?,?,?,?,'compiled',?,?,?,?,'{}',?,?)",
      "INSERT INTO panel_profiles(id,name,enrolled,created_at,updated_at) VALUES (?,?,0,?,?)",
      "INSERT INTO panel_line_access(panel_id,line_id,visible) VALUES (?,?,1)",
      "INSERT INTO panel_line_access(panel_id,line_id,visible) VALUES (?,?,1)",
      "INSERT INTO panel_machine_access(panel_id,machine_id,visible,controllable) VALUES (?,?,1,1)",
      "INSERT INTO panel_machine_access(panel_id,machine_id,visible,controllable) VALUES (?,?,1,1)",
      "INSERT INTO panel_activation_codes(id,panel_id,code_hash,expires_at,created_at) VALUES (?,?,?,?,?)",
      "INSERT INTO auth_groups(name,erasable,editable) VALUES (?,0,1)",
      "INSERT INTO auth_permissions(code,name) VALUES (?,?)",
      "INSERT INTO auth_group_permissions(group_id,permission_id,value) VALUES (?,?,1)",
      "INSERT INTO auth_users(name,username,email,password,group_id,status,erasable,editable) VALUES "
      "(?,?,?,?,?,'active',0,1)",
      "COMMIT",
  };
  return s;
}

// The statements from the transaction's start on, the start left out.
std::vector<std::string> afterBegin(const Script& script, std::string_view begin) {
  // Uses the first occurrence; a missing marker is a test failure and returns nothing. Also used
  // with a DELETE statement as the marker.
  auto all = script.statements();
  auto it = std::ranges::find(all, begin);
  EXPECT_NE(it, all.end()) << begin;
  if (it == all.end()) return {};
  return {it + 1, all.end()};
}

// What a successful first initialization leaves, on either engine.
void expectInitialized(DB& db, const managerwire::InitializationResult& r) {
  EXPECT_TRUE(r.initialized);
  EXPECT_EQ(r.panelId, "panel-1");
  EXPECT_EQ(r.expiresAt, "2026-03-01T08:15:00Z");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM auth_users"), "1");
  EXPECT_EQ(scalar(db,
                   "SELECT name,username,status,erasable,editable,group_id FROM "
                   "auth_users WHERE id=?",
                   {r.userId}),
            "Admin|admin|active|0|1|" + std::to_string(r.groupId));
  EXPECT_TRUE(scalar(db, "SELECT password FROM auth_users").starts_with("$2a$10$"));
  EXPECT_EQ(scalar(db, "SELECT name,erasable,editable FROM auth_groups WHERE id=?", {r.groupId}),
            "Administrators|0|1");
  EXPECT_EQ(scalar(db,
                   "SELECT p.code,p.name,g.value FROM auth_group_permissions g JOIN "
                   "auth_permissions p ON p.id=g.permission_id"),
            "*|All permissions|1");
  EXPECT_EQ(scalar(db, "SELECT id,position FROM machines WHERE id='M2'"), "M2|1");
  EXPECT_EQ(scalar(db,
                   "SELECT connection_id,module_version,revision,enabled FROM machines "
                   "WHERE id='M1'"),
            "zorv-runtime-compiled|compiled|3|1");
  EXPECT_EQ(scalar(db, "SELECT id,name,endpoint_url FROM opcua_connections"),
            "zorv-runtime-compiled|Compiled Runtime archive|");
  EXPECT_EQ(scalar(db, "SELECT name,enrolled FROM panel_profiles WHERE id='panel-1'"), "Panel|0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM panel_line_access WHERE visible=1"), "2");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM panel_machine_access WHERE visible=1 AND controllable=1"), "2");
  EXPECT_EQ(scalar(db, "SELECT code_hash FROM panel_activation_codes"), CredentialHash(r.activationCode));
  EXPECT_EQ(scalar(db, "SELECT used_at FROM panel_activation_codes"), "NULL");
  ASSERT_EQ(r.activationCode.size(), 8u);
  EXPECT_EQ(r.activationCode.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

// The +02:00 offset puts this at 08:00:00.9 UTC; the tenth of a second survives into stored
// timestamps.
const time::Instant kNow = at("2026-03-01T10:00:00.9+02:00");

TEST(InitializeRuntimeAuthorizationTest, StatementsAndRowsOnMariaDB) {
  auto schema = TestSchema::create();
  ASSERT_TRUE(schema) << schema.error().text();
  auto script = std::make_shared<Script>();
  DB db = (*schema)->open(script);
  ASSERT_TRUE(database::Migrate(bg(), db));
  // Clears the migration's statements so that the log starts with the initialization.
  script->clearLog();
  MySQL store{.DB = db, .Secret = {}, .PersistShadows = false};
  auto r = store.InitializeRuntimeAuthorization(bg(), "panel-1", "Panel", admin(), firstCatalog(), kNow);
  ASSERT_TRUE(r) << r.error().text();
  auto all = script->statements();
  ASSERT_GE(all.size(), 2u);
  // On MariaDB the serializable isolation is set before the transaction starts.
  EXPECT_EQ(all[0], "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
  EXPECT_EQ(all[1], "START TRANSACTION");
  EXPECT_EQ(afterBegin(*script, "START TRANSACTION"), initializationStatements());
  expectInitialized(db, *r);
  // MySQL keeps microseconds of the expiry.
  EXPECT_EQ(scalar(db, "SELECT CAST(expires_at AS CHAR) FROM panel_activation_codes"),
            "2026-03-01 08:15:00.900");
  db.close();
}

TEST(InitializeRuntimeAuthorizationTest, StatementsAndRowsOnSQLite) {
  LoggedSQLite a;
  a.script->clearLog();
  auto r = a.store().InitializeRuntimeAuthorization(bg(), "panel-1", "Panel", admin(), firstCatalog(), kNow);
  ASSERT_TRUE(r) << r.error().text();
  // SQLite opens the write transaction with BEGIN IMMEDIATE; the statements after it are the same
  // as on MariaDB.
  EXPECT_EQ(a.script->statements().front(), "BEGIN IMMEDIATE");
  EXPECT_EQ(afterBegin(*a.script, "BEGIN IMMEDIATE"), initializationStatements());
  expectInitialized(*a.db, *r);
  // SQLite keeps the fraction as written, .9, and created_at shows that the stored time is UTC.
  EXPECT_EQ(scalar(*a.db, "SELECT CAST(expires_at AS TEXT) FROM panel_activation_codes"),
            "2026-03-01 08:15:00.9");
  EXPECT_EQ(scalar(*a.db, "SELECT CAST(created_at AS TEXT) FROM panel_profiles"), "2026-03-01 08:00:00.9");
}

// Each table from kAccountTables and kProjectTables gets one row in a fresh archive; the project
// tables are counted inside the hook, yet the refusal text is the same.
TEST(InitializeRuntimeAuthorizationTest, AnyRowInACountedTableRefusesAndChangesNothing) {
  const struct {
    std::string table;
    std::string insert;
  } cases[] = {
      {"auth_users",
       "INSERT INTO auth_users(name,username,email,password,group_id) VALUES ('n','u','e','p',1)"},
      {"auth_groups", "INSERT INTO auth_groups(name) VALUES ('g')"},
      {"auth_permissions", "INSERT INTO auth_permissions(code,name) VALUES ('c','n')"},
      {"auth_group_permissions",
       "INSERT INTO auth_group_permissions(group_id,permission_id,value) VALUES (1,1,1)"},
      {"auth_users_tokens",
       "INSERT INTO auth_users_tokens(user_id,token,created,expiring,data) VALUES "
       "(1,'t','2024-01-01','2024-01-02',"
       "'{}')"},
      {"auth_users_details", "INSERT INTO auth_users_details(user_id) VALUES (1)"},
      {"users",
       "INSERT INTO users VALUES ('u','a','A','admin','h',1,'2024-01-01 00:00:00','2024-01-01 00:00:00')"},
      {"production_lines",
       "INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) VALUES "
       "('l','n','d','{}','2024-01-01','2024-01-01')"},
      {"machines",
       "INSERT INTO "
       "machines(id,line_id,connection_id,module_type,module_version,name,position,revision,config_json,"
       "created_at,updated_at) VALUES ('m','l','c','t','v','n',0,0,'{}','2024-01-01','2024-01-01')"},
      {"opcua_connections",
       "INSERT INTO opcua_connections(id,name,endpoint_url,created_at,updated_at) VALUES "
       "('c','n','','2024-01-01','2024-01-01')"},
      {"panel_profiles",
       "INSERT INTO panel_profiles(id,name,created_at,updated_at) VALUES "
       "('p','n','2024-01-01','2024-01-01')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    LoggedSQLite a;
    {
      // The row alone, without the rows its references would need.
      auto lease = a.db->reserve(bg());
      ASSERT_TRUE(lease);
      // Foreign keys are off only while the lone row is inserted, so it needs no parent rows; they
      // are back on for the call.
      mustExec(*lease, "PRAGMA foreign_keys = OFF");
      mustExec(*lease, c.insert);
      mustExec(*lease, "PRAGMA foreign_keys = ON");
    }
    auto before = fingerprint(*a.db);
    auto r =
        a.store().InitializeRuntimeAuthorization(bg(), "panel-1", "Panel", admin(), firstCatalog(), kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kNotEmpty);
    // The unchanged fingerprint shows that no row or key moved.
    EXPECT_EQ(fingerprint(*a.db), before);
  }
}

// On SQLite, where a rolled-back insert also hands its automatic key back:
// InnoDB keeps auto-increment counters moved by a rolled-back transaction,
// so there the digests' high-water marks would move.
TEST(InitializeRuntimeAuthorizationTest, AFailureOfAnyStatementRollsEverythingBack) {
  LoggedSQLite a;
  auto before = fingerprint(*a.db);
  // Each distinct statement appears once, in first-seen order, with the transaction start first;
  // since failures match by text, a repeated statement fails at its first occurrence.
  std::vector<std::string> statements = {"BEGIN IMMEDIATE"};
  for (const auto& s : initializationStatements()) {
    if (std::ranges::find(statements, s) == statements.end()) statements.push_back(s);
  }
  const Error injected = Error::sentinel("injected failure");
  for (const auto& sql : statements) {
    SCOPED_TRACE(sql);
    // Every attempt runs on the same archive, so a row left over from an earlier attempt would
    // change the fingerprint or trip the emptiness check.
    a.script->failOn(sql, injected);
    auto r =
        a.store().InitializeRuntimeAuthorization(bg(), "panel-1", "Panel", admin(), firstCatalog(), kNow);
    // Cleared before the assertions, so the next attempt injects only its own statement.
    a.script->clearFailures();
    ASSERT_FALSE(r);
    // The injected error itself must surface, also when it passes through the machine-write
    // wrapper.
    EXPECT_TRUE(is(r.error(), injected)) << r.error().text();
    EXPECT_EQ(fingerprint(*a.db), before);
  }
  // The same archive then initializes.
  EXPECT_TRUE(
      a.store().InitializeRuntimeAuthorization(bg(), "panel-1", "Panel", admin(), firstCatalog(), kNow));
}

TEST(InitializeRuntimeAuthorizationTest, AccountAndPanelChecks) {
  const std::string e = "\xC3\xA9";               // é: one code point, two bytes
  const std::string astral = "\xF0\x9F\x8F\xAD";  // two UTF-16 units
  const std::string ideographicSpace = "\xE3\x80\x80";
  const std::string noBreakSpace = "\xC2\xA0";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string shortPassword =
      "initial administrator requires an explicit password of at least 12 characters";
  const std::string badPanel = "explicit initial panel identity and name required";
  // Password cases show that length counts code points, not bytes, and that leading spaces count.
  // Username cases show that 32 astral characters pass and 33 fail validation. A blank name is an
  // ideographic space trimmed to nothing. The panel cases hit the id pattern and the name rule:
  // not blank, no line feed, at most 120 characters.
  const struct {
    std::string name;
    std::string panelId = "panel-1";
    std::string panelName = "Panel";
    InitialAccount account;
    std::string error;  // "" for success
  } cases[] = {
      {.name = "twelve two-byte letters", .account = {"A", "a", "", repeat(e, 12)}, .error = ""},
      {.name = "eleven two-byte letters", .account = {"A", "a", "", repeat(e, 11)}, .error = shortPassword},
      {.name = "invalid UTF-8",
       .account = {"A", "a", "", "\xff\xfe" + repeat("x", 12)},
       .error = shortPassword},
      {.name = "password spaces count", .account = {"A", "a", "", "  abcdefghij"}, .error = ""},
      {.name = "username of 32 astral characters",
       .account = {"A", repeat(astral, 32), "", repeat("p", 12)},
       .error = ""},
      {.name = "username of 33 astral characters",
       .account = {"A", repeat(astral, 33), "", repeat("p", 12)},
       .error = "Campo non valido: username"},
      {.name = "blank name",
       .account = {ideographicSpace, "a", "", repeat("p", 12)},
       .error = "Campo non valido: name"},
      {.name = "bad panel id", .panelId = "-panel", .account = admin(), .error = badPanel},
      {.name = "blank panel name", .panelName = " " + noBreakSpace, .account = admin(), .error = badPanel},
      {.name = "panel name with a line feed", .panelName = "a\nb", .account = admin(), .error = badPanel},
      {.name = "panel name of 121 characters",
       .panelName = repeat(e, 121),
       .account = admin(),
       .error = badPanel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedSQLite a;
    auto before = fingerprint(*a.db);
    auto r = a.store().InitializeRuntimeAuthorization(bg(), c.panelId, c.panelName, c.account, firstCatalog(),
                                                      kNow);
    // An empty error means the call must succeed; refusals must also leave the fingerprint
    // unchanged.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(fingerprint(*a.db), before);
  }
  {
    // White space is trimmed from name, username and email only.
    LoggedSQLite a;
    // The password is one space plus eleven letters, twelve code points in all, so it passes only
    // because it is not trimmed; name and email lose Unicode spaces on both sides.
    InitialAccount spaced{ideographicSpace + "Admin" + noBreakSpace, " admin\t",
                          noBreakSpace + "a@b" + noBreakSpace, fmt::format(" {}", repeat("p", 11))};
    auto r = a.store().InitializeRuntimeAuthorization(bg(), "panel-1", "Panel", spaced, firstCatalog(), kNow);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(scalar(*a.db, "SELECT name,username,email FROM auth_users"), "Admin|admin|a@b");
  }
  // A machine on a line absent from the catalog fails catalog validation before any write.
  auto invalid = catalogOf({{"L1", "Line", ""}}, {machine("M1", "nowhere", 0)});
  LoggedSQLite a;
  EXPECT_EQ(a.store()
                .InitializeRuntimeAuthorization(bg(), "panel-1", "Panel", admin(), invalid, kNow)
                .error()
                .text(),
            "invalid, duplicate or out-of-scope compiled archive machine");
  // A default store has no database.
  MySQL none;
  EXPECT_EQ(none.InitializeRuntimeAuthorization(bg(), "panel-1", "Panel", admin(), firstCatalog(), kNow)
                .error()
                .text(),
            "authorization archive required");
}

// Runs the catalog synchronisation alone in a transaction of its own.
Status sync(DB& db, const Catalog& catalog) {
  auto tx = ZORV_TRY(db.begin(bg(), {.isolation = database::Isolation::serializable}));
  ZORV_TRY(detail::syncRuntimeCatalog(bg(), tx, kNow, catalog));
  return tx.commit(bg());
}

TEST(SyncRuntimeCatalogTest, Cases) {
  // Templates for a line named 'old' from 2024-01-01, a connection with a chosen endpoint, and a
  // machine with module_version v7 at a chosen position.
  const std::string line =
      "INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) "
      "VALUES (?,'old','old','{}','2024-01-01','2024-01-01')";
  const std::string connection =
      "INSERT INTO opcua_connections(id,name,endpoint_url,created_at,updated_at) VALUES "
      "(?,'kept',?,'2024-01-01','2024-01-01')";
  const std::string storedMachine =
      "INSERT INTO "
      "machines(id,line_id,connection_id,module_type,module_version,name,position,revision,config_json,"
      "created_at,updated_at) VALUES (?,?,?,'t','v7','n',?,0,'{}','2024-01-01','2024-01-01')";
  {
    // Lines only: no reserved connection; an existing line is updated.
    LoggedSQLite a;
    mustExec(*a.db, line, {std::string("L1")});
    ASSERT_TRUE(sync(*a.db, catalogOf({{"L1", "New", "desc"}, {"L2", "Two", ""}}, {})));
    EXPECT_EQ(scalar(*a.db, "SELECT COUNT(*) FROM opcua_connections"), "0");
    EXPECT_EQ(
        scalar(*a.db, "SELECT name,description,CAST(created_at AS TEXT) FROM production_lines WHERE id='L1'"),
        "New|desc|2024-01-01");
  }
  {
    // A reserved connection with an endpoint refuses; an empty one is reused.
    LoggedSQLite a;
    mustExec(*a.db, connection, {std::string("zorv-runtime-compiled"), std::string("opc.tcp://plc:4840")});
    auto st = sync(*a.db, catalogOf({{"L1", "Line", ""}}, {machine("M1", "L1", 0)}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "reserved compiled archive registry identity is already in use");
    mustExec(*a.db, "UPDATE opcua_connections SET endpoint_url=''");
    // After the endpoint is cleared the existing row is reused, and its name 'kept' survives.
    ASSERT_TRUE(sync(*a.db, catalogOf({{"L1", "Line", ""}}, {machine("M1", "L1", 0)})));
    EXPECT_EQ(scalar(*a.db, "SELECT name FROM opcua_connections"), "kept");
  }
  {
    // A machine staying on its line keeps its stored position, connection and
    // module version; one moved to another line searches from the catalog's.
    LoggedSQLite a;
    mustExec(*a.db, line, {std::string("L1")});
    mustExec(*a.db, line, {std::string("L2")});
    mustExec(*a.db, connection, {std::string("other"), std::string("opc.tcp://x")});
    mustExec(*a.db, storedMachine,
             {std::string("STAY"), std::string("L1"), std::string("other"), std::int64_t{7}});
    mustExec(*a.db, storedMachine,
             {std::string("MOVE"), std::string("L1"), std::string("other"), std::int64_t{8}});
    mustExec(*a.db, storedMachine,
             {std::string("HOLD"), std::string("L2"), std::string("other"), std::int64_t{2}});
    // STAY asks for 0 on its own line but keeps 7. MOVE switches to L2 asking for 2, which HOLD
    // holds, so it lands on 3 and its old 8 is dropped. Both keep connection 'other' and v7, while
    // module_type is rewritten to press.
    ASSERT_TRUE(sync(*a.db, catalogOf({{"L1", "One", ""}, {"L2", "Two", ""}},
                                      {machine("STAY", "L1", 0), machine("MOVE", "L2", 2)})));
    EXPECT_EQ(scalar(*a.db,
                     "SELECT line_id,position,connection_id,module_version,module_type"
                     " FROM machines WHERE id='STAY'"),
              "L1|7|other|v7|press");
    EXPECT_EQ(scalar(*a.db,
                     "SELECT line_id,position,connection_id,module_version FROM machines "
                     "WHERE id='MOVE'"),
              "L2|3|other|v7");
  }
  {
    // A failed machine write is named.
    LoggedSQLite a;
    a.script->failOn(
        "UPDATE machines SET line_id=?,name=?,module_type=?,position=?,enabled=?,revision=?,updated_at=? "
        "WHERE id=?",
        Error::msg("disk full"));
    // The first sync inserts M1 and does not use the UPDATE; the second finds M1 stored and hits
    // the failing UPDATE.
    ASSERT_TRUE(sync(*a.db, catalogOf({{"L1", "Line", ""}}, {machine("M1", "L1", 0)})));
    auto st = sync(*a.db, catalogOf({{"L1", "Line", ""}}, {machine("M1", "L1", 0)}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "synchronize compiled archive machine: disk full");
  }
}

// The catalog position and the 65,536 following ones are tried; a line
// holding machines at all of them from `start` on is full.
void fillLine(LoggedSQLite& a, std::int64_t taken) {
  mustExec(*a.db,
           "INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) VALUES "
           "('L1','old','old','{}','2024-01-01','2024-01-01')");
  mustExec(*a.db,
           "INSERT INTO opcua_connections(id,name,endpoint_url,created_at,updated_at) VALUES "
           "('c','kept','','2024-01-01','2024-01-01')");
  // Inserts `taken` machines, m0 onward, at positions 10 through 9 + taken, all on L1 with
  // connection 'c'.
  mustExec(*a.db,
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<?) INSERT INTO "
           "machines(id,line_id,connection_id,module_type,module_version,name,position,revision,config_json,"
           "created_at,updated_at) SELECT 'm'||i,'L1','c','t','v','n',10+i,0,'{}','2024-01-01','2024-01-01' "
           "FROM n",
           {taken - 1});
}

TEST(SyncRuntimeCatalogTest, AFullLineExceedsThePositionCapacity) {
  LoggedSQLite a;
  // 65537 machines fill positions 10 through 65546, every position tried for a catalog position of
  // 10.
  fillLine(a, 65537);
  // NEW has no stored row, so its position comes from the search starting at 10.
  auto st = sync(*a.db, catalogOf({{"L1", "Line", ""}}, {machine("NEW", "L1", 10)}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "compiled archive position capacity exceeded");
}

TEST(SyncRuntimeCatalogTest, TheLastPositionTriedIsTaken) {
  LoggedSQLite a;
  // 65536 machines fill positions 10 through 65545, leaving 65546, the last position tried.
  fillLine(a, 65536);
  ASSERT_TRUE(sync(*a.db, catalogOf({{"L1", "Line", ""}}, {machine("NEW", "L1", 10)})));
  EXPECT_EQ(scalar(*a.db, "SELECT position FROM machines WHERE id='NEW'"), "65546");
}

// The tables a replacement empties, in its order.
const std::vector<std::string>& emptiedTables() {
  // Twenty tables, in reverse schema order, with the kept ones left out.
  static const std::vector<std::string> t = {"recipe_combinations",     "runtime_internal_values_v1",
                                             "history_alarms",          "alarm_catalog",
                                             "auth_users_tokens",       "machine_recipe_storage",
                                             "recipe_snapshots",        "define_snapshots",
                                             "logger_samples",          "telemetry_history",
                                             "command_audit",           "panel_activation_codes",
                                             "panel_machine_access",    "panel_line_access",
                                             "configuration_revisions", "machines",
                                             "opcua_connections",       "line_media_assets",
                                             "production_lines",        "runtime_maintenance"};
  return t;
}

std::vector<std::string> deletes(const Script& script) {
  std::vector<std::string> out;
  for (const auto& s : script.statements()) {
    // Strips the 13-character DELETE FROM ` prefix and the closing backtick, leaving the table
    // name.
    if (s.starts_with("DELETE FROM `")) out.push_back(s.substr(13, s.size() - 14));
  }
  return out;
}

// A replacement project sharing nothing with firstCatalog; M9 asks for position 4 on a line that
// will be emptied.
Catalog secondCatalog() { return catalogOf({{"L9", "Nine", ""}}, {machine("M9", "L9", 4)}); }

const std::vector<std::string>& replacementTail() {
  // After the deletes: L9 is looked up and inserted, and the reserved connection is recreated
  // because opcua_connections was emptied. M9 is placed at 4 with one probe, followed by its two
  // grants and the commit; no panel profile or activation code is written.
  static const std::vector<std::string> s = {
      "SELECT id FROM production_lines WHERE id=?",
      "INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) VALUES "
      "(?,?,?,'{}',?,?)",
      "SELECT endpoint_url FROM opcua_connections WHERE id=?",
      "INSERT INTO opcua_connections(id,name,endpoint_url,created_at,updated_at) VALUES (?,?,'',?,?)",
      "SELECT line_id,position FROM machines WHERE id=?",
      "SELECT id FROM machines WHERE line_id=? AND position=?",
      "INSERT INTO "
      "machines(id,line_id,connection_id,module_type,module_version,name,position,enabled,revision,config_"
      "json,"
      "created_at,updated_at) VALUES (?,?,?,?,'compiled',?,?,?,?,'{}',?,?)",
      "INSERT INTO panel_line_access(panel_id,line_id,visible) VALUES (?,?,1)",
      "INSERT INTO panel_machine_access(panel_id,machine_id,visible,controllable) VALUES (?,?,1,1)",
      "COMMIT",
  };
  return s;
}

// What a replacement keeps and rebuilds, on either engine.
void expectReplaced(DB& db) {
  // Accounts, the panel profile and the history mapping survive, while tokens and activation codes
  // are gone; only the second catalog's line and machine remain, granted to panel-1.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM auth_users"), "1");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM auth_groups"), "1");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM panel_profiles"), "1");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM history_mappings_v1"), "1");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM panel_activation_codes"), "0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM auth_users_tokens"), "0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM production_lines"), "1");
  EXPECT_EQ(scalar(db, "SELECT id,line_id,position FROM machines"), "M9|L9|4");
  EXPECT_EQ(scalar(db, "SELECT panel_id,line_id FROM panel_line_access"), "panel-1|L9");
  EXPECT_EQ(scalar(db, "SELECT panel_id,machine_id FROM panel_machine_access"), "panel-1|M9");
}

// A token, in an emptied table, and a mapping, in a kept table, give the replacement something to
// delete and something to keep; the mapping names M1 and still survives M1's removal.
void addTokenAndMapping(DB& db, std::int64_t userId) {
  mustExec(db,
           "INSERT INTO auth_users_tokens(user_id,token,created,expiring,data) VALUES (?,'t','2024-01-01',"
           "'2024-01-02','{}')",
           {userId});
  mustExec(db,
           "INSERT INTO "
           "history_mappings_v1(mapping_id,project_id,machine_id,source_kind,source_id,descriptor_json) "
           "VALUES ('map','p','M1','signal','s','{}')");
}

TEST(ReplaceRuntimeProjectTest, StatementsAndRowsOnMariaDB) {
  auto schema = TestSchema::create();
  ASSERT_TRUE(schema) << schema.error().text();
  auto script = std::make_shared<Script>();
  DB db = (*schema)->open(script);
  ASSERT_TRUE(database::Migrate(bg(), db));
  MySQL store{.DB = db, .Secret = {}, .PersistShadows = false};
  auto init = store.InitializeRuntimeAuthorization(bg(), "panel-1", "Panel", admin(), firstCatalog(), kNow);
  ASSERT_TRUE(init) << init.error().text();
  addTokenAndMapping(db, init->userId);
  // Cleared after the initialization so that only the replacement's statements are checked.
  script->clearLog();
  // A later time than kNow, used to stamp the rebuilt rows.
  auto st = store.ReplaceRuntimeProject(bg(), "panel-1", at("2026-04-01T00:00:00Z"), secondCatalog());
  ASSERT_TRUE(st) << st.error().text();
  auto all = script->statements();
  auto begin = std::ranges::find(all, "START TRANSACTION");
  ASSERT_NE(begin, all.end());
  // The history schema was checked before the transaction.
  EXPECT_NE(
      std::find(all.begin(), begin,
                "SELECT table_name,table_type FROM information_schema.tables WHERE table_schema=DATABASE()"),
      begin);
  ASSERT_LT(begin + 1, all.end());
  // The panel lookup is the first statement inside the transaction, before any delete.
  EXPECT_EQ(*(begin + 1), "SELECT id FROM panel_profiles WHERE id=?");
  EXPECT_EQ(deletes(*script), emptiedTables());
  auto lastDelete = std::ranges::find(all, "DELETE FROM `runtime_maintenance`");
  ASSERT_NE(lastDelete, all.end());
  // The runtime_maintenance delete is the last one, so everything after it is the synchronization
  // tail.
  EXPECT_EQ(std::vector<std::string>(lastDelete + 1, all.end()), replacementTail());
  expectReplaced(db);
  db.close();
}

TEST(ReplaceRuntimeProjectTest, LegacyArchiveWithoutTheNewestTables) {
  LoggedSQLite a;
  auto init =
      a.store().InitializeRuntimeAuthorization(bg(), "panel-1", "Panel", admin(), firstCatalog(), kNow);
  ASSERT_TRUE(init) << init.error().text();
  addTokenAndMapping(*a.db, init->userId);
  // Dropping the two newest tables mimics a legacy archive; they are skipped, not deleted, which
  // leaves 18 deletes.
  mustExec(*a.db, "DROP TABLE recipe_combinations");
  mustExec(*a.db, "DROP TABLE runtime_internal_values_v1");
  a.script->clearLog();
  auto st = a.store().ReplaceRuntimeProject(bg(), "panel-1", kNow, secondCatalog());
  ASSERT_TRUE(st) << st.error().text();
  std::vector<std::string> want(emptiedTables().begin() + 2, emptiedTables().end());
  EXPECT_EQ(deletes(*a.script), want);
  EXPECT_EQ(want.size(), 18u);
  EXPECT_EQ(afterBegin(*a.script, "DELETE FROM `runtime_maintenance`"), replacementTail());
  EXPECT_EQ(scalar(*a.db, "SELECT id,line_id,position FROM machines"), "M9|L9|4");
  EXPECT_EQ(scalar(*a.db, "SELECT COUNT(*) FROM auth_users_tokens"), "0");
  EXPECT_EQ(scalar(*a.db, "SELECT COUNT(*) FROM history_mappings_v1"), "1");
  EXPECT_EQ(scalar(*a.db, "SELECT COUNT(*) FROM auth_users"), "1");
}

TEST(ReplaceRuntimeProjectTest, RefusalsChangeNothing) {
  const struct {
    std::string name;
    std::string panelId;
    std::string setup;
    std::string error;
  } cases[] = {
      {"no panel row", "panel-2", "", kNoPanel},
      {"bad panel id", "panel/1", "", "enrolled device panel identity required for project replacement"},
      {"incomplete history schema", "panel-1", "DROP TABLE logger_samples_v2",
       "incomplete history mapping schema; automatic rollback refused"},
      {"a view", "panel-1", "CREATE VIEW v AS SELECT 1",
       "unsupported SQL object v; archive/migration would omit data, "
       "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedSQLite a;
    ASSERT_TRUE(
        a.store().InitializeRuntimeAuthorization(bg(), "panel-1", "Panel", admin(), firstCatalog(), kNow));
    // For the two schema-changing setups no fingerprint is taken; only the absence of deletes is
    // checked.
    if (!c.setup.empty()) mustExec(*a.db, c.setup);
    std::vector<database::TableDigest> before;
    if (c.setup.empty()) before = fingerprint(*a.db);
    auto st = a.store().ReplaceRuntimeProject(bg(), c.panelId, kNow, secondCatalog());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    // The script log is never cleared in this test, so an empty list means no DELETE ran at all;
    // initialization itself issues none.
    EXPECT_EQ(deletes(*a.script), std::vector<std::string>{});
    if (c.setup.empty()) {
      EXPECT_EQ(fingerprint(*a.db), before);
    }
  }
  // Without a database the history schema check refuses first, hence its message rather than the
  // panel one.
  MySQL none;
  EXPECT_EQ(none.ReplaceRuntimeProject(bg(), "panel-1", kNow, secondCatalog()).error().text(),
            "history database required");
}

}  // namespace
}  // namespace zorv::security
