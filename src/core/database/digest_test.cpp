/*
 * Exercises the digest functions on freshly migrated SQLite databases, each in its own temporary
 * directory. The live digests must equal those printed by an independent script. Lists taken
 * before the two newest tables existed must pad and compare equal until those tables gain rows.
 * Every malformed list, floating value or key-less table must be refused with its exact message.
 */
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/database/archive_test_support.hpp"
#include "core/database/digest.hpp"

namespace zorv::database {
namespace {

// Returns everything the command wrote to standard output; a failed popen gives an empty string,
// which then fails the comparison with the digests.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A Fingerprint failure is recorded as a test failure and yields an empty list, which the callers'
// size assertions then stop on.
std::vector<TableDigest> fingerprint(DB& db) {
  auto d = Fingerprint(bg(), db);
  EXPECT_TRUE(d) << d.error().text();
  return d ? *d : std::vector<TableDigest>{};
}

TEST(Digest, SQLiteDigestsEqualAnIndependentScript) {
  TempDir dir;
  DB db = migratedSQLite(dir);
  // Texts that need JSON escaping (quotes, a backslash, a tab) and multi-byte characters; the test
  // requires the script to quote them exactly as appendQuoted does.
  mustExec(db,
           "INSERT INTO auth_permissions(id,code,name) VALUES (9,'a<b','caf\xC3\xA9 "
           "\xE2\x80\xA8'),(10,'c','\"q\"\\\t')");
  mustExec(db, "INSERT INTO auth_groups(id,name) VALUES (1,'g')");
  mustExec(db,
           "INSERT INTO auth_users(id,name,username,email,password,group_id) VALUES (4,'n','u','e','p',1)");
  mustExec(db, "INSERT INTO auth_users_details(user_id,language,data) VALUES (4,NULL,'{}')");
  // A blob, a NULL and date texts in several shapes, some not valid instants, so that each value
  // kind's cell form is compared with the script's.
  mustExec(
      db,
      "INSERT INTO panel_profiles VALUES ('p1','a',0,x'ff41','2024-05-01T12:00:00+02:00','2024-05-01 "
      "10:00:00.000'),"
      "('p2','b',1,NULL,'2024-05-01','2024-02-30 10:00:00'),('p3','c',1,'h','2024-05-01 10:00:00.25Z','x')");
  auto digests = fingerprint(db);
  ASSERT_EQ(digests.size(), 30u);
  std::string tables;
  for (const auto& d : digests) tables += " " + d.table;
  // The script gets the database file and the table names in digest order, and must print one
  // "table rows sha256" line per table, as built below.
  std::string want = run(fmt::format("/usr/bin/python3 {}/digest_oracle.py {}{}", ZORV_DATABASE_TESTDATA,
                                     dir / "a.sqlite", tables));
  std::string have;
  for (const auto& d : digests) have += fmt::format("{} {} {}\n", d.table, d.rows, d.sha256);
  EXPECT_EQ(have, want);
  auto find = [&](std::string_view t) { return *std::ranges::find(digests, t, &TableDigest::table); };
  EXPECT_EQ(find("auth_permissions").rows, 2);
  // auth_users received id 4, so its high-water mark is "4"; users carries no mark at all.
  EXPECT_EQ(find("auth_users").sequenceHighWater, "4");
  EXPECT_EQ(find("users").sequenceHighWater, "");
  // The two DATETIME texts of one instant hash alike.
  mustExec(db, "UPDATE panel_profiles SET updated_at='2024-05-01T12:00:00+02:00' WHERE id='p1'");
  // Index 6 is panel_profiles' position in definition order; the update rewrites a date text as
  // another text of the same instant, so the digest must not change.
  EXPECT_EQ(find("panel_profiles"), fingerprint(db)[6]);
  // The empty mark is left out of the JSON by omitEmpty.
  EXPECT_EQ(json::encode(find("users")),
            R"({"table":"users","rows":0,"sha256":")" + find("users").sha256 + R"("})");
}

TEST(Digest, LegacyEmptyTablesAndPadding) {
  TempDir dir;
  DB db = migratedSQLite(dir);
  auto full = fingerprint(db);
  ASSERT_EQ(full.size(), 30u);
  // The dropped tables become legacy-empty, and their digests must equal those of the created
  // empty tables, both before and after Migrate recreates them.
  mustExec(db, "DROP TABLE recipe_combinations; DROP TABLE runtime_internal_values_v1");
  auto legacy = fingerprint(db);
  EXPECT_EQ(legacy, full);
  ASSERT_TRUE(Migrate(bg(), db));
  EXPECT_EQ(fingerprint(db), full);

  // A stored list from before those tables: its 28 entries pad back to the full list.
  std::vector<TableDigest> stored(full.begin(), full.begin() + 28);
  EXPECT_TRUE(Compare(stored, full));
  EXPECT_EQ(withLegacyEmptyDigests(stored), full);
  EXPECT_TRUE(Compare(std::vector<TableDigest>(full.begin(), full.begin() + 29), full));
  // One row in a padded table makes its digest differ from the legacy-empty one, and this is
  // caught in either comparison direction.
  mustExec(db, "INSERT INTO recipe_combinations VALUES ('p','l','r','i','n',1,'[]')");
  auto changed = fingerprint(db);
  EXPECT_EQ(Compare(stored, changed).error().text(),
            "database verification failed for table recipe_combinations");
  EXPECT_EQ(Compare(changed, full).error().text(),
            "database verification failed for table recipe_combinations");
}

TEST(Digest, ValidateRefusesMalformedLists) {
  TempDir dir;
  DB db = migratedSQLite(dir);
  const auto full = fingerprint(db);
  // Copies the full list and changes only the entry at i.
  auto with = [&](std::size_t i, auto change) {
    auto l = full;
    change(l[i]);
    return l;
  };
  // Position of a table in the full list, for cases that must hit an automatic-key table or a
  // plain one.
  auto index = [&](std::string_view t) {
    return static_cast<std::size_t>(std::ranges::find(full, t, &TableDigest::table) - full.begin());
  };
  const std::size_t logger = index("logger_samples");
  const std::string lossless =
      "lossless sequence evidence missing for logger_samples: canonical nonnegative signed-64 sequence "
      "required";
  struct Case {
    std::string name;
    std::vector<TableDigest> list;
    std::string want;
  };
  std::vector<Case> cases = {
      {"27 entries", std::vector<TableDigest>(full.begin(), full.begin() + 27),
       "database verification table inventory mismatch"},
      {"31 entries",
       [&] {
         auto l = full;
         l.push_back(full[0]);
         return l;
       }(),
       "database verification table inventory mismatch"},
      {"wrong order",
       [&] {
         auto l = full;
         std::swap(l[1], l[2]);
         return l;
       }(),
       "invalid database verification digest"},
      {"negative rows", with(3, [](TableDigest& d) { d.rows = -1; }), "invalid database verification digest"},
      {"63 digits", with(3, [](TableDigest& d) { d.sha256.pop_back(); }),
       "invalid database verification digest"},
      {"upper case", with(3, [](TableDigest& d) { d.sha256 = std::string(64, 'A'); }),
       "invalid database verification checksum"},
      {"not hex", with(3, [](TableDigest& d) { d.sha256 = std::string(64, 'g'); }),
       "invalid database verification checksum"},
      {"leading zero", with(logger, [](TableDigest& d) { d.sequenceHighWater = "07"; }), lossless},
      {"minus", with(logger, [](TableDigest& d) { d.sequenceHighWater = "-1"; }), lossless},
      {"empty", with(logger, [](TableDigest& d) { d.sequenceHighWater = ""; }), lossless},
      {"mark on users", with(index("users"), [](TableDigest& d) { d.sequenceHighWater = "0"; }),
       "unexpected database verification sequence"},
  };
  for (const auto& c : cases) {
    auto st = ValidateDigests(c.list);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
    // Compare validates expected first, and full passes that check, so the malformed side reports
    // the same message.
    EXPECT_EQ(Compare(full, c.list).error().text(), c.want) << c.name;
  }
}

TEST(Digest, RefusesFloatsAndTablesWithoutKey) {
  TempDir dir;
  DB db = migratedSQLite(dir);
  // 1.5 in revision reaches appendCell as a value with no cell form, and the error names that
  // column.
  mustExec(db, "INSERT INTO recipe_combinations VALUES ('p','l','r','i','n',1.5,'[]')");
  auto d = Fingerprint(bg(), db);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "unsupported verification value in recipe_combinations.revision: float64");
  // Recreated without a primary key, the table (now empty) fails in primaryKey before any row is
  // read.
  mustExec(db,
           "DROP TABLE recipe_combinations; CREATE TABLE recipe_combinations (project_id TEXT, line_id TEXT, "
           "recipe_id TEXT, id TEXT, name TEXT, revision INTEGER, choices_json TEXT)");
  d = Fingerprint(bg(), db);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "SQL verification requires a primary key: recipe_combinations");
}

TEST(Digest, IntegerColumnsOfAnSQLiteTable) {
  TempDir dir;
  DB db = migratedSQLite(dir);
  auto cols = sqliteIntegerColumns(bg(), db, "auth_users");
  ASSERT_TRUE(cols) << cols.error().text();
  // Only columns declared INTEGER count; history_alarms has none, which gives an empty set rather
  // than an error.
  EXPECT_EQ(*cols, (std::set<std::string>{"id", "group_id", "erasable", "editable"}));
  cols = sqliteIntegerColumns(bg(), db, "history_alarms");
  ASSERT_TRUE(cols);
  EXPECT_TRUE(cols->empty());
}

}  // namespace
}  // namespace zorv::database
