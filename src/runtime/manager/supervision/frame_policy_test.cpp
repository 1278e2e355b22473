/*
 * Tests frame-policy planning and preparation against a recording state controller whose private
 * settings allow two origins. The cases check how plans compare canonical sorted origins, which
 * inputs planning refuses, and that the first change writes the whole effective map with mode
 * 0600. They also check the change flag and untouched file after each kind of preparation failure,
 * and that the other three calls only forward to the inner controller. The recording controller
 * logs every call by name, and a test can make a given call fail.
 */
#include "runtime/manager/supervision/frame_policy.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/supervision/environment.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::TestTree;
using fs::testing::writeFile;
using managerwire::FramePolicy;
using testing::CallLog;
using testing::ForwardingState;
using testing::RecordingState;

// Builds a policy in format 1 with the given origins.
FramePolicy policyOf(std::vector<std::string> origins) {
  FramePolicy p;
  p.formatVersion = 1;
  p.origins = std::move(origins);
  return p;
}

// A Manager whose plain state controller keeps its files under the test's
// tree; the private settings allow two origins.
class FramePolicyTest : public ::testing::Test {
 protected:
  // The state root and the recording controller's own directory are separate subtrees, so the
  // override file is the only file the wrapper touches under the state root.
  void SetUp() override {
    config.stateRoot = tree / "state";
    std::filesystem::create_directories(tree / "state/data");
    state = std::make_shared<RecordingState>(log, tree / "world", config);
    state->environment = {{"ZORV_GO_AUTH_SECRET", "private"},
                          {"FRAME_ALLOWED_ORIGINS", "https://b.example https://a.example"}};
    manager.config = config;
    manager.state = state;
  }
  [[nodiscard]] std::string overridePath() const { return tree / "state/data/backend-environment.json"; }
  // Decodes strictly; when decoding fails, the expectation prints the raw file text.
  BackendEnvironment writtenOverride() {
    BackendEnvironment env;
    EXPECT_TRUE(json::decodeStrict(slurp(overridePath()), env)) << slurp(overridePath());
    return env;
  }
  // Prepares with a background context, no current release and an empty snapshot.
  PrepareResult prepare(const framePolicyPlan& plan) {
    framePolicyState wrapper(state, plan);
    Release candidate;
    candidate.name = "candidate";
    return wrapper.Prepare(Context::background(), nullptr, candidate, manager::Snapshot{});
  }
  // Fails the test when the plan is not a change. It returns an empty plan on error, so a later
  // preparation fails with the missing-controller message instead of using a stale plan.
  framePolicyPlan changedPlan(std::vector<std::string> origins) {
    auto plan = planFramePolicy(manager, policyOf(std::move(origins)));
    EXPECT_TRUE(plan && plan->changed);
    return plan ? *plan : framePolicyPlan{};
  }

  TestTree tree;
  Config config = testing::validConfig();
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RecordingState> state;
  Manager manager;
};

TEST_F(FramePolicyTest, PlanComparesCanonicalSortedOrigins) {
  struct Case {
    std::string name;
    std::optional<FramePolicy> policy;
    bool changed;
    std::vector<std::string> origins;
  };
  const std::vector<Case> cases = {
      {"no policy", std::nullopt, false, {}},
      {"same origins reordered",
       policyOf({"https://a.example", "https://b.example"}),
       false,
       {"https://a.example", "https://b.example"}},
      {"same origins duplicated and spelled otherwise",
       policyOf({"https://B.example:443", "https://a.example", "https://b.example"}),
       false,
       {"https://a.example", "https://b.example"}},
      {"empty list over configured origins", policyOf({}), true, {}},
      {"one origin more",
       policyOf({"https://a.example", "https://b.example", "http://10.0.0.7:8080"}),
       true,
       {"http://10.0.0.7:8080", "https://a.example", "https://b.example"}},
  };
  for (const auto& c : cases) {
    auto plan = planFramePolicy(manager, c.policy);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().text();
    EXPECT_EQ(plan->changed, c.changed) << c.name;
    EXPECT_EQ(plan->origins, c.origins) << c.name;
    EXPECT_EQ(plan->state != nullptr, c.policy.has_value()) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(overridePath())) << "planning writes nothing";
}

// Each case starts from the plain controller and no override file. The format case also installs a
// wrapper, yet reports the format error, because origins are canonicalized before the controller
// is checked. The last case leaves an unreadable override in place and still succeeds, since no
// policy means nothing is loaded.
TEST_F(FramePolicyTest, PlanRefusals) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<FramePolicy> policy;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a wrapper as the Manager's controller",
       [&] { manager.state = std::make_shared<ForwardingState>(state); }, policyOf({"https://a.example"}),
       "transactional Runtime frame policy controller required"},
      {"policy of another format", [&] { manager.state = std::make_shared<ForwardingState>(state); },
       FramePolicy{.formatVersion = 2, .origins = std::vector<std::string>{}},
       "frame policy format 1 with an explicit bounded origins list required"},
      {"an origin with a path", [] {}, policyOf({"https://a.example/x"}),
       "exact HTTP or HTTPS frame origins required"},
      {"a damaged override file", [&] { writeFile(overridePath(), R"({"HOME":"/root"})", 0600); },
       policyOf({"https://a.example"}), "unsupported backend environment setting"},
      {"no policy is not looked at", [&] { writeFile(overridePath(), "damaged", 0600); }, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    manager.state = state;
    std::filesystem::remove(overridePath());
    c.arrange();
    auto plan = planFramePolicy(manager, c.policy);
    EXPECT_EQ(plan ? "" : plan.error().text(), c.want) << c.name;
  }
}

// The host-control case adds the three enrolled entries to its expected map. Its origins are
// written sorted and joined, whatever order the policy used.
TEST_F(FramePolicyTest, FirstChangeWritesTheWholeEffectiveMap) {
  struct Case {
    std::string name;
    bool hostControl;
    std::vector<std::string> origins;
    BackendEnvironment want;
  };
  const BackendEnvironment hostControlMap = {
      {"ZORV_GO_ENABLE_HOST_CONTROL", "1"},
      {"ZORV_GO_NETWORK_CONTROL_DIR", "/var/lib/zorv-runtime/host-control/network"},
      {"ZORV_GO_SYSTEM_ACTION_DIR", "/var/lib/zorv-runtime/host-control/system/requests"},
  };
  std::vector<Case> cases = {
      {"another origin",
       false,
       {"https://c.example"},
       {{"ZORV_GO_AUTH_SECRET", "private"}, {"FRAME_ALLOWED_ORIGINS", "https://c.example"}}},
      {"no origin at all", false, {}, {{"ZORV_GO_AUTH_SECRET", "private"}, {"FRAME_ALLOWED_ORIGINS", ""}}},
      {"with host control enrolled",
       true,
       {"https://c.example", "https://a.example"},
       {{"ZORV_GO_AUTH_SECRET", "private"},
        {"FRAME_ALLOWED_ORIGINS", "https://a.example https://c.example"}}},
  };
  cases.back().want.insert(hostControlMap.begin(), hostControlMap.end());
  for (const auto& c : cases) {
    std::filesystem::remove(overridePath());
    config.hostControl = c.hostControl;
    // A new controller is built for each case, so it carries that case's host-control setting.
    state = std::make_shared<RecordingState>(log, tree / "world", config);
    state->environment = {{"ZORV_GO_AUTH_SECRET", "private"},
                          {"FRAME_ALLOWED_ORIGINS", "https://b.example https://a.example"}};
    manager.state = state;
    log->calls.clear();

    PrepareResult r = prepare(changedPlan(c.origins));
    EXPECT_TRUE(r.status) << c.name << ": " << errorText(r.status);
    EXPECT_TRUE(r.changed) << c.name;
    // Only the inner Prepare is logged; the wrapper adds no other call to the inner controller.
    EXPECT_EQ(log->names(), std::vector<std::string>{"Prepare"}) << c.name;
    EXPECT_EQ(writtenOverride(), c.want) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(overridePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;

    // Planning the same origins again after the write finds no change, because the written map is
    // what the next load returns.
    auto again = planFramePolicy(manager, policyOf(c.origins));
    ASSERT_TRUE(again) << c.name;
    EXPECT_FALSE(again->changed) << c.name << ": the written value is the effective one";
  }
}

// A failure after the inner preparation keeps the inner flag so that the
// activation compensates; a failed write may have changed the state.
TEST_F(FramePolicyTest, PrepareFailures) {
  // Covers an inner failure with and without an inner change, an override damaged after planning
  // (unlisted name or unparsable JSON), and a write into a removed data directory. Only the write
  // failure turns an unchanged inner flag into a change.
  struct Case {
    std::string name;
    bool innerChanges;
    std::function<void()> arrange;
    bool wantChanged;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"inner preparation fails", true,
       [&] { log->failures.emplace("Prepare", Error::msg("inner refused")); }, true, "inner refused"},
      {"inner preparation fails unchanged", false,
       [&] { log->failures.emplace("Prepare", Error::msg("inner refused")); }, false, "inner refused"},
      {"override damaged after planning, inner changed", true,
       [&] { writeFile(overridePath(), R"({"HOME":"/root"})", 0600); }, true,
       "unsupported backend environment setting"},
      {"override damaged after planning, inner unchanged", false,
       [&] { writeFile(overridePath(), "[", 0600); }, false, ""},
      {"write fails", false, [&] { std::filesystem::remove_all(tree / "state/data"); }, true, ""},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(tree / "state/data");
    std::filesystem::remove(overridePath());
    log->failures.clear();
    framePolicyPlan plan = changedPlan({"https://c.example"});
    state->prepareChanges = c.innerChanges;
    c.arrange();
    // Taken after arranging, so the final check holds the override file to its state just before
    // Prepare.
    std::string before = slurp(overridePath());

    PrepareResult r = prepare(plan);
    EXPECT_FALSE(r.status) << c.name;
    EXPECT_EQ(r.changed, c.wantChanged) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(errorText(r.status), c.want) << c.name;
    }
    EXPECT_EQ(slurp(overridePath()), before) << c.name << ": the override file is as it was";
  }
}

// The three forwarded calls reach the inner controller in order, and none of them writes the
// override file.
TEST_F(FramePolicyTest, OnlyPrepareIsItsOwn) {
  framePolicyState wrapper(state, changedPlan({"https://c.example"}));
  Release candidate;
  candidate.name = "candidate";
  ASSERT_TRUE(wrapper.ValidateChange(Context::background(), nullptr, candidate));
  auto snap = wrapper.Snapshot(Context::background(), nullptr);
  ASSERT_TRUE(snap) << snap.error().text();
  ASSERT_TRUE(wrapper.Restore(Context::background(), *snap));
  EXPECT_EQ(log->names(), (std::vector<std::string>{"ValidateChange", "Snapshot", "Restore"}));
  EXPECT_FALSE(std::filesystem::exists(overridePath()));
}

}  // namespace
}  // namespace zorv::manager
