#include "runtime/manager/compiled/compiled_activation.hpp"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "runtime/manager/compiled/compiled_recovery.hpp"
#include "runtime/manager/compiled/compiled_release.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/software/software_project.hpp"
#include "runtime/manager/state/history_mapping.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;
using fs::testing::writeFile;

presentationJournal validJournal(std::string phase) {
  presentationJournal j;
  j.formatVersion = 1;
  j.phase = std::move(phase);
  j.change.operationId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  j.change.projectId = "plant-7";
  j.change.profileId = "line.a";
  j.backend.name = "b-0123456789abcdef";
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
    Config c = testing::validConfig();
    c.stateRoot = t / "state";
    c.releaseRoot = t / "releases";
    c.runtimeDataRoot = t / "data-root";
    auto log = std::make_shared<testing::CallLog>();
    auto built =
        New(std::make_shared<testing::RecordingServices>(log, t / "world.json"),
            std::make_shared<testing::RecordingState>(log, t / "world", c), productionNeighbours(), c);
    ASSERT_TRUE(built) << built.error().text();
    m = *built;
  }
  void write(const std::string& text) { writeFile(presentationJournalPath(m.config), text, 0600); }

  TestTree t{"/run"};
  Manager m;
};

TEST_F(PresentationJournalTest, ReadRules) {
  auto missing = readPresentationJournal(m);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  const std::string invalid = "presentation recovery journal invalid";
  struct Case {
    std::string label;
    std::function<std::string()> text;
    std::string want;  // empty: read
  };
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
  EXPECT_TRUE(n->reconcilePresentation(bg, m));
  for (const std::string phase : {"active", "rejected", "rolled_back"}) {
    write(json::encode(validJournal(phase)));
    EXPECT_TRUE(n->reconcilePresentation(bg, m)) << phase;
  }
  for (const std::string phase : {"preparing", "switching", "recovery_required"}) {
    write(json::encode(validJournal(phase)));
    auto refused = n->reconcilePresentation(bg, m);
    ASSERT_FALSE(refused) << phase;
    ASSERT_TRUE(refused.error().operationError());
    EXPECT_EQ(refused.error().operationError()->code, "presentation_recovery_required");
    EXPECT_EQ(refused.error().text(), "Canale di recupero presentazione non disponibile");
  }
  write("{");
  EXPECT_EQ(n->reconcilePresentation(bg, m).error().text(), "presentation recovery journal invalid");

  Release r;
  r.name = "b-0123456789abcdef";
  // No archive holds any history yet.
  EXPECT_TRUE(n->requirePreservedHistoryReader(bg, m, r));

  const SigningKeys keys;
  const TrustCheck trust;
  auto compiled = n->validateCompiledReleaseForPurpose(bg, CompiledReleaseCheck{.name = r.name,
                                                                                .manifestBytes = "{}",
                                                                                .keys = keys,
                                                                                .trust = trust,
                                                                                .config = m.config,
                                                                                .manifest = r.manifest,
                                                                                .purpose = 0});
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().text(), "compiled release validation unavailable");

  struct Gate {
    std::string label;
    std::string mode;
    bool contract;
    std::vector<std::string> features;
    bool passes;
  };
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
      gated.manifest.runtime = RuntimeContract{};
      gated.manifest.runtime->requiredManagerFeatures = g.features;
    }
    auto got = n->checkReleaseRecovery(bg, c, gated);
    EXPECT_EQ(static_cast<bool>(got), g.passes);
    if (!got) {
      EXPECT_EQ(got.error().text(), "known protected recovery bootstrap required before project activation");
    }
  }
}

}  // namespace
}  // namespace zorv::manager
