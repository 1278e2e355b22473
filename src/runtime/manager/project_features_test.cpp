/*
 * Tests the feature catalogs offered per platform and generation, and the checks that a project's
 * required features appear in a supported list. Expected lists are built from hand-written
 * constants with plus. Requirement cases give each input its exact expected error text.
 */
#include "runtime/manager/project_features.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/managerwire/provider_profile.hpp"
#include "core/managerwire/provider_profile_fixture.hpp"

namespace zorv::manager {
namespace {

namespace fixture = managerwire::fixture;

// Copied from the vocabulary's description, not derived from the code.
const FeatureList kLinuxV1 = {"compiled-presentation-abi2-v1",
                              "compiled-presentation-v1",
                              "external-conversion-tool-v1",
                              "fenced-runtime-admission-v1",
                              "immutable-staging-v1",
                              "initial-candidate-check-v1",
                              "initial-migration-v2",
                              "initial-owner-receipt-v1",
                              "initial-recovery-copy-v1",
                              "legacy-source-preflight-v1",
                              "managed-host-control-v1",
                              "manager-native-compatibility-refresh-v1",
                              "manager-native-numeric-compatibility-v1",
                              "mysql-shadow-state-v1",
                              "native-protocol-32-v1",
                              "native-protocol-33-v1",
                              "online-automatic-backup-v1",
                              "operator-abnormal-runtime-recovery-v1",
                              "original-host-attributes-v2",
                              "original-host-materialization-v1",
                              "original-recovery-gate-v1",
                              "original-source-enrollment-v1",
                              "original-unmanaged-compose-v1",
                              "project-replacement-v1",
                              "project-signing-trust-v1",
                              "recovery-bootstrap-v1",
                              "runtime-initialization-v1",
                              "service-template-v1",
                              "sql-archive-sequences-v2",
                              "typed-list-catalog-bindings-v1",
                              "typed-list-sources-v1",
                              "unmanaged-owner-readback-v1"};

// These six names are what projectFeaturesV2ForPlatform adds for linux amd64, taking 32 names to
// the 38 checked below.
const FeatureList kV2Additions = {"manager-project-feature-catalog-v2", "runtime-api-endpoint-v1",
                                  "typed-list-write-limits-v1", "typed-resource-dispatch-v1",
                                  "history-mapping-v1", "transactional-recipe-dispatch-v1"};

// These fourteen names are what the v3 platform list adds on top of linuxV3Base, giving 41 + 14 =
// 55.
const FeatureList kRuntimeVariables = {"manager-native-state-compatibility-v1",
                                       "native-protocol-34-v1",
                                       "runtime-internal-composites-v1",
                                       "runtime-internal-indexed-arrays-v1",
                                       "native-builder-image-anchors-v1",
                                       "native-runtime-personal-widget-layout-v1",
                                       "native-alarm-configuration-widgets-v1",
                                       "native-history-mapping-selection-v1",
                                       "native-project-global-pages-v1",
                                       "native-builder-auth-actions-v1",
                                       "native-variable-list-member-tree-v1",
                                       "extended-native-capacity-v1",
                                       "native-telemetry-monitoring-v1",
                                       "native-runtime-variables-v1"};

// The list is unsorted, so tests compare it through sorted; its first five names are the ones
// plan9 also receives.
const FeatureList kWindowsV1 = {
    "fenced-runtime-admission-v1",   "immutable-staging-v1",        "sql-archive-sequences-v2",
    "project-signing-trust-v1",      "mysql-shadow-state-v1",       "online-automatic-backup-v1",
    "runtime-initialization-v1",     "initial-owner-receipt-v1",    "project-replacement-v1",
    "managed-host-control-v1",       "windows-host-recovery-v1",    "windows-state-root-lock-v1",
    "windows-initial-install-v1",    "windows-initial-remote-web-v1", "recovery-bootstrap-v1",
    "windows-recovery-refresh-v1",   "windows-native-supervision-v1", "windows-native-enrollment-v1"};

FeatureList sorted(FeatureList l) {
  std::sort(l.begin(), l.end());
  return l;
}

// b is appended and the result sorted; duplicates stay, so a name present in both inputs appears
// twice.
FeatureList plus(FeatureList a, const FeatureList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return sorted(std::move(a));
}

FeatureList linuxV2() { return plus(kLinuxV1, kV2Additions); }
// These three v3 names are in every linux amd64 v3 case below; 38 + 3 = 41 names.
FeatureList linuxV3Base() {
  return plus(linuxV2(), {"manager-project-feature-catalog-v3", "runtime-frame-origin-policy-v1",
                          "runtime-internal-variables-v1"});
}

// On linux amd64 each generation contains the one before it: 32, then 38, then 55 names.
TEST(ProjectFeatureLists, GenerationsOfLinuxAmd64AndWindows) {
  EXPECT_EQ(projectFeaturesForPlatform("linux", "amd64"), kLinuxV1);
  EXPECT_EQ(projectFeaturesForPlatform("linux", "amd64").size(), 32u);
  EXPECT_EQ(projectFeaturesV2ForPlatform("linux", "amd64"), linuxV2());
  EXPECT_EQ(linuxV2().size(), 38u);
  FeatureList v3 = projectFeaturesV3ForPlatform("linux", "amd64");
  EXPECT_EQ(v3, plus(linuxV3Base(), kRuntimeVariables));
  EXPECT_EQ(v3.size(), 55u);
  EXPECT_EQ(projectFeaturesForOS("windows"), sorted(kWindowsV1));
  EXPECT_EQ(projectFeaturesForPlatform("windows", "amd64").size(), 18u);
  // plan9 has no platform group and receives only five names, each present in both the Linux and
  // the Windows v1 lists.
  EXPECT_EQ(projectFeaturesForOS("plan9"),
            sorted({"fenced-runtime-admission-v1", "immutable-staging-v1", "sql-archive-sequences-v2",
                    "project-signing-trust-v1", "mysql-shadow-state-v1"}));
  // linux on another architecture has no linux-amd64 group in any generation.
  FeatureList arm = projectFeaturesV3ForPlatform("linux", "arm64");
  // runtime-internal-variables-v1 is one of linuxV3Base's additions, yet arm64 lacks it, so it
  // belongs to the amd64 group rather than to every v3 list.
  EXPECT_EQ(std::count(arm.begin(), arm.end(), "runtime-internal-variables-v1"), 0);
  EXPECT_EQ(std::count(arm.begin(), arm.end(), "compiled-presentation-v1"), 0);
}

// Builds v3 lists from a Linux provider profile of a given version: the fixture's kBase and
// further sets are added as the version rises, until the runtime-variables versions, which get
// kRuntimeVariables instead.
TEST(ProjectFeatureLists, V3ByProviderVersion) {
  const FeatureList widget = {"native-builder-image-anchors-v1", "native-runtime-personal-widget-layout-v1"};
  const FeatureList operatorSet = {"native-alarm-configuration-widgets-v1", "native-history-mapping-selection-v1",
                                   "native-project-global-pages-v1", "native-builder-auth-actions-v1"};
  auto profile = [](std::string version) { return fixture::linuxProfile(std::move(version)); };
  struct Case {
    std::string version;
    FeatureList expected;
  };
  // Reading the cases: 0.47.21 adds widget to the kBase of 0.47.20, 0.47.26 adds operatorSet and
  // three more names, and 0.47.250 gets all of that except native-telemetry-monitoring-v1.
  const Case cases[] = {
      {"0.47.20", plus(linuxV3Base(), fixture::kBase)},
      {"0.47.21", plus(plus(linuxV3Base(), fixture::kBase), widget)},
      {"0.47.26", plus(plus(plus(plus(linuxV3Base(), fixture::kBase), widget), operatorSet),
                       {"native-variable-list-member-tree-v1", "extended-native-capacity-v1",
                        "native-telemetry-monitoring-v1"})},
      // The profile's own features are not added for the runtime-variables versions.
      {"0.47.30", plus(linuxV3Base(), kRuntimeVariables)},
      // Whole-text comparison: "0.47.250" lies between "0.47.25" and "0.47.26".
      {"0.47.250", plus(plus(plus(plus(linuxV3Base(), fixture::kBase), widget), operatorSet),
                        {"native-variable-list-member-tree-v1", "extended-native-capacity-v1"})},
  };
  for (const auto& c : cases) {
    auto p = profile(c.version);
    EXPECT_EQ(projectFeaturesV3ForProvider("linux", "amd64", &p), c.expected) << c.version;
  }
  // With no profile, only the 41-name linuxV3Base is returned.
  EXPECT_EQ(projectFeaturesV3ForProvider("linux", "amd64", nullptr), linuxV3Base());

  // The Windows v3 list is the Windows v2 list plus two v3 markers and the compiled provider
  // catalog; runtime-internal-variables-v1 is not among them.
  auto windows = fixture::windowsProfile();
  FeatureList expected = plus(
      plus(projectFeaturesV2ForPlatform("windows", "amd64"),
           {"manager-project-feature-catalog-v3", "runtime-frame-origin-policy-v1"}),
      managerwire::WindowsCompiledProviderCatalogFeatures());
  // plus keeps repeated names, so std::unique drops any name that both the v2 list and the
  // compiled catalog contain; plus has already sorted the input, as std::unique needs.
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(projectFeaturesV3ForProvider("windows", "amd64", &windows), expected);
  // A Linux profile adds nothing on Windows.
  auto linux = profile("0.47.32");
  EXPECT_EQ(projectFeaturesV3ForProvider("windows", "amd64", &linux),
            plus(projectFeaturesV2ForPlatform("windows", "amd64"),
                 {"manager-project-feature-catalog-v3", "runtime-frame-origin-policy-v1"}));
}

std::string upgradeMessage(const std::string& feature) {
  return "Zorv Runtime Manager non compatibile: manca " + feature + ". Aggiornare il Manager prima del progetto.";
}

// An empty want means success; otherwise the text must match, upgrade-required failures must carry
// operation code runtime_manager_upgrade_required and no cause, and every other failure must carry
// no operation error.
void expectResult(const Status& st, const std::string& want, const std::string& label) {
  if (want.empty()) {
    EXPECT_TRUE(st.has_value()) << label << ": " << st.error().text();
    return;
  }
  ASSERT_FALSE(st.has_value()) << label;
  EXPECT_EQ(st.error().text(), want) << label;
  if (want.starts_with("Zorv Runtime Manager non compatibile")) {
    auto op = st.error().operationError();
    ASSERT_TRUE(op.has_value()) << label;
    EXPECT_EQ(op->code, "runtime_manager_upgrade_required") << label;
    EXPECT_FALSE(st.error().cause().has_value()) << label;
  } else {
    EXPECT_FALSE(st.error().operationError().has_value()) << label;
  }
}

// Makes n distinct valid names in ascending order: index 0 gives feature-aa-v1, 25 gives
// feature-az-v1 and 27 gives feature-bb-v1, so lists of up to 676 names stay sorted.
FeatureList numbered(std::size_t n) {
  FeatureList l;
  for (std::size_t i = 0; i < n; ++i) l.push_back("feature-" + std::string(1, static_cast<char>('a' + i / 26)) +
                                                  std::string(1, static_cast<char>('a' + i % 26)) + "-v1");
  return l;
}

TEST(RequireProjectFeatures, V1) {
  const std::string bounded = "bounded required Manager feature inventory required";
  const std::string invalid = "invalid or duplicate required Manager feature";
  struct Case {
    std::string label;
    FeatureList required, supported;
    std::string want;
  };
  // A side with 33 entries exceeds the v1 bound, while the 32-name kLinuxV1 is accepted; an
  // uppercase name or a repeat gives the invalid text; in the missing case aa-v1 would sort first,
  // but zz-v1 is named.
  const Case cases[] = {
      {"33 required", numbered(33), numbered(33), bounded},
      {"bad name", {"Upper-v1"}, kLinuxV1, invalid},
      {"repeated required", {"a-v1", "a-v1"}, {"a-v1"}, invalid},
      {"33 supported", {}, numbered(33), bounded},
      {"repeated supported", {}, {"a-v1", "a-v1"}, invalid},
      // The first missing feature in the required list's order is named.
      {"missing", {"immutable-staging-v1", "zz-v1", "aa-v1"}, kLinuxV1, upgradeMessage("zz-v1")},
      {"served, any order", {"unmanaged-owner-readback-v1", "compiled-presentation-v1"}, kLinuxV1, ""},
  };
  for (const auto& c : cases) expectResult(requireProjectFeatures(c.required, c.supported), c.want, c.label);
}

TEST(RequireProjectFeatures, V2AndV3) {
  const std::string bounded = "bounded sorted supported Manager catalog v2 required";
  const std::string invalid = "invalid or duplicate supported Manager catalog v2 feature";
  // 64 numbered names plus the v2 marker make 65, one past the v2 supported bound; the marker
  // sorts after every feature- name.
  FeatureList sixtyFive = numbered(64);
  sixtyFive.push_back("manager-project-feature-catalog-v2");
  FeatureList unsortedV2 = linuxV2();
  // Swapping the first two names breaks the ascending order, which the v2 check reports with its
  // bounded text.
  std::swap(unsortedV2[0], unsortedV2[1]);
  FeatureList repeated = linuxV2();
  // Inserting the first name again right after itself keeps the list ascending, so the order check
  // passes and the duplicate is reported as invalid.
  repeated.insert(repeated.begin() + 1, repeated[0]);
  FeatureList badName = plus(linuxV2(), {"Bad"});
  // The v1 Linux list lacks manager-project-feature-catalog-v2, so it fails the v2 marker check.
  FeatureList withoutMarker = kLinuxV1;
  struct Case {
    std::string label;
    bool v3;
    FeatureList required, supported;
    std::string want;
  };
  // Required lists under v2 are still bound to 32 with the v1 text; Bad sorts before every
  // lowercase name, so badName stays ordered and fails on the name itself; in v3 unsorted,
  // manager- sorts after a-v1.
  const Case cases[] = {
      {"required over 32", false, numbered(33), linuxV2(), "bounded required Manager feature inventory required"},
      {"65 supported", false, {}, sorted(sixtyFive), bounded},
      {"unsorted", false, {}, unsortedV2, bounded},
      {"sorted repeat", false, {}, repeated, invalid},
      {"bad supported name", false, {}, badName, invalid},
      {"no v2 marker", false, {}, withoutMarker, "explicit supported Manager catalog v2 capability required"},
      {"v2 missing", false, {"native-runtime-variables-v1"}, linuxV2(), upgradeMessage("native-runtime-variables-v1")},
      {"v2 served", false, {"history-mapping-v1"}, linuxV2(), ""},
      {"no v3 marker", true, {}, linuxV2(), "explicit supported Manager catalog v3 capability required"},
      {"v3 served", true, {"native-runtime-variables-v1"}, projectFeaturesV3ForPlatform("linux", "amd64"), ""},
      // The v3 check runs the v2 checks after its own marker.
      {"v3 unsorted", true, {}, {"manager-project-feature-catalog-v3", "a-v1"}, bounded},
  };
  for (const auto& c : cases) {
    Status st = c.v3 ? requireProjectFeaturesV3(c.required, c.supported)
                     : requireProjectFeaturesV2(c.required, c.supported);
    expectResult(st, c.want, c.label);
  }
}

}  // namespace
}  // namespace zorv::manager
