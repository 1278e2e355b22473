/*
 * Tests ReadCatalog against a MySQL test schema through a scripted connection whose Script records
 * each sent statement and can inject failures. A second admin connection fills the tables without
 * being recorded. Table-driven cases cover config shapes, ids, modes, credentials and catalog
 * checks. Further tests cover the arguments and key, the row and byte caps, and driver failures at
 * each step. Stored passwords are sealed at run time by a Python oracle, so decryption is checked
 * against an independent AES-GCM implementation.
 */
#include "core/handover/read_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/crypto/python_oracle_test_util.hpp"
#include "core/database/sql.hpp"
#include "core/database/testing/mysql_testbed.hpp"

namespace zorv::handover {
namespace {

using database::Blob;
using database::Value;
using database::testing::Script;
using database::testing::TestSchema;

// Must stay in step with the key the oracle seals under; read() passes it by default, and
// ArgumentsAndKey shows a shorter key fails.
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Passwords sealed by python's cryptography under kKeyHex.
constexpr const char* kSealOracle = R"py(
import base64, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes(range(32))
def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
nonce = os.urandom(12)
sealed = AESGCM(key).encrypt(nonce, "geheim<&>".encode(), None)
print("pw", ("enc:v1:" + b64(nonce) + ":" + b64(sealed[-16:]) + ":" + b64(sealed[:-16])).encode().hex())
)py";

const std::string& sealedPassword() {
  // Runs the oracle once per process; an empty result means no pw line came back, which EdgeCases
  // asserts against before relying on it.
  static const std::string stored = [] {
    auto out = crypto::testing::runPythonOracle(kSealOracle);
    return out.count("pw") ? std::string(out["pw"].begin(), out["pw"].end()) : std::string();
  }();
  return stored;
}

// Stores configs as bytes so that ReadCatalog takes its Blob branch.
Blob blob(std::string_view s) { return Blob{{s.begin(), s.end()}}; }

// held("a") gives {"id":"a","mode":"hold","nodeId":"ns=2;s=a"}; extra is pasted before the closing
// brace and must start with a comma, and the doubled braces are fmt escapes.
std::string held(std::string_view id, std::string_view mode = "hold", std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","mode":"{}","nodeId":"ns=2;s={}"{}}})", id, mode, id, extra);
}

// An empty list gives {"commands":[]}, which yields no leaves.
std::string config(std::initializer_list<std::string> commands) {
  std::string list;
  for (const auto& c : commands) list += (list.empty() ? "" : ",") + c;
  return "{\"commands\":[" + list + "]}";
}

// A config of exactly `size` bytes holding one held command.
std::string paddedConfig(std::string_view id, std::size_t size) {
  std::string head = "{\"commands\":[" + held(id) + "],\"pad\":\"";
  // The 2 subtracted accounts for the closing quote and brace, so size must be at least the head
  // length plus 2; the decoder ignores the pad member.
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

class ReadCatalogTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto s = TestSchema::create();
    ASSERT_TRUE(s) << s.error().text();
    schema = std::move(*s);
    script = std::make_shared<Script>();
    // Only statements sent through db reach script's log; admin's setup statements do not, and the
    // checks on the first and last statement rely on that.
    db.emplace(schema->open(script, {1, 1}));
    admin.emplace(schema->admin());
    // Every column but enabled is nullable, so cases can store NULL ids, connections or configs.
    exec(
        "CREATE TABLE machines (id VARCHAR(255) NULL, connection_id VARCHAR(255) NULL, config_json LONGBLOB "
        "NULL, "
        "enabled INT NOT NULL)");
    exec(
        "CREATE TABLE opcua_connections (id VARCHAR(255) PRIMARY KEY, endpoint_url TEXT NOT NULL, "
        "security_mode TEXT NOT NULL, security_policy TEXT NOT NULL, username TEXT NULL, password TEXT "
        "NULL)");
  }
  void TearDown() override {
    if (db) db->close();
    if (admin) admin->close();
  }

  // A failed ASSERT inside this helper ends only the helper, not the calling test.
  void exec(std::string_view sql, std::vector<Value> args = {}) {
    auto r = admin->exec(Context::background(), sql, args);
    ASSERT_TRUE(r) << r.error().text();
  }
  void machine(Value id, Value connection, Value configJson, std::int64_t enabled = 1) {
    exec("INSERT INTO machines VALUES (?,?,?,?)",
         {std::move(id), std::move(connection), std::move(configJson), enabled});
  }
  // Empty Values insert NULL username and password; the endpoint and security settings are the
  // same for every connection.
  void connection(std::string id, Value user = {}, Value password = {}) {
    exec("INSERT INTO opcua_connections VALUES (?,?,?,?,?,?)",
         {std::move(id), std::string("opc.tcp://plc-1:4840"), std::string("None"), std::string("None"),
          std::move(user), std::move(password)});
  }
  // Clears both tables and the script's failures and log, so each table case sees only its own
  // rows and statements.
  void reset() {
    exec("DELETE FROM machines");
    exec("DELETE FROM opcua_connections");
    script->clearFailures();
    script->clearLog();
  }
  static Value sealedValue() { return sealedPassword(); }
  Result<Catalog> read(std::string_view key = kKeyHex) {
    return ReadCatalog(Context::background(), &*db, key);
  }

  std::unique_ptr<TestSchema> schema;
  std::shared_ptr<Script> script;
  std::optional<database::DB> db;
  std::optional<database::DB> admin;
};

struct ReadCatalogCase {
  const char* label;
  std::function<void(ReadCatalogTest&)> setup;
  const char* error;                               // nullptr: read succeeds
  std::function<void(const Catalog&)> check = {};  // on success
};

TEST_F(ReadCatalogTest, EdgeCases) {
  ASSERT_FALSE(sealedPassword().empty()) << "python3 oracle did not run";
  const ReadCatalogCase cases[] = {
      {"disabled machines and plain writes contribute nothing",
       [](ReadCatalogTest& t) {
         // The disabled machine holds a held command and m2 only a write and a toggle, so no leaf
         // exists and no connection row is needed.
         t.machine("m1", "c1", blob(config({held("a")})), 0);
         t.machine("m2", "c1", blob(config({held("a", "write"), held("b", "toggle")})));
       },
       nullptr, [](const Catalog& c) { EXPECT_FALSE(c.groups.has_value()); }},
      {"enabled 2 counts; leaves grouped by sorted connection id in row order",
       [](ReadCatalogTest& t) {
         // c1 is inserted after c2 yet comes first. Its leaves are m2's, then m3's in row order,
         // with m3's taking the default OFF false, and c2's NULL credentials read as empty
         // strings.
         t.connection("c2");
         t.connection("c1", std::string("op"), t.sealedValue());
         // enabled 2 is included, since the query keeps any nonzero value.
         t.machine("m2", "c1", blob(config({held("b", "pulse", R"(,"offValue":0,"dataType":"Int32")")})), 2);
         t.machine("m1", "c2", blob(config({held("a", "hold-toggle", R"(,"offValue":"x")")})));
         t.machine("m3", "c1", blob(config({held("a")})));
       },
       nullptr,
       [](const Catalog& c) {
         ASSERT_TRUE(c.groups.has_value());
         ASSERT_EQ(c.groups->size(), 2U);
         const auto& g1 = (*c.groups)[0];
         EXPECT_EQ(g1.connection.id, "c1");
         EXPECT_EQ(g1.connection.username, "op");
         EXPECT_EQ(g1.connection.password, "geheim<&>");
         ASSERT_EQ(g1.leaves.size(), 2U);
         EXPECT_EQ(g1.leaves[0].machineId, "m2");
         EXPECT_EQ(g1.leaves[0].dataType, "Int32");
         EXPECT_EQ(g1.leaves[1].offValue.bytes(), "false");
         EXPECT_EQ((*c.groups)[1].connection.password, "");
         EXPECT_EQ((*c.groups)[1].connection.username, "");
       }},
      {"member names in other case; same command id in two machines",
       [](ReadCatalogTest& t) {
         t.connection("c1");
         // Upper-case member names and an unknown member still decode, and both machines may use
         // command id a.
         t.machine("m1", "c1", blob(R"({"Commands":[{"ID":"a","Mode":"hold","NODEID":"i=85","other":1}]})"));
         t.machine("m2", "c1", blob(config({held("a")})));
       },
       nullptr, [](const Catalog& c) { EXPECT_EQ((*c.groups)[0].leaves[0].nodeId, "i=85"); }},
      {"same id twice in one machine, one a write",
       [](ReadCatalogTest& t) {
         // The write's id still counts as a duplicate.
         t.machine("m1", "c1", blob(config({held("a", "write"), held("a")})));
       },
       "original command identity is invalid or duplicated"},
      {"empty command id", [](ReadCatalogTest& t) { t.machine("m1", "c1", blob(config({held("")}))); },
       "original command identity is invalid or duplicated"},
      {"unknown mode", [](ReadCatalogTest& t) { t.machine("m1", "c1", blob(config({held("a", "Hold")}))); },
       "original command mode is not supported by verified handover"},
      {"OFF value null",
       [](ReadCatalogTest& t) {
         t.connection("c1");
         t.machine("m1", "c1", blob(config({held("a", "hold", R"(,"offValue":null)")})));
       },
       "exact original held-command leaf/OFF value required"},
      {"commands null", [](ReadCatalogTest& t) { t.machine("m1", "c1", blob(R"({"commands":null})")); },
       "original machine command configuration is invalid"},
      {"commands an object", [](ReadCatalogTest& t) { t.machine("m1", "c1", blob(R"({"commands":{}})")); },
       "original machine command configuration is invalid"},
      {"commands absent", [](ReadCatalogTest& t) { t.machine("m1", "c1", blob(R"({"x":[]})")); },
       "original machine command configuration is invalid"},
      {"a command not an object",
       [](ReadCatalogTest& t) { t.machine("m1", "c1", blob(R"({"commands":[1]})")); },
       "original machine command configuration is invalid"},
      {"trailing content", [](ReadCatalogTest& t) { t.machine("m1", "c1", blob(R"({"commands":[]} x)")); },
       "original machine command configuration is invalid"},
      {"empty machine id", [](ReadCatalogTest& t) { t.machine("", "c1", blob(config({}))); },
       "bounded original machine configurations required"},
      {"connection id of 161 bytes",
       [](ReadCatalogTest& t) { t.machine("m1", std::string(161, 'c'), blob(config({}))); },
       "bounded original machine configurations required"},
      {"NULL connection id", [](ReadCatalogTest& t) { t.machine("m1", Value{}, blob(config({}))); },
       "original machine configuration unavailable"},
      {"connection missing", [](ReadCatalogTest& t) { t.machine("m1", "c1", blob(config({held("a")}))); },
       "original held-command connection unavailable"},
      {"empty stored password",
       [](ReadCatalogTest& t) {
         // An empty string, unlike NULL, is handed to decryption and refused as a format error.
         t.connection("c1", Value{}, std::string());
         t.machine("m1", "c1", blob(config({held("a")})));
       },
       "unsupported original OPC UA credential format"},
      {"altered password",
       [](ReadCatalogTest& t) {
         // Flips the first character after the last colon, inside the ciphertext field, so
         // decryption must fail authentication.
         std::string stored = sealedPassword();
         auto cut = stored.rfind(':') + 1;
         stored[cut] = stored[cut] == 'A' ? 'Q' : 'A';
         t.connection("c1", Value{}, stored);
         t.machine("m1", "c1", blob(config({held("a")})));
       },
       "original OPC UA credential authentication failed"},
      {"endpoint refused by the catalog check",
       [](ReadCatalogTest& t) {
         // Raw SQL puts user info in the endpoint. The row reads fine with nothing to decrypt, so
         // the error comes from catalog validation.
         t.exec("INSERT INTO opcua_connections VALUES ('c1','opc.tcp://u@h:4840','None','None',NULL,NULL)");
         t.machine("m1", "c1", blob(config({held("a")})));
       },
       "exact original OPC UA connection required"},
  };
  // Every case starts with a read-only transaction. Successes end with COMMIT; failures end with
  // ROLLBACK and an error text that never contains the plaintext password.
  for (const auto& c : cases) {
    reset();
    c.setup(*this);
    auto r = read();
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().text();
      if (c.check) c.check(*r);
      EXPECT_EQ(script->statements().back(), "COMMIT") << c.label;
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error().text(), c.error) << c.label;
      EXPECT_EQ(script->statements().back(), "ROLLBACK") << c.label;
      EXPECT_EQ(r.error().text().find("geheim"), std::string::npos);
    }
    EXPECT_EQ(script->statements().front(), "START TRANSACTION READ ONLY") << c.label;
  }
}

// Both calls fail before begin, so nothing is sent; dropping two hex digits leaves a 31-byte key.
TEST_F(ReadCatalogTest, ArgumentsAndKey) {
  auto r = ReadCatalog(Context::background(), nullptr, kKeyHex);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "reviewed original SQL source required");
  r = read(std::string(kKeyHex).substr(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "original credentials key must encode 32 bytes");
  EXPECT_EQ(script->sentCount(), 0U);
}

TEST_F(ReadCatalogTest, RowAndSizeBounds) {
  std::string rows;
  // 10001 rows with empty command lists go in batches of 1000, the last batch holding only row
  // 10000; deleting that row leaves exactly 10000, which reads successfully.
  for (int i = 0; i < 10001; ++i) {
    rows += fmt::format("{}('m{:05}','c1','{{\"commands\":[]}}',1)", rows.empty() ? "" : ",", i);
    if ((i + 1) % 1000 == 0 || i == 10000) {
      exec("INSERT INTO machines VALUES " + rows);
      rows.clear();
    }
  }
  auto r = read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "bounded original machine configurations required");
  exec("DELETE FROM machines WHERE id = 'm10000'");
  EXPECT_TRUE(read().has_value());

  reset();
  connection("c1");
  // Four configs of a quarter each total exactly 33554432 bytes and pass; making m3 one byte
  // longer brings the total one byte over, and the read fails.
  constexpr std::size_t kQuarter = 33554432 / 4;
  for (int i = 0; i < 4; ++i) machine(fmt::format("m{}", i), "c1", blob(paddedConfig("a", kQuarter)));
  r = read();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ((*r->groups)[0].leaves.size(), 4U);
  exec("UPDATE machines SET config_json = ? WHERE id = 'm3'", {blob(paddedConfig("a", kQuarter + 1))});
  r = read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "bounded original machine configurations required");
}

TEST_F(ReadCatalogTest, ScriptedFailures) {
  // Three machines on c1, so that the row fetches and the connection query are all reached.
  auto fill = [this] {
    reset();
    connection("c1");
    for (int i = 0; i < 3; ++i) machine(fmt::format("m{}", i), "c1", blob(config({held("a")})));
  };
  struct Scripted {
    const char* label;
    std::function<void(Script&)> arrange;
    const char* error;
    const char* last;  // the last statement sent
  };
  // A failed begin returns the driver's own error and sends no ROLLBACK. Later failures, including
  // one on the second row fetch, map to ReadCatalog's messages and end with ROLLBACK, while a
  // failed commit leaves COMMIT last.
  const Scripted cases[] = {
      {"begin", [](Script& s) { s.failOn("START TRANSACTION READ ONLY", Error::msg("begin refused")); },
       "begin refused", "START TRANSACTION READ ONLY"},
      {"query", [](Script& s) { s.failOn(std::string(kMachinesQuery), Error::msg("query refused")); },
       "original held-command catalog unavailable", "ROLLBACK"},
      {"second row fetch",
       [](Script& s) { s.failFetchOn(std::string(kMachinesQuery), 2, Error::msg("connection lost")); },
       "original held-command inventory was interrupted", "ROLLBACK"},
      {"connection query", [](Script& s) { s.failOn(std::string(kConnectionQuery), Error::msg("gone")); },
       "original held-command connection unavailable", "ROLLBACK"},
      {"commit", [](Script& s) { s.failOn("COMMIT", Error::msg("commit refused")); },
       "original catalog snapshot completion failed", "COMMIT"},
  };
  for (const auto& c : cases) {
    fill();
    // Taken before arranging, so that only closes caused by this read are counted.
    int closedBefore = script->closedConnections();
    c.arrange(*script);
    auto r = read();
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().text(), c.error) << c.label;
    EXPECT_EQ(script->statements().back(), c.last) << c.label;
    if (std::string_view(c.last) == "COMMIT") {
      // An unknown commit outcome discards the session, which ends the
      // transaction on the server.
      EXPECT_EQ(script->closedConnections(), closedBefore + 1) << c.label;
    }
  }
}

}  // namespace
}  // namespace zorv::handover
