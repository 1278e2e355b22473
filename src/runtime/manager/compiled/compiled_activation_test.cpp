/*
 * Exercises the presentation journal and pointer readers, the production neighbours' refusals, and
 * currentPresentation against real files laid under a temporary tree. PresentationJournalTest
 * builds a full Manager through New with recording doubles. CurrentPresentationTest instead fills
 * a bare Manager with the config, durable writer and clock that currentPresentation needs.
 * Table-driven cases write one file, read it back and compare either the parsed content or the
 * exact error text. Compiled releases are signed by a per-fixture Ed25519 signer whose public key
 * is the only trusted key.
 */
#include "runtime/manager/compiled/compiled_activation.hpp"

#include <filesystem>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/time/clock.hpp"
#include "runtime/manager/compiled/compiled_recovery.hpp"
#include "runtime/manager/compiled/compiled_release.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/software/software_project.hpp"
#include "runtime/manager/state/history_mapping.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/support/compiled_release_builder.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;
using fs::testing::writeFile;

// Builds a journal that passes every read rule for any known phase; previous and candidate share
// release and digest and differ only in generation, 1 against 2.
presentationJournal validJournal(std::string phase) {
  presentationJournal j;
  j.formatVersion = 1;
  j.phase = std::move(phase);
  j.change.operationId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  j.change.projectId = "plant-7";
  j.change.profileId = "line.a";
  j.backend.name = "b-0123456789abcdef";
  // The 64-character strings satisfy the digest pattern, and manifestSha256 equals base.releaseId
  // as valid() requires.
  j.previous = PresentationPointer{.formatVersion = 1,
                                   .releaseName = "b-0123456789abcdef",
                                   .backendReleaseName = "b-0123456789abcdef",
                                   .manifestSha256 = std::string(64, 'a'),
                                   .base = {std::string(64, 'a'), std::string(64, 'b'), 1}};
  j.candidate = *j.previous;
  j.candidate.base.generation = 2;
  return j;
}

class PresentationJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The roots are moved under the test tree, so every path the Manager derives lands in a
    // disposable directory.
    Config c = testing::validConfig();
    c.stateRoot = t / "state";
    c.releaseRoot = t / "releases";
    c.runtimeDataRoot = t / "data-root";
    auto log = std::make_shared<testing::CallLog>();
    auto built =
        New(std::make_shared<testing::RecordingServices>(log, t / "world.json"),
            std::make_shared<testing::RecordingState>(log, t / "world", c), productionNeighbours(), c);
    // New must succeed here; every test in this fixture relies on m being a fully built Manager.
    ASSERT_TRUE(built) << built.error().text();
    m = *built;
  }
  // Writes raw text in place of the journal, so malformed content can be tested as well as encoded
  // journals.
  void write(const std::string& text) { writeFile(presentationJournalPath(m.config), text, 0600); }

  TestTree t{"/run"};
  Manager m;
};

TEST_F(PresentationJournalTest, ReadRules) {
  // Nothing written yet: a missing journal reads as an empty optional, not an error.
  auto missing = readPresentationJournal(m);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  const std::string invalid = "presentation recovery journal invalid";
  struct Case {
    std::string label;
    std::function<std::string()> text;
    std::string want;  // empty: read
  };
  // Each case rewrites the same file; the cases that read successfully compare only the change,
  // which validJournal sets the same for every phase.
  std::vector<Case> cases = {
      {"valid", [] { return json::encode(validJournal("switching")); }, ""},
      {"settled phases", [] { return json::encode(validJournal("rolled_back")); }, ""},
      {"no previous",
       [] {
         auto j = validJournal("active");
         j.previous.reset();
         return json::encode(j);
       },
       invalid},
      {"change id not a UUID",
       [] {
         auto j = validJournal("active");
         j.change.operationId = "change-1";
         return json::encode(j);
       },
       invalid},
      {"format 2",
       [] {
         auto j = validJournal("active");
         j.formatVersion = 2;
         return json::encode(j);
       },
       invalid},
      {"unknown member",
       [] {
         // Splices an extra member before the closing brace to show that strict parsing rejects
         // unknown members.
         std::string text = json::encode(validJournal("active"));
         return text.substr(0, text.size() - 1) + R"(,"extra":1})";
       },
       invalid},
      {"trailing content", [] { return json::encode(validJournal("active")) + "{}"; }, invalid},
      {"phase paused", [] { return json::encode(validJournal("paused")); },
       "presentation recovery phase invalid"},
      {"empty file", [] { return std::string(); },
       "regular bounded file required: presentation-journal.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write(c.text());
    auto got = readPresentationJournal(m);
    // An empty want marks a case expected to read successfully.
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->change, validJournal("active").change);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

// The production neighbours refuse whenever they cannot confirm, and pass
// only where their owner's first step passes.
TEST_F(PresentationJournalTest, InterimNeighboursRefuseWhatTheyCannotConfirm) {
  auto n = productionNeighbours();
  const Context bg = Context::background();
  // No journal file yet, so reconciliation has nothing to refuse.
  EXPECT_TRUE(n->reconcilePresentation(bg, m));
  for (const std::string phase : {"active", "rejected", "rolled_back"}) {
    write(json::encode(validJournal(phase)));
    EXPECT_TRUE(n->reconcilePresentation(bg, m)) << phase;
  }
  // The pending phases are refused with the same operation code that currentPresentation uses, but
  // with the neighbours' own message.
  for (const std::string phase : {"preparing", "switching", "recovery_required"}) {
    write(json::encode(validJournal(phase)));
    auto refused = n->reconcilePresentation(bg, m);
    ASSERT_FALSE(refused) << phase;
    ASSERT_TRUE(refused.error().operationError());
    EXPECT_EQ(refused.error().operationError()->code, "presentation_recovery_required");
    EXPECT_EQ(refused.error().text(), "Canale di recupero presentazione non disponibile");
  }
  // Malformed JSON surfaces the reader's error rather than a recovery refusal.
  write("{");
  EXPECT_EQ(n->reconcilePresentation(bg, m).error().text(), "presentation recovery journal invalid");

  Release r;
  r.name = "b-0123456789abcdef";
  // No archive holds any history yet.
  EXPECT_TRUE(n->requirePreservedHistoryReader(bg, m, r));

  // Default keys and an empty trust function are enough to reach the not-found outcome asserted
  // below.
  const SigningKeys keys;
  const TrustCheck trust;
  auto compiled = n->validateCompiledReleaseForPurpose(
      bg, CompiledReleaseCheck{.name = r.name,
                               .manifestBytes = "{}",
                               .keys = keys,
                               .trust = trust,
                               .config = m.config,
                               .manifest = r.manifest,
                               .purpose = releaseValidationPurpose::purposeDevice});
  // The production body: this release has no graph to read.
  ASSERT_FALSE(compiled);
  EXPECT_TRUE(compiled.error().isNotFound()) << compiled.error().text();

  struct Gate {
    std::string label;
    std::string mode;
    bool contract;
    std::vector<std::string> features;
    bool passes;
  };
  // Only a production config whose release contract requires recovery-bootstrap-v1 is refused;
  // development mode, a missing contract or other required features all pass.
  std::vector<Gate> gates = {
      {"development", "development", true, {"recovery-bootstrap-v1"}, true},
      {"no contract", "production", false, {}, true},
      {"feature not required", "production", true, {"compiled-presentation-v1"}, true},
      {"production with the feature", "production", true, {"recovery-bootstrap-v1"}, false},
  };
  for (const auto& g : gates) {
    SCOPED_TRACE(g.label);
    Config c = m.config;
    c.mode = g.mode;
    Release gated = r;
    if (g.contract) {
      // The contract is set before its features so that the requirement is present on the release
      // given to the check.
      gated.manifest.runtime = RuntimeContract{};
      gated.manifest.runtime->requiredManagerFeatures = g.features;
    }
    auto got = n->checkReleaseRecovery(bg, c, gated);
    EXPECT_EQ(static_cast<bool>(got), g.passes);
    // A gated release reads the fixed installation's private settings first.
    if (!got) {
      EXPECT_NE(got.error().text().find("/etc/zorv-runtime-manager/private.json"), std::string::npos);
    }
  }
}

// Builds a valid pointer from a laid compiled release, with the backend name chosen separately so
// a pointer can name one release's presentation for another release's backend.
PresentationPointer pointerTo(const testing::CompiledRelease& r, const std::string& backend,
                              std::uint64_t generation) {
  return {.formatVersion = 1,
          .releaseName = r.release.name,
          .backendReleaseName = backend,
          .manifestSha256 = r.release.manifestSha256,
          .base = {r.release.manifestSha256, r.graph.presentationId, generation}};
}

class CurrentPresentationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All roots go under the test tree; the data directory and the release root are created before
    // the durable writer places files there.
    config = testing::withRootsUnder(testing::validConfig(), t.path());
    // The signer's key is the only trusted key, so releases laid with it verify.
    config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    std::filesystem::create_directories(config.stateRoot + "/data");
    std::filesystem::create_directories(config.releaseRoot);
    m.config = config;
    m.write = writeDocumentDurable;
    m.now = [] { return time::systemClock().now(); };
  }
  // Saves an activation journal whose current release is r in the given phase, making r the
  // running backend.
  void running(const Release& r, const std::string& phase = "active") {
    Journal j;
    j.current = r;
    ASSERT_TRUE(m.save(j, phase));
  }
  void point(const PresentationPointer& p) { ASSERT_TRUE(writePresentationPointer(m, p)); }
  // Flattens the outcome to ok, or to the optional operation code followed by the message, so
  // assertions compare one string.
  std::string refusal() {
    auto got = currentPresentation(Context::background(), m);
    if (got) return "ok";
    auto code = got.error().operationError();
    return (code ? code->code + ": " : "") + got.error().text();
  }

  TestTree t{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config;
  Manager m;
};

TEST_F(CurrentPresentationTest, PointerValidityAndReading) {
  // No pointer file yet: the reader returns an empty optional.
  auto none = readPresentationPointerWithTrust(checkTrustedPath, config);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  const PresentationPointer good{.formatVersion = 1,
                                 .releaseName = "b-0123456789abcdef",
                                 .backendReleaseName = "a-0123456789abcdef",
                                 .manifestSha256 = std::string(64, 'a'),
                                 .base = {std::string(64, 'a'), std::string(64, 'b'), 1}};
  EXPECT_TRUE(good.valid());
  using Edit = std::function<void(PresentationPointer&)>;
  // Each edit breaks one rule of valid(), and the same pointer written to disk must be refused by
  // the reader too; the upper-case case changes both digests so that only the case rule fails.
  const std::vector<std::pair<std::string, Edit>> broken = {
      {"format 2", [](auto& p) { p.formatVersion = 2; }},
      {"release name of a path", [](auto& p) { p.releaseName = "../b"; }},
      {"release name of 202 characters", [](auto& p) { p.releaseName = std::string(202, 'b'); }},
      {"no backend release", [](auto& p) { p.backendReleaseName.clear(); }},
      {"upper-case digest", [](auto& p) { p.manifestSha256 = p.base.releaseId = std::string(64, 'A'); }},
      {"digest is not the base's", [](auto& p) { p.base.releaseId = std::string(64, 'c'); }},
      {"short presentation id", [](auto& p) { p.base.presentationId.pop_back(); }},
      {"generation 0", [](auto& p) { p.base.generation = 0; }},
  };
  for (const auto& [label, edit] : broken) {
    PresentationPointer p = good;
    edit(p);
    EXPECT_FALSE(p.valid()) << label;
    point(p);
    EXPECT_EQ(readPresentationPointerWithTrust(checkTrustedPath, config).error().text(),
              "compiled presentation pointer invalid")
        << label;
  }
  // 201 characters is accepted, against the 202 refused above.
  PresentationPointer longest = good;
  longest.releaseName = std::string(201, 'b');
  EXPECT_TRUE(longest.valid());

  point(good);
  struct stat st {};
  ASSERT_EQ(::stat(presentationPointerPath(config).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444U);
  std::vector<std::pair<std::string, bool>> seen;
  // A trust check that records each call and passes only the first; it shows the reader calls it
  // once per read, with the production flag false for this config.
  auto recording = [&](std::string_view path, bool production) -> Status {
    seen.emplace_back(path, production);
    return seen.size() > 1 ? fail("untrusted") : ok();
  };
  auto read = readPresentationPointerWithTrust(recording, config);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, good);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{presentationPointerPath(config), false}}));
  // The second read reaches the failing call, and its error is returned unchanged.
  EXPECT_EQ(readPresentationPointerWithTrust(recording, config).error().text(), "untrusted");

  const std::string text = json::encode(good);
  // Written directly rather than through point, because the extra member must bypass encoding.
  writeFile(presentationPointerPath(config), text.substr(0, text.size() - 1) + R"(,"extra":1})");
  EXPECT_EQ(readPresentationPointerWithTrust(checkTrustedPath, config).error().text(),
            "compiled presentation pointer invalid");
}

TEST_F(CurrentPresentationTest, NothingInstalledIsTheZeroBaseWhateverThePointer) {
  // With no current release, even an unparsable pointer yields the empty base and no graph.
  writeFile(presentationPointerPath(config), "not a pointer");
  auto got = currentPresentation(Context::background(), m);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->base, presentation::Base{});
  EXPECT_FALSE(got->graph);
}

TEST_F(CurrentPresentationTest, FormsANewBaseWhenNoPointerNamesTheRunningBackend) {
  testing::CompiledRelease a = testing::layCompiledRelease(config, signer);
  running(a.release.release());
  auto got = currentPresentation(Context::background(), m);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->base, (presentation::Base{a.release.manifestSha256, a.graph.presentationId, 1}));
  EXPECT_EQ(got->graph, a.graph);
  // The new base is only returned; currentPresentation writes no pointer.
  EXPECT_FALSE(std::filesystem::exists(presentationPointerPath(config)));

  // A pointer left by an earlier backend serves only for its generation.
  testing::CompiledRelease earlier = testing::layCompiledRelease(config, signer,
                                                                 {.kind = testing::GraphKind::web,
                                                                  .files = {{"web/app.js", "earlier page"}},
                                                                  .editGraph = {},
                                                                  .editManifest = {}});
  // Generation 41 left by another backend yields 42 for the running one.
  point(pointerTo(earlier, earlier.release.name, 41));
  got = currentPresentation(Context::background(), m);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->base, (presentation::Base{a.release.manifestSha256, a.graph.presentationId, 42}));
  // At the largest generation there is no next one, so planning is refused.
  point(pointerTo(earlier, earlier.release.name, 18446744073709551615ULL));
  EXPECT_EQ(refusal(), "presentation generation exhausted; no activation performed");

  // A managed release has no graph: its presentation is named after its
  // manifest digest.
  testing::ManagedRelease managed = testing::layManagedRelease(config, signer);
  running(managed.release());
  // The pointer is removed so the new base starts again at generation 1.
  std::filesystem::remove(presentationPointerPath(config));
  got = currentPresentation(Context::background(), m);
  ASSERT_TRUE(got) << got.error().text();
  // The expected id is recomputed independently as the SHA-256 hex of legacy: followed by the
  // manifest digest.
  const std::string legacy = zorv::testing::shellOutput(
      "/usr/bin/python3 -c 'import hashlib,sys; "
      "print(hashlib.sha256(b\"legacy:\" + sys.argv[1].encode()).hexdigest(), end=\"\")' " +
      managed.manifestSha256);
  EXPECT_EQ(got->base, (presentation::Base{managed.manifestSha256, legacy, 1}));
  EXPECT_FALSE(got->graph);
}

TEST_F(CurrentPresentationTest, APointerForTheRunningBackendIsVerifiedAgain) {
  testing::CompiledRelease a = testing::layCompiledRelease(config, signer);
  testing::CompiledRelease swapped = testing::layCompiledRelease(config, signer,
                                                                 {.kind = testing::GraphKind::web,
                                                                  .files = {{"web/app.js", "another page"}},
                                                                  .editGraph = {},
                                                                  .editManifest = {}});
  // The two releases share an engine but differ in presentation, so a pointer may select swapped
  // while a runs.
  ASSERT_NE(swapped.graph.presentationId, a.graph.presentationId);
  ASSERT_EQ(swapped.graph.engineId, a.graph.engineId);
  running(a.release.release());
  point(pointerTo(swapped, a.release.name, 9));
  auto got = currentPresentation(Context::background(), m);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->base, pointerTo(swapped, a.release.name, 9).base);
  EXPECT_EQ(got->graph, swapped.graph);

  const std::string differs = "compiled presentation/backend contract differs";
  PresentationPointer otherPresentation = pointerTo(swapped, a.release.name, 9);
  // The base claims a's presentation while the selected graph is swapped's, so the presentation id
  // check fails.
  otherPresentation.base.presentationId = a.graph.presentationId;
  point(otherPresentation);
  EXPECT_EQ(refusal(), differs);
  testing::CompiledRelease otherEngine =
      testing::layCompiledRelease(config, signer,
                                  {.kind = testing::GraphKind::web,
                                   .files = {{"web/engine.js", "another engine"}},
                                   .editGraph = {},
                                   .editManifest = {}});
  // A different engine file changes the engine id, so its graph no longer fits a's contract.
  ASSERT_NE(otherEngine.graph.engineId, a.graph.engineId);
  point(pointerTo(otherEngine, a.release.name, 9));
  EXPECT_EQ(refusal(), differs);
  // The selection's own checks come first.
  PresentationPointer renamed = pointerTo(swapped, a.release.name, 9);
  // Naming a's release while keeping swapped's digest fails in the selection read, before any
  // contract check.
  renamed.releaseName = a.release.name;
  point(renamed);
  EXPECT_EQ(refusal(), "compiled selection manifest changed");
}

TEST_F(CurrentPresentationTest, UnsettledJournalsRefuseTheBase) {
  testing::CompiledRelease a = testing::layCompiledRelease(config, signer);
  running(a.release.release());
  // Each pending phase blocks the base with the operation code and message from recoveryRequired.
  for (const std::string phase : {"preparing", "switching", "recovery_required"}) {
    ASSERT_TRUE(writePresentationJournal(m, validJournal(phase)));
    EXPECT_EQ(
        refusal(),
        "presentation_recovery_required: Aggiornamento presentazione interrotto: verificare e recuperare "
        "prima di riprovare")
        << phase;
  }
  for (const std::string phase : {"active", "rejected", "rolled_back"}) {
    ASSERT_TRUE(writePresentationJournal(m, validJournal(phase)));
    EXPECT_EQ(refusal(), "ok") << phase;
  }
  struct stat st {};
  ASSERT_EQ(::stat(presentationJournalPath(config).c_str(), &st), 0);
  // The journal writer leaves the file owner-only.
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  // With the presentation journal settled, the stopped runtime phase is what refuses next.
  running(a.release.release(), "stopped");
  EXPECT_EQ(refusal(), "runtime_recovery_required: Recuperare il Runtime prima di pubblicare");
}

}  // namespace
}  // namespace zorv::manager
