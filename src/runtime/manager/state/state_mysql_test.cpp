/*
 * Tests the MySQL side of the state controller: strict parsing of the backend and administration
 * URLs and the endpoint each yields, the read of the retained database provider record, and,
 * against a live test server, opening failures and the order of checks in ValidateChange. The URL
 * and record tests are tables whose expected error text is compared whole, with "" meaning
 * acceptance. The MySQLState fixture gives each test a fresh server schema and state and runtime
 * data directories under a temporary tree. serverURL builds account URLs from environment
 * variables with local defaults.
 */
#include "runtime/manager/state/state_mysql.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/database/schema.hpp"
#include "core/database/testing/mysql_testbed.hpp"
#include "core/database/testing/scripted_conn.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/state_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using testing::CallLog;
using testing::RecordingStateNeighbours;
using testing::TestSQLiteState;

// The exact texts the functions under test must return; errorText is compared whole, so any
// rewording breaks these tests.
const std::string kExplicit = "explicit private MySQL URL required";
const std::string kTLS = "only verified MySQL TLS option is supported";
const std::string kAdmin = "Manager-only MySQL administration credential required for shadow restore";
const std::string kDistinct =
    "distinct backend/admin MySQL accounts on the same endpoint and TLS policy required";
const std::string kUnavailable = "private MySQL state database unavailable";
// Thirty-two characters, one more than the secret of the "short secret" case, which must fail to
// open like the others.
const std::string kSecret(32, 's');

TEST(StateMySQLURL, EveryURLEndpointAndAccountCase) {
  struct URLCase {
    std::string url;
    std::string want;      // the error, or "" when accepted
    std::string endpoint;  // when accepted
  };
  const std::vector<URLCase> urls = {
      {"mysql://runtime:pw@db.example/zorv?tls=true", "", "db.example:3306"},
      {"mysql://runtime@db.example/zorv", "", "db.example:3306"},
      {"MySQL://runtime@DB:3306/zorv", "", "db:3306"},
      {"mysql://runtime@db/zorv", "", "db:3306"},
      {"mysql://runtime@[::1]/zorv", "", "[::1]:3306"},
      {"mysql://runtime@[::1]:3307/zorv", "", "[::1]:3307"},
      {"mysql://runtime@Db.Example:3307/zorv", "", "db.example:3307"},
      {"mysql://runtime@db/zorv?", "", "db:3306"},
      {"mysql://runtime@db/zorv?tls=false", kTLS, ""},
      {"mysql://runtime@db/zorv?tls=true&tls=true", kTLS, ""},
      {"mysql://runtime@db/zorv?tls=true&timeout=5s", kTLS, ""},
      {"mysql://runtime@db/zorv?timeout=5s", kTLS, ""},
      {"mysql://runtime@db/zorv?tls=TRUE", kTLS, ""},
      {"mysql://runtime@db/zorv?tls=", kTLS, ""},
      {"mysql://runtime@db/", kExplicit, ""},
      {"mysql://runtime@db", kExplicit, ""},
      {"mysql://:pw@db/zorv", kExplicit, ""},
      {"mysql://db/zorv", kExplicit, ""},
      {"mysql://runtime@/zorv", kExplicit, ""},
      {"mysql://runtime@db/zorv#part", kExplicit, ""},
      {"postgres://runtime@db/zorv", kExplicit, ""},
      {"mysql:runtime@db/zorv", kExplicit, ""},
      {"", kExplicit, ""},
  };
  // Only accepted URLs have an endpoint to compare; rejected cases carry "".
  for (const URLCase& c : urls) {
    auto got = parseStateMySQLURL(c.url);
    EXPECT_EQ(errorText(got), c.want) << c.url;
    if (got) {
      EXPECT_EQ(mysqlEndpoint(*got), c.endpoint) << c.url;
    }
  }

  struct AccountCase {
    std::string backend;
    std::string admin;
    std::string want;
  };
  // Upper-case host and explicit port, so its endpoint "db:3306" equals that of an admin URL
  // written as plain "db".
  const std::string backend = "mysql://runtime:pw@DB:3306/zorv?tls=true";
  // User "runtime" with another password is still kDistinct, so accounts are told apart by user,
  // not by credentials. Another host, another port, or a TLS query on one side only also gives
  // kDistinct. A bad admin URL (empty, no database, tls=false) reports kAdmin rather than its
  // parse error, while a bad backend URL keeps kTLS or kExplicit.
  const std::vector<AccountCase> accounts = {
      {backend, "mysql://admin:pw@db/mysql?tls=true", ""},
      {"mysql://runtime@db/zorv", "mysql://admin@DB:3306/other", ""},
      {backend, "mysql://runtime:other@db/mysql?tls=true", kDistinct},
      {backend, "mysql://admin:pw@db2/mysql?tls=true", kDistinct},
      {backend, "mysql://admin:pw@db:3307/mysql?tls=true", kDistinct},
      {backend, "mysql://admin:pw@db/mysql", kDistinct},
      {"mysql://runtime@db/zorv", "mysql://admin@db/mysql?tls=true", kDistinct},
      {backend, "", kAdmin},
      {backend, "mysql://admin@db/", kAdmin},
      {backend, "mysql://admin@db/mysql?tls=false", kAdmin},
      {"mysql://runtime@db/zorv?tls=false", "mysql://admin@db/mysql", kTLS},
      {"mysql://runtime@db/", "mysql://admin@db/mysql", kExplicit},
      {"", "mysql://admin@db/mysql", kExplicit},
  };
  for (const AccountCase& c : accounts) {
    // The environment holds only ZORV_GO_DATABASE_URL, the one entry mysqlURLs reads here.
    auto got = mysqlURLs({{"ZORV_GO_DATABASE_URL", c.backend}}, c.admin);
    EXPECT_EQ(errorText(got), c.want) << c.backend << " / " << c.admin;
    // On success the two URLs must not be swapped: the backend's user stays "runtime" and the
    // admin's "admin".
    if (got) {
      EXPECT_EQ(got->backend.user, "runtime");
      EXPECT_EQ(got->admin.user, "admin");
    }
  }
}

// The record a MySQL backup leaves tells a later Manager change what it
// depends on: anything but this enrollment's format-1 "mysql" record stops
// it, and the read keeps to the record's bound.
TEST(DatabaseProviderRecord, ReadsOnlyThisEnrollmentsMySQLRecord) {
  fs::testing::TestTree tree;
  Config config = testing::validConfig();
  config.stateRoot = tree / "state";
  std::filesystem::create_directories(config.stateRoot + "/data");
  const std::string path = databaseProviderRecordPath(config);
  const std::string invalid = "invalid retained database provider feature record";
  const databaseProviderRecord valid{.formatVersion = 1,
                                     .projectId = config.identity.projectId,
                                     .profileId = config.identity.profileId,
                                     .provider = "mysql"};
  // Encodes the valid record after one edit, so each such case differs from the accepted record in
  // a single field.
  auto with = [&](const std::function<void(databaseProviderRecord&)>& edit) {
    databaseProviderRecord r = valid;
    edit(r);
    return json::encode(r, true);
  };
  // The exact encoding of the valid record, also the base of the padding and unknown-key cases.
  const std::string written = json::encode(valid, true);
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::string want;
  };
  // Spaces padding the file to exactly kDatabaseProviderRecordLimit bytes still parse; one byte
  // more fails with the bounded-file text, not "invalid", so the size check runs before parsing.
  // The unknown key is spliced in by replacing the closing brace.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, ""},
      {"the record", written, ""},
      {"padded to the bound", written + std::string(kDatabaseProviderRecordLimit - written.size(), ' '), ""},
      {"past the bound", written + std::string(kDatabaseProviderRecordLimit - written.size() + 1, ' '),
       "regular bounded file required: database-provider.json"},
      {"another project", with([](auto& r) { r.projectId = "plant-8"; }), invalid},
      {"another profile", with([](auto& r) { r.profileId = "line.b"; }), invalid},
      {"format 2", with([](auto& r) { r.formatVersion = 2; }), invalid},
      {"provider sqlite", with([](auto& r) { r.provider = "sqlite"; }), invalid},
      {"provider in capitals", with([](auto& r) { r.provider = "MySQL"; }), invalid},
      {"an unknown key", written.substr(0, written.size() - 1) + R"(,"extra":1})", invalid},
      {"not JSON", "mysql", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case so a file left by the previous case cannot answer "no record".
    std::filesystem::remove(path);
    if (c.content) fs::testing::writeFile(path, *c.content, 0600);
    auto got = readDatabaseProviderRecord(config);
    ASSERT_EQ(errorText(got), c.want);
    // A failing case was checked by its text alone; only successful reads go on to compare the
    // record.
    if (!got) continue;
    if (c.content) {
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, valid);
    } else {
      EXPECT_FALSE(*got);
    }
  }
  // Any other read error passes through: a directory is no record.
  std::filesystem::remove(path);
  // A directory at the record's path must not read as "no record".
  std::filesystem::create_directory(path);
  EXPECT_EQ(errorText(readDatabaseProviderRecord(config)),
            "regular bounded file required: database-provider.json");
}

// The URL of the test server's account, on a schema of its own.
std::string serverURL(const std::string& schema, const std::string& password = "",
                      const char* account = nullptr) {
  const char* host = std::getenv("ZORV_TEST_MYSQL_HOST");
  const char* port = std::getenv("ZORV_TEST_MYSQL_PORT");
  const char* user = std::getenv("ZORV_TEST_MYSQL_USER");
  if (account != nullptr) user = account;
  // An empty password leaves out the ":" too, giving a URL with a user and no password.
  return fmt::format("mysql://{}{}@{}:{}/{}", user && *user ? user : "root",
                     password.empty() ? "" : ":" + password, host && *host ? host : "127.0.0.1",
                     port ? port : "3306", schema);
}

class MySQLState : public ::testing::Test {
 protected:
  // The ASSERT in SetUp stops the test before its body runs when no test schema can be created.
  void SetUp() override {
    auto created = database::testing::TestSchema::create();
    ASSERT_TRUE(created) << errorText(created);
    schema = std::move(*created);
    // Both roots sit under the temporary tree, and their data directories are created because the
    // state files and the SQLite archive path live inside them.
    config = testing::withRootsUnder(testing::validConfig(), tree.path());
    std::filesystem::create_directories(config.stateRoot + "/data");
    std::filesystem::create_directories(config.runtimeDataRoot + "/data");
  }

  fs::testing::TestTree tree;
  Config config;
  std::unique_ptr<database::testing::TestSchema> schema;
};

// Whatever fails, the text is the one sentence and nothing of the URL, its
// password or the server's answer comes along.
TEST_F(MySQLState, OpeningFailuresKeepNoCause) {
  // A distinctive password that must not come back in the error text of the "nobody listening"
  // case.
  const std::string password = "hunter2-secret";
  struct Case {
    std::string name;
    std::string url;
    std::string secret;
  };
  // Each case fails at a different point: no account, a 31-character secret, an unverified TLS
  // option, a closed port, a wrong password, an absent schema. All must end in the same sentence.
  const std::vector<Case> cases = {
      {"no account", "mysql://127.0.0.1/" + schema->name(), kSecret},
      {"short secret", serverURL(schema->name()), std::string(31, 's')},
      {"unverified TLS", serverURL(schema->name()) + "?tls=false", kSecret},
      {"nobody listening", "mysql://runtime:" + password + "@127.0.0.1:1/zorv", kSecret},
      {"wrong password", serverURL(schema->name(), password), kSecret},
      {"no such schema", serverURL(schema->name() + "_absent"), kSecret},
  };
  for (const Case& c : cases) {
    BackendEnvironment env{{"ZORV_GO_DATABASE_URL", c.url}, {"ZORV_GO_AUTH_SECRET", c.secret}};
    auto db = openStateDatabase(Context::background(), env, config);
    ASSERT_FALSE(db) << c.name;
    EXPECT_EQ(db.error().text(), kUnavailable) << c.name;
    // The cause is dropped as well as kept out of the text, since it could quote the URL.
    EXPECT_FALSE(db.error().cause()) << c.name;
  }
  // No MySQL failure may fall back to creating a SQLite archive in the runtime data root.
  EXPECT_FALSE(std::filesystem::exists(config.runtimeDataRoot + "/data/archive.sqlite"));

  // The positive control: the server account on the existing schema with a full secret opens and
  // answers a query.
  BackendEnvironment env{{"ZORV_GO_DATABASE_URL", serverURL(schema->name())},
                         {"ZORV_GO_AUTH_SECRET", kSecret}};
  auto db = openStateDatabase(Context::background(), env, config);
  ASSERT_TRUE(db) << errorText(db);
  auto row = database::queryRow(Context::background(), *db, "SELECT 1");
  EXPECT_TRUE(row) << errorText(row);
  db->close();
}

// The account rule falls at step 5, before the history gate; the archive is
// the schema the backend URL names, checked and closed.
TEST_F(MySQLState, ValidateChangeOnMySQL) {
  // Shared by the neighbours and the state, so log->names() gives the order in which every step
  // ran.
  auto log = std::make_shared<CallLog>();
  // One script for every connection to the schema, so the migration and the opener's connections
  // go through the same scripted wrapper.
  auto script = std::make_shared<database::testing::Script>();
  {
    // Migrated first so the schema the opener returns already carries the current tables.
    database::DB db = schema->open(script);
    ASSERT_TRUE(database::Migrate(Context::background(), db));
    db.close();
  }
  // Release "B" declares MySQL storage at schema version 1, the change ValidateChange is asked to
  // accept.
  Release candidate;
  candidate.name = "B";
  candidate.manifest.runtime.emplace();
  candidate.manifest.runtime->storageProvider = "mysql";
  candidate.manifest.runtime->schemaVersion = 1;
  const BackendEnvironment env{{"ZORV_GO_DATABASE_URL", serverURL(schema->name())},
                               {"ZORV_GO_AUTH_SECRET", kSecret}};
  struct Case {
    std::string name;
    std::string admin;
    bool reachable;
    std::string want;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> all = {"validateMigrationChange", "requireHistoryReader",
                                        "openStateDatabase"};
  const std::string admin = serverURL("mysql", "", "zorv_admin");
  // A missing administration URL, or one naming the backend's own user (serverURL("mysql") keeps
  // the environment's account), stops right after validateMigrationChange. An unreachable server
  // passes the account rule and every gate, then fails at opening with kUnavailable.
  const std::vector<Case> cases = {
      {"passes", admin, true, "", all},
      {"no administration URL", "", true, kAdmin, {"validateMigrationChange"}},
      {"the backend's own account", serverURL("mysql"), true, kDistinct, {"validateMigrationChange"}},
      {"server unreachable", admin, false, kUnavailable, all},
  };
  for (const Case& c : cases) {
    log->calls.clear();
    // A new state per case, so its recorded database and call log start empty.
    auto state = NewSQLiteState<TestSQLiteState>(std::string(16, 'p'), env, 0, 0, c.admin, config,
                                                 std::make_shared<RecordingStateNeighbours>(log));
    ASSERT_TRUE(state) << errorText(state);
    (*state)->log = log;
    // MariaDB stands in for MySQL 8 through the scripted wrapper; the real
    // opening is tested above.
    (*state)->opener = [&](const BackendEnvironment& seen) -> Result<database::DB> {
      EXPECT_EQ(seen.at("ZORV_GO_DATABASE_URL"), serverURL(schema->name()));
      // The real openStateDatabase against port 1, so the failure text is the one production
      // returns.
      if (!c.reachable)
        return openStateDatabase(
            Context::background(),
            {{"ZORV_GO_DATABASE_URL", "mysql://u@127.0.0.1:1/x"}, {"ZORV_GO_AUTH_SECRET", kSecret}}, config);
      return schema->open(script);
    };
    Status st = (*state)->ValidateChange(Context::background(), nullptr, candidate);
    EXPECT_EQ(errorText(st), c.want) << c.name;
    EXPECT_EQ(log->names(), c.calls) << c.name;
    // Any database opened during validation must be closed again by the time ValidateChange
    // returns.
    if ((*state)->lastDB) {
      EXPECT_EQ((*state)->lastDB->openCount(), 0) << c.name;
    }
  }
}

}  // namespace
}  // namespace zorv::manager
