/*
 * Tests the controller's construction checks and pure helpers, then ValidateChange and Prepare
 * against a real migrated SQLite archive in a temporary tree. StateTree points a valid config's
 * roots into a TestTree and builds controllers whose RecordingStateNeighbours and TestSQLiteState
 * share one CallLog. log->names() shows which gates and database opens ran, and log->failures
 * makes a named step fail. Table-driven tests name each row, so a failed expectation says which
 * case broke.
 */
#include "runtime/manager/state/state_sqlite.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "core/runtimecatalog/catalog.hpp"
#include "runtime/manager/state/history_mapping.hpp"
#include "runtime/manager/state/migration_gate.hpp"
#include "runtime/manager/state/state_unix.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/state_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;
using fs::testing::writeFile;
using testing::CallLog;
using testing::RecordingStateNeighbours;
using testing::TestSQLiteState;

// Exactly the minimum length, so every built controller sits on the lower bound.
const std::string kPassphrase(16, 'p');

// The default schema of 1 gives a contract the controller accepts for the named provider.
Release releaseWith(std::string name, std::string provider, json::Int schema = 1) {
  Release r;
  r.name = std::move(name);
  RuntimeContract contract;
  contract.schemaVersion = schema;
  contract.storageProvider = std::move(provider);
  r.manifest.runtime = contract;
  return r;
}

// Sorted state roots in a private tree; the archive is a migrated SQLite
// file where the backend keeps it.
class StateTree : public ::testing::Test {
 protected:
  // Both data directories exist, but no archive does; tests that need one call migrateArchive.
  void SetUp() override {
    config = testing::withRootsUnder(testing::validConfig(), tree.path());
    std::filesystem::create_directories(config.stateRoot + "/data");
    std::filesystem::create_directories(dataDir());
  }

  [[nodiscard]] std::string dataDir() const { return config.runtimeDataRoot + "/data"; }
  [[nodiscard]] std::string archive() const { return dataDir() + "/archive.sqlite"; }

  void migrateArchive() {
    // Opened with creation enabled, then migrated, giving the full schema that the history checks
    // expect.
    auto db = database::OpenSQLite(archive(), true);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(database::Migrate(Context::background(), *db));
    db->close();
  }

  // Uses a root account, 0/0, and an empty admin URL. It returns null after recording a failure,
  // so callers must assert on the result.
  std::shared_ptr<TestSQLiteState> build(BackendEnvironment environment = {},
                                         std::shared_ptr<StateNeighbours> neighbours = nullptr) {
    if (!neighbours) neighbours = std::make_shared<RecordingStateNeighbours>(log);
    auto state = NewSQLiteState<TestSQLiteState>(kPassphrase, std::move(environment), 0, 0, "", config,
                                                 std::move(neighbours));
    EXPECT_TRUE(state) << errorText(state);
    if (!state) return nullptr;
    (*state)->log = log;
    return *state;
  }

  TestTree tree;
  Config config;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
};

// The Part's order: the first broken rule is the one reported.
TEST(NewSQLiteState, ChecksInOrder) {
  Config good = testing::validConfig();
  // formatVersion 2 breaks the enrollment, production mode forbids the root account, and PATH is
  // an unsupported backend setting.
  Config broken = good;
  broken.formatVersion = 2;
  Config production = good;
  production.mode = "production";
  const BackendEnvironment badEnv{{"PATH", "/bin"}};
  struct Case {
    std::string name;
    std::size_t passphrase;
    Config config;
    BackendEnvironment environment;
    std::uint32_t uid;
    std::uint32_t gid;
    bool neighbours;
    std::string want;
  };
  // Failing rows also break every later rule, so each message proves which check runs first. The
  // 15-byte row breaks every other rule as well, yet reports the passphrase.
  const std::vector<Case> cases = {
      {"16 bytes", 16, good, {}, 0, 0, true, ""},
      {"4096 bytes", 4096, good, {}, 0, 0, true, ""},
      {"15 bytes before everything", 15, broken, badEnv, 0, 7, false,
       "private portable backup passphrase required"},
      {"4097 bytes", 4097, good, {}, 0, 0, true, "private portable backup passphrase required"},
      {"enrollment before environment", 16, broken, badEnv, 0, 7, true,
       "explicit manager mode/project/profile enrollment required"},
      {"environment before account", 16, good, badEnv, 0, 7, true, "unsupported backend environment setting"},
      {"one provider only",
       16,
       good,
       {{"ZORV_GO_SQLITE_FILE", "/a"}, {"ZORV_GO_DATABASE_URL", "mysql://x"}},
       0,
       0,
       true,
       "one backend database provider required"},
      {"half an account", 16, good, {}, 0, 7, true, "complete explicit non-root backend UID/GID required"},
      {"root in production",
       16,
       production,
       {},
       0,
       0,
       true,
       "complete explicit non-root backend UID/GID required"},
      {"backend account", 16, production, {}, 65534, 65534, true, ""},
      {"no gates", 16, good, {}, 0, 0, false, "trusted service/state controllers required"},
  };
  auto log = std::make_shared<CallLog>();
  for (const Case& c : cases) {
    // A false neighbours field passes null, which only the last check refuses.
    auto neighbours = c.neighbours ? std::make_shared<RecordingStateNeighbours>(log) : nullptr;
    auto state = NewSQLiteState<TestSQLiteState>(std::string(c.passphrase, 'x'), c.environment, c.uid, c.gid,
                                                 "mysql://admin@db/x", c.config, neighbours);
    EXPECT_EQ(errorText(state), c.want) << c.name;
    // On success every option is kept exactly as given, including the admin URL that the backend
    // never receives.
    if (state) {
      EXPECT_EQ((*state)->options().Passphrase.size(), c.passphrase) << c.name;
      EXPECT_EQ((*state)->options().UID, c.uid) << c.name;
      EXPECT_EQ((*state)->options().MySQLAdminURL, "mysql://admin@db/x") << c.name;
      EXPECT_EQ((*state)->privateEnvironment(), c.environment) << c.name;
      EXPECT_EQ((*state)->config(), c.config) << c.name;
    }
  }
  // Construction calls no gate, whatever the row.
  EXPECT_TRUE(log->calls.empty());
}

TEST(ValidStateName, PartCases) {
  // A 201-character segment; the rows show it accepted and one character more refused.
  const std::string seg201 = "a" + std::string(200, 'b');
  // Top-level transient names are refused while the same names deeper down pass. "database.gz"
  // under the data prefix is an ordinary data file.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"database.gz", true},
      {"private-environment.json", true},
      {"state/data/a", true},
      {"state/data/sub/app.lock", true},
      {"state/data/opcua-pki/client-key.pem", true},
      {"state/data/a_b.c-d/E9", true},
      {"state/data/" + seg201, true},
      {"state/data/" + seg201 + "c", false},
      {"state/data/app.lock", false},
      {"state/data/runtime-owner.lock", false},
      {"state/data/archive.sqlite-wal", false},
      {"state/data/archive.sqlite-journal", false},
      {"state/data/sub/archive.sqlite-journal", true},
      {"state/data/restart-request.json", false},
      {"state/data/runtime-inventory.json", false},
      {"state/data/x/runtime-inventory.json", false},
      {"state/data/x/runtime-inventory.json.bak", true},
      {"state/data/a//b", false},
      {"state/data/./a", false},
      {"state/data/../a", false},
      {"state/data/a/", false},
      {"state/data/-a", false},
      {"state/data/.hidden", false},
      {"state/data/a\\b", false},
      {"state/data/a b", false},
      {"state/data/é", false},
      {"state/data", false},
      {"state/data/", false},
      {"state/other/a", false},
      {"/state/data/a", false},
      {"State/data/a", false},
      {"database.gz/x", false},
      {"state/data/database.gz", true},
      {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(validStateName(name), want) << name;
}

TEST(DatabaseProvider, OnlyAValueMeansMySQL) {
  // An empty URL equals an absent one, and a SQLite file setting alone does not change the
  // provider.
  EXPECT_EQ(databaseProvider({}), "sqlite");
  EXPECT_EQ(databaseProvider({{"ZORV_GO_DATABASE_URL", ""}}), "sqlite");
  EXPECT_EQ(databaseProvider({{"ZORV_GO_SQLITE_FILE", "/a"}}), "sqlite");
  EXPECT_EQ(databaseProvider({{"ZORV_GO_DATABASE_URL", "mysql://u@h/d"}}), "mysql");
}

TEST(FileHashContext, RegularFilesOnly) {
  // One entry of each kind: a regular file, an empty file, a link, a FIFO, a directory, and below
  // a missing name.
  TestTree t;
  writeFile(t / "file", "abc");
  writeFile(t / "empty", "");
  ASSERT_EQ(::symlink((t / "file").c_str(), (t / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(t / "dir");
  const std::string notRegular = "state entry must be regular, never link/device/socket";
  struct Case {
    std::string name;
    std::string want;
    json::Int bytes;
    std::string sha256;
  };
  // The absent row's text is lstat's own error, which shows that lstat is the first step.
  const std::vector<Case> cases = {
      {"file", "", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"empty", "", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"link", notRegular, 0, ""},
      // Refused without opening, so without waiting for a writer.
      {"fifo", notRegular, 0, ""},
      {"dir", notRegular, 0, ""},
      {"absent", "lstat " + t / "absent" + ": no such file or directory", 0, ""},
  };
  for (const Case& c : cases) {
    // In a child first: a read that waited for a writer would fail the test
    // instead of hanging it.
    EXPECT_EQ(testing::inChild([&] { return fileHashContext(Context::background(), t / c.name) ? 0 : 1; }),
              c.want.empty() ? 0 : 1)
        << c.name;
    // Repeated in the parent for the error text and the exact size and digest.
    auto got = fileHashContext(Context::background(), t / c.name);
    EXPECT_EQ(errorText(got), c.want) << c.name;
    if (got) {
      EXPECT_EQ(*got, (stateFile{c.bytes, c.sha256})) << c.name;
    }
  }
  // A character device is refused like every other non-regular entry.
  auto dev = fileHashContext(Context::background(), "/dev/null");
  EXPECT_EQ(errorText(dev), notRegular);
}

TEST(FileHashContext, CancellationStopsTheRead) {
  TestTree t;
  writeFile(t / "file", std::string(100000, 'x'));
  auto [ctx, cancel] = Context::background().withCancel();
  // Cancelled before the call, so the 100000-byte read stops with the cancellation error rather
  // than a digest.
  cancel();
  auto got = fileHashContext(ctx, t / "file");
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrCanceled()));
}

// The environment, the contracts and the archive of each step, one broken
// at a time: the log shows which gates ran before the refusal.
TEST_F(StateTree, ValidateChangeRunsItsStepsInOrder) {
  migrateArchive();
  const Release sqliteA = releaseWith("A", "sqlite");
  const Release sqliteB = releaseWith("B", "sqlite");
  const std::string composition =
      "explicit matching database provider and schema-1 composition required; unknown migrations refused";
  const std::string transition = "storage/schema transition needs its explicit migration procedure";
  // calls counts how many names from the front of this list ran before the refusal.
  const std::vector<std::string> gates = {"validateMigrationChange", "requireHistoryReader",
                                          "openStateDatabase"};
  Release noContract = sqliteB;
  noContract.manifest.runtime.reset();
  struct Case {
    std::string name;
    BackendEnvironment environment;
    std::optional<Release> current;
    Release candidate;
    std::string failing;  // the gate made to fail, if any
    std::string want;
    std::size_t calls;  // how many of `gates` ran
  };
  // Contract failures stop after the migration gate alone (1 call), because contracts are checked
  // before the history reader. A gate failure stops the list at that gate.
  const std::vector<Case> cases = {
      {"passes", {}, sqliteA, sqliteB, "", "", 3},
      {"first switch", {}, std::nullopt, sqliteB, "", "", 3},
      {"empty URL is SQLite", {{"ZORV_GO_DATABASE_URL", ""}}, sqliteA, sqliteB, "", "", 3},
      {"migration gate", {}, sqliteA, sqliteB, "validateMigrationChange", "gate refused", 1},
      {"no candidate contract", {}, sqliteA, noContract, "", composition, 1},
      {"candidate of the other provider",
       {{"ZORV_GO_DATABASE_URL", "mysql://u@h/d"}},
       sqliteA,
       sqliteB,
       "",
       composition,
       1},
      {"candidate schema 2", {}, sqliteA, releaseWith("B", "sqlite", 2), "", composition, 1},
      {"current of the other provider", {}, releaseWith("A", "mysql"), sqliteB, "", transition, 1},
      {"current without contract", {}, noContract, sqliteB, "", transition, 1},
      {"history reader", {}, sqliteA, sqliteB, "requireHistoryReader", "gate refused", 2},
      {"opening the archive", {}, sqliteA, sqliteB, "openStateDatabase", "gate refused", 3},
  };
  for (const Case& c : cases) {
    log->calls.clear();
    log->failures.clear();
    // Only the named step fails; every other step passes.
    if (!c.failing.empty()) log->failures.emplace(c.failing, Error::msg("gate refused"));
    auto state = build(c.environment);
    ASSERT_TRUE(state);
    Status st = state->ValidateChange(Context::background(), c.current ? &*c.current : nullptr, c.candidate);
    EXPECT_EQ(errorText(st), c.want) << c.name;
    EXPECT_EQ(log->names(), std::vector<std::string>(gates.begin(), gates.begin() + c.calls)) << c.name;
    // Any database handle opened must be closed again on every path.
    if (state->lastDB) {
      EXPECT_EQ(state->lastDB->openCount(), 0) << c.name;
    }
  }
}

// The last step checks the archive's schema for a history migration, and
// the archive is closed also when it refuses.
TEST_F(StateTree, ValidateChangeEndsWithTheHistorySchemaCheck) {
  migrateArchive();
  {
    // Dropping one history table leaves the archive openable, so the refusal comes from the schema
    // check after all three steps.
    auto db = database::OpenSQLite(archive(), false);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(Context::background(), "DROP TABLE logger_samples_v2"));
    db->close();
  }
  auto state = build();
  ASSERT_TRUE(state);
  Status st = state->ValidateChange(Context::background(), nullptr, releaseWith("B", "sqlite"));
  EXPECT_EQ(errorText(st), "incomplete history mapping schema; automatic rollback refused");
  EXPECT_EQ(log->names(), (std::vector<std::string>{"validateMigrationChange", "requireHistoryReader",
                                                    "openStateDatabase"}));
  ASSERT_TRUE(state->lastDB);
  EXPECT_EQ(state->lastDB->openCount(), 0);
}

TEST_F(StateTree, ValidateChangeReadsTheEffectiveEnvironment) {
  migrateArchive();
  auto neighbours = std::make_shared<RecordingStateNeighbours>(log);
  // The environment given at build time is overridden by the file written into the state root.
  auto state = build({{"ZORV_GO_AUTH_SECRET", "private"}}, neighbours);
  ASSERT_TRUE(state);
  writeFile(config.stateRoot + "/data/backend-environment.json", R"({"ZORV_GO_AUTH_SECRET":"restored"})");
  ASSERT_TRUE(state->ValidateChange(Context::background(), nullptr, releaseWith("B", "sqlite")));
  EXPECT_EQ(neighbours->seenEnvironment.at("ZORV_GO_AUTH_SECRET"), "restored");

  // An unsupported setting in that file fails right after the migration gate, before the history
  // reader runs.
  writeFile(config.stateRoot + "/data/backend-environment.json", R"({"PATH":"/bin"})");
  EXPECT_EQ(errorText(state->ValidateChange(Context::background(), nullptr, releaseWith("B", "sqlite"))),
            "unsupported backend environment setting");
  EXPECT_EQ(log->names().back(), "validateMigrationChange");
}

// Validation takes neither lock: it runs while both are held.
TEST_F(StateTree, ValidateChangeTakesNoLock) {
  migrateArchive();
  auto state = build();
  ASSERT_TRUE(state);
  // Both locks are held here; a ValidateChange that tried to take either lock would fail.
  auto operation = state->operationLock();
  ASSERT_TRUE(operation) << errorText(operation);
  auto owner = state->ownerLock();
  ASSERT_TRUE(owner) << errorText(owner);
  EXPECT_TRUE(state->ValidateChange(Context::background(), nullptr, releaseWith("B", "sqlite")));
  (*owner)();
  (*operation)();
}

TEST_F(StateTree, ArchiveMustBeTheOneUnderTheDataRoot) {
  // ZORV_GO_SQLITE_FILE must name the archive under the runtime data root. Clean equivalents pass,
  // while another file or a relative path is refused.
  const std::string differs = "backend SQLite archive differs from the Runtime data root";
  struct Case {
    std::string name;
    std::string file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unset", "", ""},
      {"the same, not clean", config.runtimeDataRoot + "/data/./archive.sqlite", ""},
      {"the same with a trailing slash", config.runtimeDataRoot + "//data/archive.sqlite", ""},
      {"another file", config.runtimeDataRoot + "/data/other.sqlite", differs},
      {"relative", "data/archive.sqlite", differs},
  };
  // Every row runs without the archive and again with it. Validation must never create either
  // file.
  for (bool exists : {false, true}) {
    if (exists) migrateArchive();
    for (const Case& c : cases) {
      log->calls.clear();
      BackendEnvironment env;
      if (!c.file.empty()) env["ZORV_GO_SQLITE_FILE"] = c.file;
      auto state = build(env);
      ASSERT_TRUE(state);
      Status st = state->ValidateChange(Context::background(), nullptr, releaseWith("B", "sqlite"));
      if (!c.want.empty()) {
        EXPECT_EQ(errorText(st), c.want) << c.name;
      } else if (!exists) {
        // Never created: the open of a missing archive fails.
        EXPECT_FALSE(st) << c.name;
      } else {
        EXPECT_TRUE(st) << c.name << ": " << errorText(st);
      }
      EXPECT_EQ(std::filesystem::exists(archive()), exists) << c.name;
      EXPECT_FALSE(std::filesystem::exists(dataDir() + "/other.sqlite")) << c.name;
    }
  }
}

TEST_F(StateTree, PrepareValidatesThenHandsOverToTheHistoryGate) {
  migrateArchive();
  auto neighbours = std::make_shared<RecordingStateNeighbours>(log);
  auto state = build({}, neighbours);
  ASSERT_TRUE(state);
  const Release candidate = releaseWith("B", "sqlite");
  const Snapshot snapshot{.id = "s", .sha256 = std::string(64, 'a'), .schemaVersion = 1};

  // The gate reports a change while failing; Prepare passes both fields of that result through
  // unchanged.
  neighbours->prepareChanges = true;
  log->failures.emplace("prepareHistoryMappings", Error::msg("migration failed"));
  PrepareResult r = state->Prepare(Context::background(), nullptr, candidate, snapshot);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(errorText(r.status), "migration failed");
  EXPECT_EQ(log->names(), (std::vector<std::string>{"validateMigrationChange", "requireHistoryReader",
                                                    "openStateDatabase", "prepareHistoryMappings"}));

  log->calls.clear();
  log->failures.clear();
  // A failing history reader stops Prepare before the database is opened and before the history
  // gate, and no change is reported.
  log->failures.emplace("requireHistoryReader", Error::msg("no reader"));
  r = state->Prepare(Context::background(), nullptr, candidate, snapshot);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(errorText(r.status), "no reader");
  EXPECT_EQ(log->names(), (std::vector<std::string>{"validateMigrationChange", "requireHistoryReader"}));
}

// The production gates in the controller's own order: a release that reads
// what the archive holds passes; history it cannot read is refused before
// the archive is opened read-write; an archive with the whole schema needs
// no migration for any of the three features.
TEST_F(StateTree, ProductionGatesInTheirOrder) {
  migrateArchive();
  // The production gates log nothing, so only the controller's own database open appears.
  auto state = build({}, productionStateNeighbours());
  ASSERT_TRUE(state);
  const Release plain = releaseWith("B", "sqlite");
  Status st = state->ValidateChange(Context::background(), nullptr, plain);
  EXPECT_TRUE(st) << errorText(st);
  EXPECT_EQ(log->names(), std::vector<std::string>{"openStateDatabase"});

  {
    auto db = database::OpenSQLite(archive(), false);
    ASSERT_TRUE(db) << errorText(db);
    // A stored mapping row is history that a plain release cannot read.
    ASSERT_TRUE(
        db->exec(Context::background(),
                 "INSERT INTO history_mappings_v1(mapping_id,project_id,machine_id,source_kind,source_id,"
                 "descriptor_json) VALUES ('m','p','x','signal','s','{}')"));
    db->close();
  }
  log->calls.clear();
  st = state->ValidateChange(Context::background(), nullptr, plain);
  ASSERT_FALSE(st);
  auto op = findOperationError(st.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->code, "runtime_history_reader_upgrade_required");
  // The refusal comes before the database open, so nothing is logged.
  EXPECT_TRUE(log->calls.empty());

  const Snapshot snapshot{.id = "s", .sha256 = std::string(64, 'a'), .schemaVersion = 1};
  Release history = plain;
  // With the full schema already in place, each feature leaves the archive unchanged and succeeds.
  for (const char* feature :
       {"history-mapping-v1", "runtime-internal-variables-v1", "runtime-internal-composites-v1"}) {
    history.manifest.runtime->requiredManagerFeatures = std::vector<std::string>{"other-v1", feature};
    PrepareResult r = prepareHistoryMappings(Context::background(), *state, nullptr, snapshot, history);
    EXPECT_FALSE(r.changed) << feature;
    EXPECT_TRUE(r.status) << feature << ": " << errorText(r.status);
  }
}

// The replacement is the authorization store's, on the handle given: a
// missing panel changes nothing, a present one receives the new catalog.
TEST_F(StateTree, ReplaceRuntimeProjectOnTheGivenArchive) {
  migrateArchive();
  auto state = build();
  ASSERT_TRUE(state);
  // An empty environment selects the default SQLite archive under the data root.
  auto db = state->openStateDatabase(Context::background(), {});
  ASSERT_TRUE(db) << errorText(db);
  runtimecatalog::Catalog catalog;
  catalog.formatVersion = 1;
  catalog.lines.emplace().push_back({.id = "L1", .name = "Line one", .description = ""});
  catalog.machines.emplace().push_back({.id = "M1",
                                        .lineId = "L1",
                                        .name = "Machine",
                                        .moduleType = "press",
                                        .position = 0,
                                        .revision = 1,
                                        .enabled = true});
  auto count = [&] {
    auto row = database::queryRow(Context::background(), *db, "SELECT COUNT(*) FROM production_lines");
    return row ? std::get<std::int64_t>((*row)[0]) : -1;
  };
  const time::Instant now = time::Instant::fromUnix(1765706400);
  // Without a panel row the replacement refuses and writes no production line.
  EXPECT_EQ(errorText(state->ReplaceRuntimeProject(Context::background(), *db, "line.a", now, catalog)),
            "device panel association is unavailable; existing project remains protected");
  EXPECT_EQ(count(), 0);
  ASSERT_TRUE(db->exec(Context::background(),
                       "INSERT INTO panel_profiles(id,name,enrolled,created_at,updated_at) VALUES "
                       "('line.a','Panel',0,'2026-01-01 00:00:00','2026-01-01 00:00:00')"));
  // Once the panel exists, the catalog's single line is stored.
  Status st = state->ReplaceRuntimeProject(Context::background(), *db, "line.a", now, catalog);
  EXPECT_TRUE(st) << errorText(st);
  EXPECT_EQ(count(), 1);
  db->close();
}

// The controller's production gate reads the journal: none passes, and
// whatever cannot be read as one refuses.
TEST_F(StateTree, MigrationGateReadsTheJournal) {
  const std::string journal = config.stateRoot + "/data/initial-migration.json";
  const Release candidate = releaseWith("B", "sqlite");
  auto gates = productionStateNeighbours();
  auto check = [&] {
    return errorText(gates->validateMigrationChange(Context::background(), config, candidate));
  };

  // An absent journal lets the change pass.
  EXPECT_EQ(check(), "");
  // A journal that gives only a phase is refused as invalid.
  writeFile(journal, R"({"phase":"complete"})", 0600);
  EXPECT_EQ(check(), "migration journal identity/inventory invalid");
  std::filesystem::remove(journal);
  // Read without following: a dangling link is no missing journal.
  ASSERT_EQ(::symlink("/nonexistent", journal.c_str()), 0);
  EXPECT_EQ(check(), "regular bounded file required: initial-migration.json");
  std::filesystem::remove(journal);
  // Replacing the data directory with a regular file makes lstat fail, and its error text passes
  // through unchanged.
  std::filesystem::remove_all(config.stateRoot + "/data");
  writeFile(config.stateRoot + "/data", "");
  EXPECT_EQ(check(), "lstat " + journal + ": not a directory");
}

}  // namespace
}  // namespace zorv::manager
