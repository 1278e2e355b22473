/*
 * Table tests for the project replacement documents: display-name limits, each field rule of
 * ProjectDeployment::Validate, the check order of ProjectReplacement::Validate, exact matching,
 * and JSON golden round trips. Each table case starts from the valid deployment() fixture, applies
 * one edit and compares errorText with the expected message, empty meaning success. replacementOf
 * copies a deployment's identifying fields into a confirmed replacement, so it matches that
 * deployment until a case edits it.
 */
#include "core/managerwire/project_replacement.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/managerwire/wire_test_support.hpp"

namespace zorv::managerwire {
namespace {

using namespace std::string_literals;
using testing::hex64;

// These must equal the fail() texts in project_replacement.cpp byte for byte, since the tables
// compare error text.
const std::string kStatus = "invalid selected Runtime project status";
const std::string kBuild = "selected Runtime project build/manifest mismatch";
const std::string kConfirm = "explicit project replacement and data policy confirmation required";

// Concatenates n copies of s; an n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ProjectDisplayName, Table) {
  EXPECT_TRUE(ProjectDisplayNameValid(""));
  EXPECT_TRUE(ProjectDisplayNameValid(repeat("\u00e8", 200)));
  EXPECT_TRUE(ProjectDisplayNameValid("   "));
  EXPECT_FALSE(ProjectDisplayNameValid(repeat("\u00e8", 201)));
  // A two-byte lead byte with nothing after it is invalid UTF-8.
  EXPECT_FALSE(ProjectDisplayNameValid("Linea\xc3"));
  EXPECT_FALSE(ProjectDisplayNameValid("\xc0\xaf"));  // overlong "/"
  EXPECT_FALSE(ProjectDisplayNameValid("Linea\n2"));
  EXPECT_FALSE(ProjectDisplayNameValid("Linea\r2"));
  // The explicit length 6 keeps the trailing NUL, which the literal alone would drop.
  EXPECT_FALSE(ProjectDisplayNameValid(std::string("Linea\0", 6)));
}

// A deployment with a release selected that passes Validate; every case edits one field of a fresh
// copy.
ProjectDeployment deployment() {
  return {.feature = "project-replacement-v1",
          .revision = hex64('a'),
          .projectId = "plant-1",
          .profileId = "line.A",
          .projectName = "Impianto",
          .buildId = "build-7",
          .manifestSha256 = hex64('b'),
          .state = "active"};
}

TEST(ProjectDeploymentValidate, Table) {
  struct Case {
    std::string name;
    std::function<void(ProjectDeployment&)> edit;
    std::string want;
  };
  // The 80- and 81-byte states bracket the state length limit; the build cases show the pair rule
  // reports its own message.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"no release", [](auto& d) { d.buildId.clear(), d.manifestSha256.clear(); }, ""},
      {"80-byte state", [](auto& d) { d.state = std::string(80, 's'); }, ""},
      {"feature", [](auto& d) { d.feature = "project-replacement-v2"; }, kStatus},
      {"revision upper case", [](auto& d) { d.revision = hex64('A'); }, kStatus},
      {"project id", [](auto& d) { d.projectId = "-p"; }, kStatus},
      {"profile id", [](auto& d) { d.profileId = ""; }, kStatus},
      {"name with line feed", [](auto& d) { d.projectName = "a\nb"; }, kStatus},
      {"81-byte state", [](auto& d) { d.state = std::string(81, 's'); }, kStatus},
      {"empty state", [](auto& d) { d.state.clear(); }, kStatus},
      {"state with CR", [](auto& d) { d.state = "active\r"; }, kStatus},
      {"build without manifest", [](auto& d) { d.manifestSha256.clear(); }, kBuild},
      {"manifest without build", [](auto& d) { d.buildId.clear(); }, kBuild},
      {"bad build id", [](auto& d) { d.buildId = ".b"; }, kBuild},
  };
  // A fresh deployment per case keeps one case's edit out of the next.
  for (const Case& c : cases) {
    ProjectDeployment d = deployment();
    c.edit(d);
    EXPECT_EQ(errorText(d.Validate()), c.want) << c.name;
  }
}

// Sets the only accepted policy and confirmed, so the result validates and matches d whenever d
// itself validates.
ProjectReplacement replacementOf(const ProjectDeployment& d) {
  return {.expectedRevision = d.revision,
          .expectedProjectId = d.projectId,
          .expectedProfileId = d.profileId,
          .expectedBuildId = d.buildId,
          .expectedManifestSha256 = d.manifestSha256,
          .dataPolicy = "new-project-keep-device-access",
          .confirmed = true};
}

TEST(ProjectReplacementValidate, Table) {
  struct Case {
    std::string name;
    std::function<void(ProjectReplacement&)> edit;
    std::string want;
  };
  // The no-release case shows a confirmation may expect an empty build and manifest, under the
  // same pairing rule as a deployment.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"not confirmed", [](auto& r) { r.confirmed = false; }, kConfirm},
      {"other policy", [](auto& r) { r.dataPolicy = "new-project-wipe"; }, kConfirm},
      // Confirmation first: the malformed expectation is not looked at.
      {"not confirmed, bad revision", [](auto& r) { r.confirmed = false, r.expectedRevision = "x"s; },
       kConfirm},
      {"upper-case revision", [](auto& r) { r.expectedRevision = hex64('A'); }, kStatus},
      {"bad project", [](auto& r) { r.expectedProjectId = ""; }, kStatus},
      {"build without manifest", [](auto& r) { r.expectedManifestSha256.clear(); }, kBuild},
      {"no release", [](auto& r) { r.expectedBuildId.clear(), r.expectedManifestSha256.clear(); }, ""},
  };
  for (const Case& c : cases) {
    ProjectReplacement r = replacementOf(deployment());
    c.edit(r);
    EXPECT_EQ(errorText(r.Validate()), c.want) << c.name;
  }
}

// Release presence is part of the match: a confirmation expecting a release refuses a deployment
// without one, and the reverse.
TEST(ProjectReplacementMatches, ExactExpectations) {
  const ProjectDeployment withRelease = deployment();
  ProjectDeployment withoutRelease = deployment();
  withoutRelease.buildId.clear();
  withoutRelease.manifestSha256.clear();

  EXPECT_TRUE(replacementOf(withRelease).Matches(withRelease));
  EXPECT_TRUE(replacementOf(withoutRelease).Matches(withoutRelease));
  EXPECT_FALSE(replacementOf(withoutRelease).Matches(withRelease));
  EXPECT_FALSE(replacementOf(withRelease).Matches(withoutRelease));

  // Name and state play no part.
  ProjectDeployment renamed = withRelease;
  renamed.projectName = "Altro";
  renamed.state = "stopped";
  EXPECT_TRUE(replacementOf(withRelease).Matches(renamed));

  // A single differing expectation is enough to refuse.
  ProjectReplacement other = replacementOf(withRelease);
  other.expectedProfileId = "line.B";
  EXPECT_FALSE(other.Matches(withRelease));
  ProjectReplacement unconfirmed = replacementOf(withRelease);
  unconfirmed.confirmed = false;
  // Matches runs Validate on both sides, so an unconfirmed replacement or an invalid deployment
  // never matches, even with equal identifying fields.
  EXPECT_FALSE(unconfirmed.Matches(withRelease));
  ProjectDeployment invalid = withRelease;
  invalid.state.clear();
  EXPECT_FALSE(replacementOf(withRelease).Matches(invalid));
}

TEST(ProjectReplacementJson, Goldens) {
  const std::string h = hex64('a');
  testing::roundTrip<ProjectReplacement>(
      R"({"expectedRevision":")" + h +
      R"(","expectedProjectId":"p","expectedProfileId":"q","dataPolicy":"new-project-keep-device-access","confirmed":false})");
  testing::roundTrip<ProjectDeployment>(
      R"({"feature":"project-replacement-v1","revision":")" + h +
      R"(","projectId":"p","profileId":"q","projectName":"\u003cA\u0026B\u003e",)"
      R"("buildId":"b","manifestSha256":")" +
      h + R"(","state":"active"})");
}

}  // namespace
}  // namespace zorv::managerwire
