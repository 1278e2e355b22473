/*
 * Tests the project replacement rules against a Manager built over recording doubles. A
 * RecordingState serves as both inner and plain controller and writes each call, by name, to a
 * shared CallLog, where failures can be injected per call name. The tests cover the admission
 * inventory's reading and writing, the deployment revision checked against an independent Python
 * encoder, the two scope checks, the replace mode's panel check and lock order, the restore and
 * keep modes, and how replacementController picks its mode.
 */
#include "runtime/manager/releases/project_replacement.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "runtime/manager/releases/payload.hpp"
#include "runtime/manager/supervision/environment.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::TestTree;
using fs::testing::writeFile;
using testing::CallLog;
using testing::ForwardingState;
using testing::RecordingNeighbours;
using testing::RecordingServices;
using testing::RecordingState;

// Expected text of projectAdmitted's refusal.
const std::string kFirstRefusal =
    "Il dispositivo ospita un altro progetto. Confermare Sostituisci progetto da Studio; nessun progetto "
    "viene "
    "sostituito automaticamente.";
// Expected text of requireProjectScope's refusal; it shares the code with kFirstRefusal, so tests
// compare the text to tell them apart.
const std::string kScopeRefusal =
    "Il dispositivo ospita un altro progetto. Per cambiarlo usare Sostituisci progetto e confermare il "
    "backup; "
    "nessuna modifica applicata.";

// Returns an empty string when no operation error is in the chain, which tests use to assert that
// a failure carries no code.
std::string codeOf(const Error& e) {
  auto op = findOperationError(e);
  return op ? op->code : "";
}

class ProjectReplacementTest : public ::testing::Test {
 protected:
  // Enrolls proj1/panel-1 and places the state, release and data roots inside the test tree; the
  // same RecordingState is handed to the Manager and later wrapped by the tests.
  void SetUp() override {
    Config c = testing::validConfig();
    c.identity = {"proj1", "panel-1"};
    c.stateRoot = t / "state";
    c.releaseRoot = t / "releases";
    c.runtimeDataRoot = t / "data-root";
    log->journalPath = t / "state/data/journal.json";
    std::filesystem::create_directories(t / "world");
    state = std::make_shared<RecordingState>(log, t / "world", c);
    auto built = New(std::make_shared<RecordingServices>(log, t / "world/world.json"), state,
                     std::make_shared<RecordingNeighbours>(log), c);
    ASSERT_TRUE(built) << built.error().text();
    m = *built;
  }

  // The default enrollment string closes the projectId value and adds a profileId member, so the
  // formatted document holds the full enrolled identity; passing another string yields a different
  // enrollment.
  void writeAdmissions(const std::string& projects,
                       const std::string& enrollment = "proj1\",\"profileId\":\"panel-1") {
    writeFile(projectAdmissionsPath(m.config),
              fmt::format(R"({{"formatVersion":1,"enrollment":{{"projectId":"{}"}},"projects":[{}]}})",
                          enrollment, projects));
  }
  // Builds n distinct entries p000, p001, … all with profile "x"; entries(256) fills the inventory
  // exactly to its limit.
  static std::string entries(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += fmt::format(R"({}{{"projectId":"p{:03}","profileId":"x"}})", i > 0 ? "," : "", i);
    }
    return out;
  }

  Journal journalWith(std::optional<Release> current, std::optional<Release> candidate, std::string phase) {
    Journal j;
    j.formatVersion = 1;
    j.operationId = "0f6e1c0a-7a38-4b1e-9a55-1d2c3b4a5f60";
    j.phase = std::move(phase);
    j.current = std::move(current);
    j.candidate = std::move(candidate);
    return j;
  }
  // Every release gets a 64-character manifest hash and the name "<build>-cccccccccccccccc", which
  // is the directory replacementController reads the build report from.
  static Release release(const std::string& project, const std::string& profile, const std::string& build) {
    Release r;
    r.manifest.formatVersion = 4;
    r.manifest.projectId = project;
    r.manifest.profileId = profile;
    r.manifest.buildId = build;
    r.manifestSha256 = std::string(64, 'c');
    r.name = build + "-cccccccccccccccc";
    return r;
  }
  void saveJournal(Journal j) {
    // The phase is copied first because j is moved into save in the same call.
    const std::string phase = j.phase;
    ASSERT_TRUE(m.save(j, phase));
  }

  TestTree t{"/run"};
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RecordingState> state;
  Manager m;
};

// Each case starts from a removed file, lays out its document and reads it back, comparing against
// the exact error text or checking the defaults on success.
TEST_F(ProjectReplacementTest, AdmissionDocumentRules) {
  struct Case {
    std::string label;
    std::function<void()> lay;
    std::string want;  // empty: read
  };
  const std::string invalidRecord = "invalid protected project admission record";
  const std::string invalidEntry = "invalid or duplicate admitted project identity";
  std::vector<Case> cases = {
      {"missing", [] {}, ""},
      {"256 entries", [&] { writeAdmissions(entries(256)); }, ""},
      {"257 entries", [&] { writeAdmissions(entries(257)); }, invalidRecord},
      {"format 2",
       [&] {
         writeFile(
             projectAdmissionsPath(m.config),
             R"({"formatVersion":2,"enrollment":{"projectId":"proj1","profileId":"panel-1"},"projects":[]})");
       },
       invalidRecord},
      {"another enrollment", [&] { writeAdmissions("", "proj2\",\"profileId\":\"panel-1"); }, invalidRecord},
      {"unknown member",
       [&] {
         writeFile(
             projectAdmissionsPath(m.config),
             R"({"formatVersion":1,"enrollment":{"projectId":"proj1","profileId":"panel-1"},"projects":[],"x":1})");
       },
       invalidRecord},
      {"not JSON", [&] { writeFile(projectAdmissionsPath(m.config), "{"); }, invalidRecord},
      {"enrolled identity listed", [&] { writeAdmissions(R"({"projectId":"proj1","profileId":"panel-1"})"); },
       invalidEntry},
      {"listed twice",
       [&] { writeAdmissions(R"({"projectId":"b","profileId":"x"},{"projectId":"b","profileId":"x"})"); },
       invalidEntry},
      {"unsafe id", [&] { writeAdmissions(R"({"projectId":"../b","profileId":"x"})"); }, invalidEntry},
      {"empty file", [&] { writeFile(projectAdmissionsPath(m.config), ""); },
       "regular bounded file required: .project-admissions.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(projectAdmissionsPath(m.config));
    c.lay();
    auto got = readProjectAdmissions(checkTrustedPath, m.config);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->formatVersion, 1);
      EXPECT_EQ(got->enrollment, m.config.identity);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST_F(ProjectReplacementTest, AdmissionCheckReadsOnlyForOtherIdentities) {
  // The inventory is unparseable, so any read of it fails; the counting check shows the enrolled
  // identity never reaches the trust check.
  writeFile(projectAdmissionsPath(m.config), "broken");
  int checks = 0;
  TrustCheck counting = [&](std::string_view, bool) {
    ++checks;
    return ok();
  };
  EXPECT_TRUE(projectAdmitted("proj1", "panel-1", counting, m.config));
  EXPECT_EQ(checks, 0);
  auto broken = projectAdmitted("proj2", "panel-1", counting, m.config);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "invalid protected project admission record");

  writeAdmissions(R"({"projectId":"proj2","profileId":"panel-1"})");
  EXPECT_TRUE(projectAdmitted("proj2", "panel-1", checkTrustedPath, m.config));
  auto other = projectAdmitted("proj2", "panel-2", checkTrustedPath, m.config);
  ASSERT_FALSE(other);
  EXPECT_EQ(codeOf(other.error()), "runtime_project_replacement_required");
  EXPECT_EQ(other.error().text(), kFirstRefusal);

  // The trust check's refusal surfaces even though the inventory on disk is now valid.
  TrustCheck refusing = [](std::string_view, bool) -> Status { return fail("untrusted"); };
  EXPECT_EQ(projectAdmitted("proj2", "panel-1", refusing, m.config).error().text(), "untrusted");
}

TEST_F(ProjectReplacementTest, AdmittingSortsByteOrderAndWritesOnlyNews) {
  int writes = 0;
  auto inner = m.write;
  // Wraps the Manager's writer to count writes, so no-op admissions can be told apart from real
  // writes.
  m.write = [&](std::string_view p, std::string_view e, mode_t mode, std::size_t limit) {
    ++writes;
    return inner(p, e, mode, limit);
  };
  ASSERT_TRUE(admitProject(m, "proj1", "panel-1"));
  // Admitting the enrolled identity neither writes nor creates the file.
  EXPECT_FALSE(std::filesystem::exists(projectAdmissionsPath(m.config)));
  for (auto [project, profile] :
       std::vector<std::pair<std::string, std::string>>{{"b", "z"}, {"a", "y"}, {"B", "x"}, {"b", "a"}}) {
    ASSERT_TRUE(admitProject(m, project, profile));
  }
  EXPECT_EQ(writes, 4);
  const std::string path = projectAdmissionsPath(m.config);
  // Entries appear in byte order, not insertion order: "B" precedes "a", and the two "b" entries
  // are ordered by profile.
  EXPECT_EQ(slurp(path), R"({
  "formatVersion": 1,
  "enrollment": {
    "projectId": "proj1",
    "profileId": "panel-1"
  },
  "projects": [
    {
      "projectId": "B",
      "profileId": "x"
    },
    {
      "projectId": "a",
      "profileId": "y"
    },
    {
      "projectId": "b",
      "profileId": "a"
    },
    {
      "projectId": "b",
      "profileId": "z"
    }
  ]
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Re-admitting a listed identity leaves the write count at four.
  ASSERT_TRUE(admitProject(m, "a", "y"));
  EXPECT_EQ(writes, 4);

  writeAdmissions(entries(256));
  // A listed identity is still accepted when the inventory is full; only the new one is refused.
  ASSERT_TRUE(admitProject(m, "p000", "x"));
  auto full = admitProject(m, "zz", "x");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(),
            "project admission inventory is full; review retained projects before replacing");
}

TEST_F(ProjectReplacementTest, RevisionHashesTheDecodedJournal) {
  // Without a saved journal the deployment falls back to the enrolled identity in phase
  // "inactive".
  auto none = ProjectDeployment(m);
  ASSERT_TRUE(none.status) << none.status.error().text();
  EXPECT_EQ(none.deployment.revision, "aa717d1af3c174fdc6cde3bf3a3922ffd2524142374500cdd993ba35361899d0");
  EXPECT_EQ(none.deployment, (managerwire::ProjectDeployment{.feature = "project-replacement-v1",
                                                             .revision = none.deployment.revision,
                                                             .projectId = "proj1",
                                                             .profileId = "panel-1",
                                                             .projectName = "",
                                                             .buildId = "",
                                                             .manifestSha256 = "",
                                                             .state = "inactive"}));

  Journal j = journalWith(release("proj2", "panel-9", "b2"), std::nullopt, "active");
  j.previous = release("proj1", "panel-1", "b1");
  // The name holds HTML-sensitive characters and a non-ASCII letter so the encoder's escaping is
  // exercised by the hash.
  j.projectName = "<Linea & \xC3\xA9>";
  j.compiledTransferId = "{0F6E1C0A-7A38-4B1E-9A55-1D2C3B4A5F60}";
  j.previous->manifest.credentialRefs = std::vector<std::string>{};
  saveJournal(j);
  // The file's own bytes are indented: the revision must come from the
  // decoded journal written compactly, as an independent encoder does it.
  const std::string script = R"(
import hashlib, json, sys
j = json.load(open(sys.argv[1]), object_pairs_hook=__import__('collections').OrderedDict)
t = json.dumps({"Enrollment": {"projectId": "proj1", "profileId": "panel-1"}, "Journal": j},
               separators=(",", ":"), ensure_ascii=False)
for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
    t = t.replace(a, b)
print(hashlib.sha256(t.encode()).hexdigest(), end="")
)";
  writeFile(t / "revision.py", script);
  const std::string want =
      testing::shellOutput("/usr/bin/python3 " + (t / "revision.py") + " " + m.journalPath());
  auto got = ProjectDeployment(m);
  ASSERT_TRUE(got.status) << got.status.error().text();
  EXPECT_EQ(got.deployment.revision, want);
  EXPECT_EQ(got.deployment.projectId, "proj2");
  EXPECT_EQ(got.deployment.profileId, "panel-9");
  EXPECT_EQ(got.deployment.buildId, "b2");
  EXPECT_EQ(got.deployment.manifestSha256, std::string(64, 'c'));
  EXPECT_EQ(got.deployment.projectName, j.projectName);
  EXPECT_NE(got.deployment.revision, none.deployment.revision);

  // A change of the time alone changes the revision.
  m.now = [] { return time::Instant::fromUnix(1765706401); };
  saveJournal(j);
  EXPECT_NE(ProjectDeployment(m).deployment.revision, got.deployment.revision);

  // The deployment comes back beside the validator's verdict.
  j.current->manifestSha256 = "abc";
  saveJournal(j);
  auto invalid = ProjectDeployment(m);
  ASSERT_FALSE(invalid.status);
  EXPECT_EQ(invalid.status.error().text(), "selected Runtime project build/manifest mismatch");
  EXPECT_EQ(invalid.deployment.manifestSha256, "abc");

  // An unparseable journal yields an entirely empty deployment beside the error.
  writeFile(m.journalPath(), "{");
  auto unreadable = ProjectDeployment(m);
  EXPECT_FALSE(unreadable.status);
  EXPECT_EQ(unreadable.deployment, managerwire::ProjectDeployment{});
}

TEST_F(ProjectReplacementTest, Scopes) {
  // With no journal, the scope is the enrolled identity; another profile or another project gets
  // the scope refusal.
  EXPECT_TRUE(requireProjectScope(m, "proj1", "panel-1"));
  for (auto [project, profile] :
       std::vector<std::pair<std::string, std::string>>{{"proj1", "panel-2"}, {"proj2", "panel-1"}}) {
    auto refused = requireProjectScope(m, project, profile);
    ASSERT_FALSE(refused);
    EXPECT_EQ(codeOf(refused.error()), "runtime_project_replacement_required");
    EXPECT_EQ(refused.error().text(), kScopeRefusal);
  }

  const Release a = release("proj1", "panel-1", "a");
  const Release b = release("projB", "panel-B", "b");
  struct Case {
    std::string label;
    std::string phase;
    std::string command;
    bool admitted;
    std::string want;  // empty: accepted
  };
  // The journal's current release is proj1/panel-1 and its candidate projB/panel-B; each case
  // varies the phase, the command and whether projB is admitted.
  std::vector<Case> cases = {
      {"recover of B before B is admitted", "stopped", "recover", false, kFirstRefusal},
      {"recover of B once admitted", "stopped", "recover", true, ""},
      {"recover on a settled journal", "active", "recover", true, kScopeRefusal},
      {"activate on an interrupted journal", "stopped", "activate", true, kScopeRefusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(projectAdmissionsPath(m.config));
    if (c.admitted) {
      ASSERT_TRUE(admitProject(m, "projB", "panel-B"));
    }
    saveJournal(journalWith(a, b, c.phase));
    auto got = requireControlScope(m, "projB", "panel-B", c.command);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  // A candidate that does not match the request sends "recover" to the ordinary check, which
  // passes because the current release is the enrolled identity.
  EXPECT_TRUE(requireControlScope(m, "proj1", "panel-1", "recover"));
}

// The Runtime's archive with the current schema, with or without the panel
// row of the enrolled profile.
void makeArchive(const std::string& path, bool panel) {
  std::filesystem::remove(path);
  auto db = database::OpenSQLite(path, true);
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(database::Migrate(Context::background(), *db));
  if (panel) {
    ASSERT_TRUE(
        db->exec(Context::background(),
                 "INSERT INTO panel_profiles VALUES ('panel-1','Pannello',0,NULL,'2026-01-01 00:00:00',"
                 "'2026-01-01 00:00:00')"));
  }
  db->close();
}

TEST_F(ProjectReplacementTest, ReplaceModeChecksThePanelRowAndClosesTheDatabase) {
  runtimecatalog::Catalog catalog;
  catalog.formatVersion = 1;
  auto replacing = replacementState::replacing(state, state, catalog);
  const Release cur = release("proj1", "panel-1", "a");
  const Release cand = release("proj2", "panel-1", "b");

  // With no archive file, opening fails before the query, so the error carries no operation code.
  auto missing = replacing->ValidateChange(Context::background(), &cur, cand);
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "");
  // An empty database has no panel_profiles table; the query error is kept as the cause and is not
  // "no rows".
  auto empty = database::OpenSQLite(state->archivePath(), true);
  ASSERT_TRUE(empty);
  empty->close();
  auto noTable = replacing->ValidateChange(Context::background(), &cur, cand);
  ASSERT_FALSE(noTable);
  EXPECT_EQ(codeOf(noTable.error()), "runtime_project_replacement_access_required");
  ASSERT_TRUE(noTable.error().cause());
  EXPECT_NE(noTable.error().cause()->text(), database::ErrNoRows().text());
  std::filesystem::remove(state->archivePath());

  makeArchive(state->archivePath(), false);
  auto noRow = replacing->ValidateChange(Context::background(), &cur, cand);
  ASSERT_FALSE(noRow);
  EXPECT_EQ(codeOf(noRow.error()), "runtime_project_replacement_access_required");
  EXPECT_EQ(
      noRow.error().text(),
      "Associazione del pannello fisico non disponibile. Inizializzare gli accessi prima di sostituire il "
      "progetto; Runtime invariato.");
  // A table without the row wraps the "no rows" error, and the double's open count of zero shows
  // the database was closed.
  EXPECT_TRUE(is(noRow.error(), database::ErrNoRows()));
  ASSERT_TRUE(state->lastDB);
  EXPECT_EQ(state->lastDB->openCount(), 0);
  std::filesystem::remove(state->archivePath());

  makeArchive(state->archivePath(), true);
  log->calls.clear();
  EXPECT_TRUE(replacing->ValidateChange(Context::background(), &cur, cand));
  // Success opens the database once after the inner check, with the environment loaded from the
  // double's private environment.
  EXPECT_EQ(log->names(), (std::vector<std::string>{"ValidateChange", "openStateDatabase"}));
  EXPECT_EQ(state->seenEnvironment, *loadBackendEnvironment(state->environment, m.config));
  EXPECT_EQ(state->lastDB->openCount(), 0);

  // An inner refusal stops before the database is opened.
  log->failures = {{"ValidateChange", Error::msg("inner refused")}};
  log->calls.clear();
  EXPECT_EQ(replacing->ValidateChange(Context::background(), &cur, cand).error().text(), "inner refused");
  EXPECT_EQ(log->names(), std::vector<std::string>{"ValidateChange"});
}

TEST_F(ProjectReplacementTest, ReplaceModePrepareReleasesInOrderOnEveryWayOut) {
  makeArchive(state->archivePath(), true);
  runtimecatalog::Catalog catalog;
  catalog.formatVersion = 1;
  auto replacing = replacementState::replacing(state, state, catalog);
  const Release cand = release("proj2", "panel-1", "b");
  // The full sequence: inner Prepare, both locks, the restore check, the open, the replacement,
  // then the locks released in reverse order.
  const std::vector<std::string> full = {
      "Prepare",           "operationLock",         "ownerLock",         "stateRestoreComplete",
      "openStateDatabase", "ReplaceRuntimeProject", "release ownerLock", "release operationLock"};
  struct Case {
    std::string failing;
    std::vector<std::string> calls;
  };
  // Each case fails one step; the calls recorded up to it, followed by the releases of the locks
  // already held, must appear, and a failing replacement still runs the full sequence.
  std::vector<Case> cases = {
      {"", full},
      {"Prepare", {"Prepare"}},
      {"operationLock", {"Prepare", "operationLock"}},
      {"ownerLock", {"Prepare", "operationLock", "ownerLock", "release operationLock"}},
      {"stateRestoreComplete",
       {"Prepare", "operationLock", "ownerLock", "stateRestoreComplete", "release ownerLock",
        "release operationLock"}},
      {"openStateDatabase",
       {"Prepare", "operationLock", "ownerLock", "stateRestoreComplete", "openStateDatabase",
        "release ownerLock", "release operationLock"}},
      {"ReplaceRuntimeProject", full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    log->calls.clear();
    log->failures.clear();
    if (!c.failing.empty()) log->failures = {{c.failing, Error::msg("refused")}};
    PrepareResult got = replacing->Prepare(Context::background(), nullptr, cand, {});
    // Replace mode reports changed on every way out, including failures.
    EXPECT_TRUE(got.changed);
    EXPECT_EQ(static_cast<bool>(got.status), c.failing.empty());
    EXPECT_EQ(log->names(), c.calls);
  }
  ASSERT_TRUE(state->replacedWith);
  // The sixth recorded call is ReplaceRuntimeProject, recorded with the enrolled profile.
  EXPECT_EQ(log->calls[5].release, "panel-1");

  // A lock held elsewhere fails at once.
  auto held = lockfile::CreateLockFile(t / "world/owner.lock");
  ASSERT_TRUE(held);
  log->calls.clear();
  log->failures.clear();
  PrepareResult blocked = replacing->Prepare(Context::background(), nullptr, cand, {});
  EXPECT_TRUE(blocked.changed);
  EXPECT_FALSE(blocked.status);
  EXPECT_EQ(log->names(),
            (std::vector<std::string>{"Prepare", "operationLock", "ownerLock", "release operationLock"}));
}

TEST_F(ProjectReplacementTest, RestoreAndKeepModes) {
  const manager::Snapshot stored{.id = "stored", .sha256 = std::string(64, 'e'), .schemaVersion = 1};
  writeFile(t / "world/snapshots/stored", "old project data");
  auto restoring = replacementState::restoring(state, state, stored);
  const Release cand = release("proj1", "panel-1", "a");
  // The snapshot passed in is ignored: the stored one is restored and its file content becomes the
  // data.
  PrepareResult got = restoring->Prepare(Context::background(), nullptr, cand,
                                         {.id = "just-taken", .sha256 = "", .schemaVersion = 1});
  EXPECT_TRUE(got.changed);
  EXPECT_TRUE(got.status);
  EXPECT_EQ(state->restored, std::vector<std::string>{"stored"});
  EXPECT_EQ(state->data(), "old project data");

  auto keeping = replacementState::keepData(state);
  // The inner double is told to report no change, so keep mode's false shows its result is passed
  // through.
  state->prepareChanges = false;
  log->calls.clear();
  EXPECT_FALSE(keeping->Prepare(Context::background(), nullptr, cand, {}).changed);
  EXPECT_TRUE(keeping->ValidateChange(Context::background(), nullptr, cand));
  EXPECT_EQ(log->names(), (std::vector<std::string>{"Prepare", "ValidateChange"}));
}

TEST_F(ProjectReplacementTest, ChoosingTheWrapper) {
  const Release other = release("proj2", "panel-1", "b");
  const std::string reportPath = m.config.releaseRoot + "/" + other.name + "/build-report.json";
  std::filesystem::create_directories(m.config.releaseRoot + "/" + other.name);
  // A forwarding controller over the plain double, which is itself not a plain controller.
  auto wrapper = std::make_shared<ForwardingState>(state);
  auto as = [](const Result<std::shared_ptr<StateController>>& r) {
    return r ? std::dynamic_pointer_cast<replacementState>(*r) : nullptr;
  };

  // Within the running project, whatever the profile: keep data.
  auto keep = as(replacementController(m, wrapper, std::nullopt, release("proj1", "panel-2", "c")));
  ASSERT_TRUE(keep);
  EXPECT_TRUE(keep->keepsData());

  // The Manager's own state decides, not the inner controller.
  Manager wrapped = m;
  wrapped.state = wrapper;
  auto refused = replacementController(wrapped, state, std::nullopt, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "transactional SQL archive controller required for project replacement");

  // A restore snapshot yields restore mode without reading any build report.
  const manager::Snapshot snap{.id = "s1", .sha256 = std::string(64, 'a'), .schemaVersion = 1};
  auto restoring = as(replacementController(m, wrapper, snap, other));
  ASSERT_TRUE(restoring);
  EXPECT_EQ(restoring->storedSnapshot(), snap);

  // No build report in the candidate's directory: refusal with the not-found read error as its
  // cause.
  auto missing = replacementController(m, wrapper, std::nullopt, other);
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "runtime_project_replacement_compiler_required");
  EXPECT_EQ(missing.error().text(),
            "Il nuovo pacchetto non contiene il catalogo necessario alla sostituzione. Ricompilare con un "
            "compilatore aggiornato.");
  ASSERT_TRUE(missing.error().cause());
  EXPECT_TRUE(missing.error().cause()->isNotFound());

  BuildReport report;
  report.formatVersion = 1;
  // Unparseable JSON, a report without initialization and a catalog of format 2 are each refused
  // without a cause.
  for (const std::string& bad : std::vector<std::string>{
           "{", json::encode(report),
           R"({"formatVersion":1,"initialization":{"formatVersion":2,"lines":[],"machines":[]}})"}) {
    SCOPED_TRACE(bad);
    writeFile(reportPath, bad);
    auto refusedReport = replacementController(m, wrapper, std::nullopt, other);
    ASSERT_FALSE(refusedReport);
    EXPECT_EQ(codeOf(refusedReport.error()), "runtime_project_replacement_compiler_required");
    EXPECT_FALSE(refusedReport.error().cause());
  }

  // A valid one-line catalog yields replace mode carrying the same catalog.
  report.initialization =
      runtimecatalog::Catalog{.formatVersion = 1, .lines = {{{"l1", "Linea", ""}}}, .machines = {}};
  writeFile(reportPath, json::encode(report));
  auto replacing = as(replacementController(m, wrapper, std::nullopt, other));
  ASSERT_TRUE(replacing);
  EXPECT_FALSE(replacing->keepsData());
  ASSERT_TRUE(replacing->catalog());
  EXPECT_EQ(json::encode(*replacing->catalog()), json::encode(*report.initialization));

  // An unreadable journal fails the deployment read before any mode is chosen.
  writeFile(m.journalPath(), "{");
  EXPECT_FALSE(replacementController(m, wrapper, std::nullopt, other));
}

}  // namespace
}  // namespace zorv::manager
