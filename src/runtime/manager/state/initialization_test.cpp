/*
 * Tests for InitializeRuntime, run as root against a throwaway device tree. Each Device lays out
 * the Manager's roots, stages a signed release, and builds a SQLite test controller and a Manager
 * with a fixed clock. Refusals before the archive are checked in the order of the operation's
 * steps, and each one must leave the tree unchanged apart from lock files. Both actions are then
 * run on SQLite and MySQL archives in several states to check the reported state, the refusal and
 * who owns the files afterwards. Further tests cover a running backend, links and pipes at the
 * archive's name, the hand-over on failure, and the exact status document.
 */
#include "runtime/manager/state/initialization.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "core/database/testing/mysql_testbed.hpp"
#include "runtime/manager/releases/install.hpp"
#include "runtime/manager/state/state_unix.hpp"
#include "runtime/manager/supervision/environment.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/initialization_release.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/state_doubles.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace zorv::manager {
namespace {

using managerwire::InitialAccount;
using managerwire::InitializationStatus;
using managerwire::ManagerInitialization;
using testing::TestSQLiteState;

// Used as both uid and gid of the backend account: the Device chowns the data directory to it,
// makeArchive chowns archive files to it, and the ownership checks compare against it.
constexpr std::uint32_t kBackend = 65534;
// The administrator's password; TheBackendReadsTheFirstAdministrator searches every file in the
// tree for these bytes to show it is never stored as plain text.
constexpr const char* kPassword = "correct horse battery";
// Exactly 32 bytes, the shortest secret authorizationEnvironment accepts; the refusal table has a
// 31-byte case that must fail.
const std::string kSecret(32, 'k');

// The archive and its two side files, the same names the hand-over walks; archiveFiles reports
// which of them exist.
const char* const kArchiveNames[] = {"archive.sqlite", "archive.sqlite-wal", "archive.sqlite-shm"};

Context bg() { return Context::background(); }

// Gives "" both on success and on a failure with no operation error, so a case can match either
// the full error text or a code.
template <class T>
std::string codeOf(const T& r) {
  if (r) return "";
  auto op = findOperationError(r.error());
  return op ? op->code : "";
}

using ReleaseShape = testing::InitializationReleaseShape;

// A freshly provisioned device: the Manager's roots under a root-owned 0755
// directory, the Runtime data directory the backend account's alone, one
// staged managed release and no selected project.
class Device {
 public:
  // Root-owned tree at 0755 so the backend account can traverse it; the data directory is chowned
  // to the backend and set to 0700, as on a freshly provisioned device.
  Device() {
    EXPECT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    config = testing::withRootsUnder(testing::validConfig(), tree.path());
    // The signer's public key becomes the only trusted key, so releases staged by this Device
    // validate.
    config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer().pem()}};
    std::filesystem::create_directories(config.stateRoot + "/data");
    std::filesystem::create_directories(config.releaseRoot);
    std::filesystem::create_directories(dataDir());
    EXPECT_EQ(::chmod(config.runtimeDataRoot.c_str(), 0755), 0);
    EXPECT_EQ(::chown(dataDir().c_str(), kBackend, kBackend), 0);
    EXPECT_EQ(::chmod(dataDir().c_str(), 0700), 0);
    // Default shape: a catalogue, the initialization feature and the sqlite provider, so a plain
    // run reaches the archive.
    rel = stage({});
    state = controller(config, {{"ZORV_GO_AUTH_SECRET", kSecret}});
    manager = managerOver(state);
  }

  // Function-local static, so every Device in a test signs with the same key pair.
  static const zorv::testing::Ed25519Signer& signer() {
    static const zorv::testing::Ed25519Signer s;
    return s;
  }

  [[nodiscard]] std::string dataDir() const { return config.runtimeDataRoot + "/data"; }
  [[nodiscard]] std::string archive() const { return dataDir() + "/archive.sqlite"; }

  testing::ManagedRelease stage(const ReleaseShape& shape) {
    return testing::layInitializationRelease(config, signer(), shape);
  }

  // The controller runs the backend as kBackend:kBackend and records neighbour calls in the shared
  // log; on failure it records a test failure and returns nullptr.
  std::shared_ptr<TestSQLiteState> controller(const Config& enrollment, BackendEnvironment environment) {
    auto built =
        NewSQLiteState<TestSQLiteState>(std::string(16, 'p'), std::move(environment), kBackend, kBackend, "",
                                        enrollment, std::make_shared<testing::RecordingStateNeighbours>(log));
    EXPECT_TRUE(built) << errorText(built);
    return built ? *built : nullptr;
  }

  Manager managerOver(std::shared_ptr<StateController> controller) {
    auto built = New(std::make_shared<testing::RecordingServices>(log, tree / "world.json"),
                     std::move(controller), std::make_shared<testing::RecordingNeighbours>(log), config);
    EXPECT_TRUE(built) << errorText(built);
    Manager made = *built;
    // A fixed clock keeps the activation expiry in the golden status document the same on every
    // run.
    made.now = [] { return time::Instant::fromUnix(1765706400, 5); };
    return made;
  }

  // A status request carries no consent, administrator or panel name; initialize fills all three,
  // since request validation rejects anything in between.
  [[nodiscard]] ManagerInitialization request(const std::string& action) const {
    ManagerInitialization r{.action = action,
                            .releaseName = rel.name,
                            .buildId = rel.manifest.buildId,
                            .manifestSha256 = rel.manifestSha256,
                            .confirmed = false,
                            .administrator = std::nullopt,
                            .panelName = ""};
    if (action == "initialize") {
      r.confirmed = true;
      r.administrator = InitialAccount{"Mario Rossi", "mrossi", "mario@example.com", kPassword};
      r.panelName = "Panel one";
    }
    return r;
  }

  Result<InitializationStatus> run(const std::string& action) { return run(request(action)); }
  Result<InitializationStatus> run(const ManagerInitialization& r) {
    return InitializeRuntime(bg(), manager, r);
  }

  // Each lock of the operation, taken once so that its file exists and
  // later runs leave the directories as they were.
  void takeEveryLock() {
    // Each lambda returns a release function, which is called at once, so every lock is left free
    // but its file exists before the tree is snapshotted.
    for (auto take : {std::function<Result<std::function<void()>>()>([&] { return manager.locked(); }),
                      std::function<Result<std::function<void()>>()>([&] { return state->operationLock(); }),
                      std::function<Result<std::function<void()>>()>([&] { return state->ownerLock(); })}) {
      auto held = take();
      ASSERT_TRUE(held) << errorText(held);
      (*held)();
    }
  }

  // lstat, so a link or a pipe at one of the names counts as present without being followed.
  [[nodiscard]] std::vector<std::string> archiveFiles() const {
    std::vector<std::string> out;
    for (const char* name : kArchiveNames) {
      struct stat st {};
      if (::lstat((dataDir() + "/" + name).c_str(), &st) == 0) out.push_back(name);
    }
    return out;
  }

  fs::testing::TestTree tree{"/run"};
  Config config;
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  testing::ManagedRelease rel;
  std::shared_ptr<TestSQLiteState> state;
  Manager manager;
};

// Drops every entry ending in ".lock", so a snapshot comparison ignores lock files the run may
// create or touch.
std::map<std::string, zorv::testing::EntryState> withoutLockFiles(
    std::map<std::string, zorv::testing::EntryState> m) {
  std::erase_if(m, [](const auto& e) { return e.first.ends_with(".lock"); });
  return m;
}

// Saves an "activate" journal in the given phase, naming the staged release as candidate when
// asked; requireProjectFree accepts only "inactive" with no current, previous or candidate
// release.
void writeJournal(Device& d, const std::string& phase, bool candidate) {
  Journal j;
  j.operationId = "5b0c3a2e-7f1d-4c8a-9e6b-2d4f6a8c0e1f";
  j.operation = "activate";
  if (candidate) j.candidate = d.rel.release();
  ASSERT_TRUE(d.manager.save(j, phase));
}

// Every refusal before the archive is opened, in the order of the steps:
// each answers its own sentence or code, creates no archive file, changes
// nothing but lock files and leaves every lock free.
TEST(InitializeRuntime, RefusalsBeforeTheArchiveInStepOrder) {
  struct Case {
    std::string name;
    std::function<void(Device&)> arrange;
    std::string want;  // the error text, or its code when it has one
    std::string action = "initialize";
  };
  // A controller whose config differs from the Manager's in one field; enrolledController compares
  // project, profile, state root and data root, so any single edit must cause a refusal.
  auto otherController = [](std::function<void(Config&)> edit) {
    return [edit](Device& d) {
      Config other = d.config;
      edit(other);
      std::filesystem::create_directories(other.stateRoot + "/data");
      d.manager = d.managerOver(d.controller(other, {{"ZORV_GO_AUTH_SECRET", kSecret}}));
    };
  };
  // Swaps in a controller with the given private environment, which feeds the secret check and the
  // provider lookup.
  auto environment = [](BackendEnvironment env) {
    return [env](Device& d) {
      d.state = d.controller(d.config, env);
      d.manager = d.managerOver(d.state);
    };
  };
  // Replaces the staged release with one of another shape, signed by the same key under the same
  // name layout.
  auto restage = [](ReleaseShape shape) {
    return [shape](Device& d) {
      std::filesystem::remove_all(d.rel.dir);
      d.rel = d.stage(shape);
    };
  };
  const std::string kMySQL = "mysql://runtime:pw@db.example/zorv?tls=true";
  // Kept outside the lambdas so the held lock lasts through the run; it is reset at the end of
  // each case.
  std::unique_ptr<zorv::testing::LockHolder> holder;
  std::string heldText;
  // Listed in the order InitializeRuntime reaches them: request validation, activation lock,
  // journal and pointer, staged release, controller, operation lock, restore gate, owner lock,
  // private settings, provider match.
  const std::vector<Case> cases = {
      {"status carrying a panel name", [](Device&) {},
       "initialization status must not contain credentials or consent", "status-with-panel"},
      {"activation lock held by another process",
       [&](Device& d) { holder = std::make_unique<zorv::testing::LockHolder>(d.manager.lockPath()); },
       "runtime_operation_active"},
      {"journal active without releases", [](Device& d) { writeJournal(d, "active", false); },
       "first Runtime initialization requires an inactive project-free Manager"},
      {"inactive journal naming a candidate", [](Device& d) { writeJournal(d, "inactive", true); },
       "first Runtime initialization requires an inactive project-free Manager"},
      {"unreadable journal", [](Device& d) { fs::testing::writeFile(d.manager.journalPath(), "{", 0600); },
       "first Runtime initialization requires an inactive project-free Manager"},
      {"launch pointer present",
       [](Device& d) { fs::testing::writeFile(d.manager.pointerPath(), "{}", 0644); },
       "first Runtime initialization cannot replace a selected project"},
      {"dangling launch pointer link",
       [](Device& d) { ::symlink("/nonexistent", d.manager.pointerPath().c_str()); },
       "first Runtime initialization cannot replace a selected project"},
      {"release not staged", [](Device& d) { std::filesystem::remove_all(d.rel.dir); }, "(validation)"},
      {"manifest digest one hex digit off",
       [](Device& d) {
         // Any last digit becomes '0', or '1' if it already was '0', so the digest always differs
         // in exactly one character.
         char& last = d.rel.manifestSha256.back();
         last = last == '0' ? '1' : '0';
       },
       "initialization selection differs from the signed staged release"},
      {"other build id", [](Device& d) { d.rel.manifest.buildId = "build-2"; },
       "initialization selection differs from the signed staged release"},
      {"no initialization catalogue", restage({.catalogue = false}),
       "runtime_initialization_compiler_required"},
      {"contract without the feature", restage({.features = {}}), "runtime_manager_upgrade_required"},
      {"credential wrapper around the controller",
       [](Device& d) {
         // The wrapper holds the right controller, but the dynamic_pointer_cast to
         // PlainStateController fails on the wrapper itself.
         d.manager = d.managerOver(std::make_shared<credentialState>(
             d.state, std::vector<managerwire::RuntimeCredential>{}, std::string(13, 'l')));
       },
       "enrolled SQL archive controller required"},
      {"controller of another project", otherController([](Config& c) { c.identity.projectId = "plant-8"; }),
       "enrolled SQL archive controller required"},
      {"controller of another profile", otherController([](Config& c) { c.identity.profileId = "line.b"; }),
       "enrolled SQL archive controller required"},
      {"controller of another state root", otherController([](Config& c) { c.stateRoot += "-2"; }),
       "enrolled SQL archive controller required"},
      {"controller of another data root", otherController([](Config& c) { c.runtimeDataRoot += "-2"; }),
       "enrolled SQL archive controller required"},
      {"state-operation lock held by another process",
       [&](Device& d) {
         holder =
             std::make_unique<zorv::testing::LockHolder>(d.config.stateRoot + "/data/state-operation.lock");
         // Taken while the lock is contended, so the expected text is whatever operationLock
         // itself reports, not a sentence copied here.
         heldText = errorText(d.state->operationLock());
       },
       "(held)"},
      {"restore unfinished",
       [](Device& d) { d.state->restoreGate = [] { return fail("restore unfinished"); }; },
       "restore unfinished"},
      {"Runtime owner lock held by another process",
       [&](Device& d) {
         holder = std::make_unique<zorv::testing::LockHolder>(d.dataDir() + "/runtime-owner.lock");
       },
       std::string(kRuntimeNotStopped)},
      {"no authorization secret", environment({}),
       "enrolled private Runtime authorization settings required"},
      {"31-byte authorization secret", environment({{"ZORV_GO_AUTH_SECRET", std::string(31, 'k')}}),
       "enrolled private Runtime authorization settings required"},
      {"unreadable backend environment override",
       [](Device& d) { fs::testing::writeFile(backendEnvironmentPath(d.config), "{", 0600); },
       "enrolled private Runtime authorization settings required"},
      {"signed mysql, enrolled sqlite", restage({.provider = "mysql"}),
       "initialization provider differs from signed project and enrollment"},
      {"signed sqlite, enrolled mysql",
       environment({{"ZORV_GO_AUTH_SECRET", kSecret}, {"ZORV_GO_DATABASE_URL", kMySQL}}),
       "initialization provider differs from signed project and enrollment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    // Lock files must exist before the snapshot, so that only files the run changes can show up in
    // the comparison.
    d.takeEveryLock();
    heldText.clear();
    c.arrange(d);
    // "status-with-panel" is a status request carrying a panel name, which request.Validate must
    // refuse before anything else.
    ManagerInitialization r = d.request(c.action == "status-with-panel" ? "status" : c.action);
    if (c.action == "status-with-panel") r.panelName = "Panel";
    std::string want = c.want;
    // The expected text comes from validateRelease itself, so this case does not depend on that
    // sentence's wording.
    if (want == "(validation)") want = errorText(d.manager.validateRelease(bg(), d.rel.name));
    if (want == "(held)") want = heldText;
    ASSERT_FALSE(want.empty());
    const auto before = withoutLockFiles(zorv::testing::treeState(d.tree.path()));
    const auto started = std::chrono::steady_clock::now();
    auto got = d.run(r);
    // A lock held by another process must be refused straight away rather than waited on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(got);
    EXPECT_TRUE(errorText(got) == want || codeOf(got) == want) << errorText(got);
    // The upgrade refusal must name the missing feature, which is kFeature in the implementation.
    if (c.name == "contract without the feature") {
      EXPECT_NE(errorText(got).find("runtime-initialization-v1"), std::string::npos) << errorText(got);
    }
    EXPECT_EQ(d.archiveFiles(), std::vector<std::string>{});
    // Nothing but lock files may change, whichever step refused.
    EXPECT_EQ(withoutLockFiles(zorv::testing::treeState(d.tree.path())), before);
    holder.reset();
    // Taking every lock again after the holder is gone proves the refusal released all the locks
    // it had taken.
    d.takeEveryLock();
  }
}

// The backend holds the Runtime owner lock for its whole life: while it
// runs, neither action goes near its archive.
TEST(InitializeRuntime, TheRunningStandInBackendKeepsTheArchiveClosed) {
  Device d;
  const std::string release = d.tree / "standin";
  auto child =
      process::start({.program = fakes::installFakeRuntime(release),
                      .args = fakes::fakeRuntimeArgs(d.config.runtimeDataRoot, fakes::freeLoopbackPort()),
                      .env = {"ZORV_GO_MANAGER_SECRET=" + std::string(64, 's')},
                      .dir = release});
  ASSERT_TRUE(child) << errorText(child);
  fakes::waitListening(d.config.runtimeDataRoot);
  for (const char* action : {"status", "initialize"}) {
    EXPECT_EQ(errorText(d.run(action)), kRuntimeNotStopped) << action;
  }
  EXPECT_EQ(d.archiveFiles(), std::vector<std::string>{});
  ::kill(child->pid(), SIGKILL);
  // The kill is followed by a bounded wait, so a child that does not exit fails the test instead
  // of hanging it.
  auto [bounded, cancel] = bg().withTimeout(std::chrono::seconds(10));
  EXPECT_TRUE(child->wait(bounded));
}

// The refusal from requireNoTables, for tables present without a complete schema.
constexpr const char* kNotFirst = "existing archive schema is not an empty first-install database";
// The refusal from classifyRows when initializing an archive that has any counted row.
constexpr const char* kNotEmpty =
    "authorization archive is not empty; existing accounts must not be replaced";
// Expected when the archive's name holds a link or a pipe.
constexpr const char* kNotRegular = "SQLite archive must be an existing regular file, not a symlink";

using Fill = std::function<void(database::DB&)>;

void exec(database::DB& db, std::string_view sql) {
  auto done = db.exec(bg(), sql);
  ASSERT_TRUE(done) << sql << ": " << errorText(done);
}

void migrate(database::DB& db) { ASSERT_TRUE(database::Migrate(bg(), db)); }

// The full schema with no rows of its own; the schema's bookkeeping table is outside the counted
// tables.
const Fill kMigrated = migrate;
const Fill kForeignTable = [](database::DB& db) { exec(db, "CREATE TABLE notes(body TEXT)"); };
// A migration that stopped after its first tables.
const Fill kPartlyMigrated = [](database::DB& db) {
  if (db.isSQLite()) {
    migrate(db);
    // Dropping one table leaves schema tables without the complete schema; on MySQL, running only
    // the first two definition statements gives the same result.
    exec(db, "DROP TABLE logger_samples_v2");
    return;
  }
  auto definition = database::Definition();
  ASSERT_TRUE(definition);
  for (std::size_t i = 0; i < 2; ++i) exec(db, definition->statements.at(i).sql);
};
// A migrated archive with one row in a table other than auth_users: status reports "nonempty" and
// initialize refuses with kNotEmpty.
const Fill kLineRow = [](database::DB& db) {
  migrate(db);
  exec(db,
       "INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) VALUES "
       "('L9','Old line','','{}','2026-01-01 00:00:00','2026-01-01 00:00:00')");
};

// An archive as an earlier run left it, made by root; given to the backend
// account when `backend`.
void makeArchive(Device& d, const Fill& fill, bool backend = true) {
  // Opened with creation on, so the test, running as root, leaves root-owned files until they are
  // chowned below.
  auto db = database::OpenSQLite(d.archive(), true);
  ASSERT_TRUE(db) << errorText(db);
  fill(*db);
  db->close();
  // With backend false the files stay root-owned, so only the hand-over can give them to the
  // backend.
  if (!backend) return;
  for (const std::string& name : d.archiveFiles()) {
    ASSERT_EQ(::chown((d.dataDir() + "/" + name).c_str(), kBackend, kBackend), 0);
  }
}

// lstat, so for a link this reports the link's own owner and not its target's.
uid_t ownerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

void expectBackendOwnsArchive(Device& d) {
  ASSERT_FALSE(d.archiveFiles().empty());
  for (const std::string& name : d.archiveFiles())
    EXPECT_EQ(ownerOf(d.dataDir() + "/" + name), kBackend) << name;
}

// "status" and then "initialize" on each kind of archive: the state the
// status reports, and what initializing it gives.
struct ArchiveCase {
  std::string name;
  std::optional<Fill> fill;  // no archive (or an empty schema) without one
  std::string status;        // the state, or the refusal
  std::string initialize;    // "" for success, else the refusal
};

// For example "empty file": OpenSQLite creates a zero-byte archive, requireNoTables counts 0
// tables, status answers "uninitialized" without migrating, and initialize migrates and then
// creates the administrator.
TEST(InitializeRuntime, StatesOfASQLiteArchive) {
  const std::vector<ArchiveCase> cases = {
      {"no archive", std::nullopt, "uninitialized", ""},
      {"empty file", Fill([](database::DB&) {}), "uninitialized", ""},
      {"schema without rows (its own bookkeeping row aside)", kMigrated, "uninitialized", ""},
      {"unrelated table without the schema", kForeignTable, kNotFirst, kNotFirst},
      {"partly migrated", kPartlyMigrated, kNotFirst, kNotFirst},
      {"rows outside auth_users", kLineRow, "nonempty", kNotEmpty},
  };
  for (const ArchiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    if (c.fill) makeArchive(d, *c.fill);
    const auto before = d.archiveFiles();
    auto status = d.run("status");
    EXPECT_EQ(status ? status->state : errorText(status), c.status);
    if (status) {
      EXPECT_EQ(status->storageProvider, "sqlite");
      EXPECT_FALSE(status->result);
    }
    // Status must create or remove no archive file; with no archive at all, openArchive returns no
    // handle and the run stops there.
    EXPECT_EQ(d.archiveFiles(), before);
    auto init = d.run("initialize");
    EXPECT_EQ(errorText(init), c.initialize);
    if (!init) continue;
    EXPECT_EQ(init->state, "initialized");
    ASSERT_TRUE(init->result);
    EXPECT_TRUE(init->result->initialized);
    EXPECT_GT(init->result->userId, 0);
    EXPECT_GT(init->result->groupId, 0);
    // The hand-over after initialize must leave every archive file owned by the backend.
    expectBackendOwnsArchive(d);
    auto again = d.run("status");
    EXPECT_EQ(again ? again->state : errorText(again), "initialized");
    // After success auth_users has a row, so a second initialize stops in classifyRows.
    EXPECT_EQ(errorText(d.run("initialize")), kNotEmpty);
  }
}

// What the backend sees afterwards: its own files, the administrator it
// can read, and the password nowhere but as its hash.
TEST(InitializeRuntime, TheBackendReadsTheFirstAdministrator) {
  Device d;
  auto init = d.run("initialize");
  ASSERT_TRUE(init) << errorText(init);
  expectBackendOwnsArchive(d);
  auto [ctx, cancel] = bg().withTimeout(std::chrono::seconds(20));
  // Run as the backend uid and gid, so it succeeds only if the archive files were handed over and
  // are readable by that account.
  process::RunResult read = process::run(
      ctx,
      {.program = "/usr/bin/sqlite3",
       .args = {d.archive(), "SELECT username FROM auth_users"},
       .env = {"PATH=/usr/bin:/bin"},
       .dir = "/",
       .credential =
           process::Credential{.uid = kBackend, .gid = kBackend, .groups = {}, .noSetGroups = false},
       .ownProcessGroup = false},
      process::RunOptions(process::Capture(65536, Error::msg("too much"))));
  EXPECT_TRUE(read.status) << errorText(read.status) << read.output;
  EXPECT_EQ(read.output, "mrossi\n");
  // Every file in the tree, archive and side files included, is searched for the plain password.
  for (const auto& [path, entry] : zorv::testing::treeState(d.tree.path())) {
    EXPECT_EQ(entry.bytes.find(kPassword), std::string::npos) << path;
  }
}

// The document the operator's tool receives; only the activation code is
// drawn at random.
TEST(InitializeRuntime, StatusDocumentAfterInitialize) {
  Device d;
  auto init = d.run("initialize");
  ASSERT_TRUE(init) << errorText(init);
  ASSERT_TRUE(init->result);
  // The activation code is the only random field; it must be present and is then replaced by a
  // constant so the golden text can match.
  EXPECT_FALSE(init->result->activationCode.empty());
  EXPECT_TRUE(init->Validate(d.request("initialize"))) << errorText(init->Validate(d.request("initialize")));
  InitializationStatus shown = *init;
  shown.result->activationCode = "CODE";
  const std::string golden = R"({
  "feature": "runtime-initialization-v1",
  "releaseName": "<release>",
  "buildId": "build-1",
  "manifestSha256": "<digest>",
  "state": "initialized",
  "storageProvider": "sqlite",
  "servicesStarted": false,
  "plcContacted": false,
  "result": {
    "userId": 1,
    "groupId": 1,
    "initialized": true,
    "panelId": "line.a",
    "activationCode": "CODE",
    "expiresAt": "2025-12-14T10:15:00Z"
  }
})";
  std::string want = golden;
  // 9 and 8 are the lengths of the "<release>" and "<digest>" placeholders they replace.
  want.replace(want.find("<release>"), 9, d.rel.name);
  want.replace(want.find("<digest>"), 8, d.rel.manifestSha256);
  EXPECT_EQ(json::encode(shown, true), want);
}

// A link or a pipe the backend account put at the archive's name is never
// opened through, nor waited on, and what a link leads to keeps its owner.
TEST(InitializeRuntime, ALinkOrAPipeAtTheArchiveIsRefused) {
  // Each kind of entry is tried with each action, and every combination must give the same
  // refusal.
  for (const bool pipe : {false, true}) {
    for (const char* action : {"status", "initialize"}) {
      SCOPED_TRACE(std::string(pipe ? "pipe, " : "link, ") + action);
      Device d;
      const std::string outside = fs::testing::writeFile(d.tree / "outside.sqlite", "precious", 0600);
      if (pipe) {
        ASSERT_EQ(::mkfifo(d.archive().c_str(), 0600), 0);
      } else {
        ASSERT_EQ(::symlink(outside.c_str(), d.archive().c_str()), 0);
      }
      // Run in a child process, which exits 0 only when the run refused with kNotRegular; this
      // keeps an open that waits on the pipe out of the test process.
      const int code = testing::inChild([&] {
        auto got = d.run(action);
        return !got && errorText(got) == kNotRegular ? 0 : 1;
      });
      EXPECT_EQ(code, 0);
      // The link's target keeps its bytes and its root owner, so nothing was written or chowned
      // through the link.
      EXPECT_EQ(fs::testing::slurp(outside), "precious");
      EXPECT_EQ(ownerOf(outside), 0u);
      struct stat st {};
      ASSERT_EQ(::lstat(d.archive().c_str(), &st), 0);
      // The planted entry itself is left in place, still a pipe or a link.
      EXPECT_TRUE(pipe ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
    }
  }
}

// The hand-over to the backend runs whether the initialization succeeded
// or not, and never through a link planted meanwhile.
TEST(InitializeRuntime, HandsTheArchiveToTheBackendOnEveryPath) {
  {
    // A trigger that aborts inserts into auth_users makes the authorization step fail on a
    // root-owned migrated archive; onArchive still hands the files over and closes the handle.
    SCOPED_TRACE("the authorization store fails");
    Device d;
    makeArchive(
        d,
        [](database::DB& db) {
          migrate(db);
          exec(db,
               "CREATE TRIGGER refuse BEFORE INSERT ON auth_users BEGIN SELECT RAISE(ABORT,'refused'); END");
        },
        false);
    auto got = d.run("initialize");
    EXPECT_NE(errorText(got).find("refused"), std::string::npos) << errorText(got);
    expectBackendOwnsArchive(d);
    ASSERT_TRUE(d.state->lastDB);
    EXPECT_EQ(d.state->lastDB->openCount(), 0);
  }
  {
    SCOPED_TRACE("a link before the hand-over");
    Device d;
    const std::string outside = fs::testing::writeFile(d.tree / "outside", "x", 0600);
    const std::string side = d.dataDir() + "/archive.sqlite-shm";
    // The hook runs during the ownership walk and swaps the shm side file for a link to a
    // root-owned file; the walk must refuse and leave the target's owner unchanged.
    detail::setOwnershipWalkHook([&](const std::string& entry) {
      if (entry != side) return;
      ::unlink(side.c_str());
      ASSERT_EQ(::symlink(outside.c_str(), side.c_str()), 0);
    });
    auto got = d.run("initialize");
    // Cleared before the checks, so a failing assertion cannot leave the hook active for later
    // tests.
    detail::setOwnershipWalkHook(nullptr);
    EXPECT_EQ(errorText(got), "link in state ownership tree");
    EXPECT_EQ(ownerOf(outside), 0u);
  }
  {
    // Status does no hand-over, but on an archive the backend already owns, every entry in the
    // data directory must still be the backend's afterwards, and the handle must be closed.
    SCOPED_TRACE("status on the backend's archive");
    Device d;
    makeArchive(d, kMigrated);
    auto got = d.run("status");
    ASSERT_TRUE(got) << errorText(got);
    for (const auto& entry : std::filesystem::directory_iterator(d.dataDir())) {
      EXPECT_EQ(ownerOf(entry.path()), kBackend) << entry.path();
    }
    ASSERT_TRUE(d.state->lastDB);
    EXPECT_EQ(d.state->lastDB->openCount(), 0);
  }
}

// The same states on a schema of the test server, through the controller's
// archive handle.
void runOnMySQL(const ArchiveCase& c) {
  // A new test schema for each case; the release is restaged as mysql and the enrollment URL makes
  // the provider mysql, while the opener connects to the test schema instead of that URL.
  SCOPED_TRACE(c.name);
  auto schema = database::testing::TestSchema::create();
  ASSERT_TRUE(schema) << errorText(schema);
  auto script = std::make_shared<database::testing::Script>();
  Device d;
  std::filesystem::remove_all(d.rel.dir);
  d.rel = d.stage({.provider = "mysql"});
  d.state = d.controller(d.config, {{"ZORV_GO_AUTH_SECRET", kSecret},
                                    {"ZORV_GO_DATABASE_URL", "mysql://runtime:pw@db.example/zorv?tls=true"}});
  d.state->opener = [&](const BackendEnvironment&) -> Result<database::DB> {
    return (*schema)->open(script);
  };
  d.manager = d.managerOver(d.state);
  if (c.fill) {
    database::DB db = (*schema)->open(script);
    (*c.fill)(db);
    db.close();
  }
  auto status = d.run("status");
  EXPECT_EQ(status ? status->state : errorText(status), c.status);
  if (status) {
    EXPECT_EQ(status->storageProvider, "mysql");
  }
  auto init = d.run("initialize");
  EXPECT_EQ(errorText(init), c.initialize);
  // The MySQL path must create no SQLite archive files in the data directory.
  EXPECT_EQ(d.archiveFiles(), std::vector<std::string>{});
  if (!init) return;
  EXPECT_EQ(init->state, "initialized");
  auto again = d.run("status");
  EXPECT_EQ(again ? again->state : errorText(again), "initialized");
  EXPECT_EQ(errorText(d.run("initialize")), kNotEmpty);
}

// Archives the first run may take: an empty schema, or the full schema without rows.
TEST(InitializeRuntime, StatesOfAMySQLArchive) {
  for (const ArchiveCase& c :
       {ArchiveCase{"empty schema", std::nullopt, "uninitialized", ""},
        ArchiveCase{"schema without rows (its own bookkeeping row aside)", kMigrated, "uninitialized", ""}}) {
    runOnMySQL(c);
  }
}

// Archives holding data, with the same refusals as on SQLite.
TEST(InitializeRuntime, MySQLArchivesHoldingDataAreRefused) {
  for (const ArchiveCase& c : {ArchiveCase{"unrelated table", kForeignTable, kNotFirst, kNotFirst},
                               ArchiveCase{"partly migrated", kPartlyMigrated, kNotFirst, kNotFirst},
                               ArchiveCase{"rows outside auth_users", kLineRow, "nonempty", kNotEmpty}}) {
    runOnMySQL(c);
  }
}

}  // namespace
}  // namespace zorv::manager
