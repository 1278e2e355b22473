/*
 * Checks the Manager's project feature vocabulary against expected lists and error texts: the
 * lists of each catalog generation per platform and provider profile, the bound, order and marker
 * checks of the require functions, the catalog-version rules for runtime contracts, and the
 * features an enrolled host demands, read from files placed on disk. Expected lists are assembled
 * from the constant groups below with plus, which sorts, so they match the ascending byte order
 * the functions return. Every failure is matched by exact text through expectResult, with an empty
 * expectation meaning success.
 */
#include "runtime/manager/releases/project_features.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "core/managerwire/provider_profile.hpp"
#include "core/managerwire/provider_profile_fixture.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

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

// Six names added to the linux-amd64 v1 list to form v2, giving 32 + 6 = 38 entries. The list is
// unsorted here because plus sorts the result.
const FeatureList kV2Additions = {
    "manager-project-feature-catalog-v2", "runtime-api-endpoint-v1", "typed-list-write-limits-v1",
    "typed-resource-dispatch-v1",         "history-mapping-v1",      "transactional-recipe-dispatch-v1"};

const FeatureList kRuntimeVariables = {
    "manager-native-state-compatibility-v1", "native-protocol-34-v1",
    "runtime-internal-composites-v1",        "runtime-internal-indexed-arrays-v1",
    "native-builder-image-anchors-v1",       "native-runtime-personal-widget-layout-v1",
    "native-alarm-configuration-widgets-v1", "native-history-mapping-selection-v1",
    "native-project-global-pages-v1",        "native-builder-auth-actions-v1",
    "native-variable-list-member-tree-v1",   "extended-native-capacity-v1",
    "native-telemetry-monitoring-v1",        "native-runtime-variables-v1"};

// Eighteen Windows v1 names, unsorted, so each comparison sorts them first. Its first five are
// exactly the base group an unknown OS gets in the plan9 case.
const FeatureList kWindowsV1 = {
    "fenced-runtime-admission-v1", "immutable-staging-v1",          "sql-archive-sequences-v2",
    "project-signing-trust-v1",    "mysql-shadow-state-v1",         "online-automatic-backup-v1",
    "runtime-initialization-v1",   "initial-owner-receipt-v1",      "project-replacement-v1",
    "managed-host-control-v1",     "windows-host-recovery-v1",      "windows-state-root-lock-v1",
    "windows-initial-install-v1",  "windows-initial-remote-web-v1", "recovery-bootstrap-v1",
    "windows-recovery-refresh-v1", "windows-native-supervision-v1", "windows-native-enrollment-v1"};

// Takes the list by value so the constant passed in stays as declared. std::sort on std::string
// compares bytes, which is the ascending order the functions promise.
FeatureList sorted(FeatureList l) {
  std::sort(l.begin(), l.end());
  return l;
}

// Concatenates and sorts but keeps repeats: a name in both inputs appears twice, which is why the
// Windows provider case removes adjacent duplicates itself.
FeatureList plus(FeatureList a, const FeatureList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return sorted(std::move(a));
}

FeatureList linuxV2() { return plus(kLinuxV1, kV2Additions); }
// v2 plus the v3 marker, the frame-origin policy and internal variables: 41 entries. This is also
// exactly what the v3 provider function returns for a null profile.
FeatureList linuxV3Base() {
  return plus(linuxV2(), {"manager-project-feature-catalog-v3", "runtime-frame-origin-policy-v1",
                          "runtime-internal-variables-v1"});
}

// The sizes pin the counts on their own, so an entry added to or dropped from both a constant and
// the code still fails here.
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
  EXPECT_EQ(projectFeaturesForOS("plan9"),
            sorted({"fenced-runtime-admission-v1", "immutable-staging-v1", "sql-archive-sequences-v2",
                    "project-signing-trust-v1", "mysql-shadow-state-v1"}));
  // linux on another architecture has no linux-amd64 group in any generation.
  FeatureList arm = projectFeaturesV3ForPlatform("linux", "arm64");
  // std::count returns a signed difference, compared against 0. Two linux-amd64 names, one from v1
  // and one from v3, must both be absent on arm64.
  EXPECT_EQ(std::count(arm.begin(), arm.end(), "runtime-internal-variables-v1"), 0);
  EXPECT_EQ(std::count(arm.begin(), arm.end(), "compiled-presentation-v1"), 0);
}

// Each profile version selects which of the profile's feature bands join linuxV3Base. The expected
// lists compose those bands cumulatively, so a band belonging to an earlier version must remain in
// every later one.
TEST(ProjectFeatureLists, V3ByProviderVersion) {
  const FeatureList widget = {"native-builder-image-anchors-v1", "native-runtime-personal-widget-layout-v1"};
  const FeatureList operatorSet = {"native-alarm-configuration-widgets-v1",
                                   "native-history-mapping-selection-v1", "native-project-global-pages-v1",
                                   "native-builder-auth-actions-v1"};
  // Wraps the fixture so each case builds a fresh Linux profile carrying only the version text
  // under test.
  auto profile = [](std::string version) { return fixture::linuxProfile(std::move(version)); };
  struct Case {
    std::string version;
    FeatureList expected;
  };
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
    // Kept as a named object because the function takes a pointer, and that object must outlive
    // the call.
    auto p = profile(c.version);
    EXPECT_EQ(projectFeaturesV3ForProvider("linux", "amd64", &p), c.expected) << c.version;
  }
  EXPECT_EQ(projectFeaturesV3ForProvider("linux", "amd64", nullptr), linuxV3Base());

  auto windows = fixture::windowsProfile();
  // Windows v3 expectation: the Windows v2 list, the v3 marker and frame-origin policy, then the
  // provider's compiled catalog features. Unlike linuxV3Base, it never includes
  // runtime-internal-variables-v1.
  FeatureList expected = plus(plus(projectFeaturesV2ForPlatform("windows", "amd64"),
                                   {"manager-project-feature-catalog-v3", "runtime-frame-origin-policy-v1"}),
                              managerwire::WindowsCompiledProviderCatalogFeatures());
  // plus keeps repeated names, while the function returns each name once. Since plus already
  // sorted the list, std::unique removes every repeat by dropping adjacent equal entries.
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(projectFeaturesV3ForProvider("windows", "amd64", &windows), expected);
  // A Linux profile adds nothing on Windows.
  auto linux = profile("0.47.32");
  EXPECT_EQ(projectFeaturesV3ForProvider("windows", "amd64", &linux),
            plus(projectFeaturesV2ForPlatform("windows", "amd64"),
                 {"manager-project-feature-catalog-v3", "runtime-frame-origin-policy-v1"}));
}

// The exact text of the upgrade-required failure for a given feature; cases compare it byte for
// byte.
std::string upgradeMessage(const std::string& feature) {
  return "Zorv Runtime Manager non compatibile: manca " + feature +
         ". Aggiornare il Manager prima del progetto.";
}

// An empty expectation demands success and prints the error text otherwise. A message with the
// incompatibility prefix must also carry the runtime_manager_upgrade_required operation code and
// no cause. Any other failure must carry no operation error at all.
void expectResult(const Status& st, const std::string& want, const std::string& label) {
  if (want.empty()) {
    EXPECT_TRUE(st.has_value()) << label << ": " << st.error().text();
    return;
  }
  // ASSERT leaves only this helper, so st.error() is never read on a success and later cases in
  // the caller's loop still run.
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

// Builds n distinct valid names from two letters in base 26: i = 0 gives feature-aa-v1, 25 gives
// feature-az-v1, 26 gives feature-ba-v1. The output is therefore already ascending, for n up to
// 676.
FeatureList numbered(std::size_t n) {
  FeatureList l;
  for (std::size_t i = 0; i < n; ++i)
    l.push_back("feature-" + std::string(1, static_cast<char>('a' + i / 26)) +
                std::string(1, static_cast<char>('a' + i % 26)) + "-v1");
  return l;
}

// v1 rules: both lists are limited to 32 names, every name must follow the feature rule, and
// neither list may repeat a name. The required list may be in any order.
TEST(RequireProjectFeatures, V1) {
  const std::string bounded = "bounded required Manager feature inventory required";
  const std::string invalid = "invalid or duplicate required Manager feature";
  struct Case {
    std::string label;
    FeatureList required, supported;
    std::string want;
  };
  // The cases with an empty required list show that the supported list is validated even when
  // nothing is required.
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

// v2 and v3 rules for the supported list: at most 64 names, in non-descending order, with
// duplicates reported as invalid rather than unordered, and the generation's marker required. The
// required list keeps the v1 limit of 32.
TEST(RequireProjectFeatures, V2AndV3) {
  const std::string bounded = "bounded sorted supported Manager catalog v2 required";
  const std::string invalid = "invalid or duplicate supported Manager catalog v2 feature";
  // 64 generated names plus the v2 marker make 65. The list is sorted before use, so only the
  // count rule can fail.
  FeatureList sixtyFive = numbered(64);
  sixtyFive.push_back("manager-project-feature-catalog-v2");
  FeatureList unsortedV2 = linuxV2();
  // Swapping the first two entries breaks the order and changes nothing else.
  std::swap(unsortedV2[0], unsortedV2[1]);
  FeatureList repeated = linuxV2();
  // Inserting a copy of the first entry right after it keeps the list non-descending, so only the
  // repeat can fail.
  repeated.insert(repeated.begin() + 1, repeated[0]);
  // Uppercase letters sort before lowercase ones in bytes, so plus puts "Bad" first and the list
  // stays ordered; only the name rule can reject it.
  FeatureList badName = plus(linuxV2(), {"Bad"});
  // The v1 list is sorted and within bounds, so only the missing v2 marker can fail.
  FeatureList withoutMarker = kLinuxV1;
  struct Case {
    std::string label;
    bool v3;
    FeatureList required, supported;
    std::string want;
  };
  const Case cases[] = {
      {"required over 32", false, numbered(33), linuxV2(),
       "bounded required Manager feature inventory required"},
      {"65 supported", false, {}, sorted(sixtyFive), bounded},
      {"unsorted", false, {}, unsortedV2, bounded},
      {"sorted repeat", false, {}, repeated, invalid},
      {"bad supported name", false, {}, badName, invalid},
      {"no v2 marker", false, {}, withoutMarker, "explicit supported Manager catalog v2 capability required"},
      {"v2 missing",
       false,
       {"native-runtime-variables-v1"},
       linuxV2(),
       upgradeMessage("native-runtime-variables-v1")},
      {"v2 served", false, {"history-mapping-v1"}, linuxV2(), ""},
      {"no v3 marker", true, {}, linuxV2(), "explicit supported Manager catalog v3 capability required"},
      {"v3 served",
       true,
       {"native-runtime-variables-v1"},
       projectFeaturesV3ForPlatform("linux", "amd64"),
       ""},
      // The v3 check runs the v2 checks after its own marker.
      {"v3 unsorted", true, {}, {"manager-project-feature-catalog-v3", "a-v1"}, bounded},
  };
  for (const auto& c : cases) {
    Status st = c.v3 ? requireProjectFeaturesV3(c.required, c.supported)
                     : requireProjectFeaturesV2(c.required, c.supported);
    expectResult(st, c.want, c.label);
  }
}

const std::string kV2 = "manager-project-feature-catalog-v2";
const std::string kV3 = "manager-project-feature-catalog-v3";

// Sets only the catalog version, the required features and the native protocol, leaving every
// other field of the contract default. A native protocol of 0 stands for none.
RuntimeContract contract(json::Int version, FeatureList required, json::Int nativeProtocol = 0) {
  RuntimeContract c;
  c.managerFeatureCatalogVersion = version;
  c.requiredManagerFeatures = std::move(required);
  c.nativeProtocol = nativeProtocol;
  return c;
}

// The cases give the rule order. A null contract fails first. Native protocol 34 demands version
// 3. Version 3 demands both markers. Internal names under any other version demand v3. Then
// version 2 needs its marker, version 0 may use neither the marker nor the guarded names, and
// other versions fail with the v2 text.
TEST(ProjectFeatureCatalogVersion, Rules) {
  const std::string native34 = "Native34 requires the reviewed provider's signed Manager catalog V3";
  const std::string v3AndV2 =
      "internal Runtime variables require explicit signed Manager feature catalog v3 and v2 contracts";
  const std::string v3 = "internal Runtime variables require explicit signed Manager feature catalog v3";
  const std::string v2 =
      "new guarded writes and history mappings require an explicit signed Manager feature catalog v2 "
      "contract";
  struct Case {
    std::string label;
    std::optional<RuntimeContract> contract;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no contract", std::nullopt, "explicit Runtime contract required"},
      // Native34 comes before every other rule.
      {"native 34, version 2", contract(2, {kV2}, 34), native34},
      {"native 34, version 2, internal", contract(2, {kV3}, 34), native34},
      {"native 34, no version", contract(0, {}, 34), native34},
      {"native 34, version 3", contract(3, {kV2, kV3}, 34), ""},
      // Versions are 64 bits wide: 2^32 + 3 is not 3.
      {"native 34, version 2^32 + 3", contract(4294967299LL, {kV2, kV3}, 34), native34},
      {"native 2^32 + 34, version 2", contract(2, {kV2}, 4294967330LL), ""},
      // Version 3 needs both markers and nothing else is asked.
      {"version 3", contract(3, {kV3, kV2}), ""},
      {"version 3 without v2", contract(3, {kV3}), v3AndV2},
      {"version 3 without v3", contract(3, {kV2}), v3AndV2},
      {"version 3 without markers", contract(3, {"runtime-internal-variables-v1"}), v3AndV2},
      {"version 3 with everything",
       contract(3, {kV2, kV3, "history-mapping-v1", "runtime-internal-composites-v1"}), ""},
      // The v1 and v2 generations: the marker rules come after the internal ones.
      {"version 2 with internal variables", contract(2, {kV2, "runtime-internal-variables-v1"}), v3},
      {"no version with history and composites",
       contract(0, {"history-mapping-v1", "runtime-internal-composites-v1"}), v3},
      {"version 2", contract(2, {kV2}), ""},
      {"version 2 with history mapping", contract(2, {"history-mapping-v1", kV2}), ""},
      {"version 2 without marker", contract(2, {"history-mapping-v1"}), v2},
      {"no version, nothing required", contract(0, {}), ""},
      {"no version, v1 feature", contract(0, {"compiled-presentation-v1"}), ""},
      {"no version with v2 marker", contract(0, {kV2}), v2},
      {"version 1", contract(1, {}), v2},
      {"version 1 with v2 marker", contract(1, {kV2}), v2},
      {"version 4", contract(4, {kV2}), v2},
  };
  // Each internal name, including the v3 marker itself, draws the v3 text under version 0 and
  // under version 2 with its marker.
  for (const char* internal : {"manager-project-feature-catalog-v3", "runtime-internal-variables-v1",
                               "runtime-internal-composites-v1", "runtime-internal-indexed-arrays-v1"}) {
    cases.push_back({std::string("no version with ") + internal, contract(0, {internal}), v3});
    cases.push_back({std::string("version 2 with ") + internal, contract(2, {kV2, internal}), v3});
  }
  // Four of the six v2 additions are guarded. runtime-api-endpoint-v1 is not among them, and the
  // v2 marker is covered by its own cases.
  for (const char* guarded : {"typed-list-write-limits-v1", "typed-resource-dispatch-v1",
                              "history-mapping-v1", "transactional-recipe-dispatch-v1"}) {
    cases.push_back({std::string("no version with ") + guarded, contract(0, {guarded}), v2});
  }
  for (const auto& c : cases) {
    // Passes the address of the optional's value, or nullptr when the case has no contract.
    expectResult(validateProjectFeatureCatalogVersion(c.contract ? &*c.contract : nullptr), c.want, c.label);
  }
}

// With no list given, the local linux-amd64 list is chosen by contract version: 0 selects v1, 2
// selects v2 and 3 selects v3. A given list is checked under the rules of the contract's
// generation whatever it holds.
TEST(RequireRuntimeContractFeatures, WithAndWithoutSupportedList) {
  struct Case {
    std::string label;
    std::optional<RuntimeContract> contract;
    std::optional<FeatureList> supported;
    std::string want;
  };
  // Named so cases can pass an engaged but empty optional, distinct from std::nullopt.
  const FeatureList empty;
  const Case cases[] = {
      {"no contract", std::nullopt, std::nullopt, "explicit Runtime contract required"},
      // The version rules run before any list is consulted.
      {"version 1", contract(1, {}), kLinuxV1,
       "new guarded writes and history mappings require an explicit signed Manager feature catalog v2 "
       "contract"},
      // Absent list: this Manager's linux-amd64 list of the contract's generation.
      {"v1 served", contract(0, {"unmanaged-owner-readback-v1"}), std::nullopt, ""},
      {"v2 feature under v1", contract(0, {"runtime-api-endpoint-v1"}), std::nullopt,
       upgradeMessage("runtime-api-endpoint-v1")},
      {"v2 served", contract(2, {kV2, "runtime-api-endpoint-v1", "history-mapping-v1"}), std::nullopt, ""},
      {"v3 feature under v2", contract(2, {kV2, "native-runtime-variables-v1"}), std::nullopt,
       upgradeMessage("native-runtime-variables-v1")},
      {"v3 served", contract(3, {kV2, kV3, "native-runtime-variables-v1"}), std::nullopt, ""},
      {"windows feature under v3", contract(3, {kV2, kV3, "windows-state-root-lock-v1"}), std::nullopt,
       upgradeMessage("windows-state-root-lock-v1")},
      // The first feature missing in the required list's order is named.
      {"first missing", contract(3, {kV3, "zz-missing-v1", kV2, "aa-missing-v1"}), std::nullopt,
       upgradeMessage("zz-missing-v1")},
      // An empty list is checked as given.
      {"v1 nothing against empty", contract(0, {}), empty, ""},
      {"v1 against empty", contract(0, {"compiled-presentation-v1"}), empty,
       upgradeMessage("compiled-presentation-v1")},
      {"v2 against empty", contract(2, {kV2}), empty,
       "explicit supported Manager catalog v2 capability required"},
      {"v3 against empty", contract(3, {kV2, kV3}), empty,
       "explicit supported Manager catalog v3 capability required"},
      // A given list replaces the local one, in the contract's generation.
      {"v1 given", contract(0, {"zz-v1"}), FeatureList{"zz-v1"}, ""},
      {"v1 check of a v2 list", contract(0, {}), linuxV2(),
       "bounded required Manager feature inventory required"},
      {"v2 check of a v1 list", contract(2, {kV2}), kLinuxV1,
       "explicit supported Manager catalog v2 capability required"},
      {"v3 check of a v2 list", contract(3, {kV2, kV3}), linuxV2(),
       "explicit supported Manager catalog v3 capability required"},
  };
  for (const auto& c : cases) {
    expectResult(requireRuntimeContractFeaturesWithSupport(c.contract ? &*c.contract : nullptr, c.supported),
                 c.want, c.label);
  }
}

// Each case places the signing-trust and admissions entries in its own release root, then sets
// mode, platform, host control and native protocols in the config. The expected lists are compared
// in order, not sorted.
TEST(EnrolledHostProjectFeatures, OrderAndPresence) {
  namespace stdfs = std::filesystem;
  fs::testing::TestTree t;
  const std::string file = t / "file";
  // A regular file that serves at the end as a release root that is not a directory.
  std::ofstream(file) << "x";
  enum Kind { kAbsent, kFile, kDirectory, kDanglingLink, kLinkToDirectory };
  // Builds the path by string concatenation and creates the entry kind asked for. kAbsent leaves
  // the name unused.
  auto place = [&](const std::string& root, const std::string& name, Kind kind) {
    const std::string path = root + "/" + name;
    switch (kind) {
      case kAbsent:
        break;
      case kFile:
        std::ofstream(path) << "{}";
        break;
      case kDirectory:
        stdfs::create_directory(path);
        break;
      case kDanglingLink:
        // The target lies inside the tree but is never created, so the link dangles.
        stdfs::create_symlink(t / "missing", path);
        break;
      case kLinkToDirectory:
        // Points at the tree's root, which is a directory.
        stdfs::create_directory_symlink(t.path(), path);
        break;
    }
  };
  struct Case {
    std::string label;
    Kind trust, admissions;
    std::string mode, platform;
    bool hostControl;
    // std::nullopt means no native protocol list at all, which differs from an empty list.
    std::optional<std::vector<json::Int>> natives;
    FeatureList want;
  };
  const std::string linux = "linux-amd64", windows = "windows-amd64";
  const Case cases[] = {
      {"nothing", kAbsent, kAbsent, "production", linux, false, std::vector<json::Int>{34}, {}},
      {"linux, all",
       kFile,
       kFile,
       "production",
       linux,
       true,
       std::vector<json::Int>{34},
       {"project-signing-trust-v1", "project-replacement-v1", "managed-host-control-v1"}},
      // Presence is examined without following links, whatever the type.
      {"directory and dangling link",
       kDirectory,
       kDanglingLink,
       "development",
       linux,
       false,
       std::nullopt,
       {"project-signing-trust-v1", "project-replacement-v1"}},
      {"link to a directory",
       kLinkToDirectory,
       kAbsent,
       "development",
       linux,
       false,
       std::nullopt,
       {"project-signing-trust-v1"}},
      {"admissions alone",
       kAbsent,
       kFile,
       "development",
       linux,
       false,
       std::nullopt,
       {"project-replacement-v1"}},
      // Not sorted: the fixed order puts the lock before host control and
      // supervision after it.
      {"windows production",
       kFile,
       kFile,
       "production",
       windows,
       true,
       std::vector<json::Int>{34},
       {"project-signing-trust-v1", "project-replacement-v1", "windows-state-root-lock-v1",
        "managed-host-control-v1", "windows-host-recovery-v1", "windows-native-supervision-v1",
        "windows-native-enrollment-v1"}},
      {"windows production, no natives",
       kAbsent,
       kAbsent,
       "production",
       windows,
       false,
       std::vector<json::Int>{},
       {"windows-state-root-lock-v1"}},
      {"windows production, natives absent",
       kAbsent,
       kAbsent,
       "production",
       windows,
       false,
       std::nullopt,
       {"windows-state-root-lock-v1"}},
      {"windows development",
       kAbsent,
       kAbsent,
       "development",
       windows,
       true,
       std::vector<json::Int>{34},
       {"managed-host-control-v1", "windows-host-recovery-v1"}},
  };
  // A separate numbered root per case keeps entries placed by earlier cases from being seen by
  // later ones.
  int n = 0;
  for (const auto& c : cases) {
    const std::string root = t / ("releases-" + std::to_string(n++));
    stdfs::create_directory(root);
    place(root, ".signing-trust.json", c.trust);
    place(root, ".project-admissions.json", c.admissions);
    // The other settings come from the support fixture; each case overrides only the fields it
    // varies.
    Config cfg = testing::validConfig();
    cfg.releaseRoot = root;
    cfg.mode = c.mode;
    cfg.platform = c.platform;
    cfg.hostControl = c.hostControl;
    cfg.nativeProtocols = c.natives;
    EXPECT_EQ(enrolledHostProjectFeatures(cfg), c.want) << c.label;
  }
  // A release root that cannot be walked holds nothing.
  Config cfg = testing::validConfig();
  // Only the release root changes from validConfig, and it now names a regular file.
  cfg.releaseRoot = file;
  EXPECT_EQ(enrolledHostProjectFeatures(cfg), FeatureList{});
}

}  // namespace
}  // namespace zorv::manager
