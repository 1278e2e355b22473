/*
 * Tests nativeCompatibilityChangeTarget, which takes an enrollment file, a Viewer file, a target
 * and the running config, and derives the files after the step, along with reading, saving and
 * pending checks of the compatibility journal. ChangeTarget builds matching file pairs at any
 * protocol set. Journal builds a valid journal for a target from the host's files and writes it to
 * disk at a chosen mode, bypassing the save path. The tests fix which predecessor sets each target
 * takes, the exact re-encoding of the result, every refusal of the pair, the journal's written
 * form and permission, each reading check, which files may be read at all, and the project
 * features a journal adds.
 */
#include "runtime/manager/software/native_compatibility.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time/time.hpp"
#include "runtime/manager/software/native_compatibility_fixture.hpp"
#include "runtime/manager/software/service_refresh.hpp"
#include "runtime/manager/software/software_project.hpp"

namespace zorv::manager {
namespace {

using testing::bytesOfText;
using testing::hexOf;
using testing::NativeLab;
using testing::Protocols;
using testing::textOf;

// The error for any pair that fails to decode or that disagrees with the running enrollment.
constexpr std::string_view kPair =
    "reviewed LinuxAMD64 enrollment and Viewer with matching protocols and separate accounts required";
constexpr std::string_view kPredecessor =
    "only the fixed additive native compatibility predecessor policy is permitted";

class ChangeTarget : public NativeLab {
 protected:
  // The files of an enrollment and its Viewer policy, both at protocols.
  std::pair<json::Bytes, json::Bytes> at(const Protocols& protocols) const {
    // A copy of the fixture config with only the protocols changed, paired with the fixture Viewer
    // at the same set.
    Config e = s.config;
    e.nativeProtocols = protocols;
    return {bytesOfText(json::encode(e)), bytesOfText(json::encode(viewer(protocols)))};
  }
};

// Every set is tried against every target, and only the listed predecessors step: target 0 takes
// [31] to [31, 32], target 33 takes [31] or [31, 32] to [31, 32, 33], and target 34 takes only
// [31, 32, 33]. The empty set, sets with gaps such as [32] or [31, 33], and sets already at or
// past the target are all refused.
TEST_F(ChangeTarget, EachTargetTakesOnlyItsPredecessors) {
  const std::vector<Protocols> sets = {{}, {31}, {31, 32}, {31, 32, 33}, {31, 32, 33, 34}, {32}, {31, 33}};
  struct Want {
    json::Int target;
    std::vector<Protocols> from;
    Protocols to;
  };
  for (const Want& w : std::vector<Want>{{0, {{31}}, {31, 32}},
                                         {33, {{31}, {31, 32}}, {31, 32, 33}},
                                         {34, {{31, 32, 33}}, {31, 32, 33, 34}}}) {
    for (const Protocols& set : sets) {
      SCOPED_TRACE(::testing::Message()
                   << "target " << w.target << " from " << ::testing::PrintToString(set));
      // The running config is moved to the same set, so only the predecessor rule can refuse.
      s.updater.Config.nativeProtocols = set;
      auto [e, v] = at(set);
      auto step = nativeCompatibilityChangeTarget(e, v, w.target, s.updater.Config);
      if (std::ranges::find(w.from, set) == w.from.end()) {
        EXPECT_EQ(errorText(step), kPredecessor);
        continue;
      }
      ASSERT_TRUE(step) << errorText(step);
      Config after;
      ViewerEnrollment viewerAfter;
      // Strict decoding proves the result is a whole document, and both files must carry the
      // target set.
      ASSERT_TRUE(json::decodeStrict(textOf(step->Enrollment), after));
      ASSERT_TRUE(json::decodeStrict(textOf(step->Viewer), viewerAfter));
      EXPECT_EQ(after.nativeProtocols, w.to);
      EXPECT_EQ(viewerAfter.nativeProtocols, w.to);
    }
  }
  auto [e, v] = at({31});
  s.updater.Config.nativeProtocols = Protocols{31};
  // Any target other than 0, 33 and 34, including a protocol number such as 32, is unknown.
  for (json::Int target : {1, 31, 32, 35, -1}) {
    EXPECT_EQ(errorText(nativeCompatibilityChangeTarget(e, v, target, s.updater.Config)),
              "unknown native compatibility target");
  }
}

TEST_F(ChangeTarget, AfterIsAFreshIndentedEncodingDifferingOnlyInProtocols) {
  auto [e, v] = at({31});
  ViewerEnrollment escaped = viewer();
  escaped.webUrl = "https://hmi.local/?a<b>&c\u2028";
  v = bytesOfText(json::encode(escaped));
  auto step = nativeCompatibilityChangeTarget(e, v, 0, s.updater.Config);
  ASSERT_TRUE(step) << errorText(step);
  Config want = s.config;
  want.nativeProtocols = Protocols{31, 32};
  EXPECT_EQ(textOf(step->Enrollment), json::encode(want, true) + "\n");
  const std::string enrollment = textOf(step->Enrollment);
  // The field order and the one-item-per-line arrays are those of json::encode with indentation.
  EXPECT_TRUE(enrollment.starts_with("{\n  \"formatVersion\": 1,\n  \"mode\": \"production\",\n"));
  EXPECT_NE(enrollment.find("\"nativeProtocols\": [\n    31,\n    32\n  ],"), std::string::npos);
  escaped.nativeProtocols = Protocols{31, 32};
  EXPECT_EQ(textOf(step->Viewer), json::encode(escaped, true) + "\n");
  EXPECT_NE(textOf(step->Viewer).find(R"("webUrl": "https://hmi.local/?a\u003cb\u003e\u0026c\u2028")"),
            std::string::npos)
      << textOf(step->Viewer);
}

TEST_F(ChangeTarget, EveryRuleOfThePairAndOfTheRunningEnrollment) {
  struct Case {
    std::string name;
    std::function<void(Config&, ViewerEnrollment&, Config&)> edit;
    std::string_view error = kPair;
  };
  // Each case edits the enrollment, the Viewer and the running config; most disagreements give
  // kPair. Only a change of operator or backup days against the running config gives the
  // policy-changed text. A platform of linux-arm64 is refused even when all three agree, as kPair
  // asks for LinuxAMD64.
  const std::vector<Case> cases = {
      {"an invalid enrollment", [](Config& e, auto&, auto&) { e.formatVersion = 2; }},
      {"another identity",
       [](Config& e, auto&, Config& r) { e.identity.profileId = r.identity.profileId = "x"; }},
      {"another platform",
       [](Config& e, auto& v, Config& r) { e.platform = v.platform = r.platform = "linux-arm64"; }},
      {"a Viewer of another project", [](auto&, ViewerEnrollment& v, auto&) { v.projectId = "other"; }},
      {"a Viewer of another mode", [](auto&, ViewerEnrollment& v, auto&) { v.mode = "development"; }},
      {"a Viewer of another platform", [](auto&, ViewerEnrollment& v, auto&) { v.platform = "linux-arm64"; }},
      {"a Viewer of another release root",
       [](auto&, ViewerEnrollment& v, auto&) { v.releaseRoot = "/opt/x"; }},
      {"a Viewer key of another value",
       [](auto&, ViewerEnrollment& v, auto&) { (*v.trustedKeys).begin()->second = "other"; }},
      {"a Viewer of other backend protocols",
       [](auto&, ViewerEnrollment& v, auto&) { v.backendProtocols = std::vector<std::string>{"2"}; }},
      {"a Viewer of other native protocols",
       [](auto&, ViewerEnrollment& v, auto&) {
         // The Viewer runs ahead of the enrollment at [31], which counts as a mismatch.
         v.nativeProtocols = Protocols{31, 32};
       }},
      {"no backend account", [](auto&, ViewerEnrollment& v, auto&) { v.backendUid = 0; }},
      {"no renderer account", [](auto&, ViewerEnrollment& v, auto&) { v.rendererUid = 0; }},
      {"one account for both", [](auto&, ViewerEnrollment& v, auto&) { v.rendererUid = v.backendUid; }},
      {"an enrollment of another operator", [](Config& e, auto&, auto&) { e.operatorUid = 1000; },
       "enrolled project/profile/operator/key policy changed"},
      {"an enrollment of other backup days", [](Config& e, auto&, auto&) { e.backupDays = 7; },
       "enrolled project/profile/operator/key policy changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config e = s.config;
    ViewerEnrollment v = viewer();
    Config running = s.config;
    c.edit(e, v, running);
    auto step = nativeCompatibilityChangeTarget(bytesOfText(json::encode(e)), bytesOfText(json::encode(v)), 0,
                                                running);
    EXPECT_EQ(errorText(step), c.error);
  }
  // A malformed file, trailing data, a duplicate key or an unknown field in either file gives
  // kPair, so both files are decoded strictly.
  for (const std::string& bad :
       std::vector<std::string>{"{", json::encode(s.config) + "{}",
                                R"({"formatVersion":1,"formatVersion":1})", R"({"unknown":1})"}) {
    EXPECT_EQ(errorText(nativeCompatibilityChangeTarget(bytesOfText(bad), host->files.Viewer, 0, s.config)),
              kPair);
    EXPECT_EQ(
        errorText(nativeCompatibilityChangeTarget(host->files.Enrollment, bytesOfText(bad), 0, s.config)),
        kPair);
  }
  // The running enrollment's own protocols are not compared.
  Config running = s.config;
  // A running config at [31, 32] against files at [31] still steps, so only the files decide the
  // predecessor.
  running.nativeProtocols = Protocols{31, 32};
  EXPECT_TRUE(nativeCompatibilityChangeTarget(host->files.Enrollment, host->files.Viewer, 0, running));
}

class Journal : public NativeLab {
 protected:
  // value_or keeps the returned journal well formed if the derivation fails, and the EXPECT above
  // reports that failure.
  nativeCompatibilityJournal valid(json::Int target = 0) const {
    managerwire::ManagerNativeCompatibility input = review(target);
    auto after =
        nativeCompatibilityChangeTarget(host->files.Enrollment, host->files.Viewer, target, s.config);
    EXPECT_TRUE(after) << errorText(after);
    return {.formatVersion = 1,
            .identity = s.config.identity,
            .requestId = std::string(testing::kNativeId),
            .input = input,
            .before = host->files,
            .after = after.value_or(nativeCompatibilityFiles{}),
            .health = health(),
            .phase = "starting",
            .updatedAt = "2026-12-14T10:00:00.5Z"};
  }

  // Writing the file directly lets tests place edited journals or loose modes that
  // saveNativeCompatibility would not produce.
  void place(const nativeCompatibilityJournal& j, mode_t mode = 0600) const {
    fs::testing::writeFile(journalPath(), json::encode(j, true) + "\n", mode);
  }
};

TEST_F(Journal, WrittenIndentedAndReadBackWhole) {
  nativeCompatibilityJournal j = valid();
  j.before = {.Enrollment = bytesOfText("e"), .Viewer = bytesOfText("v")};
  j.after = {.Enrollment = bytesOfText("E"), .Viewer = bytesOfText("V")};
  j.input.expectedEnrollmentSha256 = "a";
  j.input.expectedViewerSha256 = "b";
  j.input.expectedManagerSha256 = j.input.expectedRecoverySha256 = "c";
  j.health.sha256 = "c";
  j.health.version = "0.47.32";
  // The save replaces the phase, writes identity as flat projectId and profileId fields, writes
  // byte fields as encoded strings, and leaves the file at mode 0600.
  ASSERT_TRUE(saveNativeCompatibility(s.updater, j, "prepared"));
  EXPECT_EQ(fs::testing::slurp(journalPath()),
            "{\n"
            "  \"formatVersion\": 1,\n"
            "  \"projectId\": \"plant-7\",\n"
            "  \"profileId\": \"line.a\",\n"
            "  \"requestId\": \"5b3f0c9e-7d2a-4e61-9f08-1c2d3e4f5a6b\",\n"
            "  \"input\": {\n"
            "    \"expectedEnrollmentSha256\": \"a\",\n"
            "    \"expectedViewerSha256\": \"b\",\n"
            "    \"expectedManagerSha256\": \"c\",\n"
            "    \"expectedRecoverySha256\": \"c\",\n"
            "    \"allowRuntimeRestart\": true\n"
            "  },\n"
            "  \"before\": {\n"
            "    \"Enrollment\": \"ZQ==\",\n"
            "    \"Viewer\": \"dg==\"\n"
            "  },\n"
            "  \"after\": {\n"
            "    \"Enrollment\": \"RQ==\",\n"
            "    \"Viewer\": \"Vg==\"\n"
            "  },\n"
            "  \"health\": {\n"
            "    \"projectId\": \"plant-7\",\n"
            "    \"profileId\": \"line.a\",\n"
            "    \"version\": \"0.47.32\",\n"
            "    \"sha256\": \"c\",\n"
            "    \"state\": \"active\",\n"
            "    \"buildId\": \"build-7\"\n"
            "  },\n"
            "  \"phase\": \"prepared\",\n"
            "  \"updatedAt\": \"" +
                j.updatedAt + "\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(journalPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // For both targets a complete journal reads back equal to what was saved and counts as not
  // pending.
  for (json::Int target : {0, 33}) {
    nativeCompatibilityJournal good = valid(target);
    ASSERT_TRUE(saveNativeCompatibility(s.updater, good, "complete"));
    auto read = readNativeCompatibility(s.config);
    ASSERT_TRUE(read) << errorText(read);
    EXPECT_EQ(*read, good);
    EXPECT_EQ(nativeCompatibilityPending(s.config).value_or(true), false);
  }
}

TEST_F(Journal, EachReadingCheckRefusesWithItsSentence) {
  // Without a file, reading gives no journal and nothing is pending.
  EXPECT_EQ(readNativeCompatibility(s.config).value(), std::nullopt);
  EXPECT_EQ(nativeCompatibilityPending(s.config).value_or(true), false);
  using Edit = std::function<void(nativeCompatibilityJournal&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string error = "native compatibility journal scope differs";
  };
  // Unless a case names its own text, every check gives the scope error; read and pending must
  // refuse with the same sentence. The time error is the parser's own, after must equal the step
  // derived from before, and a target of 34 from [31] is refused by the predecessor rule.
  const std::vector<Case> cases = {
      {"another format", [](auto& j) { j.formatVersion = 2; }},
      {"another profile", [](auto& j) { j.identity.profileId = "line.b"; }},
      {"a request id that is no UUID", [](auto& j) { j.requestId = "x"; }},
      {"an unconfirmed input", [](auto& j) { j.input.allowRuntimeRestart = false; }},
      {"an enrollment digest of other bytes", [](auto& j) { j.input.expectedEnrollmentSha256 = hexOf({}); }},
      {"a Viewer digest of other bytes", [](auto& j) { j.input.expectedViewerSha256 = hexOf({}); }},
      {"health of another project", [](auto& j) { j.health.projectId = "other"; }},
      {"health of another Manager", [](auto& j) { j.health.sha256 = std::string(64, 'e'); }},
      {"a bad time", [](auto& j) { j.updatedAt = "yesterday"; }, errorText(time::parseRfc3339("yesterday"))},
      {"an unknown phase", [](auto& j) { j.phase = "stopped"; }, "unknown native compatibility phase"},
      {"an after not derived from before", [](auto& j) { j.after.Viewer.push_back(' '); },
       "native compatibility journal changes unrelated policy"},
      {"a before the step refuses", [&](auto& j) { j.input.targetProtocol = 34; }, std::string(kPredecessor)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nativeCompatibilityJournal j = valid();
    c.edit(j);
    place(j);
    EXPECT_EQ(errorText(readNativeCompatibility(s.config)), c.error);
    EXPECT_EQ(errorText(nativeCompatibilityPending(s.config)), c.error);
  }
  // A journal reads back only for the enrollment it was taken from.
  place(valid());
  // The same journal read against a config with other backup days is refused as a policy change.
  Config other = s.config;
  other.backupDays = 9;
  EXPECT_EQ(errorText(readNativeCompatibility(other)),
            "enrolled project/profile/operator/key policy changed");
}

// A world-readable mode, a symlink, an empty file and a file one byte past 256 KiB are each
// refused.
TEST_F(Journal, OnlyAPrivateRegularBoundedFileIsRead) {
  place(valid(), 0644);
  EXPECT_EQ(errorText(readNativeCompatibility(s.config)),
            "private regular service-template journal required");
  std::filesystem::remove(journalPath());
  std::filesystem::create_symlink("elsewhere", journalPath());
  EXPECT_EQ(errorText(readNativeCompatibility(s.config)), "symlink in manager trusted path");
  std::filesystem::remove(journalPath());
  fs::testing::writeFile(journalPath(), "", 0600);
  EXPECT_FALSE(readNativeCompatibility(s.config));
  fs::testing::writeFile(journalPath(), std::string(262145, ' '), 0600);
  EXPECT_FALSE(readNativeCompatibility(s.config));
  // Whatever cannot be read fences the other software work.
  EXPECT_FALSE(serviceRefreshPending(s.config));
}

TEST_F(Journal, AnyJournalAddsTheFeaturesOfItsTarget) {
  struct Case {
    json::Int target;
    std::vector<std::string> features;
  };
  // Target 0 adds only the refresh feature and target 33 adds the numeric one too, for every
  // phase, terminal ones included.
  for (const Case& c : std::vector<Case>{
           {0, {"manager-native-compatibility-refresh-v1"}},
           {33, {"manager-native-compatibility-refresh-v1", "manager-native-numeric-compatibility-v1"}},
       }) {
    for (const char* phase : {"prepared", "complete", "recovered"}) {
      SCOPED_TRACE(::testing::Message() << c.target << " " << phase);
      nativeCompatibilityJournal j = valid(c.target);
      j.phase = phase;
      place(j);
      auto required = requiredProjectFeatures(s.updater, Context::background());
      ASSERT_TRUE(required) << errorText(required);
      EXPECT_EQ(*required, c.features);
    }
  }
}

}  // namespace
}  // namespace zorv::manager
