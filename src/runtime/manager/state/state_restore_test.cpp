/*
 * Exercises the restore of managed state from a verified archive, for SQLite and for a MySQL
 * shadow schema. The RestoreTree fixture builds a live runtime data tree with a migrated database,
 * makes extracted archives whose inventories and digests match what was written, and drives
 * restoreVerified, Restore and RecoverRestore, then inspects the journal, the trees, the installed
 * backend environment and the gate. Crash tables rerun a restore stopping or failing at each
 * durable filesystem step, recover, and check that the result is either the untouched live state
 * or that of an uninterrupted restore. MySQLRestore adds a live schema on a test server and a
 * scripted connector that can fail chosen statements.
 */
#include "runtime/manager/state/state_restore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/tree.hpp"
#include "base/io/reader.hpp"
#include "core/database/archive.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "core/database/testing/mysql_testbed.hpp"
#include "core/database/testing/scripted_conn.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/state/state_mysql.hpp"
#include "runtime/manager/state/state_unix.hpp"
#include "runtime/manager/state/state_verify.hpp"
#include "tests/support/backup_oracle.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/state_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::slurp;
using fs::testing::TestTree;
using fs::testing::writeFile;
using testing::CallLog;
using testing::RecordingStateNeighbours;
using testing::TestSQLiteState;

// The passphrase each TestSQLiteState is built with; publish seals its archives with the same
// value, so Restore can open only archives made here with it.
const std::string kPassphrase(16, 'p');
// Used as both uid and gid of the backend account; giveToBackend chowns to it and the tests check
// restored entries against it, so the suite asserts that chown to this id succeeds.
constexpr std::uint32_t kBackend = 65534;

// Every entry of a tree, relative path to content ("" for directories,
// "->target" for links).
std::map<std::string, std::string> treeOf(const std::string& root) {
  // A missing root gives an empty map, so a before/after comparison still works when a tree does
  // not exist.
  std::map<std::string, std::string> out;
  if (!sfs::exists(sfs::symlink_status(root))) return out;
  // Default options: a linked subdirectory is recorded as a "->target" entry and never walked, so
  // a link swapped into a tree shows up instead of the tree it points at.
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    std::string rel = sfs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out[rel] = "->" + sfs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "";
    } else {
      out[rel] = slurp(e.path().string());
    }
  }
  return out;
}

// An extracted, verified archive as the restore takes it over: data files,
// the SQL archive of a migrated database and the backend environment, with
// their inventory.
struct ArchiveSpec {
  std::map<std::string, std::string> data;
  BackendEnvironment environment;
  std::string storageProvider;
};

// With every default the archive holds no data files, an empty environment and the SQLite
// provider, as the refusal cases use it.
ArchiveSpec specOf(std::map<std::string, std::string> data = {}, BackendEnvironment environment = {},
                   std::string provider = "") {
  return ArchiveSpec{std::move(data), std::move(environment), std::move(provider)};
}

class RestoreTree : public ::testing::Test {
 protected:
  // Each run starts from a fresh live state: stateRoot/data and cache, a runtime data tree holding
  // old/kept.txt and a migrated archive.sqlite. The "live" marker in kept.txt is how later checks
  // tell whether the pre-restore tree stayed in place or was moved to .previous-state-<id>.
  void SetUp() override {
    config = testing::withRootsUnder(testing::validConfig(), tree.path());
    sfs::create_directories(config.stateRoot + "/data");
    sfs::create_directories(config.stateRoot + "/cache");
    sfs::create_directories(dataDir() + "/old");
    writeFile(dataDir() + "/old/kept.txt", "live");
    auto db = database::OpenSQLite(dataDir() + "/archive.sqlite", true);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(database::Migrate(Context::background(), *db));
    db->close();
    // Handed over last, so the database file written above is owned by the backend like the rest
    // of the live tree.
    giveToBackend(dataDir());
  }

  // lchown changes every entry, links included, without touching what a link points at; the root
  // itself then gets chown and mode 0700, the owner and mode the SQLite restore test expects of
  // the restored data directory.
  void giveToBackend(const std::string& dir) {
    for (const auto& e : sfs::recursive_directory_iterator(dir)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kBackend, kBackend), 0);
    }
    ASSERT_EQ(::chown(dir.c_str(), kBackend, kBackend), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  }

  [[nodiscard]] std::string dataDir() const { return config.runtimeDataRoot + "/data"; }
  [[nodiscard]] std::string stateData(std::string_view name) const {
    return config.stateRoot + "/data/" + std::string(name);
  }

  // Builds the state under test with the backend ids, the given environment and the administration
  // URL (only the MySQL tests pass one); neighbour calls go to log. On failure the expectation
  // records the error and nullptr comes back, which is why callers ASSERT_TRUE the result.
  std::shared_ptr<TestSQLiteState> build(BackendEnvironment environment = {}, std::string admin = "") {
    auto state = NewSQLiteState<TestSQLiteState>(kPassphrase, std::move(environment), kBackend, kBackend,
                                                 std::move(admin), config,
                                                 std::make_shared<RecordingStateNeighbours>(log));
    EXPECT_TRUE(state) << errorText(state);
    return state ? *state : nullptr;
  }

  // The extraction directory of an archive made from spec.
  verifiedRestoreSource extracted(const ArchiveSpec& spec) {
    // The counter gives each extraction and its source database a name of its own, so one test can
    // make several archives under the same tree.
    std::string dir = tree / ("extract-" + std::to_string(++made));
    sfs::create_directories(dir);
    // Every file is written 0600 under state/data, the layout the restore copies from.
    for (const auto& [rel, content] : spec.data) {
      std::string path = dir + "/state/data/" + rel;
      sfs::create_directories(sfs::path(path).parent_path());
      writeFile(path, content, 0600);
    }
    // The archived database is a second, freshly migrated one; ExportVerified writes its dump and
    // returns its table digests, which become source.tables and are what the restored database
    // must fingerprint to.
    std::string source = tree / ("source-" + std::to_string(made) + ".sqlite");
    auto db = database::OpenSQLite(source, true);
    EXPECT_TRUE(db);
    EXPECT_TRUE(database::Migrate(Context::background(), *db));
    io::StringWriter dump;
    auto digests = database::ExportVerified(Context::background(), *db, dump);
    EXPECT_TRUE(digests) << errorText(digests);
    db->close();
    writeFile(dir + "/database.gz", dump.out, 0600);
    // The environment is encoded from the spec, so keys such as ZORV_GO_SQLITE_FILE reach the
    // restore exactly as given.
    writeFile(dir + "/private-environment.json", json::encode(spec.environment, false), 0600);
    verifiedRestoreSource out{
        .directory = dir, .tables = *digests, .files = {}, .storageProvider = spec.storageProvider};
    // The inventory is hashed from the files as written, so it matches the extraction exactly;
    // anything a case adds afterwards, such as a link or a pipe, is outside it.
    for (const char* member : {"database.gz", "private-environment.json"}) {
      out.files[member] = *fileHashContext(Context::background(), dir + "/" + member);
    }
    for (const auto& [rel, content] : spec.data) {
      out.files["state/data/" + rel] = *fileHashContext(Context::background(), dir + "/state/data/" + rel);
    }
    return out;
  }

  // A fixed snapshot reference whose digest of 64 'a' characters matches no file; restoreVerified
  // takes the archive as already verified and records the reference in the journal.
  Snapshot snapshotRef() const {
    return Snapshot{
        .id = "0f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182", .sha256 = std::string(64, 'a'), .schemaVersion = 1};
  }

  // Calls restoreVerified directly with the fixture's durable document writer, so unsealing,
  // verification and the lock checks of Restore are bypassed; tests that need them call
  // state->Restore instead.
  Status restore(TestSQLiteState& state, const verifiedRestoreSource& source) {
    restoreScope scope{state.config(), state.options(), write};
    return restoreVerified(Context::background(), scope, snapshotRef(), source);
  }

  // Any load error fails the test; both that error and a missing journal come back as nullopt, so
  // callers ASSERT or dereference knowing which they expect.
  std::optional<stateRestoreJournal> journal() {
    auto j = loadStateRestore(config);
    EXPECT_TRUE(j) << errorText(j);
    return j ? *j : std::nullopt;
  }

  fs::testing::CrashTable sqliteRestoreTable(TestSQLiteState& state, const verifiedRestoreSource& source,
                                             std::set<std::string>& rows);

  TestTree tree;
  Config config;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  // Every restore and saveRestore in these tests writes its documents durably, the writer the
  // crash tables count steps of.
  DocumentWriter write = writeDocumentDurable;
  int made = 0;
};

TEST_F(RestoreTree, SQLiteRestoreSwapsTreesAndInstallsEnvironment) {
  auto state = build();
  ASSERT_TRUE(state);
  // Three environment keys show how installation treats them: the archived SQLite path is replaced
  // by the live database path, ZORV_GO_ENABLE_HOST_CONTROL does not reach the installed file, and
  // the secret is kept as archived. The 70000-byte file checks that a file past 64 KiB arrives
  // whole.
  ArchiveSpec spec = specOf({{"a.txt", "alpha"}, {"deep/b.bin", std::string(70000, 'b')}},
                            {{"ZORV_GO_SQLITE_FILE", "/elsewhere/x.sqlite"},
                             {"ZORV_GO_ENABLE_HOST_CONTROL", "1"},
                             {"ZORV_GO_AUTH_SECRET", "archived"}});
  verifiedRestoreSource source = extracted(spec);
  ASSERT_TRUE(restore(*state, source)) << errorText(restore(*state, source));

  std::optional<stateRestoreJournal> j = journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->phase, "complete");
  // The journal keeps the inventory of the source as given, and an empty provider marks the SQLite
  // path.
  EXPECT_EQ(j->files, source.files);
  EXPECT_EQ(j->storageProvider, "");
  EXPECT_EQ(slurp(dataDir() + "/a.txt"), "alpha");
  EXPECT_EQ(slurp(dataDir() + "/deep/b.bin"), std::string(70000, 'b'));
  // The old tree is moved aside intact to .previous-state-<id>, and both the previous and the
  // restored environment stay under stateRoot/data named by the same restore id.
  EXPECT_FALSE(sfs::exists(dataDir() + "/old"));
  EXPECT_EQ(slurp(config.runtimeDataRoot + "/.previous-state-" + j->id + "/old/kept.txt"), "live");
  EXPECT_TRUE(sfs::exists(stateData(".previous-environment-" + j->id + ".json")));
  EXPECT_TRUE(sfs::exists(stateData(".restore-environment-" + j->id + ".json")));

  // Every entry is the backend's, the database's side files too.
  struct stat st {};
  // The data directory itself must be the backend's and 0700; the loop below also covers the
  // database's WAL and SHM files, which the restore creates while opening the database.
  ASSERT_EQ(::lstat(dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kBackend);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : sfs::recursive_directory_iterator(dataDir())) {
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kBackend) << e.path();
    EXPECT_EQ(st.st_gid, kBackend) << e.path();
  }

  BackendEnvironment installed;
  ASSERT_TRUE(strictJSON(slurp(stateData("backend-environment.json")), installed));
  // Worked from the archived environment above: SQLITE_FILE becomes dataDir()/archive.sqlite,
  // HOST_CONTROL is gone, AUTH_SECRET stays "archived".
  EXPECT_EQ(installed, (BackendEnvironment{{"ZORV_GO_AUTH_SECRET", "archived"},
                                           {"ZORV_GO_SQLITE_FILE", dataDir() + "/archive.sqlite"}}));
  EXPECT_TRUE(stateRestoreComplete(config));
  auto db = database::OpenSQLite(dataDir() + "/archive.sqlite", false);
  ASSERT_TRUE(db);
  auto digests = database::Fingerprint(Context::background(), *db);
  db->close();
  ASSERT_TRUE(digests);
  // The restored database fingerprints to the digests recorded for the archived one.
  EXPECT_TRUE(database::Compare(source.tables, *digests));
}

TEST_F(RestoreTree, ArchiveWithoutDataFilesRestoresOnlyTheDatabase) {
  auto state = build();
  ASSERT_TRUE(state);
  verifiedRestoreSource source = extracted(specOf({}, {{"ZORV_GO_AUTH_SECRET", "s"}}));
  // With state/ gone the extraction has no data tree at all, matching the empty inventory, and the
  // restore copies nothing but the database.
  sfs::remove_all(source.directory + "/state");
  ASSERT_TRUE(restore(*state, source)) << errorText(restore(*state, source));
  std::map<std::string, std::string> left = treeOf(dataDir());
  // The side files are dropped from the comparison because whether they remain depends on how the
  // database was last closed; only archive.sqlite itself is required, and old/ is gone with the
  // moved-aside tree.
  left.erase("archive.sqlite-wal");
  left.erase("archive.sqlite-shm");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains("archive.sqlite"));
  BackendEnvironment installed;
  ASSERT_TRUE(strictJSON(slurp(stateData("backend-environment.json")), installed));
  // The archived environment had no SQLITE_FILE key, and none is added: installation only keeps
  // the archived secret here.
  EXPECT_EQ(installed, (BackendEnvironment{{"ZORV_GO_AUTH_SECRET", "s"}}));
}

// The database's side files stay where they are: a stale journal at the top
// of the data tree is neither archived nor restored, so the restored
// database is never rolled from it.
TEST_F(RestoreTree, AStaleJournalOfTheDatabaseNeverTravels) {
  struct Case {
    std::string name;
    std::string content;
    std::uint32_t owner;
  };
  // One stale journal is empty and root-owned, the other holds text and is the backend's, so
  // neither ownership nor content lets it into the archive.
  const std::vector<Case> cases = {
      {"empty, as its journal mode leaves it", "", 0},
      {"made by the backend account", "not a journal", kBackend},
  };
  // Snapshot writes its archive under backups, which SetUp does not create.
  sfs::create_directories(config.stateRoot + "/backups");
  const std::string stale = dataDir() + "/archive.sqlite-journal";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = build();
    ASSERT_TRUE(state);
    writeFile(stale, c.content, 0600);
    ASSERT_EQ(::chown(stale.c_str(), c.owner, c.owner), 0);
    // A real snapshot of the live tree, verified by the same check a restore runs; its extraction
    // directory is removed at once, as only its manifest is used.
    auto snap = state->Snapshot(Context::background(), nullptr);
    ASSERT_TRUE(snap) << errorText(snap);
    auto verified = verify(Context::background(), *state, *snap);
    ASSERT_TRUE(verified) << errorText(verified);
    sfs::remove_all(verified->dir);
    EXPECT_FALSE(verified->manifest.files.contains("state/data/archive.sqlite-journal"));

    // Restore goes through the full path: unsealing, verification, locks and the swap.
    Status restored = state->Restore(Context::background(), *snap);
    ASSERT_TRUE(restored) << errorText(restored);
    EXPECT_EQ(journal()->phase, "complete");
    // The stale file was in the live tree, which is moved aside, and the archive carries no copy
    // of it; kept.txt is back because the snapshot was taken of that same live tree.
    EXPECT_FALSE(sfs::exists(stale));
    EXPECT_EQ(slurp(dataDir() + "/old/kept.txt"), "live");
    auto db = database::OpenSQLite(dataDir() + "/archive.sqlite", false);
    ASSERT_TRUE(db);
    auto digests = database::Fingerprint(Context::background(), *db);
    db->close();
    ASSERT_TRUE(digests);
    EXPECT_TRUE(database::Compare(verified->manifest.tables, *digests));
  }
}

// Each case must fail before the journal exists: the whole runtime data root, staged trees
// included, matches the tree taken before the call, and neither the journal nor an installed
// environment appears.
TEST_F(RestoreTree, RefusalsBeforeTheJournalLeaveTheLiveStateAlone) {
  struct Case {
    std::string name;
    BackendEnvironment current;
    ArchiveSpec spec;
    std::function<void(verifiedRestoreSource&)> edit;
    std::string want;
  };
  // The first case is a SQLite archive against a live environment naming a MySQL URL; the second
  // is the reverse. The last changes one table's row count, so the staged database no longer
  // matches its digests; its message is not pinned.
  const std::vector<Case> cases = {
      {"archive of the other provider",
       {{"ZORV_GO_DATABASE_URL", "mysql://runtime@db/live"}},
       specOf(),
       nullptr,
       "cross-provider restore requires an explicit migration"},
      {"mysql archive on sqlite",
       {},
       specOf({}, {}, "mysql"),
       nullptr,
       "cross-provider restore requires an explicit migration"},
      {"a link in the data tree",
       {},
       specOf({{"a", "x"}}),
       [](verifiedRestoreSource& s) { sfs::create_symlink("/etc", s.directory + "/state/data/l"); },
       "symlink in verified state staging tree"},
      {"a pipe in the data tree",
       {},
       specOf({{"a", "x"}}),
       [](verifiedRestoreSource& s) { ::mkfifo((s.directory + "/state/data/p").c_str(), 0600); },
       "regular state staging file required"},
      {"digests of another database",
       {},
       specOf(),
       [](verifiedRestoreSource& s) { s.tables.front().rows = 7; },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = build(c.current);
    ASSERT_TRUE(state);
    verifiedRestoreSource source = extracted(c.spec);
    if (c.edit) c.edit(source);
    auto before = treeOf(config.runtimeDataRoot);
    std::string got = errorText(restore(*state, source));
    EXPECT_FALSE(got.empty());
    // An empty want checks only that some error was reported.
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(treeOf(config.runtimeDataRoot), before);
    EXPECT_FALSE(sfs::exists(stateData("state-restore.json")));
    EXPECT_FALSE(sfs::exists(stateData("backend-environment.json")));
  }
}

// Each added key is "state/data/" plus 200 characters plus an index, 211 to 215 characters, and
// carries a 64-character digest: 4094 of them come to over 1.1 million characters of keys and
// digests alone, past kStateRestoreLimit of 1048576. The digests are never checked, since only the
// encoded size is.
TEST_F(RestoreTree, JournalThatWouldPassItsReadLimitIsRefusedFirst) {
  verifiedRestoreSource source = extracted(specOf());
  // Names of the longest kind, enough of them to pass 1 MiB once written.
  for (int i = 0; i < 4094; ++i) {
    source.files["state/data/" + std::string(200, 'n') + std::to_string(i)] =
        stateFile{.bytes = 1, .sha256 = std::string(64, '0')};
  }
  EXPECT_EQ(errorText(checkRestoreJournalBound(config, source, snapshotRef())),
            "state-restore.json exceeds its read limit");
  verifiedRestoreSource small = extracted(specOf({{"a", "b"}}));
  // A one-file source encodes far below the bound and passes.
  EXPECT_TRUE(checkRestoreJournalBound(config, small, snapshotRef()));
}

// A journal of this enrollment in the given phase, written as the restore
// writes it.
stateRestoreJournal journalIn(const Config& config, std::string phase) {
  // A journal the gate accepts once tables is filled: formatVersion 2, a UUID id, a lower-case
  // 64-character digest, the two mandatory members and the empty SQLite provider. Tables stay
  // empty because the gate refuses a journal without digests, so callers supply real ones.
  stateRestoreJournal j{.formatVersion = 2,
                        .identity = config.identity,
                        .id = "11111111-2222-4333-8444-555555555555",
                        .snapshot = {.id = "0f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182",
                                     .sha256 = std::string(64, 'c'),
                                     .schemaVersion = 1},
                        .phase = std::move(phase),
                        .tables = {},
                        .files = {{"database.gz", {1, std::string(64, '0')}},
                                  {"private-environment.json", {1, std::string(64, '0')}}},
                        .storageProvider = ""};
  return j;
}

TEST_F(RestoreTree, GateAndJournalChecks) {
  // Real digests of a migrated database, since the gate refuses an empty list and these cases need
  // a journal that is valid except for its one edit.
  auto db = database::OpenSQLite(tree / "digests.sqlite", true);
  ASSERT_TRUE(db);
  ASSERT_TRUE(database::Migrate(Context::background(), *db));
  auto digests = database::Fingerprint(Context::background(), *db);
  db->close();
  ASSERT_TRUE(digests);
  auto with = [&](std::string phase, const std::function<void(stateRestoreJournal&)>& edit) {
    stateRestoreJournal j = journalIn(config, std::move(phase));
    j.tables = *digests;
    if (edit) edit(j);
    return json::encode(j, true);
  };
  const std::string interrupted =
      "state restore interrupted; explicit recovery required before Runtime startup";
  const std::string invalid = "state restore journal scope/schema invalid";
  // A workspace record of this enrollment, whose mere presence keeps the gate shut whatever the
  // journal says.
  const std::string workspace = json::encode(
      mysqlRestoreWorkspace{
          .formatVersion = 1, .identity = config.identity, .id = journalIn(config, "").id, .created = false},
      true);
  struct Case {
    std::string name;
    std::optional<std::string> journal;
    std::optional<std::string> workspace;
    std::string want;
  };
  // Only no journal, a complete SQLite journal or a complete MySQL one pass. Every unfinished
  // phase reports the interruption; a workspace record is refused even beside a complete journal;
  // scope and schema faults (another profile, format 1, a non-UUID id, an upper-case digest, a
  // missing member, no digests) share one message; the provider must be empty or "mysql", and the
  // phase one of the four known ones.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, ""},
      {"complete", with("complete", nullptr), std::nullopt, ""},
      {"prepared", with("prepared", nullptr), std::nullopt, interrupted},
      {"old-moved", with("old-moved", nullptr), std::nullopt, interrupted},
      {"new-moved", with("new-moved", nullptr), std::nullopt, interrupted},
      {"a workspace record", with("complete", nullptr), workspace,
       "MySQL restore workspace pending; explicit recovery required"},
      {"a workspace record alone", std::nullopt, workspace,
       "MySQL restore workspace pending; explicit recovery required"},
      {"complete of another profile",
       with("complete", [](stateRestoreJournal& j) { j.identity.profileId = "other"; }), std::nullopt,
       invalid},
      {"format 1", with("complete", [](stateRestoreJournal& j) { j.formatVersion = 1; }), std::nullopt,
       invalid},
      {"restore id not a UUID", with("complete", [](stateRestoreJournal& j) { j.id = "x"; }), std::nullopt,
       invalid},
      {"upper-case archive digest",
       with("complete", [](stateRestoreJournal& j) { j.snapshot.sha256 = std::string(64, 'A'); }),
       std::nullopt, invalid},
      {"one file", with("complete", [](stateRestoreJournal& j) { j.files.erase("database.gz"); }),
       std::nullopt, invalid},
      {"no digests", with("complete", [](stateRestoreJournal& j) { j.tables.clear(); }), std::nullopt,
       invalid},
      {"provider sqlite", with("complete", [](stateRestoreJournal& j) { j.storageProvider = "sqlite"; }),
       std::nullopt, "unsupported restore journal provider"},
      {"provider mysql", with("complete", [](stateRestoreJournal& j) { j.storageProvider = "mysql"; }),
       std::nullopt, ""},
      {"phase paused", with("paused", nullptr), std::nullopt, "state restore journal phase invalid"},
      {"an unknown key", "{\"formatVersion\":2,\"extra\":1}", std::nullopt, "unknown JSON field \"extra\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed first, so each case sees only what it writes.
    sfs::remove(stateData("state-restore.json"));
    sfs::remove(stateData("mysql-restore-workspace.json"));
    if (c.journal) writeFile(stateData("state-restore.json"), *c.journal, 0600);
    if (c.workspace) writeFile(stateData("mysql-restore-workspace.json"), *c.workspace, 0600);
    std::string got = errorText(stateRestoreComplete(config));
    // The strict JSON reader refuses the unknown key; its message text is not pinned.
    if (c.name == "an unknown key") {
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(RestoreTree, RegularDirectoryLooksWithoutFollowing) {
  sfs::create_directories(tree / "dir");
  writeFile(tree / "file", "x");
  sfs::create_directory_symlink(tree / "dir", tree / "link");
  struct Case {
    std::string name;
    bool exists;
    std::string want;
  };
  // A missing path is false without error, a real directory is true; a regular file and a link to
  // a real directory both fail, because the path is examined without following links.
  const std::vector<Case> cases = {
      {"missing", false, ""},
      {"dir", true, ""},
      {"file", false, "state directory is not a real directory"},
      {"link", false, "state directory is not a real directory"},
  };
  for (const Case& c : cases) {
    auto got = regularDirectory(tree / c.name);
    EXPECT_EQ(errorText(got), c.want) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.exists) << c.name;
    }
  }
}

// Source modes are 0644, yet copies come out 0600 and created directories 0700, so the copy sets
// its own modes rather than taking the source's; the empty file "top" is copied too.
TEST_F(RestoreTree, CopyStateDataCopiesRegularTreesOnly) {
  sfs::create_directories(tree / "src/a/b");
  writeFile(tree / "src/a/b/f", "content", 0644);
  writeFile(tree / "src/top", "", 0644);
  sfs::create_directories(tree / "dst");
  auto dst = fs::openDirectory(tree / "dst");
  ASSERT_TRUE(dst);
  ASSERT_TRUE(copyStateData(Context::background(), tree / "src", *dst));
  EXPECT_EQ(treeOf(tree / "dst"), treeOf(tree / "src"));
  struct stat st {};
  ASSERT_EQ(::stat((tree / "dst/a/b/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tree / "dst/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  sfs::create_directories(tree / "empty");
  auto empty = fs::openDirectory(tree / "empty");
  ASSERT_TRUE(empty);
  // A missing source copies nothing and succeeds, leaving the destination empty.
  EXPECT_TRUE(copyStateData(Context::background(), tree / "absent", *empty));
  EXPECT_TRUE(treeOf(tree / "empty").empty());

  // The context is cancelled before the call, so the copy stops with the context's error.
  auto [cancelled, cancel] = Context::background().withCancel();
  cancel();
  sfs::create_directories(tree / "c");
  auto c = fs::openDirectory(tree / "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(errorText(copyStateData(cancelled, tree / "src", *c)), "context canceled");
}

// A link put in place of the new staged directory, right after its
// creation or later while the archive's tree is copied into it, never leads
// the copy or the database's build into the link's target.
TEST_F(RestoreTree, StagedDirectorySwappedForALinkReceivesNothing) {
  struct Row {
    std::string name;
    // The tree hook's path at which the staged directory is swapped.
    std::function<bool(const sfs::path&)> at;
    // Before the handle exists the creation itself is refused, and no
    // journal is written.
    bool beforeHandle;
  };
  // The first row swaps the staged directory the moment it is created, before the restore holds a
  // handle to it, so its creation is refused; the second swaps it when its subdirectory d appears,
  // after the handle was taken, so the copy carries on beneath the handle into the moved-away
  // directory.
  const std::vector<Row> rows = {
      {"at its creation",
       [](const sfs::path& p) { return p.filename().string().starts_with(".restore-state-"); }, true},
      {"during the copy",
       [](const sfs::path& p) {
         return p.filename() == "d" && p.parent_path().filename().string().starts_with(".restore-state-");
       },
       false},
  };
  auto state = build();
  ASSERT_TRUE(state);
  verifiedRestoreSource source = extracted(specOf({{"a.txt", "alpha"}, {"d/b.txt", "beta"}}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with an empty target, no moved-away directory and no journal.
    sfs::remove_all(tree / "target");
    sfs::remove_all(tree / "moved-away");
    sfs::remove(stateData("state-restore.json"));
    sfs::create_directories(tree / "target");
    // The hook renames the real staged directory away and puts a link to target in its place, the
    // same path the restore is working on.
    fs::setTreeHook([&](fs::TreeStep step, const std::string& path) {
      if (step != fs::TreeStep::directoryCreated || !row.at(path)) return;
      sfs::path staged = row.beforeHandle ? sfs::path(path) : sfs::path(path).parent_path();
      sfs::rename(staged, tree / "moved-away");
      sfs::create_directory_symlink(tree / "target", staged);
    });
    Status st = restore(*state, source);
    // The hook is cleared right after the call, before any assertion can leave it installed for
    // later tests.
    fs::setTreeHook(nullptr);
    EXPECT_FALSE(st);
    // Nothing reaches the link's target in either row.
    EXPECT_EQ(treeOf(tree / "target"), (std::map<std::string, std::string>{}));
    if (row.beforeHandle) {
      EXPECT_FALSE(sfs::exists(stateData("state-restore.json")));
    }
    // The links left in the runtime data root are removed so the next row's staged directory is
    // not confused with them.
    for (const auto& e : sfs::directory_iterator(config.runtimeDataRoot)) {
      if (e.is_symlink()) sfs::remove(e.path());
    }
  }
}

TEST_F(RestoreTree, LeftoverStagedTreesAreRemovedWithoutFollowingLinks) {
  // A real leftover with contents, a leftover that is a link to a directory outside the root, and
  // a previous tree, which is not a leftover.
  sfs::create_directories(config.runtimeDataRoot + "/.restore-state-x/deep");
  writeFile(config.runtimeDataRoot + "/.restore-state-x/deep/f", "old");
  sfs::create_directories(tree / "elsewhere");
  writeFile(tree / "elsewhere/keep", "keep");
  sfs::create_directory_symlink(tree / "elsewhere", config.runtimeDataRoot + "/.restore-state-y");
  sfs::create_directories(config.runtimeDataRoot + "/.previous-state-z");
  ASSERT_TRUE(removeRestoreLeftovers(config));
  // Both leftovers are gone: the link itself was removed, its target's file is untouched, and the
  // previous tree and live data remain.
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(config.runtimeDataRoot + "/.restore-state-x")));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(config.runtimeDataRoot + "/.restore-state-y")));
  EXPECT_EQ(slurp(tree / "elsewhere/keep"), "keep");
  EXPECT_TRUE(sfs::exists(config.runtimeDataRoot + "/.previous-state-z"));
  EXPECT_TRUE(sfs::exists(dataDir() + "/old/kept.txt"));
}

// A finished restore wound back by hand to the state a crash leaves at each
// point of the swap; the recovery must reach the finished state again, or
// refuse and move nothing.
TEST_F(RestoreTree, RecoverRestoreResumesEveryPhaseOfTheSwap) {
  auto state = build();
  ASSERT_TRUE(state);
  verifiedRestoreSource source = extracted(specOf({{"a.txt", "alpha"}}, {{"ZORV_GO_AUTH_SECRET", "s"}}));
  const std::string root = config.runtimeDataRoot;
  const std::string installed = stateData("backend-environment.json");
  struct Where {
    std::string staged;
    std::string previous;
  };
  // Rewrites the finished journal with only its phase changed, through the same saveRestore the
  // restore uses.
  auto setPhase = [&](const char* phase) {
    stateRestoreJournal j = *journal();
    restoreScope scope{state->config(), state->options(), write};
    ASSERT_TRUE(saveRestore(scope, j, phase));
  };
  // Undoes the finished swap: the restored tree goes back to the staged path, the previous tree
  // back to data, the installed environment is removed and the phase set to "prepared", the state
  // right after preparation.
  auto toPrepared = [&](const Where& w) {
    sfs::rename(dataDir(), w.staged);
    sfs::rename(w.previous, dataDir());
    sfs::remove(installed);
    setPhase("prepared");
  };
  const std::string prepared = "ambiguous prepared restore state; Runtime remains stopped";
  struct Case {
    std::string name;
    std::function<void(const Where&)> wind;
    std::string want;
  };
  // Two old-moved cases: the live tree already moved aside and the staged tree not yet moved in,
  // or the staged tree already moved in before the phase was saved; recovery must finish from
  // either. The cases that follow break one expectation each and must be refused.
  const std::vector<Case> cases = {
      {"prepared", toPrepared, ""},
      {"old-moved, data moved aside",
       [&](const Where& w) {
         sfs::rename(dataDir(), w.staged);
         sfs::remove(installed);
         setPhase("old-moved");
       },
       ""},
      {"old-moved, staged already moved in",
       [&](const Where&) {
         sfs::remove(installed);
         setPhase("old-moved");
       },
       ""},
      {"new-moved",
       [&](const Where&) {
         sfs::remove(installed);
         setPhase("new-moved");
       },
       ""},
      {"complete", [](const Where&) {}, ""},
      {"prepared with data and previous",
       [&](const Where& w) {
         toPrepared(w);
         sfs::create_directory(w.previous);
       },
       prepared},
      {"prepared with neither",
       [&](const Where& w) {
         toPrepared(w);
         sfs::rename(dataDir(), tree / "aside");
       },
       prepared},
      {"prepared with a link for data",
       [&](const Where& w) {
         toPrepared(w);
         sfs::rename(dataDir(), tree / "aside");
         sfs::create_directory_symlink(tree / "aside", dataDir());
       },
       "state directory is not a real directory"},
      {"old-moved with data and staged",
       [&](const Where& w) {
         sfs::rename(dataDir(), w.staged);
         sfs::create_directory(dataDir());
         ::chown(dataDir().c_str(), kBackend, kBackend);
         ::chmod(dataDir().c_str(), 0700);
         setPhase("old-moved");
       },
       "ambiguous restoring data state; Runtime remains stopped"},
      {"an extra file in the staged tree",
       [&](const Where& w) {
         toPrepared(w);
         writeFile(w.staged + "/extra", "x");
       },
       "unexpected restored state file"},
      {"a changed byte in the staged tree",
       [&](const Where& w) {
         toPrepared(w);
         writeFile(w.staged + "/a.txt", "alphA");
       },
       "restored state file checksum mismatch"},
      {"a file gone from the live tree",
       [&](const Where&) {
         sfs::remove(dataDir() + "/a.txt");
         setPhase("new-moved");
       },
       "restored state file missing"},
      {"a link in the live tree",
       [&](const Where&) {
         sfs::create_symlink("/etc/passwd", dataDir() + "/l");
         setPhase("new-moved");
       },
       "link in restored state"},
  };
  // Each case starts over: the runtime data root and stateRoot/data entries are wiped and SetUp
  // rebuilds the live state, then a real restore finishes before the case winds it back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(root);
    sfs::remove_all(tree / "aside");
    for (const auto& e : sfs::directory_iterator(config.stateRoot + "/data")) sfs::remove_all(e.path());
    SetUp();
    ASSERT_TRUE(restore(*state, source));
    const std::string id = journal()->id;
    // Both paths are named by the restore id read from the finished journal.
    const Where where{root + "/.restore-state-" + id, root + "/.previous-state-" + id};
    const auto finishedData = treeOf(dataDir());
    const std::string finishedEnv = slurp(installed);
    c.wind(where);
    auto before = treeOf(root);
    // RecoverRestore takes the owner lock itself, which leaves runtime-owner.lock in the data
    // directory.
    std::string got = errorText(state->RecoverRestore(Context::background()));
    EXPECT_EQ(got, c.want);
    if (c.want.empty()) {
      EXPECT_EQ(journal()->phase, "complete");
      auto restored = treeOf(dataDir());
      // The lock file is the only entry recovery adds, so it is dropped before comparing with the
      // finished tree.
      restored.erase("runtime-owner.lock");
      EXPECT_EQ(restored, finishedData);
      EXPECT_EQ(slurp(installed), finishedEnv);
      // Recovery must leave the previous tree holding the old live data and no staged tree behind.
      EXPECT_EQ(slurp(where.previous + "/old/kept.txt"), "live");
      EXPECT_FALSE(sfs::exists(where.staged));
      EXPECT_TRUE(stateRestoreComplete(config));
    } else {
      // The recovery's owner lock leaves its lock file behind.
      auto after = treeOf(root);
      // A refused recovery changes nothing but the lock file, from either the before or the after
      // tree.
      after.erase("data/runtime-owner.lock");
      before.erase("data/runtime-owner.lock");
      EXPECT_EQ(after, before);
      EXPECT_FALSE(stateRestoreComplete(config));
    }
  }
}

// The table of a SQLite restore stopped or failed at each durable step. The
// recovery: before the journal, the next restore's clearing of staged trees;
// after it, the gate refuses until the restore's recovery has run. Then
// either nothing changed or the state is that of an uninterrupted restore.
fs::testing::CrashTable RestoreTree::sqliteRestoreTable(TestSQLiteState& state,
                                                        const verifiedRestoreSource& source,
                                                        std::set<std::string>& rows) {
  const std::string interrupted =
      "state restore interrupted; explicit recovery required before Runtime startup";
  RestoreTree& f = *this;
  // trees names what the table compares across runs; operation, recover and check are called per
  // run with the shared fixture, so the table must be used while this test's state and source
  // exist.
  fs::testing::CrashTable table;
  table.trees = {config.stateRoot, config.runtimeDataRoot};
  table.operation = [&f, &state, &source] { return f.restore(state, source); };
  table.recover = [this, &state, interrupted](const fs::testing::CrashRun&) -> Status {
    // No journal means the stop came before it: the next restore's clearing of staged trees is
    // what recovery amounts to then.
    auto j = loadStateRestore(config);
    if (!j) return fail(j.error());
    if (!*j) return removeRestoreLeftovers(config);
    // An unfinished journal must keep the gate shut with the interruption message before recovery
    // runs.
    if ((*j)->phase != "complete") {
      EXPECT_EQ(errorText(stateRestoreComplete(config)), interrupted);
    }
    return state.RecoverRestore(Context::background());
  };
  table.check = [this, &f, &rows](const fs::testing::CrashRun& run) {
    SCOPED_TRACE(fmt::format("stop at step {} ({})", run.n, run.error.value_or("")));
    // After recovery every run must pass the gate and leave no staged tree in the runtime data
    // root.
    EXPECT_TRUE(stateRestoreComplete(config));
    auto j = loadStateRestore(config);
    ASSERT_TRUE(j);
    for (const auto& e : sfs::directory_iterator(config.runtimeDataRoot)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".restore-state-")) << e.path();
    }
    // Without a journal the live tree and the absence of an installed environment show that
    // nothing took effect.
    if (!*j) {
      rows.insert("before the journal");
      EXPECT_EQ(slurp(f.dataDir() + "/old/kept.txt"), "live");
      EXPECT_FALSE(sfs::exists(f.stateData("backend-environment.json")));
      return;
    }
    // A run whose stop point was reached counts as after the journal; one that was not ran to the
    // end and counts as completed.
    rows.insert(run.reached ? "after the journal" : "completed");
    EXPECT_EQ((*j)->phase, "complete");
    EXPECT_EQ(slurp(f.dataDir() + "/a.txt"), "alpha");
    EXPECT_EQ(slurp(f.dataDir() + "/d/b.txt"), "beta");
    EXPECT_EQ(slurp(config.runtimeDataRoot + "/.previous-state-" + (*j)->id + "/old/kept.txt"), "live");
    // The installed environment is the archived one, written as the document writer encodes it
    // with a trailing newline.
    EXPECT_EQ(slurp(f.stateData("backend-environment.json")),
              json::encode(BackendEnvironment{{"ZORV_GO_AUTH_SECRET", "s"}}, true) + "\n");
  };
  return table;
}

// A stop after every durable step of a SQLite restore: before the journal
// the live state is untouched and the next restore clears the staged tree;
// after it the gate refuses until the recovery gives the state of an
// uninterrupted restore.
TEST_F(RestoreTree, CrashAfterEveryStepOfASQLiteRestore) {
  auto state = build();
  ASSERT_TRUE(state);
  const verifiedRestoreSource source =
      extracted(specOf({{"a.txt", "alpha"}, {"d/b.txt", "beta"}}, {{"ZORV_GO_AUTH_SECRET", "s"}}));
  std::set<std::string> rows;
  fs::testing::CrashTable table = sqliteRestoreTable(*state, source, rows);
  // runCopyTable covers every durable step of the SQLite restore; all three row kinds must appear,
  // so the stops span both sides of the journal as well as a run to the end.
  auto steps = fs::testing::runCopyTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  EXPECT_EQ(rows, (std::set<std::string>{"before the journal", "after the journal", "completed"}));
}

// An I/O error at any durable step of a SQLite restore, the journal's
// directory flush after its rename included: the restore reports it, and
// either nothing changed or the recovery finishes the restore. The rows up to
// the journal's rename and those from it on are two tests of one table.
class RestoreIoError : public RestoreTree, public ::testing::WithParamInterface<bool> {};

TEST_P(RestoreIoError, AtEveryStepOfASQLiteRestore) {
  const bool fromTheJournal = GetParam();
  auto state = build();
  ASSERT_TRUE(state);
  const verifiedRestoreSource source =
      extracted(specOf({{"a.txt", "alpha"}, {"d/b.txt", "beta"}}, {{"ZORV_GO_AUTH_SECRET", "s"}}));
  // A copy of the pristine live tree, from which prepare rebuilds the runtime data root before
  // every run.
  const std::string live = tree / "live-template";
  sfs::copy(dataDir(), live, sfs::copy_options::recursive);
  std::set<std::string> rows;
  fs::testing::CrashTable table = sqliteRestoreTable(*state, source, rows);
  table.action = fs::fault::Action::fail;
  // Every run starts from the live template, backend-owned, with stateRoot/data emptied, so no run
  // sees what an earlier failure left.
  table.prepare = [&] {
    sfs::remove_all(config.runtimeDataRoot);
    for (const auto& e : sfs::directory_iterator(config.stateRoot + "/data")) sfs::remove_all(e.path());
    sfs::create_directories(config.runtimeDataRoot);
    sfs::copy(live, dataDir(), sfs::copy_options::recursive);
    giveToBackend(dataDir());
  };
  // Where the journal's rename falls, counted once without a failure.
  table.prepare();
  // With at set to 0 the restore runs once without a fault while every step is recorded.
  auto counted =
      fs::testing::stepsOf({.at = 0, .action = fs::fault::Action::fail, .prefix = {}, .traceFd = -1},
                           [&] { ASSERT_TRUE(restore(*state, source)); });
  ASSERT_TRUE(counted) << counted.error().text();
  // The journal's install is the rename whose destination is state-restore.json; its one-based
  // position splits the table in two.
  auto rename = std::find_if(counted->begin(), counted->end(), [&](const fs::testing::SeenStep& s) {
    return s.step == fs::fault::Step::rename && s.other == stateData("state-restore.json");
  });
  ASSERT_NE(rename, counted->end());
  const auto journalStep = static_cast<std::uint64_t>(rename - counted->begin()) + 1;
  // From the journal on, runs start at that rename, so the rows include runs failing at it and
  // after it; before it, only earlier steps fail, and every such run must leave no journal.
  if (fromTheJournal) {
    table.firstStep = journalStep;
  } else {
    table.lastStep = journalStep - 1;
  }
  auto check = table.check;
  // Every run whose faulted step was reached must surface an error from the restore: an injected
  // I/O failure may not be swallowed.
  table.check = [&](const fs::testing::CrashRun& run) {
    if (run.reached) {
      EXPECT_TRUE(run.error) << "step " << run.n;
    }
    check(run);
  };
  auto steps = fs::testing::runCrashTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  // A failure at the journal's rename leaves no journal, so the row "before the journal" appears
  // in both halves; only the later half can finish or leave a journal.
  if (fromTheJournal) {
    EXPECT_EQ(rows, (std::set<std::string>{"before the journal", "after the journal", "completed"}));
  } else {
    EXPECT_EQ(rows, (std::set<std::string>{"before the journal"}));
  }
}

INSTANTIATE_TEST_SUITE_P(RestoreTree, RestoreIoError, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           // Names the two instances by the half of the table they run.
                           return row.param ? "FromTheJournal" : "BeforeTheJournal";
                         });

// An archive as another writer seals it: the manifest first, then the
// members of an extracted archive, published under its id.
Snapshot publish(const Config& config, const verifiedRestoreSource& source, const std::string& id) {
  // The manifest takes the source's inventory, digests and provider, so an archive published here
  // verifies against the extraction it came from.
  stateManifest m{.formatVersion = 2,
                  .kind = "zorv-managed-state",
                  .projectId = config.identity.projectId,
                  .profileId = config.identity.profileId,
                  .snapshotId = id,
                  .sourceBuildId = "initial",
                  .createdAt = "2026-12-15T04:00:00Z",
                  .schemaVersion = 1,
                  .storageProvider = source.storageProvider,
                  .files = source.files,
                  .tables = source.tables};
  // manifest.json is the first member, followed by each inventoried member read back from the
  // extraction, all regular 0600 files.
  std::vector<zorv::testing::TarEntry> entries = {{.name = "manifest.json",
                                                   .content = encodeStateManifest(m),
                                                   .type = '0',
                                                   .linkName = "",
                                                   .mode = 0600}};
  for (const auto& [member, recorded] : source.files) {
    entries.push_back({.name = member,
                       .content = slurp(source.directory + "/" + member),
                       .type = '0',
                       .linkName = "",
                       .mode = 0600});
  }
  std::string sealed = zorv::testing::oracleSeal(
      zorv::testing::pythonTar(entries, zorv::testing::TarFormat::Ustar), kPassphrase);
  sfs::create_directories(config.stateRoot + "/backups");
  writeFile(config.stateRoot + "/backups/" + id + ".zorvstate", sealed, 0600);
  // The reference's digest is the hex SHA-256 of the sealed bytes as written, so it matches the
  // file in backups.
  return Snapshot{.id = id, .sha256 = encoding::hexEncode(crypto::sha256(sealed)), .schemaVersion = 1};
}

TEST_F(RestoreTree, RestoreVerifiesThePublishedArchiveUnderBothLocks) {
  auto state = build();
  ASSERT_TRUE(state);
  verifiedRestoreSource source = extracted(specOf({{"a.txt", "alpha"}}, {{"ZORV_GO_AUTH_SECRET", "s"}}));
  Snapshot ref = publish(config, source, "0f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182");
  // Two leftovers, one a link to a directory outside the root, that a successful Restore must
  // clear without following.
  sfs::create_directories(config.runtimeDataRoot + "/.restore-state-x/deep");
  sfs::create_directories(tree / "elsewhere");
  writeFile(tree / "elsewhere/keep", "keep");
  sfs::create_directory_symlink(tree / "elsewhere", config.runtimeDataRoot + "/.restore-state-y");
  const std::string completeJournal = json::encode(journalIn(config, "complete"), true);

  {
    // Held locks and a pending journal refuse before anything is read.
    zorv::testing::LockHolder operation(stateData("state-operation.lock"));
    EXPECT_FALSE(state->Restore(Context::background(), ref));
  }
  {
    zorv::testing::LockHolder owner(dataDir() + "/runtime-owner.lock");
    // A held owner lock means the Runtime is running, and the restore refuses with
    // kRuntimeNotStopped.
    EXPECT_EQ(errorText(state->Restore(Context::background(), ref)), std::string(kRuntimeNotStopped));
  }
  // An unfinished journal refuses the restore before leftovers are cleared, as the link still
  // standing shows.
  stateRestoreJournal pending = journalIn(config, "old-moved");
  pending.tables = source.tables;
  writeFile(stateData("state-restore.json"), json::encode(pending, true), 0600);
  EXPECT_EQ(errorText(state->Restore(Context::background(), ref)),
            "state restore interrupted; explicit recovery required before Runtime startup");
  EXPECT_TRUE(sfs::exists(sfs::symlink_status(config.runtimeDataRoot + "/.restore-state-y")));
  sfs::remove(stateData("state-restore.json"));

  Status st = state->Restore(Context::background(), ref);
  ASSERT_TRUE(st) << errorText(st);
  EXPECT_EQ(journal()->phase, "complete");
  // The journal records the reference given to Restore, not anything taken from the archive.
  EXPECT_EQ(journal()->snapshot, ref);
  EXPECT_EQ(slurp(dataDir() + "/a.txt"), "alpha");
  // After success both leftovers are gone, the link's target keeps its file, and the extraction
  // under cache is removed.
  EXPECT_FALSE(sfs::exists(config.runtimeDataRoot + "/.restore-state-x"));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(config.runtimeDataRoot + "/.restore-state-y")));
  EXPECT_EQ(slurp(tree / "elsewhere/keep"), "keep");
  // The extraction is gone with the restore.
  EXPECT_TRUE(treeOf(config.stateRoot + "/cache").empty());
  (void)completeJournal;
}

// A manifest within its own bound whose journal would not be: refused right
// after verification, nothing written and the old journal kept byte for byte.
TEST_F(RestoreTree, RestoreRefusesAJournalPastItsReadLimit) {
  auto state = build();
  ASSERT_TRUE(state);
  std::map<std::string, std::string> files;
  // 4094 empty files, each keyed by a 156-character path under a 140-character directory.
  const std::string dir = std::string(140, 'd');
  for (int i = 0; i < 4094; ++i) files[dir + "/" + fmt::format("{:04}", i)] = "";
  verifiedRestoreSource source = extracted(specOf(files, {{"ZORV_GO_AUTH_SECRET", "s"}}));
  Snapshot ref = publish(config, source, "0f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182");
  stateRestoreJournal old = journalIn(config, "complete");
  old.tables = source.tables;
  const std::string oldJournal = json::encode(old, true) + "\n";
  writeFile(stateData("state-restore.json"), oldJournal, 0600);
  // The runtime data root is compared whole, apart from the owner lock file Restore creates while
  // taking its lock.
  const auto before = treeOf(config.runtimeDataRoot);
  EXPECT_EQ(errorText(state->Restore(Context::background(), ref)),
            "state-restore.json exceeds its read limit");
  auto after = treeOf(config.runtimeDataRoot);
  after.erase("data/runtime-owner.lock");
  EXPECT_EQ(after, before);
  // The old complete journal stays byte for byte, no restore environment was written, and the
  // extraction is removed even on refusal.
  EXPECT_EQ(slurp(stateData("state-restore.json")), oldJournal);
  for (const auto& e : sfs::directory_iterator(config.stateRoot + "/data")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".restore-environment-")) << e.path();
  }
  EXPECT_TRUE(treeOf(config.stateRoot + "/cache").empty());
}

TEST(MySQLShadowSchema, NameOfTheEnrollmentAndRestore) {
  Config config = testing::validConfig();
  config.identity = {"plant-a", "panel-7"};
  // The shadow name is derived from both the enrollment and the restore id; the id's hex digits
  // appear without hyphens after a thirteen-character prefix.
  EXPECT_EQ(mysqlShadowSchema("0f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182", config),
            "zorvs6545ae8a0f3c2a9e5b7d4c1e9a2b3d4e5f607182");
}

// The test server's endpoint for an account and database.
std::string serverURL(const std::string& userInfo, const std::string& database) {
  const char* host = std::getenv("ZORV_TEST_MYSQL_HOST");
  const char* port = std::getenv("ZORV_TEST_MYSQL_PORT");
  return fmt::format("mysql://{}@{}:{}/{}", userInfo, host && *host ? host : "127.0.0.1",
                     port ? port : "3306", database);
}

// A text cell as the client hands it over, text or bytes.
std::optional<std::string> textOf(const database::Value& v) {
  // A text column may arrive as a string or as bytes; any other value gives nullopt.
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  if (const auto* bytes = std::get_if<database::Blob>(&v))
    return std::string(bytes->bytes.begin(), bytes->bytes.end());
  return std::nullopt;
}

// The first column of the first row as text; nullopt when the query fails, returns no row or the
// value is not text.
std::optional<std::string> cell(database::DB& db, const std::string& sql) {
  auto rows = db.query(Context::background(), sql);
  if (!rows) return std::nullopt;
  std::optional<std::string> out;
  if (auto any = (*rows)->next(); any && *any && !(*rows)->row().empty()) {
    out = textOf((*rows)->row().front());
  }
  (void)(*rows)->close();
  return out;
}

// A MySQL restore on the test server: the live schema the backend account
// `runtime`@`%` uses, an administration account that may only create and
// grant `zorvs%` schemas, and the scripted wrapper standing in for MySQL 8.
class MySQLRestore : public RestoreTree {
 protected:
  void SetUp() override {
    RestoreTree::SetUp();
    // ctest runs these cases side by side on one server, and each clears the
    // shadows of its own identity: a profile of its own keeps them apart.
    config.identity = {"plant-a", "panel-" + std::to_string(::getpid())};
    script = std::make_shared<database::testing::Script>();
    // Every MySQL connector the state opens is wrapped with the shared script, through which tests
    // fail statements by prefix and set the account the connection reports; TearDown removes the
    // wrap.
    detail::setStateMySQLWrap([s = script](std::unique_ptr<database::Connector> inner) {
      return database::testing::scriptedConnector(std::move(inner), s);
    });
    makeLive("");
  }

  // A fresh live schema, migrated, with the server's default collation or
  // the one given, and the backend environment that names it.
  void makeLive(const std::string& collation) {
    live.reset();
    auto created = database::testing::TestSchema::create();
    ASSERT_TRUE(created) << errorText(created);
    live = std::move(*created);
    database::DB root = live->admin();
    // The backend account gets all privileges on the live schema; the administration account may
    // create and grant schemas matching zorvs% and only read the live one.
    std::vector<std::string> statements = {
        "CREATE USER IF NOT EXISTS 'runtime'@'%'",
        "ALTER USER 'runtime'@'%' IDENTIFIED BY 'p@ss:/%41'",
        "GRANT ALL PRIVILEGES ON `" + live->name() + "`.* TO 'runtime'@'%'",
        "CREATE USER IF NOT EXISTS 'zorv_restore_admin'@'%'",
        "ALTER USER 'zorv_restore_admin'@'%' IDENTIFIED BY 'admin-pw'",
        "GRANT ALL PRIVILEGES ON `zorvs%`.* TO 'zorv_restore_admin'@'%' WITH GRANT OPTION",
        "GRANT SELECT ON `" + live->name() + "`.* TO 'zorv_restore_admin'@'%'",
    };
    // An empty collation keeps the server's default; otherwise the live schema is switched to
    // utf8mb4 with the given collation.
    if (!collation.empty()) {
      statements.push_back("ALTER DATABASE `" + live->name() + "` CHARACTER SET utf8mb4 COLLATE " +
                           collation);
    }
    for (const std::string& sql : statements) {
      auto done = root.exec(Context::background(), sql);
      ASSERT_TRUE(done) << sql << ": " << errorText(done);
    }
    root.close();
    // The live schema is migrated through the scripted connection, giving the restore real tables
    // to compare against.
    database::DB db = live->open(script);
    ASSERT_TRUE(database::Migrate(Context::background(), db));
    db.close();
    // The password p@ss:/%41 is percent-encoded in the URL as p%40ss%3A%2F%2541: decoding once
    // gives the password set above, while decoding twice would turn %41 into A, so only a single
    // decoding logs in.
    current = {{"ZORV_GO_DATABASE_URL", serverURL("runtime:p%40ss%3A%2F%2541", live->name())},
               {"ZORV_GO_AUTH_SECRET", std::string(32, 's')}};
    // The live backend environment names this schema, and build and the restore read it from here.
    writeFile(stateData("backend-environment.json"), json::encode(current, true), 0600);
    adminURL = serverURL("zorv_restore_admin:admin-pw", live->name());
  }

  // The default character set and collation of a schema, "charset/collation".
  std::optional<std::string> schemaDefaults(const std::string& name) {
    database::DB root = live->admin();
    auto got = cell(root,
                    "SELECT CONCAT(DEFAULT_CHARACTER_SET_NAME, '/', DEFAULT_COLLATION_NAME) FROM "
                    "information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                        name + "'");
    root.close();
    return got;
  }

  void TearDown() override {
    // The wrap is cleared so later tests get plain connectors, and this identity's shadows are
    // dropped.
    detail::setStateMySQLWrap(nullptr);
    if (live) dropShadows();
  }

  void dropShadows() {
    database::DB root = live->admin();
    for (const std::string& name : shadows()) {
      (void)root.exec(Context::background(), "DROP DATABASE IF EXISTS `" + name + "`");
    }
    root.close();
  }

  // The shadow schemas on the server of this case's identity.
  std::vector<std::string> shadows() {
    // Only the first 13 characters are kept, which come before the restore id's digits, so any id
    // yields this identity's prefix and another process's shadows are never listed.
    const std::string ours = mysqlShadowSchema("00000000-0000-4000-8000-000000000000", config).substr(0, 13);
    database::DB root = live->admin();
    auto rows =
        root.query(Context::background(),
                   "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'zorvs%'");
    std::vector<std::string> out;
    if (rows) {
      while (true) {
        auto any = (*rows)->next();
        if (!any || !*any) break;
        std::string name = textOf((*rows)->row().front()).value_or("");
        if (name.starts_with(ours)) out.push_back(name);
      }
      (void)(*rows)->close();
    }
    root.close();
    return out;
  }

  // The tables of the database an installed environment names, opened as
  // the backend opens it.
  std::vector<database::TableDigest> installedDigests(const BackendEnvironment& installed) {
    // openStateDatabase opens the database an environment names as the backend does, so the URL's
    // encoding is exercised along with the contents.
    auto opened = openStateDatabase(Context::background(), installed, config);
    EXPECT_TRUE(opened) << errorText(opened);
    if (!opened) return {};
    auto d = database::Fingerprint(Context::background(), *opened);
    opened->close();
    EXPECT_TRUE(d) << errorText(d);
    return d ? *d : std::vector<database::TableDigest>{};
  }

  std::vector<database::TableDigest> liveDigests() {
    database::DB db = live->open(script);
    auto d = database::Fingerprint(Context::background(), db);
    db.close();
    EXPECT_TRUE(d) << errorText(d);
    return d ? *d : std::vector<database::TableDigest>{};
  }

  verifiedRestoreSource mysqlArchive() {
    // The archive's own database URL names another server; the restore must install its shadow's
    // URL in its place.
    return extracted(specOf({{"a.txt", "alpha"}},
                            {{"ZORV_GO_DATABASE_URL", "mysql://old@elsewhere/old"},
                             {"ZORV_GO_AUTH_SECRET", std::string(32, 'a')}},
                            "mysql"));
  }

  std::unique_ptr<database::testing::TestSchema> live;
  std::shared_ptr<database::testing::Script> script;
  BackendEnvironment current;
  std::string adminURL;
};

TEST_F(MySQLRestore, RestoresIntoAShadowSchemaGrantedToTheBackend) {
  auto state = build(current, adminURL);
  ASSERT_TRUE(state);
  const auto before = liveDigests();
  verifiedRestoreSource source = mysqlArchive();
  Status st = restore(*state, source);
  ASSERT_TRUE(st) << errorText(st);

  std::optional<stateRestoreJournal> j = journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->phase, "complete");
  EXPECT_EQ(j->storageProvider, "mysql");
  // A successful restore leaves no workspace record behind.
  EXPECT_FALSE(sfs::exists(stateData("mysql-restore-workspace.json")));
  EXPECT_EQ(slurp(dataDir() + "/a.txt"), "alpha");
  const std::string shadow = mysqlShadowSchema(j->id, config);

  BackendEnvironment installed;
  ASSERT_TRUE(strictJSON(slurp(stateData("backend-environment.json")), installed));
  // The installed URL keeps the backend account and its encoded password but names the shadow; the
  // archived URL and any SQLite path are gone, while the archived secret is installed.
  EXPECT_EQ(installed.at("ZORV_GO_DATABASE_URL"), serverURL("runtime:p%40ss%3A%2F%2541", shadow));
  EXPECT_FALSE(installed.contains("ZORV_GO_SQLITE_FILE"));
  EXPECT_EQ(installed.at("ZORV_GO_AUTH_SECRET"), std::string(32, 'a'));
  BackendEnvironment previous;
  ASSERT_TRUE(strictJSON(slurp(stateData(".previous-environment-" + j->id + ".json")), previous));
  EXPECT_EQ(previous, current);
  // The administration URL is written nowhere.
  for (const auto& e : sfs::recursive_directory_iterator(config.stateRoot)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(slurp(e.path()).find("admin-pw"), std::string::npos) << e.path();
    }
  }

  // The server's default collation, which the live schema has.
  EXPECT_EQ(schemaDefaults(shadow), "utf8mb4/utf8mb4_general_ci");
  database::DB root = live->admin();
  // The backend account is the only grantee on the shadow.
  EXPECT_EQ(cell(root,
                 "SELECT GROUP_CONCAT(DISTINCT GRANTEE) FROM information_schema.SCHEMA_PRIVILEGES "
                 "WHERE TABLE_SCHEMA = '" +
                     shadow + "'"),
            "'runtime'@'%'");
  root.close();
  // The installed URL opens the shadow as the backend: its password decoded once.
  EXPECT_TRUE(database::Compare(source.tables, installedDigests(installed)));
  // The live schema is untouched by the restore.
  EXPECT_EQ(liveDigests(), before);
}

// Keys that the live schema's collation keeps apart stay apart in the
// shadow: a backup of them verifies, restores and proves equal. Under the
// binary collation the pair differs in case only, in a key the SQLite proof
// of every backup keeps case-sensitive too.
TEST_F(MySQLRestore, TheShadowHasTheLiveSchemasCollation) {
  // User ids differ only in their last digit, given by i.
  auto user = [](int i, const std::string& name) {
    return fmt::format(
        "INSERT INTO users (id,username,display_name,role,password_hash) VALUES "
        "('00000000-0000-4000-8000-00000000000{}','{}','U','viewer','h')",
        i, name);
  };
  auto value = [](const std::string& id) {
    return "INSERT INTO runtime_internal_values_v1 (project_id,machine_id,variable_id,data_type,value_json) "
           "VALUES ('p','m','" +
           id + "','number','1')";
  };
  struct Case {
    std::string collation;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"utf8mb4_general_ci",
       {user(1, "strasse"), user(2,
                                 "stra\xc3\x9f"
                                 "e")}},
      {"utf8mb4_bin", {value("Admin"), value("admin")}},
  };
  sfs::create_directories(config.stateRoot + "/backups");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collation);
    // Each case rebuilds the live schema with its collation, fills it with the pair, snapshots
    // through Snapshot and restores through Restore.
    makeLive(c.collation);
    database::DB root = live->admin();
    for (const std::string& sql : c.rows) {
      ASSERT_TRUE(root.exec(Context::background(), sql)) << sql;
    }
    root.close();
    auto state = build(current, adminURL);
    ASSERT_TRUE(state);
    auto snap = state->Snapshot(Context::background(), nullptr);
    ASSERT_TRUE(snap) << errorText(snap);
    Status restored = state->Restore(Context::background(), *snap);
    ASSERT_TRUE(restored) << errorText(restored);

    std::optional<stateRestoreJournal> j = journal();
    ASSERT_TRUE(j);
    // The shadow takes the live schema's collation, and the installed database fingerprints equal
    // to the live one.
    EXPECT_EQ(schemaDefaults(mysqlShadowSchema(j->id, config)), "utf8mb4/" + c.collation);
    BackendEnvironment installed;
    ASSERT_TRUE(strictJSON(slurp(stateData("backend-environment.json")), installed));
    EXPECT_TRUE(database::Compare(liveDigests(), installedDigests(installed)));
  }
}

TEST_F(MySQLRestore, FailuresLeaveTheWorkspaceAndTheLiveStateAlone) {
  const auto before = liveDigests();
  const std::string environmentBefore = slurp(stateData("backend-environment.json"));
  struct Case {
    std::string name;
    std::string failing;  // statement prefix the wrapper fails
    std::string want;
    bool created;
  };
  // A failed CREATE leaves created false, since whether the shadow exists is not known; failures
  // after it leave created true. The verification case fails by altering a row count in the
  // digests rather than any statement.
  const std::vector<Case> cases = {
      {"create", "CREATE DATABASE", "MySQL shadow creation failed; recover the recorded workspace", false},
      {"grant", "GRANT ALL PRIVILEGES", "MySQL shadow grant failed; recover the recorded workspace", true},
      {"import", "SELECT 1 FROM",
       "MySQL shadow import/verification failed; active database unchanged, explicit recovery required",
       true},
      {"verification", "",
       "MySQL shadow import/verification failed; active database unchanged, explicit recovery required",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = build(current, adminURL);
    ASSERT_TRUE(state);
    verifiedRestoreSource source = mysqlArchive();
    script->clearLog();
    // The statement texts hold the drawn id; they are failed by their lead.
    if (c.failing.empty()) {
      source.tables.front().rows = 3;
    } else {
      script->failOnPrefix(c.failing, Error::msg("refused by the stand-in"));
    }
    std::string got = errorText(restore(*state, source));
    // Failures are cleared before recovery so its own statements run.
    script->clearFailures();
    EXPECT_EQ(got, c.want);
    // Each failure leaves the workspace record and a shut gate, but no journal, an unchanged
    // environment and an unchanged live schema.
    auto w = loadMySQLWorkspace(config);
    ASSERT_TRUE(w && *w);
    EXPECT_EQ((*w)->created, c.created);
    EXPECT_FALSE(stateRestoreComplete(config));
    EXPECT_EQ(slurp(stateData("backend-environment.json")), environmentBefore);
    EXPECT_EQ(liveDigests(), before);
    EXPECT_FALSE(sfs::exists(stateData("state-restore.json")));

    // With created true recovery drops the shadow and removes the staged tree and the staged
    // environment; with it false recovery refuses, and the record is removed here so the next case
    // starts clean.
    std::string recovered = errorText(state->RecoverRestore(Context::background()));
    if (c.created) {
      EXPECT_EQ(recovered, "");
      EXPECT_TRUE(stateRestoreComplete(config));
      database::DB root = live->admin();
      EXPECT_EQ(cell(root, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                               mysqlShadowSchema((*w)->id, config) + "'"),
                std::nullopt);
      root.close();
      EXPECT_FALSE(sfs::exists(config.runtimeDataRoot + "/.restore-state-" + (*w)->id));
      EXPECT_FALSE(sfs::exists(stateData(".restore-environment-" + (*w)->id + ".json")));
    } else {
      EXPECT_EQ(recovered,
                "MySQL shadow creation outcome is uncertain; inspect the recorded workspace before recovery");
      sfs::remove(stateData("mysql-restore-workspace.json"));
    }
    EXPECT_EQ(liveDigests(), before);
  }
}

TEST_F(MySQLRestore, AmbiguousBackendAccountsAreRefusedBeforeAnyChange) {
  database::DB root = live->admin();
  // Two accounts whose names hold a space and a quote ('' is a quote inside an SQL string
  // literal), both granted on the live schema.
  for (const std::string& user : {std::string("ru nt"), std::string("ru''nt")}) {
    ASSERT_TRUE(
        root.exec(Context::background(), "CREATE USER IF NOT EXISTS '" + user + "'@'%' IDENTIFIED BY 'pw'"));
    ASSERT_TRUE(root.exec(Context::background(),
                          "GRANT ALL PRIVILEGES ON `" + live->name() + "`.* TO '" + user + "'@'%'"));
  }
  root.close();
  struct Case {
    std::string name;
    std::string userInfo;
    std::optional<std::string> reported;
  };
  // The first two give those names, percent-encoded, in the URL; the others connect as runtime
  // while the script reports an account that lacks a host, has an 81-character user, has a host
  // with a slash, or has an empty host.
  const std::vector<Case> cases = {
      {"a space", "ru%20nt:pw", std::nullopt},
      {"a quote", "ru%27nt:pw", std::nullopt},
      {"no host", "runtime:p%40ss%3A%2F%2541", "runtime"},
      {"a user of 81", "runtime:p%40ss%3A%2F%2541", std::string(81, 'u') + "@%"},
      {"a host with a slash", "runtime:p%40ss%3A%2F%2541", "runtime@10.0.0.0/8"},
      {"an empty host", "runtime:p%40ss%3A%2F%2541", "runtime@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendEnvironment env = current;
    env["ZORV_GO_DATABASE_URL"] = serverURL(c.userInfo, live->name());
    writeFile(stateData("backend-environment.json"), json::encode(env, true), 0600);
    script->currentUser = c.reported;
    auto state = build(env, adminURL);
    ASSERT_TRUE(state);
    // Every case is refused before the workspace record is written.
    EXPECT_EQ(errorText(restore(*state, mysqlArchive())), "unambiguous MySQL backend account required");
    EXPECT_FALSE(sfs::exists(stateData("mysql-restore-workspace.json")));
    script->currentUser.reset();
  }
  root = live->admin();
  (void)root.exec(Context::background(), "DROP USER IF EXISTS 'ru nt'@'%', 'ru''nt'@'%'");
  root.close();
}

TEST_F(MySQLRestore, RecoveryRefusesTheSelectedSchemaAndSettlesLeftovers) {
  auto state = build(current, adminURL);
  ASSERT_TRUE(state);
  const std::string id = "0f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182";
  const std::string shadow = mysqlShadowSchema(id, config);
  auto workspace = [&](bool created) {
    writeFile(stateData("mysql-restore-workspace.json"),
              json::encode(
                  mysqlRestoreWorkspace{
                      .formatVersion = 1, .identity = config.identity, .id = id, .created = created},
                  true),
              0600);
  };
  // A workspace naming the schema the backend uses.
  BackendEnvironment selected = current;
  // The backend's environment names the shadow the workspace would discard, so recovery refuses
  // and keeps the record.
  selected["ZORV_GO_DATABASE_URL"] = serverURL("runtime:p%40ss%3A%2F%2541", shadow);
  writeFile(stateData("backend-environment.json"), json::encode(selected, true), 0600);
  workspace(true);
  EXPECT_EQ(errorText(state->RecoverRestore(Context::background())),
            "refusing to discard selected MySQL schema");
  EXPECT_TRUE(sfs::exists(stateData("mysql-restore-workspace.json")));
  writeFile(stateData("backend-environment.json"), json::encode(current, true), 0600);

  // Created, with staging and files already gone: the schema is dropped.
  database::DB root = live->admin();
  // Back on the live schema, a created shadow with nothing else left is dropped along with the
  // record.
  ASSERT_TRUE(root.exec(Context::background(), "CREATE DATABASE `" + shadow + "`"));
  EXPECT_TRUE(state->RecoverRestore(Context::background()));
  EXPECT_EQ(
      cell(root, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + shadow + "'"),
      std::nullopt);
  root.close();
  EXPECT_FALSE(sfs::exists(stateData("mysql-restore-workspace.json")));

  // A finished restore's journal: only the workspace goes.
  stateRestoreJournal j = journalIn(config, "complete");
  j.id = id;
  j.storageProvider = "mysql";
  auto db = database::OpenSQLite(tree / "d.sqlite", true);
  ASSERT_TRUE(db && database::Migrate(Context::background(), *db));
  j.tables = *database::Fingerprint(Context::background(), *db);
  db->close();
  writeFile(stateData("state-restore.json"), json::encode(j, true), 0600);
  workspace(false);
  EXPECT_TRUE(state->RecoverRestore(Context::background()));
  EXPECT_FALSE(sfs::exists(stateData("mysql-restore-workspace.json")));

  // A staged environment pointing elsewhere is refused when the swap goes on.
  j.phase = "new-moved";
  writeFile(stateData("state-restore.json"), json::encode(j, true), 0600);
  BackendEnvironment staged = current;
  staged["ZORV_GO_DATABASE_URL"] = serverURL("runtime:p%40ss%3A%2F%2541", live->name());
  writeFile(stateData(".restore-environment-" + id + ".json"), json::encode(staged, true), 0600);
  sfs::remove_all(dataDir());
  sfs::create_directories(dataDir());
  giveToBackend(dataDir());
  EXPECT_EQ(errorText(state->RecoverRestore(Context::background())),
            "staged MySQL restore points outside its shadow schema");
}

// A crash after every durable step of a MySQL restore, each child on its
// own connections, then in a fresh state. Before the workspace nothing is
// left; with a workspace the gate refuses and the recovery drops the shadow,
// unless its creation is uncertain: then it refuses, and the test drops the
// shadow the child may have created. After the journal the recovery gives
// the state of an uninterrupted restore. The live schema never changes.
TEST_F(MySQLRestore, CrashAfterEveryStepOfAMySQLRestore) {
  auto state = build(current, adminURL);
  ASSERT_TRUE(state);
  const std::string interrupted =
      "state restore interrupted; explicit recovery required before Runtime startup";
  const std::string pending = "MySQL restore workspace pending; explicit recovery required";
  const std::string uncertain =
      "MySQL shadow creation outcome is uncertain; inspect the recorded workspace before recovery";
  const auto liveBefore = liveDigests();
  const verifiedRestoreSource source = extracted(specOf(
      {{"a.txt", "alpha"}, {"d/b.txt", "beta"}},
      {{"ZORV_GO_DATABASE_URL", "mysql://old@elsewhere/old"}, {"ZORV_GO_AUTH_SECRET", std::string(32, 'a')}},
      "mysql"));
  const std::string liveTree = tree / "live-template";
  sfs::copy(dataDir(), liveTree, sfs::copy_options::recursive);
  const std::string environmentBefore = json::encode(current, true);
  std::set<std::string> rows;
  fs::testing::CrashTable table;
  // Each child migrates, imports and proves a shadow on a server the other
  // cases share: a loaded machine needs more than the default child limit.
  table.childLimit = std::chrono::seconds(120);
  // Once the staged tree is made the server's part stays as it is, the
  // shadow filled and granted, and the rest of the restore is files: those
  // rows come from copies of one restore, latest first.
  table.trees = {config.stateRoot, config.runtimeDataRoot};
  table.filesOnlyFrom = [&](const fs::testing::SeenStep& s) {
    return s.step == fs::fault::Step::mkdir &&
           sfs::path(s.path).filename().string().starts_with(".restore-state-");
  };
  // Each run starts with the live environment and tree, empty stateRoot/data and no shadows of
  // this identity.
  table.prepare = [&] {
    sfs::remove_all(config.runtimeDataRoot);
    for (const auto& e : sfs::directory_iterator(config.stateRoot + "/data")) sfs::remove_all(e.path());
    writeFile(stateData("backend-environment.json"), environmentBefore, 0600);
    sfs::create_directories(config.runtimeDataRoot);
    sfs::copy(liveTree, dataDir(), sfs::copy_options::recursive);
    giveToBackend(dataDir());
    dropShadows();
  };
  table.operation = [&] { return restore(*state, source); };
  // Each run is sorted by what it left: an unfinished journal, a complete journal with or without
  // a workspace record, nothing at all, or a record whose shadow was recorded but not, or was,
  // created.
  table.recover = [&](const fs::testing::CrashRun& run) -> Status {
    auto j = loadStateRestore(config);
    auto w = loadMySQLWorkspace(config);
    if (!j) return fail(j.error());
    if (!w) return fail(w.error());
    std::string gate = errorText(stateRestoreComplete(config));
    if (*j && (*j)->phase != "complete") {
      rows.insert("after the journal");
      EXPECT_EQ(gate, interrupted);
    } else if (*j) {
      rows.insert(*w ? "complete, workspace left" : "completed");
      EXPECT_EQ(gate, *w ? pending : "");
    } else if (!*w) {
      rows.insert("before the workspace");
      EXPECT_EQ(gate, "");
    } else {
      EXPECT_EQ(gate, pending);
      // An uncreated record must make recovery refuse; the test drops any shadow the child may
      // have made and removes the record itself.
      if (!(*w)->created) {
        rows.insert("recorded");
        EXPECT_EQ(errorText(state->RecoverRestore(Context::background())), uncertain);
        database::DB root = live->admin();
        auto dropped = root.exec(Context::background(),
                                 "DROP DATABASE IF EXISTS `" + mysqlShadowSchema((*w)->id, config) + "`");
        root.close();
        if (!dropped) return fail(dropped.error());
        return fs::removeFile(stateData("mysql-restore-workspace.json"));
      }
      rows.insert("created");
      // A copy row after another's recovery dropped the one shadow the
      // restore filled: an empty namesake stands in for it, as all this
      // recovery does with it is to drop it.
      const std::string shadow = mysqlShadowSchema((*w)->id, config);
      if (shadows().empty()) {
        database::DB root = live->admin();
        auto standIn = root.exec(Context::background(), "CREATE DATABASE `" + shadow + "`");
        root.close();
        if (!standIn) return fail(standIn.error());
      }
    }
    // A run whose stop was not reached finished the restore, so the gate is open.
    if (!run.reached) {
      EXPECT_EQ(gate, "");
    }
    return state->RecoverRestore(Context::background());
  };
  table.check = [&](const fs::testing::CrashRun& run) {
    SCOPED_TRACE("crash after step " + std::to_string(run.n));
    // Every run ends with an open gate and no staged tree.
    EXPECT_EQ(errorText(stateRestoreComplete(config)), "");
    for (const auto& e : sfs::directory_iterator(config.runtimeDataRoot)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".restore-state-")) << e.path();
    }
    auto j = loadStateRestore(config);
    ASSERT_TRUE(j);
    if (!*j) {
      // Without a journal nothing may remain: no shadows, the live tree and environment as they
      // were, and neither environment file of a restore.
      EXPECT_EQ(shadows(), std::vector<std::string>{});
      EXPECT_EQ(slurp(dataDir() + "/old/kept.txt"), "live");
      EXPECT_EQ(slurp(stateData("backend-environment.json")), environmentBefore);
      for (const auto& e : sfs::directory_iterator(config.stateRoot + "/data")) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".restore-environment-")) << e.path();
        EXPECT_FALSE(e.path().filename().string().starts_with(".previous-environment-")) << e.path();
      }
      return;
    }
    const std::string shadow = mysqlShadowSchema((*j)->id, config);
    EXPECT_EQ((*j)->phase, "complete");
    // With a journal exactly one shadow remains, the one its id names, and it holds the archive's
    // tables.
    EXPECT_EQ(shadows(), std::vector<std::string>{shadow});
    EXPECT_EQ(slurp(dataDir() + "/a.txt"), "alpha");
    EXPECT_EQ(slurp(dataDir() + "/d/b.txt"), "beta");
    EXPECT_EQ(slurp(config.runtimeDataRoot + "/.previous-state-" + (*j)->id + "/old/kept.txt"), "live");
    // The previous environment is the live one as the document writer encodes it, with a trailing
    // newline.
    EXPECT_EQ(slurp(stateData(".previous-environment-" + (*j)->id + ".json")), environmentBefore + "\n");
    BackendEnvironment installed;
    ASSERT_TRUE(strictJSON(slurp(stateData("backend-environment.json")), installed));
    EXPECT_EQ(installed.at("ZORV_GO_DATABASE_URL"), serverURL("runtime:p%40ss%3A%2F%2541", shadow));
    EXPECT_TRUE(database::Compare(source.tables, installedDigests(installed)));
  };
  auto steps = fs::testing::runCopyTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  // Nothing of any run ever wrote to the live schema.
  EXPECT_EQ(liveDigests(), liveBefore);
  // All six outcome kinds must occur, so the table's stops spanned every stage of the MySQL
  // restore.
  EXPECT_EQ(rows, (std::set<std::string>{"before the workspace", "recorded", "created", "after the journal",
                                         "complete, workspace left", "completed"}));
}

}  // namespace
}  // namespace zorv::manager
