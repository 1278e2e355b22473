/*
 * Checks the automatic-key inventory against the definition, checks the canonical text rules and
 * the completeness of sequence maps, and checks SQLite high-water marks on freshly migrated
 * databases. Each fixture test opens its own migrated SQLite file in a temporary directory. The
 * corruption cases use a separate file per case, so that one broken counter cannot leak into the
 * next case.
 */
#include <gtest/gtest.h>

#include "core/database/schema.hpp"
#include "core/database/sequences.hpp"
#include "core/database/sqlite.hpp"
#include "core/database/test_support.hpp"

namespace zorv::database {
namespace {

// The seven tables whose definitions declare an automatic key, in name order; the inventory test
// expects "id" as the column of each.
const std::vector<std::string> kAutoTables = {"auth_group_permissions", "auth_groups",      "auth_permissions",
                                              "auth_users",             "auth_users_details", "auth_users_tokens",
                                              "logger_samples"};

// The map that a migrated database with no inserts yields, and the starting point for the
// invalid-map cases.
SequenceMap allZero() {
  SequenceMap m;
  for (const auto& t : kAutoTables) m.emplace(t, "0");
  return m;
}

TEST(Sequences, InventoryComesFromTheDefinition) {
  auto inv = automaticColumns();
  ASSERT_TRUE(inv) << inv.error().text();
  std::map<std::string, std::string> want;
  for (const auto& t : kAutoTables) want[t] = "id";
  EXPECT_EQ(*inv, want);
}

TEST(Sequences, CanonicalValues) {
  // The last value is INT64_MAX, the largest value accepted.
  for (std::string_view ok : {"0", "1", "41", "9223372036854775807"}) EXPECT_TRUE(sequenceNumber(ok)) << ok;
  // "9223372036854775808" is INT64_MAX plus one, so it fails to parse. The other entries fail the
  // round-trip rule or the sign check.
  for (std::string_view bad : {"", "00", "01", "+1", "-0", "-1", " 1", "1 ", "9223372036854775808", "1e3", "x"}) {
    auto n = sequenceNumber(bad);
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error().text(), "canonical nonnegative signed-64 sequence required");
  }
}

TEST(Sequences, CompleteSets) {
  EXPECT_TRUE(validateSequences(allZero()));
  auto fewer = allZero();
  fewer.erase("auth_users");
  EXPECT_EQ(validateSequences(fewer).error().text(), "complete automatic key inventory required");
  auto foreign = allZero();
  foreign.erase("auth_users");
  // Keeps the map at its full size, so the failure comes from the per-table check naming
  // auth_users, not from the size check.
  foreign["users"] = "0";
  EXPECT_EQ(validateSequences(foreign).error().text(),
            "invalid sequence for auth_users: canonical nonnegative signed-64 sequence required");
  auto bad = allZero();
  bad["logger_samples"] = "007";
  EXPECT_EQ(validateSequences(bad).error().text(),
            "invalid sequence for logger_samples: canonical nonnegative signed-64 sequence required");
}

class SQLiteSequences : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenSQLite(dir / "archive.sqlite", true);
    ASSERT_TRUE(opened);
    db.emplace(std::move(*opened));
    ASSERT_TRUE(Migrate(bg(), *db));
  }
  TempDir dir;
  std::optional<DB> db;
};

TEST_F(SQLiteSequences, HighWaterMarks) {
  auto m = sequences(bg(), *db, true);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, allZero());  // no sqlite_sequence rows yet
  mustExec(*db, "INSERT INTO auth_groups (name) VALUES ('a'),('b'),('c')");
  mustExec(*db, "DELETE FROM auth_groups WHERE name='c'");
  m = sequences(bg(), *db, true);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["auth_groups"], "3");  // the counter, not the rows
}

TEST_F(SQLiteSequences, InconsistentCountersAreRefused) {
  struct Case {
    std::string sql;
    std::string want;
  };
  // Each SQL text corrupts one invariant. The expected message shows which check of
  // sqliteSequences or sequences catches it first.
  std::vector<Case> cases = {
      {"INSERT INTO auth_groups (id,name) VALUES (5,'a'); UPDATE sqlite_sequence SET seq=4 WHERE name='auth_groups'",
       "sequence below existing IDs: auth_groups"},
      {"INSERT INTO auth_groups (name) VALUES ('a'); UPDATE sqlite_sequence SET seq=-1 WHERE name='auth_groups'",
       "SQLite sequence must be a nonnegative integer"},
      {"INSERT INTO auth_groups (name) VALUES ('a'); UPDATE sqlite_sequence SET seq='x' WHERE name='auth_groups'",
       "SQLite sequence must be a nonnegative integer"},
      {"INSERT INTO sqlite_sequence VALUES ('users', 1)", "invalid SQLite sequence inventory"},
      {"CREATE TABLE extra (id INTEGER PRIMARY KEY AUTOINCREMENT)", "unexpected SQLite automatic key inventory"},
  };
  for (const auto& c : cases) {
    TempDir d;
    auto fresh = OpenSQLite(d / "a.sqlite", true);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(Migrate(bg(), *fresh));
    mustExec(*fresh, c.sql);
    auto m = sequences(bg(), *fresh, true);
    ASSERT_FALSE(m) << c.sql;
    EXPECT_EQ(m.error().text(), c.want);
  }
  // Removes one automatic table, so the AUTOINCREMENT scan finds six tables against the seven
  // defined.
  mustExec(*db, "DROP TABLE auth_permissions");
  auto m = sequences(bg(), *db, true);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "incomplete SQLite automatic key inventory");
}

TEST_F(SQLiteSequences, WritersGoOnWhileASnapshotIsOpen) {
  mustExec(*db, "INSERT INTO auth_groups (name) VALUES ('a')");
  auto snap = beginArchiveSnapshot(bg(), *db);
  ASSERT_TRUE(snap) << snap.error().text();
  // The three-row insert test shows that the counter, not the row count, is reported: after
  // deleting "c" the value stays "3".
  EXPECT_EQ((*snap)->sequenceMap().at("auth_groups"), "1");
  // Another connection writes and commits while the snapshot reads.
  mustExec(*db, "INSERT INTO auth_groups (name) VALUES ('b')");
  // The snapshot's read transaction still sees one row after the other connection has committed
  // the second row.
  EXPECT_EQ(scalar((*snap)->tx(), "SELECT COUNT(*) FROM auth_groups"), "1");
  EXPECT_TRUE((*snap)->commit(bg()));
  (*snap)->close();
  // After commit and close, a pool query sees the writer's row, so the snapshot did not block it.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM auth_groups"), "2");
}

}  // namespace
}  // namespace zorv::database
