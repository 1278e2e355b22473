// Opening a MySQL archive: the URL rules without a server, the time-outs
// against a silent listener, and the pool against the test MariaDB server
// (run the tests through scripts/test).

#include "core/security/mysql.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/database/testing/mysql_testbed.hpp"

namespace zorv::security {
namespace {

using database::mysqlErrorNumber;
using database::queryRow;
using database::testing::Script;
using database::testing::TestSchema;

const std::string kSecret(32, 's');
const std::string kBadURL = "valid MySQL URL and signing secret of at least 32 bytes required";
const std::string kTLS = "only verified MySQL TLS is permitted";

Context bg() { return Context::background(); }

TEST(OpenMySQLTest, URLRules) {
  const struct {
    std::string url;
    std::string secret;
    std::string error;  // "" when the URL is taken
  } cases[] = {
      {"mysql://db.example/runtime", kSecret, kBadURL},
      {"mysql://u:hunter2-pw@/runtime", kSecret, kBadURL},
      {"mysql://u:hunter2-pw@db.example", kSecret, kBadURL},
      {"mysql://u:hunter2-pw@db.example/", kSecret, kBadURL},
      {"mysql://u:hunter2-pw@db.example/runtime", std::string(31, 's'), kBadURL},
      {"postgres://u:hunter2-pw@db.example/runtime", kSecret, kBadURL},
      {"mysql:u:hunter2-pw@db.example/runtime", kSecret, kBadURL},
      {"mysql://u:hunter2-pw%zz@db.example/runtime", kSecret, kBadURL},
      {"mysql://u:hunter2-pw@db.example:70000/runtime", kSecret, kBadURL},
      {"mysql://u:hunter2-pw@db.example/runtime?tls=%zz", kSecret, kBadURL},
      {"mysql://u:hunter2-pw@db.example/runtime?tls=false", kSecret, kTLS},
      {"mysql://u:hunter2-pw@db.example/runtime?tls=skip-verify", kSecret, kTLS},
      {"mysql://u:hunter2-pw@db.example/runtime?tls=TRUE", kSecret, kTLS},
      {"mysql://u:hunter2-pw@db.example/runtime?tls=false&tls=true", kSecret, kTLS},
      {"mysql://u:hunter2-pw@db.example/runtime?tls=", kSecret, ""},
      {"mysql://u@db.example/runtime?tls=true&tls=false", kSecret, ""},
  };
  for (const auto& c : cases) {
    auto o = detail::mysqlClientOptions(c.url, c.secret);
    if (c.error.empty()) {
      EXPECT_TRUE(o) << c.url << ": " << o.error().text();
      continue;
    }
    ASSERT_FALSE(o) << c.url;
    EXPECT_EQ(o.error().text(), c.error) << c.url;
    // The refusal comes before any connection, with the same text.
    auto opened = OpenMySQL(bg(), c.url, c.secret);
    ASSERT_FALSE(opened) << c.url;
    EXPECT_EQ(opened.error().text(), c.error) << c.url;
  }
}

TEST(OpenMySQLTest, ClientSettingsOfAURL) {
  const struct {
    std::string url;
    std::string host;
    unsigned port;
    std::string user, password, database;
    bool tls;
  } cases[] = {
      {"mysql://u:p@db.example:3307/runtime?tls=true", "db.example", 3307, "u", "p", "runtime", true},
      {"mysql://u:p@db.example/runtime?tls=", "db.example", 3306, "u", "p", "runtime", false},
      {"mysql://u@db.example/runtime", "db.example", 3306, "u", "", "runtime", false},
      {"mysql://u:p@[::1]/runtime", "::1", 3306, "u", "p", "runtime", false},
      {"mysql://u:p%40ss@127.0.0.1/runtime", "127.0.0.1", 3306, "u", "p@ss", "runtime", false},
      {"MYSQL://r%C3%A9ader:x@h:1/db%5Fa", "h", 1,
       "r\xC3\xA9"
       "ader",
       "x", "db_a", false},
  };
  for (const auto& c : cases) {
    auto o = detail::mysqlClientOptions(c.url, kSecret);
    ASSERT_TRUE(o) << c.url << ": " << o.error().text();
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->port, c.port) << c.url;
    EXPECT_EQ(o->user, c.user) << c.url;
    EXPECT_EQ(o->password, c.password) << c.url;
    EXPECT_EQ(o->database, c.database) << c.url;
    EXPECT_EQ(o->verifiedTLS, c.tls) << c.url;
    EXPECT_EQ(o->initStatements, std::vector<std::string>{"SET time_zone='+00:00'"});
    EXPECT_EQ(o->connectTimeout, std::chrono::seconds(5));
    EXPECT_EQ(o->readTimeout, std::chrono::seconds(8));
    EXPECT_EQ(o->writeTimeout, std::chrono::seconds(8));
    EXPECT_EQ(o->maxAllowedPacket, 67108864u);
  }
}

// A TCP listener on 127.0.0.1 whose connections the kernel accepts and
// nobody ever answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  [[nodiscard]] unsigned port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

TEST(OpenMySQLTest, ASilentServerFailsWithinTheDialTimeout) {
  SilentListener listener;
  const std::string password = "silent-pw-0123";
  auto url = fmt::format("mysql://u:{}@127.0.0.1:{}/runtime", password, listener.port());
  auto start = std::chrono::steady_clock::now();
  auto opened = OpenMySQL(bg(), url, kSecret);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(opened);
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LE(took, std::chrono::seconds(9));
  const Error& err = opened.error();
  EXPECT_TRUE(err.text().starts_with("MySQL authentication store unavailable: ")) << err.text();
  ASSERT_TRUE(err.cause());
  EXPECT_EQ(err.text(), "MySQL authentication store unavailable: " + err.cause()->text());
  EXPECT_TRUE(mysqlErrorNumber(*err.cause())) << "the client's error is kept as the cause";
  EXPECT_EQ(err.text().find(password), std::string::npos);
  EXPECT_EQ(err.text().find(url), std::string::npos);
}

// The test server's address, from the environment scripts/test sets.
struct Server {
  std::string host;
  std::string port;
  std::string user;
  static Server fromEnv() {
    auto get = [](const char* name, const char* fallback) {
      const char* v = std::getenv(name);
      return std::string(v && *v ? v : fallback);
    };
    return {get("ZORV_TEST_MYSQL_HOST", "127.0.0.1"), get("ZORV_TEST_MYSQL_PORT", ""),
            get("ZORV_TEST_MYSQL_USER", "root")};
  }
};

class OpenMySQLServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TestSchema::create();
    ASSERT_TRUE(s) << s.error().text();
    schema = std::move(*s);
    server = Server::fromEnv();
    url = fmt::format("mysql://{}@{}:{}/{}", server.user, server.host, server.port, schema->name());
    script = std::make_shared<Script>();
    hooks.wrap = [s = script](std::unique_ptr<database::Connector> inner) {
      return database::testing::scriptedConnector(std::move(inner), s);
    };
    hooks.monotonicNow = [offset = offset] {
      return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load());
    };
  }
  void TearDown() override {
    if (store && store->DB) store->DB->close();
  }
  void open() {
    auto opened = detail::openMySQL(bg(), url, kSecret, hooks);
    ASSERT_TRUE(opened) << opened.error().text();
    store = std::move(*opened);
  }
  std::string scalar(database::Queryer& q, std::string_view sql) {
    auto row = queryRow(bg(), q, sql);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().text());
    if (!row) return "";
    return database::cellText((*row)[0]).value_or("?");
  }

  std::unique_ptr<TestSchema> schema;
  Server server;
  std::string url;
  std::shared_ptr<Script> script;
  std::shared_ptr<std::atomic<long long>> offset = std::make_shared<std::atomic<long long>>(0);
  detail::PoolHooks hooks;
  std::optional<MySQL> store;
};

TEST_F(OpenMySQLServer, HandleAndSessionSettings) {
  open();
  EXPECT_EQ(store->Secret, std::vector<std::uint8_t>(kSecret.begin(), kSecret.end()));
  EXPECT_TRUE(store->PersistShadows);
  auto first = store->DB->reserve(bg());
  auto second = store->DB->reserve(bg());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(scalar(*second, "SELECT @@session.time_zone"), "+00:00");
}

TEST_F(OpenMySQLServer, AWrongPasswordNeverShowsInTheError) {
  const std::string password = "wrong-pw-98765";
  auto bad =
      fmt::format("mysql://{}:{}@{}:{}/{}", server.user, password, server.host, server.port, schema->name());
  auto opened = OpenMySQL(bg(), bad, kSecret);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().text().starts_with("MySQL authentication store unavailable: Error 1045"))
      << opened.error().text();
  EXPECT_EQ(opened.error().text().find(password), std::string::npos);
  EXPECT_EQ(opened.error().text().find(bad), std::string::npos);
}

TEST_F(OpenMySQLServer, PoolLimitsAndLifetime) {
  open();
  {
    std::vector<database::Lease> leases;
    for (int i = 0; i < 5; ++i) {
      auto l = store->DB->reserve(bg());
      ASSERT_TRUE(l) << l.error().text();
      leases.push_back(std::move(*l));
    }
    auto [ctx, cancel] = bg().withTimeout(std::chrono::milliseconds(200));
    auto sixth = store->DB->reserve(ctx);
    cancel();
    ASSERT_FALSE(sixth);
    EXPECT_TRUE(is(sixth.error(), ErrDeadlineExceeded()));
    EXPECT_EQ(store->DB->openCount(), 5);
  }
  EXPECT_EQ(store->DB->openCount(), 2);
  int closedBefore = script->closedConnections();

  // An idle connection is reused within its lifetime and closed past it.
  script->clearLog();
  EXPECT_EQ(scalar(*store->DB, "SELECT 1"), "1");
  int reused = script->log().back().conn;
  EXPECT_LE(reused, 5);
  offset->store(181);
  EXPECT_EQ(scalar(*store->DB, "SELECT 2"), "2");
  EXPECT_GT(script->closedConnections(), closedBefore);
  EXPECT_GT(script->log().back().conn, 5) << "a new connection, never one past its lifetime";
}

TEST_F(OpenMySQLServer, AnIdleConnectionEndedByTheServerIsReplaced) {
  open();
  std::string id = scalar(*store->DB, "SELECT CONNECTION_ID()");
  int before = script->log().back().conn;
  database::DB admin = schema->admin();
  ASSERT_TRUE(admin.exec(bg(), "KILL " + id));
  // The server closes the session asynchronously; wait (bounded) until it is gone.
  for (int i = 0; i < 200; ++i) {
    auto row = queryRow(bg(), admin, "SELECT COUNT(*) FROM information_schema.processlist WHERE id=" + id);
    if (row && database::cellText((*row)[0]).value_or("") == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  admin.close();
  EXPECT_EQ(scalar(*store->DB, "SELECT 3"), "3");
  EXPECT_NE(script->log().back().conn, before);
}

TEST_F(OpenMySQLServer, AStatementPastTheReadTimeoutFailsAndItsConnectionGoes) {
  open();
  EXPECT_EQ(store->DB->openCount(), 1);
  auto start = std::chrono::steady_clock::now();
  auto row = queryRow(bg(), *store->DB, "SELECT SLEEP(30)");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(row);
  EXPECT_EQ(mysqlErrorNumber(row.error()), 2013u) << row.error().text();
  EXPECT_GE(took, std::chrono::milliseconds(7500));
  EXPECT_LE(took, std::chrono::seconds(12));
  EXPECT_EQ(store->DB->openCount(), 0);
}

}  // namespace
}  // namespace zorv::security
