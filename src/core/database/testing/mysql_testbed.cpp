/*
 * Gives a test its own randomly named MariaDB schema, empties or drops it on request, and opens
 * pools on it. Statements that act on the schema as a whole go through rootStatements, which
 * connects as root with no default schema, because the schema may not exist yet or may be about to
 * be dropped. Pools on the schema itself come from open, whose connections go through the scripted
 * wrapper, and from admin. create reads the server address from the environment.
 */
#include "core/database/testing/mysql_testbed.hpp"

#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "core/database/mysql.hpp"

namespace zorv::database::testing {

namespace {

MySQLOptions options(const std::string& host, unsigned port, const Account& account, const std::string& db) {
  MySQLOptions o;
  o.host = host;
  o.port = port;
  o.user = account.user;
  o.password = account.password;
  o.database = db;
  o.charset = "utf8mb4";
  o.initStatements = {"SET time_zone='+00:00'"};
  return o;
}

// Runs the statements on a root connection without a default schema.
Status rootStatements(const std::string& host, unsigned port, const std::string& root,
                      const std::vector<std::string>& statements) {
  DB db = DB::open(mysqlConnector(options(host, port, {root, ""}, "")), {1, 1});
  Status st = ok();
  // Stops at the first failing statement, so later statements are not sent. The pool is closed
  // either way.
  for (const auto& sql : statements) {
    if (auto done = db.exec(Context::background(), sql); !done) {
      st = fail(done.error());
      break;
    }
  }
  db.close();
  return st;
}

}  // namespace

Result<std::unique_ptr<TestSchema>> TestSchema::create() {
  const char* port = std::getenv("ZORV_TEST_MYSQL_PORT");
  if (port == nullptr || *port == '\0') {
    return fail("ZORV_TEST_MYSQL_PORT is not set: run the tests through scripts/test, which starts MariaDB");
  }
  const char* host = std::getenv("ZORV_TEST_MYSQL_HOST");
  const char* user = std::getenv("ZORV_TEST_MYSQL_USER");
  std::string h = host && *host ? host : "127.0.0.1";
  std::string u = user && *user ? user : "root";
  // A port that is not a number becomes 0 here rather than an error.
  auto p = static_cast<unsigned>(std::strtoul(port, nullptr, 10));
  std::random_device rd;
  // Each rd() value is written as eight zero-padded hex digits. For example, 42 and 7 give
  // zorv_test_0000002a00000007, so tests running side by side get different schemas.
  std::string name = fmt::format("zorv_test_{:08x}{:08x}", rd(), rd());
  if (auto st = rootStatements(h, p, u, {fmt::format("CREATE DATABASE `{}`", name)}); !st) {
    return fail(st.error().wrap("create test schema"));
  }
  return std::unique_ptr<TestSchema>(new TestSchema(h, p, u, name));
}

// A destructor cannot return a status, so a failed drop is ignored.
TestSchema::~TestSchema() {
  (void)rootStatements(host_, port_, root_, {fmt::format("DROP DATABASE IF EXISTS `{}`", name_)});
}

// If the DROP fails, the CREATE is not sent and the error is wrapped.
Status TestSchema::recreate() const {
  auto st = rootStatements(
      host_, port_, root_,
      {fmt::format("DROP DATABASE IF EXISTS `{}`", name_), fmt::format("CREATE DATABASE `{}`", name_)});
  if (!st) return fail(st.error().wrap("recreate test schema"));
  return ok();
}

DB TestSchema::open(std::shared_ptr<Script> script, PoolLimits limits, const Account& account) const {
  return DB::open(scriptedConnector(mysqlConnector(options(host_, port_, account, name_)), std::move(script)),
                  limits);
}

// Connects as the same root account that create used, with an empty password.
DB TestSchema::admin() const {
  return DB::open(mysqlConnector(options(host_, port_, {root_, ""}, name_)), {2, 2});
}

}  // namespace zorv::database::testing
