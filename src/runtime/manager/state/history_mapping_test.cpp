// The history gates on real archives: SQLite files made by the schema's own
// migration, and the test MariaDB server where a MySQL branch exists.

#include "runtime/manager/state/history_mapping.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/database/history.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "core/database/testing/mysql_testbed.hpp"
#include "runtime/manager/boot.hpp"
#include "runtime/manager/releases/install.hpp"
#include "runtime/manager/releases/project_replacement.hpp"
#include "runtime/manager/state/state_mysql.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "runtime/manager/state/state_unix.hpp"
#include "runtime/manager/supervision/frame_policy.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/state_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::TestTree;
using fs::testing::writeFile;
using testing::TestSQLiteState;

// kPassphrase is sixteen repeated characters that build() passes to NewSQLiteState; kSecret,
// thirty-two characters, goes into every MySQL environment below as ZORV_GO_AUTH_SECRET.
const std::string kPassphrase(16, 'p');
const std::string kSecret(32, 's');
// These are the operation-error codes the gates report. outcome() prints the code first, so
// expectations are built as code + ": " + message + " <- " + cause.
const std::string kUnconfirmed = "runtime_history_reader_unconfirmed";
const std::string kUpgrade = "runtime_history_reader_upgrade_required";
const std::string kMigration = "runtime_history_migration_required";
// Readiness with no archive at all reports kPrepareFirst with no cause. Readiness on an archive
// short of the schema reports kMigrateFirst, followed by the cause that was found.
const std::string kPrepareFirst =
    "Preparare esplicitamente l'archivio con backup prima di avviare il Runtime con mapping dello storico.";
const std::string kMigrateFirst =
    "Migrazione dello storico con backup richiesta; avvio rifiutato, dati conservati.";
// A single mapping row is what makes the preserved archive require the history-mapping-v1 reader.
// Archives whose history tables are empty pass any release.
const std::string kMappingRow =
    "INSERT INTO history_mappings_v1(mapping_id,project_id,machine_id,source_kind,source_id,descriptor_json) "
    "VALUES ('m','p','x','signal','s','{}')";
const std::string kNeedsMapping =
    "preserved database requires history-mapping-v1; incompatible rollback reader refused";
// This is the whole chain reported when recipe_combinations was dropped: the gate's own text, then
// SQLite's message, then the driver's.
const std::string kRecipeCheck =
    "incompatible database table recipe_combinations: no such table: recipe_combinations <- no such table: "
    "recipe_combinations <- sqlite error";

// "code: message <- cause <- ...", or "" for success: one string to compare
// the whole outcome of a gate.
std::string outcome(const Status& st) {
  // A passing Status gives the empty string, so an expectation of "" means the gate admitted the
  // release.
  if (st) return "";
  std::string out;
  const Error* e = &st.error();
  // Only the head error contributes its operation code. Every cause adds just its text after " <-
  // ".
  if (e->operationError()) out = e->operationError()->code + ": ";
  out += e->text();
  // The loop follows each optional cause link until one is empty, so the string holds every level
  // in order from outermost to innermost.
  for (const auto* c = &e->cause(); c->has_value(); c = &(*c)->cause()) out += " <- " + (*c)->text();
  return out;
}

// The release has a schema-version-1 sqlite contract and no required features. The fixed default
// name and 64-character digest are what retainedBootScope compares in the readiness test.
Release plainRelease(std::string name = "plain-0123456789abcdef") {
  Release r;
  r.name = std::move(name);
  r.manifestSha256 = std::string(64, 'a');
  r.manifest.buildId = "plain";
  RuntimeContract contract;
  contract.schemaVersion = 1;
  contract.storageProvider = "sqlite";
  r.manifest.runtime = contract;
  return r;
}

// A release whose contract reads and needs the history mappings.
Release historyRelease(std::string name = "hist-0123456789abcdef") {
  Release r = plainRelease(std::move(name));
  // Catalog version 2 must accompany history-mapping-v1. ReaderCheckOnSQLite lowers it to 1 and is
  // refused even on an archive with empty history tables.
  r.manifest.runtime->managerFeatureCatalogVersion = 2;
  r.manifest.runtime->requiredManagerFeatures =
      std::vector<std::string>{"history-mapping-v1", "manager-project-feature-catalog-v2"};
  return r;
}

// The Manager carries only config and state, which is all requirePreservedHistoryReader is given
// to read.
Manager managerWith(const Config& config, std::shared_ptr<StateController> state) {
  Manager m;
  m.config = config;
  m.state = std::move(state);
  return m;
}

// Resetting the optional contract gives a release that declares nothing. On a mapping row it is
// refused exactly like a contract that lacks the feature.
Release withoutContract() {
  Release r = plainRelease();
  r.manifest.runtime.reset();
  return r;
}

class HistoryGates : public ::testing::Test {
 protected:
  void SetUp() override {
    // withRootsUnder places the state and Runtime data roots inside the temporary tree, so each
    // test starts without archives or backups.
    config = testing::withRootsUnder(testing::validConfig(), tree.path());
    // The state root gets data, cache and backups directories. expectReleased later requires cache
    // to be empty.
    for (const char* d : {"data", "cache", "backups"}) sfs::create_directories(config.stateRoot + "/" + d);
    sfs::create_directories(dataDir());
  }

  [[nodiscard]] std::string dataDir() const { return config.runtimeDataRoot + "/data"; }
  // This is the data-root SQLite archive the gates read when the environment names no other
  // backend file.
  [[nodiscard]] std::string archive() const { return dataDir() + "/archive.sqlite"; }

  // A migrated archive, then the statements run on it.
  void makeArchive(const std::vector<std::string>& statements = {}) {
    // The archive starts fully migrated by database::Migrate. The statements then drop tables or
    // add rows to shape each case.
    auto db = database::OpenSQLite(archive(), true);
    ASSERT_TRUE(db) << errorText(db);
    ASSERT_TRUE(database::Migrate(Context::background(), *db));
    db->close();
    // The statements run on a fresh connection after close, so they act on the committed, migrated
    // schema.
    exec(statements);
  }

  void exec(const std::vector<std::string>& statements) {
    auto db = database::OpenSQLite(archive(), false);
    ASSERT_TRUE(db) << errorText(db);
    for (const auto& sql : statements) {
      auto done = db->exec(Context::background(), sql);
      // EXPECT is used rather than ASSERT, so a failing statement is reported with its SQL and the
      // remaining statements still run.
      EXPECT_TRUE(done) << sql << ": " << errorText(done);
    }
    db->close();
  }

  bool hasTable(std::string_view table) {
    auto db = database::OpenSQLite(archive(), false);
    EXPECT_TRUE(db) << errorText(db);
    if (!db) return false;
    // missingRuntimeStorageTable yields true when the table is absent. hasTable therefore negates
    // it, and it also returns false when the check itself failed.
    auto missing = database::missingRuntimeStorageTable(Context::background(), *db, table);
    db->close();
    EXPECT_TRUE(missing) << errorText(missing);
    return missing && !*missing;
  }

  std::shared_ptr<TestSQLiteState> build(BackendEnvironment environment = {}) {
    // The environment picks the backend: empty means the data-root SQLite archive, while a
    // ZORV_GO_DATABASE_URL means MySQL.
    auto state = NewSQLiteState<TestSQLiteState>(kPassphrase, std::move(environment), 0, 0, "", config,
                                                 productionStateNeighbours());
    EXPECT_TRUE(state) << errorText(state);
    if (!state) return nullptr;
    (*state)->clock = [] { return time::Instant::fromUnix(1'800'000'000, 0); };
    return *state;
  }

  TestTree tree;
  Config config;
};

// The demo's road: a release that lists none of the history features passes
// every gate on a fresh tree, on a migrated archive, and on one whose
// history tables are empty or absent.
TEST_F(HistoryGates, ReleaseWithoutHistoryFeaturesPassesEveryGate) {
  const Context bg = Context::background();
  const Release release = plainRelease();
  // This snapshot cannot match any real backup. Passing it where no migration is needed shows that
  // the snapshot is never read.
  const Snapshot bogus{.id = "none", .sha256 = std::string(64, '0'), .schemaVersion = 1};
  struct Case {
    std::string name;
    bool archive;
    std::vector<std::string> statements;
  };
  // The third case drops all five history and internal tables, including recipe_combinations, and
  // a release without history features still passes every gate.
  const std::vector<Case> cases = {
      {"no archive", false, {}},
      {"migrated archive", true, {}},
      {"archive without history tables",
       true,
       {"DROP TABLE history_mappings_v1", "DROP TABLE telemetry_history_v2", "DROP TABLE logger_samples_v2",
        "DROP TABLE runtime_internal_values_v1", "DROP TABLE recipe_combinations"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no archive; remove does nothing when the file is already absent.
    sfs::remove(archive());
    if (c.archive) makeArchive(c.statements);
    auto state = build();
    ASSERT_TRUE(state);
    EXPECT_EQ(outcome(requireHistoryReader(bg, {}, config, release)), "");
    EXPECT_EQ(outcome(requireReadyHistoryReader(bg, {}, config, release)), "");
    EXPECT_EQ(outcome(requirePreservedHistoryReader(bg, managerWith(config, state), release)), "");
    // Nothing to migrate: no snapshot is read and no lock taken.
    auto held = state->operationLock();
    ASSERT_TRUE(held) << errorText(held);
    PrepareResult prepared = prepareHistoryMappings(bg, *state, nullptr, bogus, release);
    (*held)();
    EXPECT_FALSE(prepared.changed);
    EXPECT_EQ(outcome(prepared.status), "");
    // The state's own ValidateChange and Prepare are run only where an archive exists. Prepare
    // gets the same release as current and candidate.
    if (c.archive) {
      EXPECT_EQ(outcome(state->ValidateChange(bg, nullptr, release)), "");
      EXPECT_EQ(outcome(state->Prepare(bg, &release, release, bogus).status), "");
    }
    // No release feature is demanded, whether the archive is missing or its history tables are
    // empty or dropped.
    auto features = preservedHistoryRequirements(bg, {}, config);
    ASSERT_TRUE(features) << errorText(features);
    EXPECT_TRUE(features->empty());
  }
}

// The reader check, one row per way the preserved SQLite archive can be
// found; the outcome is the whole chain, code first.
TEST_F(HistoryGates, ReaderCheckOnSQLite) {
  const Context bg = Context::background();
  Release v1 = historyRelease();
  // v1 lists the history features but keeps catalog version 1, the combination the "catalog
  // version refused" case expects to fail.
  v1.manifest.runtime->managerFeatureCatalogVersion = 1;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Release release;
    BackendEnvironment environment;
    std::string want;
  };
  // Each arrange closure copies its statements, because it runs later inside the loop, after this
  // lambda has returned.
  auto archiveWith = [this](std::vector<std::string> statements) {
    return [this, statements] { makeArchive(statements); };
  };
  // These are the prefixes of refused outcomes: code, operator text, then " <- ". Each case
  // appends the cause it expects.
  const std::string upgrade =
      kUpgrade +
      ": Lo storico conservato richiede un Runtime compatibile con i mapping delle unita. Avvio o rollback "
      "rifiutato: dati e backup conservati. <- ";
  const std::string unconfirmed =
      kUnconfirmed + ": Impossibile verificare la compatibilita dello storico; nessun dato modificato. <- ";
  const std::vector<Case> cases = {
      {"no archive", [] {}, plainRelease(), {}, ""},
      {"empty history tables", archiveWith({}), withoutContract(), {}, ""},
      {"a mapping row, no contract",
       archiveWith({kMappingRow}),
       withoutContract(),
       {},
       upgrade + kNeedsMapping},
      {"a mapping row, a contract without the feature",
       archiveWith({kMappingRow}),
       plainRelease(),
       {},
       upgrade + kNeedsMapping},
      {"a mapping row, a reader", archiveWith({kMappingRow}), historyRelease(), {}, ""},
      {"incomplete history schema",
       archiveWith({kMappingRow, "DROP TABLE logger_samples_v2"}),
       historyRelease(),
       {},
       upgrade + "incomplete history mapping schema; automatic rollback refused"},
      {"catalog version refused",
       archiveWith({}),
       v1,
       {},
       "new guarded writes and history mappings require an explicit signed Manager feature catalog v2 "
       "contract"},
      {"a directory",
       [this] { sfs::create_directory(archive()); },
       plainRelease(),
       {},
       unconfirmed + "read-only SQLite path is not regular"},
      {"a FIFO",
       [this] { ASSERT_EQ(::mkfifo(archive().c_str(), 0600), 0); },
       plainRelease(),
       {},
       unconfirmed + "read-only SQLite path is not regular"},
      {"a link to an archive",
       [this] {
         // A real archive reached through a symlink is refused like a dangling link: the read-only
         // open allows no link in the path.
         makeArchive();
         sfs::rename(archive(), dataDir() + "/real.sqlite");
         sfs::create_symlink(dataDir() + "/real.sqlite", archive());
       },
       plainRelease(),
       {},
       unconfirmed + "read-only SQLite path cannot contain links"},
      {"a dangling link",
       [this] { sfs::create_symlink(dataDir() + "/absent", archive()); },
       plainRelease(),
       {},
       unconfirmed + "read-only SQLite path cannot contain links"},
      {"the backend named another file",
       [this] {
         // A byte-identical copy named through ZORV_GO_SQLITE_FILE is still refused, because it is
         // not the data-root archive.
         makeArchive();
         sfs::copy_file(archive(), dataDir() + "/other.sqlite");
       },
       plainRelease(),
       {{"ZORV_GO_SQLITE_FILE", "OTHER"}},
       unconfirmed + "backend SQLite archive differs from the Runtime data root"},
      {"the backend named the archive in another spelling",
       archiveWith({kMappingRow}),
       plainRelease(),
       {{"ZORV_GO_SQLITE_FILE", "SAME"}},
       upgrade + kNeedsMapping},
      {"an empty file", [this] { writeFile(archive(), "", 0600); }, plainRelease(), {}, ""},
      {"a file of another kind",
       [this] { writeFile(archive(), std::string(4096, 'x'), 0600); },
       plainRelease(),
       {},
       upgrade + "file is not a database <- sqlite error"},
  };
  // Case is taken by copy because the loop rewrites the values of its environment before calling
  // the gate.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also clears the directory case. The sibling files of earlier cases are removed
    // too, so each arrange step starts from an empty data directory.
    sfs::remove_all(archive());
    sfs::remove(dataDir() + "/real.sqlite");
    sfs::remove(dataDir() + "/other.sqlite");
    c.arrange();
    for (auto& [key, value] : c.environment) {
      // OTHER becomes the copy made by its arrange step. SAME becomes the archive path written
      // with a double slash and a ./ segment; that spelling is accepted as the same file, so the
      // gate goes on to the mapping row and refuses the reader.
      if (value == "OTHER") value = dataDir() + "/other.sqlite";
      if (value == "SAME") value = config.runtimeDataRoot + "//data/./archive.sqlite";
    }
    EXPECT_EQ(outcome(requireHistoryReader(bg, c.environment, config, c.release)), c.want);
  }
}

// Readiness of a release that needs the history schema: the archive must
// exist and hold it all, except that the retained boot of this very release
// may find recipe_combinations missing.
TEST_F(HistoryGates, ReadinessOfAReleaseThatNeedsHistory) {
  const Release release = historyRelease();
  // This scope matches the release in all five fields: identity, state root, non-empty operation
  // id, release name and manifest digest. Each case below changes exactly one of them.
  const retainedBootScope scope{.Identity = config.identity,
                                .StateRoot = config.stateRoot,
                                .OperationID = "op-1",
                                .ReleaseName = release.name,
                                .ManifestSHA256 = release.manifestSha256};
  auto within = [](retainedBootScope s) {
    return Context::background().withValue<retainedBootContextKey>(std::move(s));
  };
  const std::string retry = kMigration + ": " + kMigrateFirst + " <- " + kRecipeCheck;

  // With no archive yet, a release needing history is told to prepare first, with no cause. A
  // plain release passes the same check.
  EXPECT_EQ(outcome(requireReadyHistoryReader(within(scope), {}, config, release)),
            kMigration + ": " + kPrepareFirst);
  EXPECT_EQ(outcome(requireReadyHistoryReader(within(scope), {}, config, plainRelease())), "");

  // Both outcomes above were reached before this point, so no archive existed for them. The reader
  // check passes for historyRelease from here on, so only the missing recipe table decides
  // readiness.
  makeArchive({kMappingRow, "DROP TABLE recipe_combinations"});
  struct Case {
    std::string name;
    Context ctx;
    std::string want;
  };
  // Each variant copies the matching scope and changes a single field, so every refusal below
  // comes from that field alone.
  retainedBootScope emptyOperation = scope;
  emptyOperation.OperationID.clear();
  retainedBootScope otherRelease = scope;
  otherRelease.ReleaseName = "other-0123456789abcdef";
  retainedBootScope otherDigest = scope;
  otherDigest.ManifestSHA256 = std::string(64, 'b');
  retainedBootScope otherRoot = scope;
  otherRoot.StateRoot = config.stateRoot + "-other";
  retainedBootScope otherProfile = scope;
  otherProfile.Identity.profileId = "other";
  const std::vector<Case> cases = {
      {"the retained boot of this release", within(scope), ""},
      {"no boot scope", Context::background(), retry},
      {"an empty operation id", within(emptyOperation), retry},
      {"another release", within(otherRelease), retry},
      {"another manifest", within(otherDigest), retry},
      {"another state root", within(otherRoot), retry},
      {"another profile", within(otherProfile), retry},
  };
  for (const Case& c : cases) {
    // Only the exact retained scope admits the missing table. Every other case gets kMigration
    // with kRecipeCheck as its cause.
    EXPECT_EQ(outcome(requireReadyHistoryReader(c.ctx, {}, config, release)), c.want) << c.name;
  }
  // A release that needs no history schema starts on it all the same, once
  // it reads the data.
  exec({"DELETE FROM history_mappings_v1"});
  // With no mapping rows left, a plain release starts even though recipe_combinations is still
  // missing. The schema requirement applies only to releases needing history.
  EXPECT_EQ(outcome(requireReadyHistoryReader(Context::background(), {}, config, plainRelease())), "");
  // The reader check comes first.
  exec({kMappingRow});
  // With a mapping row back, the plain release fails with kUpgrade, so the reader check runs
  // before any schema check.
  EXPECT_EQ(
      findOperationError(requireReadyHistoryReader(Context::background(), {}, config, plainRelease()).error())
          ->code,
      kUpgrade);
  // A recipe_combinations table that lacks line_id is refused for its column, not its absence, and
  // the whole error is wrapped in kMigration.
  exec({"CREATE TABLE recipe_combinations(project_id TEXT)"});
  EXPECT_EQ(outcome(requireReadyHistoryReader(Context::background(), {}, config, release)),
            kMigration + ": " + kMigrateFirst + " <- " +
                "incompatible database: recipe_combinations.line_id missing; automatic destructive migration "
                "refused");
}

// Both state locks can be taken again and no verification scratch is left.
void expectReleased(TestSQLiteState& state, const Config& config) {
  // Taking both locks again proves the preparation released them. Each acquisition returns a
  // release callable, and these are called in reverse order.
  auto operation = state.operationLock();
  ASSERT_TRUE(operation) << errorText(operation);
  auto owner = state.ownerLock();
  ASSERT_TRUE(owner) << errorText(owner);
  (*owner)();
  (*operation)();
  // Any entry left in the cache directory fails the test and names that path.
  for (const auto& e : sfs::directory_iterator(config.stateRoot + "/cache")) ADD_FAILURE() << e.path();
}

// The migration while preparing a change, on a real pre-activation backup:
// each outcome the preparation can have, and the locks and scratch released
// after every one.
TEST_F(HistoryGates, PrepareMigratesAgainstTheVerifiedBackup) {
  const Context bg = Context::background();
  // The candidate needs only runtime-internal-variables-v1, so the table a migration must create
  // is runtime_internal_values_v1.
  Release candidate = plainRelease("next-0123456789abcdef");
  candidate.manifest.runtime->requiredManagerFeatures =
      std::vector<std::string>{"runtime-internal-variables-v1"};
  const Release current = plainRelease();
  const Snapshot bogus{.id = "none", .sha256 = std::string(64, '0'), .schemaVersion = 1};
  const std::string kDropInternal = "DROP TABLE runtime_internal_values_v1";
  makeArchive();
  auto state = build();
  ASSERT_TRUE(state);

  // The whole schema is there: nothing is verified, nothing changes.
  PrepareResult whole = prepareHistoryMappings(bg, *state, &current, bogus, candidate);
  EXPECT_FALSE(whole.changed);
  EXPECT_EQ(outcome(whole.status), "");
  expectReleased(*state, config);

  // A backup of another owner is refused before anything changes.
  exec({kDropInternal});
  // initial is taken with no current release. Preparing with &current against it is refused as
  // another owner's backup, before anything is touched.
  auto initial = state->Snapshot(bg, nullptr);
  ASSERT_TRUE(initial) << errorText(initial);
  PrepareResult foreign = prepareHistoryMappings(bg, *state, &current, *initial, candidate);
  EXPECT_FALSE(foreign.changed);
  EXPECT_EQ(outcome(foreign.status), "history migration backup differs from preserved owner/provider");
  EXPECT_FALSE(hasTable("runtime_internal_values_v1"));
  expectReleased(*state, config);

  // A backup that does not verify is refused the same way.
  PrepareResult unverified = prepareHistoryMappings(bg, *state, nullptr, bogus, candidate);
  EXPECT_FALSE(unverified.changed);
  EXPECT_FALSE(unverified.status);
  EXPECT_FALSE(hasTable("runtime_internal_values_v1"));
  expectReleased(*state, config);

  // A row changed after the backup: the migration began and refused.
  exec(
      {"INSERT INTO production_lines VALUES ('L9','late','','{}','2026-01-01 00:00:00','2026-01-01 "
       "00:00:00')"});
  PrepareResult changed = prepareHistoryMappings(bg, *state, nullptr, *initial, candidate);
  EXPECT_TRUE(changed.changed);
  EXPECT_EQ(outcome(changed.status), "database changed during history backup; migration refused");
  EXPECT_FALSE(hasTable("runtime_internal_values_v1"));
  expectReleased(*state, config);

  // The backup of this very state: the table is created, proven.
  auto fresh = state->Snapshot(bg, &current);
  ASSERT_TRUE(fresh) << errorText(fresh);
  PrepareResult migrated = prepareHistoryMappings(bg, *state, &current, *fresh, candidate);
  EXPECT_TRUE(migrated.changed);
  EXPECT_EQ(outcome(migrated.status), "");
  EXPECT_TRUE(hasTable("runtime_internal_values_v1"));
  expectReleased(*state, config);
}

// What the preparation must hold before it looks at the archive: the state
// locks, a finished restore and a schema a migration may start from.
TEST_F(HistoryGates, PrepareRefusesBeforeTheArchive) {
  const Context bg = Context::background();
  const Release candidate = historyRelease();
  const Snapshot bogus{.id = "none", .sha256 = std::string(64, '0'), .schemaVersion = 1};
  // Dropping logger_samples_v2 leaves the archive short of the schema that historyRelease needs.
  makeArchive({"DROP TABLE logger_samples_v2"});
  auto state = build();
  ASSERT_TRUE(state);
  {
    // Another holder of the owner lock means the Runtime may be running, so the preparation
    // refuses with kRuntimeNotStopped and changes nothing.
    auto owner = state->ownerLock();
    ASSERT_TRUE(owner) << errorText(owner);
    PrepareResult r = prepareHistoryMappings(bg, *state, nullptr, bogus, candidate);
    (*owner)();
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(errorText(r.status).starts_with(kRuntimeNotStopped)) << errorText(r.status);
  }
  {
    // A held operation lock makes the preparation fail with the lock's own error text.
    auto operation = state->operationLock();
    ASSERT_TRUE(operation) << errorText(operation);
    PrepareResult r = prepareHistoryMappings(bg, *state, nullptr, bogus, candidate);
    (*operation)();
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(outcome(r.status), "resource temporarily unavailable");
  }
  // An unfinished restore stops the preparation, and the gate's error is returned as it is.
  state->restoreGate = [] { return fail("restore unfinished"); };
  PrepareResult gated = prepareHistoryMappings(bg, *state, nullptr, bogus, candidate);
  EXPECT_EQ(outcome(gated.status), "restore unfinished");
  state->restoreGate = nullptr;
  // With both locks free and the restore finished, this schema is refused as incomplete: no
  // migration starts from it and nothing changes.
  PrepareResult incomplete = prepareHistoryMappings(bg, *state, nullptr, bogus, candidate);
  EXPECT_FALSE(incomplete.changed);
  EXPECT_EQ(outcome(incomplete.status), "incomplete history mapping schema; automatic rollback refused");
  expectReleased(*state, config);
}

// The environment of a backend on the test server's schema.
BackendEnvironment serverEnvironment(const std::string& schema) {
  const char* host = std::getenv("ZORV_TEST_MYSQL_HOST");
  const char* port = std::getenv("ZORV_TEST_MYSQL_PORT");
  const char* user = std::getenv("ZORV_TEST_MYSQL_USER");
  return {{"ZORV_GO_DATABASE_URL",
           fmt::format("mysql://{}@{}:{}/{}", user && *user ? user : "root",
                       host && *host ? host : "127.0.0.1", port && *port ? port : "3306", schema)},
          {"ZORV_GO_AUTH_SECRET", kSecret}};
}

// kClosedPort points at port 1 on loopback, with a password in the URL. The unwrap test checks
// that neither the password nor the host reaches the outcome text.
const std::string kClosedPassword = "hunter2-secret";
const BackendEnvironment kClosedPort = {
    {"ZORV_GO_DATABASE_URL", "mysql://runtime:" + kClosedPassword + "@127.0.0.1:1/zorv"},
    {"ZORV_GO_AUTH_SECRET", kSecret}};

// A state controller that is neither plain nor one of the Manager's wrappers.
class OpaqueState final : public StateController {
 public:
  // Every method fails. Only the type matters: it is neither a plain controller nor one of the
  // Manager's wrappers.
  PrepareResult Prepare(const Context&, const Release*, const Release&, const manager::Snapshot&) override {
    return {false, fail("opaque")};
  }
  Status Restore(const Context&, const manager::Snapshot&) override { return fail("opaque"); }
  Result<manager::Snapshot> Snapshot(const Context&, const Release*) override { return fail("opaque"); }
  Status ValidateChange(const Context&, const Release*, const Release&) override { return fail("opaque"); }
};

// Whatever wraps the Manager's state controller, the reader check of its
// own release reads the private environment of the plain controller
// beneath: here a MySQL archive nobody serves, so it cannot confirm.
TEST_F(HistoryGates, PreservedReaderUnwrapsEveryStateWrapper) {
  // The plain SQLite state carries a MySQL environment that no server answers, so any check that
  // reaches it cannot confirm.
  auto plain = build(kClosedPort);
  ASSERT_TRUE(plain);
  auto frames = [](std::shared_ptr<StateController> inner) {
    return std::make_shared<framePolicyState>(std::move(inner), framePolicyPlan{});
  };
  auto credentials = [](std::shared_ptr<PlainStateController> inner) {
    return std::make_shared<credentialState>(std::move(inner), std::vector<managerwire::RuntimeCredential>{},
                                             std::string(platform::kRuntimeStoreLabel));
  };
  const Snapshot stored{.id = "s", .sha256 = std::string(64, 'a'), .schemaVersion = 1};
  auto log = std::make_shared<testing::CallLog>();
  // other records calls on a separate tree. In the restoring replacement the check must still
  // reach plain, not other.
  auto other = std::make_shared<testing::RecordingState>(log, tree / "world", config);
  struct Case {
    std::string name;
    std::shared_ptr<StateController> state;
  };
  const std::vector<Case> cases = {
      {"plain", plain},
      {"keep-data replacement", replacementState::keepData(plain)},
      {"restoring replacement of another plain controller",
       replacementState::restoring(other, plain, stored)},
      {"frame policy", frames(plain)},
      {"credentials", credentials(plain)},
      {"all nested",
       frames(replacementState::keepData(frames(replacementState::keepData(credentials(plain)))))},
  };
  const std::string want =
      kUnconfirmed +
      ": Impossibile verificare la compatibilita dello storico; nessun dato modificato. <- "
      "preserved MySQL archive unavailable for reader admission";
  // Every wrapping, even nested several deep, reaches plain's environment and fails identically,
  // without leaking the password or the host.
  for (const Case& c : cases) {
    Status st =
        requirePreservedHistoryReader(Context::background(), managerWith(config, c.state), plainRelease());
    std::string got = outcome(st);
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(got.find(kClosedPassword), std::string::npos);
    EXPECT_EQ(got.find("127.0.0.1"), std::string::npos);
  }
  // A controller of another kind has no private environment: the SQLite
  // archive of the data root, here none, is the preserved one.
  Manager opaque = managerWith(config, frames(std::make_shared<OpaqueState>()));
  // Unwrapping finds no plain controller beneath OpaqueState, so the data-root SQLite path is
  // checked; with no archive there, the release passes.
  EXPECT_EQ(outcome(requirePreservedHistoryReader(Context::background(), opaque, plainRelease())), "");
}

// The MySQL branch on the test server: the opener's refusals, the reader
// check and the readiness check on a real schema.
TEST_F(HistoryGates, GatesOnMariaDB) {
  // The wrap hook routes each MySQL connection the state opens through a scripted connector.
  // Unwrap resets the hook on every exit, including a failed ASSERT.
  auto created = database::testing::TestSchema::create();
  ASSERT_TRUE(created) << errorText(created);
  std::unique_ptr<database::testing::TestSchema> schema = std::move(*created);
  auto script = std::make_shared<database::testing::Script>();
  detail::setStateMySQLWrap([script](std::unique_ptr<database::Connector> inner) {
    return database::testing::scriptedConnector(std::move(inner), script);
  });
  struct Unwrap {
    ~Unwrap() { detail::setStateMySQLWrap(nullptr); }
  } unwrap;
  {
    database::DB db = schema->open(script);
    ASSERT_TRUE(database::Migrate(Context::background(), db));
    db.close();
  }
  const Context bg = Context::background();
  const BackendEnvironment env = serverEnvironment(schema->name());
  const std::string unconfirmed =
      kUnconfirmed + ": Impossibile verificare la compatibilita dello storico; nessun dato modificato. <- ";

  // A migrated schema with no mapping rows admits a plain release, while the unreachable port
  // cannot be confirmed.
  EXPECT_EQ(outcome(requireHistoryReader(bg, env, config, plainRelease())), "");
  EXPECT_EQ(outcome(requireHistoryReader(bg, kClosedPort, config, plainRelease())),
            unconfirmed + "preserved MySQL archive unavailable for reader admission");
  BackendEnvironment malformed = env;
  // A URL without a user is refused as not explicitly private.
  malformed["ZORV_GO_DATABASE_URL"] = "mysql://127.0.0.1/" + schema->name();
  EXPECT_EQ(outcome(requireHistoryReader(bg, malformed, config, plainRelease())),
            unconfirmed + "explicit private MySQL URL required");
  // Appending tls=false is refused as an unsupported TLS option.
  malformed["ZORV_GO_DATABASE_URL"] = env.at("ZORV_GO_DATABASE_URL") + "?tls=false";
  EXPECT_EQ(outcome(requireHistoryReader(bg, malformed, config, plainRelease())),
            unconfirmed + "only verified MySQL TLS option is supported");

  {
    database::DB db = schema->admin();
    // Through the admin connection the schema gains a mapping row and loses recipe_combinations. A
    // plain reader is refused, and history-mapping-v1 becomes the only feature required.
    ASSERT_TRUE(db.exec(bg, kMappingRow));
    ASSERT_TRUE(db.exec(bg, "DROP TABLE recipe_combinations"));
    db.close();
  }
  Status refused = requireHistoryReader(bg, env, config, plainRelease());
  EXPECT_EQ(findOperationError(refused.error())->code, kUpgrade);
  EXPECT_EQ(refused.error().cause()->text(), kNeedsMapping);
  auto features = preservedHistoryRequirements(bg, env, config);
  ASSERT_TRUE(features) << errorText(features);
  EXPECT_EQ(*features, std::vector<std::string>{"history-mapping-v1"});

  const Release release = historyRelease();
  const Context retained =
      bg.withValue<retainedBootContextKey>(retainedBootScope{.Identity = config.identity,
                                                             .StateRoot = config.stateRoot,
                                                             .OperationID = "op-1",
                                                             .ReleaseName = release.name,
                                                             .ManifestSHA256 = release.manifestSha256});
  // The retained boot of this release passes despite the missing recipe table, while a background
  // context gets kMigration. Only the start of its cause is fixed, since the rest is the server's
  // own text.
  EXPECT_EQ(outcome(requireReadyHistoryReader(retained, env, config, release)), "");
  Status ready = requireReadyHistoryReader(bg, env, config, release);
  ASSERT_FALSE(ready);
  EXPECT_EQ(findOperationError(ready.error())->code, kMigration);
  EXPECT_EQ(ready.error().text(), kMigrateFirst);
  EXPECT_TRUE(ready.error().cause()->text().starts_with("incompatible database table recipe_combinations: "))
      << ready.error().cause()->text();
}

// The preparation on the test server: the MySQL archive is migrated against
// its own backup; that backup does not pass for the SQLite archive of the
// same device.
TEST_F(HistoryGates, PrepareOnMariaDB) {
  auto created = database::testing::TestSchema::create();
  ASSERT_TRUE(created) << errorText(created);
  std::unique_ptr<database::testing::TestSchema> schema = std::move(*created);
  {
    database::DB admin = schema->admin();
    ASSERT_TRUE(database::Migrate(Context::background(), admin));
    // The MySQL archive is migrated and then loses runtime_internal_values_v1, the table the
    // candidate needs.
    ASSERT_TRUE(admin.exec(Context::background(), "DROP TABLE runtime_internal_values_v1"));
    admin.close();
  }
  const Context bg = Context::background();
  Release candidate = plainRelease("next-0123456789abcdef");
  candidate.manifest.runtime->requiredManagerFeatures =
      std::vector<std::string>{"runtime-internal-variables-v1"};
  auto state = build(serverEnvironment(schema->name()));
  ASSERT_TRUE(state);
  auto script = std::make_shared<database::testing::Script>();
  // The state's opener is replaced, so every connection it makes goes to the test schema through
  // the scripted connector.
  state->opener = [&](const BackendEnvironment&) -> Result<database::DB> { return schema->open(script); };
  // This backup of the MySQL archive is taken with no current release; both preparations below
  // receive it.
  auto snapshot = state->Snapshot(bg, nullptr);
  ASSERT_TRUE(snapshot) << errorText(snapshot);

  makeArchive({"DROP TABLE runtime_internal_values_v1"});
  auto sqlite = build();
  ASSERT_TRUE(sqlite);
  // The SQLite state lacks the same table, yet the MySQL backup is refused as another owner's or
  // provider's, with nothing changed.
  PrepareResult other = prepareHistoryMappings(bg, *sqlite, nullptr, *snapshot, candidate);
  EXPECT_FALSE(other.changed);
  EXPECT_EQ(outcome(other.status), "history migration backup differs from preserved owner/provider");
  EXPECT_FALSE(hasTable("runtime_internal_values_v1"));

  // The same backup passes for the MySQL state. The migration creates the table, which a new
  // connection then confirms.
  PrepareResult migrated = prepareHistoryMappings(bg, *state, nullptr, *snapshot, candidate);
  EXPECT_TRUE(migrated.changed);
  EXPECT_EQ(outcome(migrated.status), "");
  database::DB db = schema->open(script);
  auto missing = database::missingRuntimeStorageTable(bg, db, "runtime_internal_values_v1");
  db.close();
  ASSERT_TRUE(missing) << errorText(missing);
  EXPECT_FALSE(*missing);
  expectReleased(*state, config);
}

}  // namespace
}  // namespace zorv::manager
