/*
 * Tests collectCompiledRetention, the pass that checks a device's journals, pointers and
 * transfers, then chooses which retained compiled releases to move into the garbage area. It also
 * collects unpinned store objects and reserves budget for transfers still to come. The fixture
 * lays signed releases with transfer records, backdates them, stores their objects, and writes
 * activation and presentation journals and pointers. pass() calls the collector without a proposed
 * graph and prepare() with one. Three seams (a step hook, a move hook and a space check) let tests
 * change the disk mid-pass, and Seams resets them. Refusals run through one table runner, and a
 * crash table replays a pass interrupted at each durable step.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/encoding/encoding.hpp"
#include "base/io/reader.hpp"
#include "runtime/manager/compiled/compiled_activation.hpp"
#include "runtime/manager/compiled/compiled_garbage.hpp"
#include "runtime/manager/compiled/compiled_retention.hpp"
#include "runtime/manager/compiled/compiled_retention_inventory.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/json.hpp"
#include "tests/support/compiled_promotion.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace zorv::manager {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using fs::testing::slurp;
using fs::testing::writeFile;

constexpr std::string_view kNewId = "5b0c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
constexpr std::string_view kBlocked = "compiled_retention_blocked";
constexpr std::string_view kExhausted =
    "Spazio dei moduli compilati esaurito: conservazione e trasferimenti sospesi superano il budget; "
    "nessuna release attiva modificata";

// Pads n to twelve digits in a fixed UUID-shaped id, so 7 gives
// 00000000-0000-4000-8000-000000000007, and each test's transfers get distinct ids.
std::string transferIdOf(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// What a refusal shows: its code's message, or the uncoded error's text, and
// whether a cause is attached.
struct Seen {
  std::string message;
  bool cause = false;
  bool operator==(const Seen&) const = default;
};

// A success is "ok", and an uncoded error keeps its text and whether it has a cause. An error with
// another code shows that code and its message but never a cause, so it cannot equal a blocked
// refusal's Seen.
Seen seenOf(const Status& st) {
  if (st) return {"ok", false};
  const auto op = st.error().operationError();
  if (!op) return {"uncoded: " + st.error().text(), st.error().cause().has_value()};
  if (op->code != kBlocked) return {"code " + op->code + ": " + op->message, false};
  return {op->message, st.error().cause().has_value()};
}

void setMtime(const std::string& path, time::Instant at) {
  // UTIME_OMIT leaves the access time alone. The modification time is set to whole seconds, and
  // AT_SYMLINK_NOFOLLOW applies it to a link itself rather than to its target.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {at.unixSeconds(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Removed by their destructors, so that a failed assertion leaves no seam
// armed for the next test.
struct Seams {
  Seams() = default;
  // Copying is deleted so that only one object resets the hooks.
  Seams(const Seams&) = delete;
  Seams& operator=(const Seams&) = delete;
  ~Seams() {
    setCompiledRetentionStepHook(nullptr);
    setCompiledRetentionMoveHook(nullptr);
    setCompiledSpaceCheck(nullptr);
  }
};

class RetentionPassTest : public ::testing::Test {
 public:
  fs::testing::TestTree tree{"/run"};
  zorv::testing::Ed25519Signer signer;
  Manager m = testing::compiledTestManager(tree.path(), signer);
  Config& config = m.config;
  // Built from the manager's config; refusals() rebuilds it whenever it replaces the manager.
  presentation::Store store = compiledStore(config).value();
  Seams seams;
  // Each laid release or pending transfer takes the next revision, which gives it distinct payload
  // bytes and its own manifest.
  int made = 0;
  // The releases of a case, newest first: two kept, one to collect.
  std::vector<testing::CompiledRelease> kept;

  [[nodiscard]] time::Instant now() const { return m.now(); }
  [[nodiscard]] std::string transfersDir() const { return presentationTransfersRoot(config); }

  // A format 5 release in the release root, modified `age` before now, and,
  // with a phase, the transfer record `id` that names it.
  testing::CompiledRelease release(std::chrono::minutes age, const std::string& id = "",
                                   const std::string& phase = "rolled_back") {
    const json::Int revision = ++made;
    // The payload text carries the revision, so no two releases share this file's digest.
    const std::string content = "host " + std::to_string(revision);
    testing::CompiledReleaseSpec spec{.files = {{"bin/zorv-webview", content}},
                                      .editManifest = [&](Manifest& mf) { mf.projectRevision = revision; }};
    testing::CompiledRelease built;
    if (id.empty()) {
      built = testing::layCompiledRelease(config, signer, spec);
    } else {
      auto s = testing::compiledStaging(m, signer, tree / ("scratch-" + std::to_string(revision)), id, spec);
      fsys::copy(s.built.release.dir, s.target, fsys::copy_options::recursive);
      built = s.built;
      built.release.dir = s.target;
      record(id, s, phase);
    }
    // Set last, after the copy has created the directory.
    setMtime(built.release.dir, now() - age);
    return built;
  }

  // A transfer of the unestablished base that will create a release of its
  // own, nothing of it in the release root yet.
  testing::CompiledStaging pending(const std::string& id, const std::string& phase = "receiving") {
    const json::Int revision = ++made;
    auto s = testing::compiledStaging(m, signer, tree / ("scratch-" + std::to_string(revision)), id,
                                      {.files = {{"bin/zorv-webview", "pending " + std::to_string(revision)}},
                                       .editManifest = [&](Manifest& mf) { mf.projectRevision = revision; }});
    record(id, s, phase);
    return s;
  }

  // Fills the status as a full-release plan that lists every artifact as missing and sums their
  // bytes into transferBytes. For example, artifacts of 10 and 20 bytes give 30.
  void record(const std::string& id, testing::CompiledStaging& s, const std::string& phase) {
    PresentationStatus& st = s.transfer.status;
    st.phase = phase;
    const presentation::Manifest& g = s.built.graph;
    TransferPlan& plan = st.plan.emplace();
    plan.change = "full-release";
    plan.engineId = g.engineId;
    plan.controlContractId = g.controlContractId;
    plan.presentationId = g.presentationId;
    plan.missing = g.artifacts;
    for (const auto& a : g.artifacts) plan.transferBytes += a.bytes;
    // The release name is recorded only for phases other than prepared and receiving.
    if (phase != "prepared" && phase != "receiving") st.releaseName = s.built.release.name;
    ASSERT_TRUE(writeTransfer(m, s.transfer)) << id;
  }

  // Stores every artifact of the release, `age` old.
  void storeObjects(const testing::CompiledRelease& r, std::chrono::hours age = 48h) {
    for (const presentation::Artifact& a : r.graph.artifacts) storeObject(r.files.at(a.path), a, age);
  }
  void storeObject(const std::string& content, const presentation::Artifact& a, std::chrono::hours age) {
    io::BytesReader reader(content);
    ASSERT_TRUE(store.Put(Context::background(), &reader, a)) << a.path;
    // Backdates the stored object by `age`, the age that object collection compares against.
    setMtime(store.root + "/objects/" + a.sha256, now() - age);
  }
  // An object no graph names, so only its age decides whether a pass keeps it. A later test keeps
  // one 23 hours old and removes one 25 hours old.
  presentation::Artifact looseObject(const std::string& content, std::chrono::hours age) {
    presentation::Artifact a;
    a.path = "web/loose.js";
    a.role = "media";
    a.bytes = static_cast<std::int64_t>(content.size());
    a.sha256 = testing::hexSha256(content);
    storeObject(content, a, age);
    return a;
  }

  // A plain pass: no proposed graph, no transfer id, and no new transfer being prepared.
  CompiledRetentionPass pass(std::int64_t budget = kCompiledRetentionBudget,
                             const Context& ctx = Context::background()) {
    return collectCompiledRetention(ctx, m, std::nullopt, "", false, "", budget);
  }
  // A pass that prepares the new transfer `id` for `graph` and release `name`, so their bytes join
  // the reservation.
  CompiledRetentionPass prepare(const presentation::Manifest& graph, const std::string& name,
                                std::string_view id = kNewId,
                                std::int64_t budget = kCompiledRetentionBudget) {
    return collectCompiledRetention(Context::background(), m, graph, id, true, name, budget);
  }

  void changedBeforeMove(bool replace, const Seen& expected);
  struct RefusalCase;
  void refusals(const std::vector<RefusalCase>& cases);

  // A settled presentation journal: the backend release serves the
  // candidate, `previous` the snapshot before it.
  void presentationJournalOf(const testing::CompiledRelease& backend,
                             const testing::CompiledRelease& previous,
                             const std::string& phase = "rolled_back",
                             const std::string& candidateBackend = "") {
    presentationJournal j;
    j.formatVersion = 1;
    j.phase = phase;
    j.change.operationId = std::string(kNewId);
    j.backend = backend.release.release();
    const PresentationPointer to{.formatVersion = 1,
                                 .releaseName = backend.release.name,
                                 .backendReleaseName = backend.release.name,
                                 .manifestSha256 = backend.release.manifestSha256,
                                 .base = {}};
    j.candidate = to;
    // An override gives the candidate a backend other than the journal's, as the backend-missing
    // and snapshot cases need.
    if (!candidateBackend.empty()) j.candidate.backendReleaseName = candidateBackend;
    // Previous starts as the backend's pointer, then takes the other release's name and digest
    // while keeping the backend's name.
    j.previous = to;
    j.previous->releaseName = previous.release.name;
    j.previous->manifestSha256 = previous.release.manifestSha256;
    ASSERT_TRUE(writePresentationJournal(m, j));
  }
  // An activation journal with nothing current and `previous` as given.
  void journalWithPrevious(const Release& previous, const std::string& phase = "inactive") {
    writeJournal(std::nullopt, previous, phase);
  }
  void writeJournal(const std::optional<Release>& current, const std::optional<Release>& previous,
                    const std::string& phase) {
    Journal j;
    j.formatVersion = 1;
    j.operationId = std::string(kNewId);
    j.operation = "activate";
    j.phase = phase;
    j.updatedAt = "2026-12-14T11:00:00Z";
    j.current = current;
    j.previous = previous;
    writeFile(m.journalPath(), json::encode(j, true), 0600);
  }
  // The newest kept release current, and the launch pointer naming it as
  // edited.
  void currentWithPointer(const std::function<void(LaunchPointer&)>& edit) {
    const testing::ManagedRelease& r = kept.front().release;
    writeJournal(r.release(), std::nullopt, "active");
    LaunchPointer p{1, r.name, r.manifest.buildId, r.manifestSha256, std::string(kNewId)};
    // With no edit, no launch pointer is written, which leaves a current release without one.
    if (!edit) return;
    edit(p);
    writeFile(config.releaseRoot + "/current.json", json::encode(p, true), 0644);
  }

  // Tells presence by name under the release root, whatever kind of entry it is.
  [[nodiscard]] bool present(const testing::CompiledRelease& r) const {
    return fsys::exists(config.releaseRoot + "/" + r.release.name);
  }

  // Names, inodes, modes and sizes of everything the pass may touch.
  [[nodiscard]] std::map<std::string, zorv::testing::EntryShape> snapshot() const {
    auto out = zorv::testing::treeShape(config.releaseRoot);
    out.merge(zorv::testing::treeShape(store.root));
    out.merge(zorv::testing::treeShape(transfersDir()));
    return out;
  }
};

// Sum of the graph's artifact sizes, the B in the reservation formulas below.
std::int64_t bytesOf(const presentation::Manifest& g) {
  std::int64_t sum = 0;
  for (const auto& a : g.artifacts) sum += a.bytes;
  return sum;
}

TEST_F(RetentionPassTest, AnEmptyDeviceReservesTheNewReleaseAndTheObjectsTheStoreLacks) {
  Config scratch = config;
  scratch.releaseRoot = tree / "scratch";
  fsys::create_directories(scratch.releaseRoot);
  const auto proposed =
      testing::layCompiledRelease(scratch, signer, {.files = {{"bin/zorv-webview", "new"}}});
  // One object is stored already: only the others are still to come.
  const presentation::Artifact& held = proposed.graph.artifacts.front();
  storeObject(proposed.files.at(held.path), held, 1h);

  const auto got = prepare(proposed.graph, proposed.release.name);
  ASSERT_TRUE(got.status) << got.status.error().text();
  // The release needs all B bytes, and the store lacks B minus the held object, so with overhead O
  // the reservation is O + 2B − held. For example, B = 30 and held = 10 give O + 50.
  EXPECT_EQ(got.result.reservedBytes, kFutureReleaseOverhead + 2 * bytesOf(proposed.graph) - held.bytes);
  // The new transfer counts itself as the one pending transfer.
  EXPECT_EQ(got.result.pendingTransfers, 1);
  EXPECT_EQ(got.result.movedReleases, 0);
  // Only the held object is in use, because the release root is empty.
  EXPECT_EQ(got.result.usedBytes, held.bytes);
  // Nothing was moved, so no garbage area was created.
  EXPECT_FALSE(fsys::exists(config.releaseRoot + "/" + std::string(kCompiledGarbageName)));
}

TEST_F(RetentionPassTest, BudgetMustLieWithinOneByteAndSixteenGibibytes) {
  struct Case {
    std::int64_t budget;
    bool accepted;
  };
  // The accepted range is 1 through kCompiledRetentionMaxBudget inclusive. Zero, negatives and one
  // past the maximum are all refused with the same message.
  for (const Case& c : {Case{0, false}, Case{-1, false}, Case{kCompiledRetentionMaxBudget + 1, false},
                        Case{kCompiledRetentionMaxBudget, true}, Case{1, true}}) {
    const auto got = pass(c.budget);
    EXPECT_EQ(seenOf(got.status), c.accepted ? Seen{"ok"} : Seen{"Budget dei moduli compilati non valido"})
        << c.budget;
  }
}

TEST_F(RetentionPassTest, OnlyOldFinishedReleasesOutsideTheTwoNewestGo) {
  // Only this 60-minute release is both outside the two newest named releases and old enough.
  const auto oldest = release(60min, transferIdOf(1));
  const auto middle = release(50min, transferIdOf(2));
  const auto newest = release(40min, transferIdOf(3));
  // However old, a release no transfer names stays, and it is not counted
  // among the two newest.
  const auto unnamed = release(600min);
  const auto got = pass();
  ASSERT_TRUE(got.status) << got.status.error().text();
  EXPECT_EQ(got.result.movedReleases, 1);
  EXPECT_FALSE(present(oldest));
  EXPECT_TRUE(present(middle) && present(newest) && present(unnamed));
  // The moved release does not stay in the garbage area; only its owner marker remains.
  std::vector<std::string> left;
  for (const auto& e :
       fsys::directory_iterator(config.releaseRoot + "/" + std::string(kCompiledGarbageName))) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"owner.json"});
  // The pass after it finds nothing more to do.
  const auto again = pass();
  ASSERT_TRUE(again.status) << again.status.error().text();
  EXPECT_EQ(again.result.movedReleases, 0);
}

TEST_F(RetentionPassTest, EqualTimesKeepTheSmallestNames) {
  std::vector<testing::CompiledRelease> made3;
  for (int i = 1; i <= 3; ++i) made3.push_back(release(60min, transferIdOf(i)));
  // All three are set to one time, so only their names can order them.
  for (const auto& r : made3) setMtime(r.release.dir, now() - 60min);
  std::sort(made3.begin(), made3.end(),
            [](const auto& a, const auto& b) { return a.release.name < b.release.name; });
  ASSERT_TRUE(pass().status);
  // After sorting by name, the two smallest names stay and the largest is collected.
  EXPECT_TRUE(present(made3[0]) && present(made3[1]));
  EXPECT_FALSE(present(made3[2]));
}

TEST_F(RetentionPassTest, ARecentReleaseStaysUntilTenMinutesHavePassed) {
  release(1min, transferIdOf(1));
  release(2min, transferIdOf(2));
  // At 9 minutes, the third release is outside the two newest but still too young to go.
  const auto recent = release(9min, transferIdOf(3));
  ASSERT_TRUE(pass().status);
  EXPECT_TRUE(present(recent));
  // Two minutes later it is 11 minutes old and goes, while the other two, now 3 and 4 minutes old,
  // are still the newest.
  const time::Instant later = now() + 2min;
  m.now = [later] { return later; };
  ASSERT_TRUE(pass().status);
  EXPECT_FALSE(present(recent));
}

TEST_F(RetentionPassTest, AReleaseOnlyThePresentationJournalsPreviousNamesStays) {
  const auto backend = release(100min, transferIdOf(1));
  const auto previous = release(200min, transferIdOf(2));
  release(30min, transferIdOf(3));
  release(20min, transferIdOf(4));
  // Without the journal, backend and previous would both be collectable. The journal pins the
  // backend as its backend and previous as its snapshot, so nothing moves.
  presentationJournalOf(backend, previous);
  const auto got = pass();
  ASSERT_TRUE(got.status) << got.status.error().text();
  EXPECT_EQ(got.result.movedReleases, 0);
  EXPECT_TRUE(present(previous) && present(backend));
}

TEST_F(RetentionPassTest, UsedAndReservedMayFillTheBudgetExactly) {
  release(60min, transferIdOf(1));
  release(50min, transferIdOf(2));
  const auto collectable = release(70min, transferIdOf(3));
  const auto coming = pending(transferIdOf(4));
  // Budget 1 is refused at the budget test, after the counters were filled.
  const auto measured = pass(1);
  ASSERT_EQ(seenOf(measured.status), Seen{std::string(kExhausted)});
  // The exact need is what the refused pass measured: used bytes plus reserved bytes.
  const std::int64_t need = measured.result.usedBytes + measured.result.reservedBytes;
  EXPECT_GT(measured.result.reservedBytes, kFutureReleaseOverhead);

  // One byte short is refused and leaves release root, store and transfers untouched.
  const auto before = snapshot();
  const auto short1 = pass(need - 1);
  EXPECT_EQ(seenOf(short1.status), Seen{std::string(kExhausted)});
  EXPECT_EQ(snapshot(), before);

  // The exact need passes and collects the 70-minute release.
  const auto exact = pass(need);
  ASSERT_TRUE(exact.status) << exact.status.error().text();
  EXPECT_EQ(exact.result.movedReleases, 1);
  EXPECT_FALSE(present(collectable));
}

// Every refusal of the pass in step order. A case starts from a device with
// two kept releases and one the pass would collect; rows that need a race
// change the disk through the step seam just before the step they name.
struct RetentionPassTest::RefusalCase {
  std::string name;
  std::function<void(RetentionPassTest&)> setup;
  // The step number at which `hook` runs through the step seam; 0 with an empty hook means no
  // race.
  int hookStep = 0;
  std::function<void(RetentionPassTest&)> hook{};
  Seen seen;
  // The budget handed to the pass; rows lower it to force the budget refusals.
  std::int64_t budget = kCompiledRetentionBudget;
  // When non-empty, the pass prepares a new transfer with this id and the collectable release's
  // graph.
  std::string newId{};
  // Sets the proposed graph's formatVersion to 99.
  bool invalidGraph = false;
  // Replaces the proposed release name; when empty, the collectable release's name is used.
  std::string proposedName{};
  // The refusal came after the collectable release was moved.
  bool moved = false;
};
const auto nothing = [](RetentionPassTest&) {};
// Writes an undecodable "{" at `rel`, under either the release root or the state root's data
// directory, with mode 0600.
const auto garbage = [](std::string rel, bool inReleaseRoot) {
  return [rel, inReleaseRoot](RetentionPassTest& t) {
    writeFile((inReleaseRoot ? t.config.releaseRoot : t.config.stateRoot + "/data") + "/" + rel, "{", 0600);
  };
};
// The release as a reference of another manifest would name it.
Release withOtherDigest(Release r) {
  // Flips the first digest character between 'a' and 'b', so the digest stays hex yet differs: a
  // leading 'a' becomes 'b', and anything else becomes 'a'.
  r.manifestSha256[0] = r.manifestSha256[0] == 'a' ? 'b' : 'a';
  return r;
}
// A name under objects that is not a lower-case digest, which makes the store's contents
// uncertain.
const auto strayObject = [](RetentionPassTest& t) { writeFile(t.store.root + "/objects/Upper", "x", 0600); };

void RetentionPassTest::refusals(const std::vector<RefusalCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RefusalCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case gets a fresh manager under its own tree, so files a setup plants do not reach the
    // next case.
    m = testing::compiledTestManager(tree / ("case-" + std::to_string(i)), signer);
    store = compiledStore(config).value();
    // The 20- and 30-minute releases are the two newest. The 40-minute release is collectable, and
    // its objects are stored 48 hours old.
    kept = {release(20min, transferIdOf(1)), release(30min, transferIdOf(2)),
            release(40min, transferIdOf(3))};
    const testing::CompiledRelease& collectable = kept.back();
    storeObjects(collectable, 48h);
    c.setup(*this);
    // The hook captures the case by reference and runs only at that case's step.
    setCompiledRetentionStepHook([&](int step) {
      if (step == c.hookStep && c.hook) c.hook(*this);
    });
    const auto before = snapshot();
    std::optional<presentation::Manifest> proposed;
    // A proposed graph, and the prepare flag, come only with a new id.
    if (!c.newId.empty()) {
      proposed = collectable.graph;
      if (c.invalidGraph) proposed->formatVersion = 99;
    }
    const std::string name = c.proposedName.empty() ? collectable.release.name : c.proposedName;
    const auto got = collectCompiledRetention(Context::background(), m, proposed, c.newId, !c.newId.empty(),
                                              name, c.budget);
    // Cleared before the checks, so a failed check cannot leave the hook armed.
    setCompiledRetentionStepHook(nullptr);
    EXPECT_EQ(seenOf(got.status), c.seen);
    EXPECT_EQ(got.result.movedReleases, c.moved ? 1 : 0);
    // Without a race and before any move, release root, store and transfers must be exactly as
    // they were.
    if (c.hookStep == 0 && !c.moved) {
      EXPECT_EQ(snapshot(), before);
    }
    // Below step 30 and with no move, the collectable release must still be in place.
    if (c.hookStep < 30 && !c.moved) {
      EXPECT_TRUE(fsys::exists(collectable.release.dir));
    }
  }
}

TEST_F(RetentionPassTest, RefusalsWhileTheDeviceIsProvenSettled) {
  refusals({
      {"budget", nothing, 0, {}, {"Budget dei moduli compilati non valido"}, 0},
      {"journal unreadable",
       garbage("journal.json", false),
       0,
       {},
       {"Journal Runtime non verificabile; nessuna raccolta applicata", true}},
      {"journal in flight",
       [](RetentionPassTest& t) { t.journalWithPrevious(t.kept.front().release.release(), "switching"); },
       0,
       {},
       {"Recuperare l'operazione Runtime prima della raccolta moduli"}},
      {"presentation journal unreadable",
       garbage("presentation-journal.json", false),
       0,
       {},
       {"Journal presentazione non verificabile; nessuna raccolta applicata", true}},
      {"presentation journal pending",
       [](RetentionPassTest& t) { t.presentationJournalOf(t.kept[0], t.kept[1], "switching"); },
       0,
       {},
       {"Recuperare la presentazione prima della raccolta moduli"}},
      {"base", nothing, 5, garbage("journal.json", false), {"Base attiva non verificabile", true}},
      {"signing keys",
       garbage(".signing-trust.json", true),
       0,
       {},
       {"Chiavi delle release non verificabili", true}},
      {"admissions",
       garbage(".project-admissions.json", true),
       0,
       {},
       {"Progetti ammessi non verificabili", true}},
      {"trusted path",
       nothing,
       8,
       [](RetentionPassTest& t) {
         // At step 8 the data directory becomes a symlink to its renamed self, so the path can no
         // longer be trusted.
         const std::string d = t.config.stateRoot + "/data";
         fsys::rename(d, d + ".real");
         fsys::create_directory_symlink(d + ".real", d);
       },
       {"Percorso protetto non verificabile", true}},
      {"runtime reference",
       [](RetentionPassTest& t) {
         // A path-like name in the journal's previous release makes that reference inconsistent.
         Release bad = t.kept.front().release.release();
         bad.name = "../elsewhere";
         t.journalWithPrevious(bad);
       },
       0,
       {},
       {"Riferimento Runtime incoerente", true}},
      {"presentation pointer",
       garbage("presentation-current.json", true),
       0,
       {},
       {"Selezione presentazione non verificabile", true}},
      {"presentation pointer against the activation journal",
       [](RetentionPassTest& t) {
         // The activation journal names kept[0] with another digest, while the presentation
         // pointer names it with its own digest.
         const testing::CompiledRelease& r = t.kept[0];
         t.journalWithPrevious(withOtherDigest(r.release.release()));
         ASSERT_TRUE(
             writePresentationPointer(t.m, {.formatVersion = 1,
                                            .releaseName = r.release.name,
                                            .backendReleaseName = r.release.name,
                                            .manifestSha256 = r.release.manifestSha256,
                                            .base = {r.release.manifestSha256, r.graph.presentationId, 3}}));
       },
       0,
       {},
       {"Selezione presentazione incoerente", true}},
      {"presentation journal backend against the activation journal",
       [](RetentionPassTest& t) {
         // The presentation journal's backend is kept[0], which the activation journal names with
         // another digest.
         t.journalWithPrevious(withOtherDigest(t.kept[0].release.release()));
         t.presentationJournalOf(t.kept[0], t.kept[1]);
       },
       0,
       {},
       {"Backend del journal UI incoerente", true}},
      {"presentation journal snapshot against the activation journal",
       [](RetentionPassTest& t) {
         // Here the mismatch is on kept[1], the presentation journal's previous snapshot.
         t.journalWithPrevious(withOtherDigest(t.kept[1].release.release()));
         t.presentationJournalOf(t.kept[0], t.kept[1]);
       },
       0,
       {},
       {"Snapshot UI incoerente", true}},
      {"launch pointer undecodable",
       garbage("current.json", true),
       0,
       {},
       {"Selezione backend diversa dal journal; nessuna raccolta applicata"}},
      {"launch pointer without a current release",
       [](RetentionPassTest& t) {
         // A launch pointer written with no activation journal naming a current release.
         const auto& r = t.kept.front().release;
         LaunchPointer p{1, r.name, r.manifest.buildId, r.manifestSha256, std::string(kNewId)};
         writeFile(t.config.releaseRoot + "/current.json", json::encode(p, true), 0644);
       },
       0,
       {},
       {"Selezione backend diversa dal journal; nessuna raccolta applicata"}},
      {"launch pointer unreadable",
       [](RetentionPassTest& t) { fsys::create_directory(t.config.releaseRoot + "/current.json"); },
       0,
       {},
       {"Selezione backend non verificabile", true}},
      {"launch pointer absent beside a current release",
       [](RetentionPassTest& t) { t.currentWithPointer(nullptr); },
       0,
       {},
       {"Selezione backend non verificabile", true}},
      {"launch pointer of another format",
       [](RetentionPassTest& t) { t.currentWithPointer([](LaunchPointer& p) { p.formatVersion = 2; }); },
       0,
       {},
       {"Selezione backend diversa dal journal; nessuna raccolta applicata"}},
      {"launch pointer naming another release",
       [](RetentionPassTest& t) {
         // Points at kept[1] while the journal's current release is kept[0].
         t.currentWithPointer([&](LaunchPointer& p) { p.releaseName = t.kept[1].release.name; });
       },
       0,
       {},
       {"Selezione backend diversa dal journal; nessuna raccolta applicata"}},
      {"launch pointer of another digest",
       [](RetentionPassTest& t) { t.currentWithPointer([](LaunchPointer& p) { p.manifestSha256[0] ^= 1; }); },
       0,
       {},
       {"Selezione backend diversa dal journal; nessuna raccolta applicata"}},
      {"launch pointer of another build",
       [](RetentionPassTest& t) { t.currentWithPointer([](LaunchPointer& p) { p.buildId += "x"; }); },
       0,
       {},
       {"Selezione backend diversa dal journal; nessuna raccolta applicata"}},
      {"launch pointer of another operation",
       [](RetentionPassTest& t) { t.currentWithPointer([](LaunchPointer& p) { p.operationId = 'x'; }); },
       0,
       {},
       {"Selezione backend diversa dal journal; nessuna raccolta applicata"}},
      // The current release is referenced: the two newest unreferenced ones
      // are the other two, and nothing goes.
      {"launch pointer agreeing with the journal",
       [](RetentionPassTest& t) { t.currentWithPointer([](LaunchPointer&) {}); },
       0,
       {},
       {"ok"}},
      {"release inventory",
       garbage("stray", true),
       0,
       {},
       {"File inatteso nelle release; raccolta rifiutata"}},
      {"backend missing",
       [](RetentionPassTest& t) { t.presentationJournalOf(t.kept[0], t.kept[1], "rolled_back", "gone-0"); },
       0,
       {},
       {"Backend UI trattenuto mancante"}},
      {"backend a snapshot names against the activation journal",
       [](RetentionPassTest& t) {
         // The candidate's backend is kept[1], which the activation journal names with another
         // digest.
         t.journalWithPrevious(withOtherDigest(t.kept[1].release.release()));
         t.presentationJournalOf(t.kept[0], t.kept[2], "rolled_back", t.kept[1].release.name);
       },
       0,
       {},
       {"Backend UI incoerente", true}},
      {"reference missing",
       [](RetentionPassTest& t) {
         // A journal reference to a name that is absent from the release root.
         Release absent = t.kept.front().release.release();
         absent.name = "absent-0123456789abcdef";
         t.journalWithPrevious(absent);
       },
       0,
       {},
       {"Release referenziata mancante o modificata"}},
      {"transfer inventory",
       [](RetentionPassTest& t) { fsys::create_directories(t.transfersDir() + "/not-a-transfer"); },
       0,
       {},
       {"Trasferimento inatteso; nessuna raccolta applicata"}},
  });
}

TEST_F(RetentionPassTest, RefusalsFromTheNewTransferOn) {
  refusals({
      {"new id",
       nothing,
       0,
       {},
       {"Identita nuovo trasferimento non valida"},
       kCompiledRetentionBudget,
       "NOT-A-UUID"},
      {"new id upper case",
       nothing,
       0,
       {},
       {"Identita nuovo trasferimento non valida"},
       kCompiledRetentionBudget,
       "5B0C1D2E-3F40-4A5B-8C6D-7E8F90A1B2C3"},
      {"new id taken",
       nothing,
       0,
       {},
       {"Trasferimento gia esistente; verificare la ricevuta"},
       kCompiledRetentionBudget,
       transferIdOf(1)},
      {"proposed graph",
       nothing,
       0,
       {},
       {"Graph proposto non valido", true},
       kCompiledRetentionBudget,
       std::string(kNewId),
       true},
      {"proposed name",
       nothing,
       0,
       {},
       {"Graph proposto non valido"},
       kCompiledRetentionBudget,
       std::string(kNewId),
       false,
       "../name"},
      {"store",
       [](RetentionPassTest& t) {
         // The store root becomes a regular file before the pass opens the store.
         fsys::remove_all(t.store.root);
         writeFile(t.store.root, "not a store", 0600);
       },
       0,
       {},
       {"Store compilato non disponibile", true}},
      {"dry run", strayObject, 0, {}, {"Store incerto o corrotto; nessuna raccolta applicata", true}},
      {"store root",
       nothing,
       26,
       [](RetentionPassTest& t) {
         // At step 26 the store root is moved aside and a file stands in its place.
         fsys::rename(t.store.root, t.store.root + ".aside");
         writeFile(t.store.root, "", 0600);
       },
       {"Store non accessibile", true}},
      {"reserved object",
       nothing,
       26,
       [](RetentionPassTest& t) {
         // Overwrites a stored object of the proposed graph with bytes of another size.
         const auto& a = t.kept.back().graph.artifacts.front();
         writeFile(t.store.root + "/objects/" + a.sha256, "other size", 0600);
       },
       {"Oggetto CAS riservato incoerente"},
       kCompiledRetentionBudget,
       std::string(kNewId)},
      {"budget exceeded", nothing, 0, {}, {std::string(kExhausted)}, 1},
      {"earlier leftovers",
       [](RetentionPassTest& t) {
         // An opened garbage area with a stray entry left behind as if by an earlier pass.
         ASSERT_TRUE(openCompiledGarbage(t.m, true));
         writeFile(t.config.releaseRoot + "/" + std::string(kCompiledGarbageName) + "/stray", "", 0600);
       },
       0,
       {},
       {"Rimozione precedente non completata; nessuna release selezionata modificata", true}},
      {"release root",
       nothing,
       30,
       [](RetentionPassTest& t) {
         // At step 30 the release root is moved aside and a file takes its name.
         fsys::rename(t.config.releaseRoot, t.config.releaseRoot + ".aside");
         writeFile(t.config.releaseRoot, "", 0600);
       },
       {"Release root non accessibile", true}},
      {"garbage area",
       nothing,
       30,
       [](RetentionPassTest& t) {
         // A file occupies the garbage area's path.
         writeFile(t.config.releaseRoot + "/" + std::string(kCompiledGarbageName), "", 0600);
       },
       {"Area privata di raccolta non disponibile", true}},
      {"applying run",
       nothing,
       33,
       strayObject,
       {"Raccolta oggetti non completata; verificare lo store", true},
       kCompiledRetentionBudget,
       "",
       false,
       "",
       true},
  });
}

// A crash after any durable step of a pass that moves three releases and
// collects objects: the next pass finishes the work, and nothing stands
// half-removed under a release name.
TEST_F(RetentionPassTest, TheNextPassFinishesAfterACrashAtAnyDurableStep) {
  // Two young kept releases and three older collectable ones, 40 to 60 minutes old.
  kept = {release(20min, transferIdOf(1)), release(30min, transferIdOf(2))};
  const std::vector<testing::CompiledRelease> gone = {
      release(40min, transferIdOf(3)), release(50min, transferIdOf(4)), release(60min, transferIdOf(5))};
  // Kept releases' objects would only lengthen each copy of the state.
  for (const auto& r : gone) storeObjects(r);
  // An unpinned 25-hour-old object gives the pass object collection to do as well.
  looseObject("old and unpinned", 25h);
  const std::string area = config.releaseRoot + "/" + std::string(kCompiledGarbageName);

  fs::testing::CrashTable table;
  // The scratch trees the releases were built in are no part of it.
  table.trees = {config.releaseRoot, config.stateRoot};
  // The interrupted operation and the recovery are both plain passes.
  table.operation = [&] { return pass().status; };
  table.recover = [&](const fs::testing::CrashRun&) { return pass().status; };
  // At every step, the garbage area must hold only its owner marker, all three collectable
  // releases must be gone, and both kept releases must still validate.
  table.check = [&](const fs::testing::CrashRun& run) {
    SCOPED_TRACE("step " + std::to_string(run.n));
    std::vector<std::string> left;
    for (const auto& e : fsys::directory_iterator(area)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"owner.json"});
    for (const auto& r : gone) EXPECT_FALSE(present(r));
    for (const auto& r : kept) {
      auto valid = validateReleaseCollection(Context::background(), r.release.release(), config);
      EXPECT_TRUE(valid) << valid.error().text();
    }
  };
  auto steps = fs::testing::runCopyTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  // The marker's first write is one of the rows.
  EXPECT_TRUE(std::any_of(steps->begin(), steps->end(), [&](const fs::testing::SeenStep& s) {
    return s.path == area + "/owner.json" || s.other == area + "/owner.json";
  }));
}

// A transfer directory copied under another id: the pending count without
// building a release each.
void cloneTransfer(const std::string& root, const std::string& from, const std::string& to) {
  // Copies the whole transfer directory, then rewrites transferId in its state.json so the copy is
  // a distinct record.
  fsys::copy(root + "/" + from, root + "/" + to, fsys::copy_options::recursive);
  compiledTransfer t;
  ASSERT_TRUE(strictJSON(slurp(root + "/" + to + "/state.json"), t));
  t.status.transferId = to;
  writeFile(root + "/" + to + "/state.json", json::encode(t, true), 0600);
}

TEST_F(RetentionPassTest, SixtyFourPendingTransfersWithTheNewOnePass) {
  const auto first = pending(transferIdOf(1));
  // Transfer 1 plus clones 2 to 63 makes 63 records on disk; the new transfer prepared below is
  // the 64th.
  for (int i = 2; i <= 63; ++i) cloneTransfer(transfersDir(), transferIdOf(1), transferIdOf(i));
  const auto with64 = prepare(first.built.graph, first.built.release.name);
  ASSERT_TRUE(with64.status) << with64.status.error().text();
  EXPECT_EQ(with64.result.pendingTransfers, 64);
  // Every pending transfer creates the same release: its overhead once.
  EXPECT_EQ(with64.result.reservedBytes, kFutureReleaseOverhead + 2 * bytesOf(first.built.graph));

  // A 64th record on disk makes 65 with the new one, one past the maximum.
  cloneTransfer(transfersDir(), transferIdOf(1), transferIdOf(64));
  const auto with65 = prepare(first.built.graph, first.built.release.name);
  EXPECT_EQ(
      seenOf(with65.status),
      (Seen{"Troppi trasferimenti sospesi (massimo 64); verificare le operazioni prima di pubblicare"}));
}

TEST_F(RetentionPassTest, StagingCountsTheTransferItselfOnce) {
  const std::string id = transferIdOf(7);
  const auto receiving = pending(id);
  // Staging reuses the receiving transfer's id without preparing a new transfer, so that transfer
  // is counted once, not as both existing and new.
  const auto got = collectCompiledRetention(Context::background(), m, receiving.built.graph, id, false,
                                            receiving.built.release.name, kCompiledRetentionBudget);
  ASSERT_TRUE(got.status) << got.status.error().text();
  EXPECT_EQ(got.result.pendingTransfers, 1);
  // One release's overhead plus its bytes for both the release and the objects: O + 2B.
  EXPECT_EQ(got.result.reservedBytes, kFutureReleaseOverhead + 2 * bytesOf(receiving.built.graph));
}

TEST_F(RetentionPassTest, ThePassKeepsWhatIsNeededAndCollectsOnlyOldUnpinnedObjects) {
  const auto kept1 = release(60min, transferIdOf(1));
  const auto kept2 = release(50min, transferIdOf(2));
  const auto gone = release(70min, transferIdOf(3));
  const auto coming = pending(transferIdOf(4));
  // The objects of every release and of the pending transfer are stored 48 hours old.
  for (const auto* r : {&kept1, &kept2, &gone, &coming.built}) storeObjects(*r);
  const auto old = looseObject("old and unpinned", 25h);
  const auto young = looseObject("young and unpinned", 23h);

  const auto got = pass();
  ASSERT_TRUE(got.status) << got.status.error().text();
  const presentation::CollectStats& c = got.result.collection;
  // Retained bytes are what remains of the total after removal.
  EXPECT_EQ(c.retainedBytes, c.totalBytes - c.removedBytes);
  std::set<std::string> stored;
  for (const auto& e : fsys::directory_iterator(store.root + "/objects")) {
    stored.insert(e.path().filename().string());
  }
  // The expected survivors are the young loose object and the objects of the kept releases and the
  // pending transfer. The collected release's objects and the old loose object go.
  std::set<std::string> expected{young.sha256};
  for (const auto* r : {&kept1, &kept2, &coming.built}) {
    for (const auto& a : r->graph.artifacts) expected.insert(a.sha256);
  }
  EXPECT_EQ(stored, expected);
  EXPECT_FALSE(stored.contains(old.sha256));
  EXPECT_FALSE(present(gone));
  for (const auto* r : {&kept1, &kept2}) {
    auto valid = validateReleaseCollection(Context::background(), r->release.release(), config);
    EXPECT_TRUE(valid) << valid.error().text();
  }
}

TEST_F(RetentionPassTest, AChangedPayloadByteStopsTheCollectionBeforeAnyMove) {
  release(60min, transferIdOf(1));
  release(50min, transferIdOf(2));
  const auto damaged = release(70min, transferIdOf(3));
  const std::string file = damaged.release.dir + "/payload/bin/zorv-webview";
  std::string bytes = slurp(file);
  // Flips the low bit of the first payload byte.
  bytes[0] ^= 1;
  writeFile(file, bytes);
  // Restores the 70-minute age after the write, so the release is still chosen for collection.
  setMtime(damaged.release.dir, now() - 70min);
  const auto got = pass();
  // Integrity is checked before any move, so movedReleases stays 0.
  EXPECT_EQ(seenOf(got.status),
            (Seen{"Release da raccogliere non integra; nessuna raccolta applicata", true}));
  EXPECT_EQ(got.result.movedReleases, 0);
  EXPECT_TRUE(present(damaged));
}

// The older of two collectable releases is replaced, or vanishes, while the
// newer one is moved already.
void RetentionPassTest::changedBeforeMove(bool replace, const Seen& expected) {
  release(30min, transferIdOf(1));
  release(20min, transferIdOf(2));
  // first (80 minutes) and second (70 minutes) are both collectable. The expectations below show
  // second moved while first still waits.
  const auto first = release(80min, transferIdOf(3));
  const auto second = release(70min, transferIdOf(4));
  const std::string dir = first.release.dir;
  // Fires as each release is about to move. For first, it renames the directory aside and, with
  // `replace`, copies it back under the old name.
  setCompiledRetentionMoveHook([&](const std::string& name) {
    if (name != first.release.name) return;
    fsys::rename(dir, dir + ".aside");
    if (replace) fsys::copy(dir + ".aside", dir, fsys::copy_options::recursive);
  });
  const auto got = pass();
  EXPECT_EQ(seenOf(got.status), expected);
  // The refusal comes after second's move, and second stays in the garbage area.
  EXPECT_EQ(got.result.movedReleases, 1);
  EXPECT_FALSE(present(second));
  const std::string area = config.releaseRoot + "/" + std::string(kCompiledGarbageName);
  EXPECT_TRUE(fsys::exists(area + "/" + second.release.name));

  // With the seam off, the copy is removed and the original put back. The next pass then moves
  // first and empties the area down to owner.json.
  setCompiledRetentionMoveHook(nullptr);
  fsys::remove_all(dir);
  fsys::rename(dir + ".aside", dir);
  const auto next = pass();
  ASSERT_TRUE(next.status) << next.status.error().text();
  EXPECT_FALSE(present(first));
  std::vector<std::string> left;
  for (const auto& e : fsys::directory_iterator(area)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"owner.json"});
}

TEST_F(RetentionPassTest, AReleaseReplacedBeforeItsMoveIsRefused) {
  changedBeforeMove(true, {"Release cambiata prima della raccolta", false});
}

TEST_F(RetentionPassTest, AReleaseVanishedBeforeItsMoveIsRefused) {
  // A vanished release is refused with a cause attached; a replaced one is refused without.
  changedBeforeMove(false, {"Release cambiata prima della raccolta", true});
}

TEST_F(RetentionPassTest, CancellationIsReturnedAsIs) {
  release(30min, transferIdOf(1));
  release(20min, transferIdOf(2));
  const auto collectable = release(80min, transferIdOf(3));
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  // A context canceled before the call stops the pass with an uncoded error, and nothing is moved.
  const auto early = pass(kCompiledRetentionBudget, ctx);
  ASSERT_FALSE(early.status);
  EXPECT_FALSE(early.status.error().operationError());
  EXPECT_TRUE(present(collectable));

  auto [moving, stop] = Context::background().withCancel();
  // This context is canceled by the move seam as the first move is about to start. The release
  // stays, and the error is still uncoded.
  setCompiledRetentionMoveHook([&](const std::string&) { stop(); });
  const auto late = pass(kCompiledRetentionBudget, moving);
  ASSERT_FALSE(late.status);
  EXPECT_FALSE(late.status.error().operationError()) << late.status.error().text();
  EXPECT_TRUE(present(collectable));
}

TEST_F(RetentionPassTest, ReservationAsksBothFileSystemsForTheReserveAndTheMargin) {
  Config scratch = config;
  scratch.releaseRoot = tree / "scratch";
  fsys::create_directories(scratch.releaseRoot);
  const auto proposed =
      testing::layCompiledRelease(scratch, signer, {.files = {{"bin/zorv-webview", "new"}}});
  struct Call {
    std::string path;
    std::uint64_t bytes;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  std::optional<std::string> failOn;
  // Records each space check and fails only for the path in failOn.
  setCompiledSpaceCheck([&](std::string_view path, std::uint64_t bytes) -> Status {
    calls.push_back({std::string(path), bytes});
    if (failOn == path) return fail("insufficient space for verified release and recovery reserve");
    return ok();
  });
  // The pass's own refusal comes back unchanged, and no space is asked for.
  Status refused = reserveCompiledTransfer(Context::background(), m, "not-a-uuid", true,
                                           proposed.release.name, proposed.graph);
  EXPECT_EQ(seenOf(refused), (Seen{"Identita nuovo trasferimento non valida"}));
  EXPECT_TRUE(calls.empty());

  const auto reserved = prepare(proposed.graph, proposed.release.name).result.reservedBytes;
  // Each file system must hold the pass's reservation plus kCompiledSpaceMargin.
  const auto need = static_cast<std::uint64_t>(reserved + kCompiledSpaceMargin);
  ASSERT_TRUE(
      reserveCompiledTransfer(Context::background(), m, kNewId, true, proposed.release.name, proposed.graph));
  // The release root is checked first, then the store root, each for the same amount.
  EXPECT_EQ(calls, (std::vector<Call>{{config.releaseRoot, need}, {compiledStoreRoot(config), need}}));

  // A failure on the release root stops after one check, while one on the store root comes after
  // both. In either case the uncoded text comes back unchanged.
  for (const std::string& path : {config.releaseRoot, compiledStoreRoot(config)}) {
    calls.clear();
    failOn = path;
    Status st = reserveCompiledTransfer(Context::background(), m, kNewId, true, proposed.release.name,
                                        proposed.graph);
    EXPECT_EQ(seenOf(st), (Seen{"uncoded: insufficient space for verified release and recovery reserve"}));
    EXPECT_EQ(calls.back().path, path);
    EXPECT_EQ(calls.size(), path == config.releaseRoot ? 1u : 2u);
  }
}

}  // namespace
}  // namespace zorv::manager
