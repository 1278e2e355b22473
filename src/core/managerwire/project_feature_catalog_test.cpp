/*
 * Table-driven tests of the catalog validators. linuxCatalog builds a catalog that passes for a
 * given version, each case edits one copy through linuxWith, and runV3 compares the validator's
 * error text with the expected message. featuresFor writes the version-gate table out a second
 * time, so a gate change it does not mirror breaks the all-versions loop. Further tests cover the
 * Windows provider, the update waiver and signed version, version 2 catalogs, and the JSON
 * encoding of unset flags, null lists and an empty profile.
 */
#include "core/managerwire/project_feature_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "base/json/record.hpp"
#include "core/managerwire/provider_profile_fixture.hpp"
#include "tests/support/error_text.hpp"

namespace zorv::managerwire {
namespace {

using fixture::linuxProfile;
using fixture::Strings;
using fixture::windowsProfile;

// Lower-case hex digests. The tests show that an upper-case expected digest or legacy digest fails
// the identity check.
const std::string kSha(64, 'a');
const std::string kLegacySha(64, 'b');

// Expected error texts, compared exactly by runV3 and the single checks.
const std::string kIdentity = "explicit Manager catalog v2 binary/platform/protocol identity required";
const std::string kBounded = "bounded sorted Manager catalog v2 required";
const std::string kInvalidFeature = "invalid or duplicate Manager catalog v2 feature";
const std::string kDiffers = "Native34 provider declaration differs from the authenticated Manager identity";
const std::string kPrerequisite = "Native34 provider is missing a declared prerequisite or source feature";

// The features a catalog of the Linux provider of this version lists,
// written out from the version gates; a version without a reviewed profile
// lists no gated family.
Strings featuresFor(const std::string& version) {
  // The catalog capabilities and the three prerequisites every Linux provider needs, followed by
  // the fixture's base features.
  Strings f = {"manager-project-feature-catalog-v2", "manager-project-feature-catalog-v3",
               "native-protocol-33-v1", "compiled-presentation-abi2-v1", "runtime-internal-variables-v1"};
  f.insert(f.end(), fixture::kBase.begin(), fixture::kBase.end());
  const Strings widget = {"native-builder-image-anchors-v1", "native-runtime-personal-widget-layout-v1"};
  const Strings operatorPresentation = {"native-alarm-configuration-widgets-v1",
                                        "native-history-mapping-selection-v1",
                                        "native-project-global-pages-v1", "native-builder-auth-actions-v1"};
  const Strings tree = {"native-variable-list-member-tree-v1"};
  const Strings capacity = {"extended-native-capacity-v1"};
  const Strings telemetry = {"native-telemetry-monitoring-v1"};
  const Strings frames = {"runtime-frame-origin-policy-v1"};
  const Strings variables = {"native-runtime-variables-v1"};
  // Which gated families each version lists. A family appears from the first version inside its
  // gate onward, matching the gate's version array.
  const std::map<std::string, std::vector<Strings>> gated = {
      {"0.47.11", {}},
      {"0.47.12", {}},
      {"0.47.15", {}},
      {"0.47.17", {}},
      {"0.47.18", {}},
      {"0.47.19", {}},
      {"0.47.20", {}},
      {"0.47.21", {widget}},
      {"0.47.22", {widget, operatorPresentation}},
      {"0.47.23", {widget, operatorPresentation}},
      {"0.47.24", {widget, operatorPresentation, tree}},
      {"0.47.25", {widget, operatorPresentation, tree, capacity}},
      {"0.47.26", {widget, operatorPresentation, tree, capacity, telemetry}},
      {"0.47.27", {widget, operatorPresentation, tree, capacity, telemetry}},
      {"0.47.28", {widget, operatorPresentation, tree, capacity, telemetry, frames}},
      {"0.47.29", {widget, operatorPresentation, tree, capacity, telemetry, frames}},
      {"0.47.30", {widget, operatorPresentation, tree, capacity, telemetry, frames, variables}},
      {"0.47.32", {widget, operatorPresentation, tree, capacity, telemetry, frames, variables}},
  };
  // A version absent from the map, such as 0.47.33, gets only the ungated features, so it lists
  // nothing from any gate.
  if (auto it = gated.find(version); it != gated.end()) {
    for (const Strings& family : it->second) f.insert(f.end(), family.begin(), family.end());
  }
  // Sorted because the validator refuses an unsorted list and looks features up by binary search.
  std::ranges::sort(f);
  return f;
}

// Every identity field holds a value the identity check accepts. Both flags are set to false,
// since unset fails just as true does.
ProjectFeatureCatalogV3 linuxCatalog(const std::string& version = "0.47.32") {
  ProjectFeatureCatalogV3 c;
  c.catalogVersion = 3;
  c.feature = "manager-project-feature-catalog-v3";
  c.managerProtocol = 1;
  c.managerVersion = version;
  c.platform = "linux-amd64";
  c.managerSha256 = kSha;
  c.legacyCatalogSha256 = kLegacySha;
  c.features = featuresFor(version);
  c.providerProfile = linuxProfile(version);
  c.servicesStarted = false;
  c.plcContacted = false;
  return c;
}

ProjectFeatureCatalogV3 windowsCatalog() {
  // Starts from the Linux catalog for the shared identity fields, then replaces platform, profile
  // and list. The Windows path returns before the version gates, so a version in no gate still
  // validates.
  ProjectFeatureCatalogV3 c = linuxCatalog("0.47.31");
  c.platform = "windows-amd64";
  c.providerProfile = windowsProfile();
  // Exactly the provider's required list plus both catalog capabilities, sorted like any valid
  // list.
  c.features = WindowsCompiledProviderCatalogFeatures();
  c.features->push_back("manager-project-feature-catalog-v2");
  c.features->push_back("manager-project-feature-catalog-v3");
  std::ranges::sort(*c.features);
  return c;
}

// Re-sorts after appending so the edited list still passes the order check and only the intended
// rule is hit. It does not remove duplicates.
void add(Strings& features, std::initializer_list<std::string> names) {
  features.insert(features.end(), names.begin(), names.end());
  std::ranges::sort(features);
}

// Removes every copy of each name. Erasing keeps the remaining order, so no re-sort is needed.
void drop(Strings& features, std::initializer_list<std::string> names) {
  for (const auto& n : names) std::erase(features, n);
}

struct ProjectFeatureCatalogCase {
  std::string name;
  // A factory, so each case validates a fresh catalog.
  std::function<ProjectFeatureCatalogV3()> make;
  std::string want;  // empty: valid
};

// Captures edit and version by copy, so the returned factory stays usable after the call. The
// version also selects the feature list and profile.
std::function<ProjectFeatureCatalogV3()> linuxWith(std::function<void(ProjectFeatureCatalogV3&)> edit,
                                                   std::string version = "0.47.32") {
  return [edit, version] {
    ProjectFeatureCatalogV3 c = linuxCatalog(version);
    edit(c);
    return c;
  };
}

// Uses the fixed digest kSha. The case name is streamed so a failure shows which row broke.
void runV3(const std::vector<ProjectFeatureCatalogCase>& cases, const std::string& platform = "linux-amd64") {
  for (const ProjectFeatureCatalogCase& c : cases) {
    EXPECT_EQ(errorText(c.make().Validate(platform, kSha)), c.want) << c.name;
  }
}

TEST(ProjectFeatureCatalogV3Validate, IdentityAndList) {
  const std::vector<ProjectFeatureCatalogCase> cases = {
      {"reviewed 0.47.32", [] { return linuxCatalog(); }, ""},
      {"catalog version 2", linuxWith([](auto& c) { c.catalogVersion = 2; }), kIdentity},
      {"v2 feature text", linuxWith([](auto& c) { c.feature = "manager-project-feature-catalog-v2"; }),
       kIdentity},
      {"manager protocol 2", linuxWith([](auto& c) { c.managerProtocol = 2; }), kIdentity},
      {"version text", linuxWith([](auto& c) { c.managerVersion = "0.47.32-rc1"; }), kIdentity},
      {"other platform", linuxWith([](auto& c) { c.platform = "linux-arm64"; }), kIdentity},
      {"other executable", linuxWith([](auto& c) { c.managerSha256 = std::string(64, 'c'); }), kIdentity},
      {"legacy digest upper case", linuxWith([](auto& c) { c.legacyCatalogSha256 = std::string(64, 'B'); }),
       kIdentity},
      {"services started unset", linuxWith([](auto& c) { c.servicesStarted.reset(); }), kIdentity},
      {"services started true", linuxWith([](auto& c) { c.servicesStarted = true; }), kIdentity},
      {"plc contacted unset", linuxWith([](auto& c) { c.plcContacted.reset(); }), kIdentity},
      {"plc contacted true", linuxWith([](auto& c) { c.plcContacted = true; }), kIdentity},
      {"unset flag fails before the list", linuxWith([](auto& c) {
         // Two faults at once. The identity stage runs first, so its message wins over the empty
         // list.
         c.servicesStarted.reset();
         c.features->clear();
       }),
       kIdentity},
      {"no features", linuxWith([](auto& c) { c.features->clear(); }), kBounded},
      {"features absent", linuxWith([](auto& c) { c.features.reset(); }), kBounded},
      {"65 features", linuxWith([](auto& c) {
         // Suffixes start at 100 so each has three digits, and appending keeps the list sorted
         // after the existing names. None of them is gated, so only the length rule decides, and
         // 65 exceeds the limit of 64.
         for (int i = 0; c.features->size() < 65; ++i) c.features->push_back("zz-" + std::to_string(100 + i));
       }),
       kBounded},
      {"64 features", linuxWith([](auto& c) {
         // The same padding, stopped at exactly 64, passes, which pins the bound as inclusive.
         for (int i = 0; c.features->size() < 64; ++i) c.features->push_back("zz-" + std::to_string(100 + i));
       }),
       ""},
      {"out of order", linuxWith([](auto& c) { std::swap((*c.features)[0], (*c.features)[1]); }), kBounded},
      {"repeated feature passes the order check",
       linuxWith([](auto& c) { c.features->insert(c.features->begin(), c.features->front()); }),
       kInvalidFeature},
      {"feature pattern", linuxWith([](auto& c) { c.features->insert(c.features->begin(), "Alpha"); }),
       kInvalidFeature},
      {"no v2 capability",
       linuxWith([](auto& c) { drop(*c.features, {"manager-project-feature-catalog-v2"}); }),
       "Manager catalog v2 capability missing"},
      {"no v3 capability",
       linuxWith([](auto& c) { drop(*c.features, {"manager-project-feature-catalog-v3"}); }),
       "Manager catalog v3 capability missing"},
  };
  runV3(cases);
  // The caller's expectations are checked too: a platform other than the catalog's, or an
  // upper-case expected digest, fails identity.
  EXPECT_EQ(errorText(linuxCatalog().Validate("windows-arm", kSha)), kIdentity);
  EXPECT_EQ(errorText(linuxCatalog().Validate("linux-amd64", std::string(64, 'A'))), kIdentity);
}

TEST(ProjectFeatureCatalogV3Validate, Provider) {
  const std::vector<ProjectFeatureCatalogCase> cases = {
      {"no provider and no native34 capability", linuxWith([](auto& c) {
         // Without a profile and without Native34 names, a v3 catalog is valid and no version gate
         // runs.
         c.providerProfile.reset();
         c.features = Strings{"manager-project-feature-catalog-v2", "manager-project-feature-catalog-v3",
                              "native-protocol-33-v1"};
       }),
       ""},
      {"native34 capability without provider", linuxWith([](auto& c) {
         // The expected message shows this name is treated as a Native34 capability, so without a
         // profile it is refused.
         c.providerProfile.reset();
         c.features = Strings{"manager-project-feature-catalog-v2", "manager-project-feature-catalog-v3",
                              "runtime-internal-composites-v1"};
       }),
       "Native34 and compound Internal features require the reviewed provider declaration"},
      {"windows capability without provider", linuxWith([](auto& c) {
         // A Windows compiled capability counts as Native34 when there is no provider, so the
         // no-provider message comes before any Windows rule.
         c.providerProfile.reset();
         add(*c.features, {"compiled-windows-web-v1"});
       }),
       "Native34 and compound Internal features require the reviewed provider declaration"},
      {"provider refused", linuxWith([](auto& c) { c.providerProfile->runtimeVersion = "0.11.14"; }),
       kDiffers},
      {"provider of another version", linuxWith([](auto& c) { c.providerProfile = linuxProfile("0.47.30"); }),
       kDiffers},
      {"unreviewed provider",
       linuxWith([](auto& c) { c.providerProfile = linuxProfile("0.47.33"); }, "0.47.33"), kDiffers},
      {"empty provider object", linuxWith([](auto& c) { c.providerProfile.emplace(); }), kDiffers},
      {"windows capability on linux",
       linuxWith([](auto& c) { add(*c.features, {"compiled-windows-native-v1"}); }),
       "Windows compiled capabilities require the Windows provider"},
      {"prerequisite missing", linuxWith([](auto& c) { drop(*c.features, {"native-protocol-33-v1"}); }),
       kPrerequisite},
      {"provider feature missing",
       linuxWith([](auto& c) { drop(*c.features, {"runtime-internal-indexed-arrays-v1"}); }), kPrerequisite},
  };
  runV3(cases);
}

TEST(ProjectFeatureCatalogV3Validate, WindowsProvider) {
  // The unedited Windows catalog passes.
  EXPECT_EQ(errorText(windowsCatalog().Validate("windows-amd64", kSha)), "");
  // Each missing feature is named, the first in sorted order.
  ProjectFeatureCatalogV3 c = windowsCatalog();
  // Two names are dropped, but only the first missing one is reported.
  drop(*c.features, {"typed-list-sources-v1", "windows-state-root-lock-v1"});
  EXPECT_EQ(errorText(c.Validate("windows-amd64", kSha)),
            "Windows compiled provider is missing typed-list-sources-v1");
  c = windowsCatalog();
  // A shared prerequisite is part of the Windows list too, and it is reported by the Windows loop
  // rather than by the prerequisite message.
  drop(*c.features, {"compiled-presentation-abi2-v1"});
  EXPECT_EQ(errorText(c.Validate("windows-amd64", kSha)),
            "Windows compiled provider is missing compiled-presentation-abi2-v1");
  // A Windows provider bypasses the Linux gates and catalog platform must match.
  c = windowsCatalog();
  // Catalog and expected platform agree on Linux, but the provider still says Windows, so the
  // provider-identity comparison fails.
  c.platform = "linux-amd64";
  EXPECT_EQ(errorText(c.Validate("linux-amd64", kSha)), kDiffers);
  c = windowsCatalog();
  // Shortening the profile's own list makes the provider check refuse it, reported with the same
  // message.
  c.providerProfile->features->pop_back();
  EXPECT_EQ(errorText(c.Validate("windows-amd64", kSha)), kDiffers);
}

const std::string kWidgetMissing = "native widget layout provider requires both explicit source capabilities";
const std::string kWidgetOutside = "native widget layout requires its exact reviewed Manager provider";
const std::string kOperatorMissing =
    "native operator presentation provider is missing an explicit capability";
const std::string kOperatorOutside =
    "native operator presentation requires its exact reviewed Manager provider";
const std::string kVariablesMissing = "native runtime variables provider is missing its explicit capability";
const std::string kVariablesOutside = "native runtime variables require the reviewed Manager provider";
const std::string kFrameOutside = "historical provider cannot advertise frame origin policy";

TEST(ProjectFeatureCatalogV3Validate, VersionGates) {
  const std::vector<ProjectFeatureCatalogCase> cases = {
      {"0.47.20 may list neither widget feature", [] { return linuxCatalog("0.47.20"); }, ""},
      {"0.47.20 listing one widget feature",
       linuxWith([](auto& c) { add(*c.features, {"native-builder-image-anchors-v1"}); }, "0.47.20"),
       kWidgetOutside},
      {"0.47.21 with one widget feature",
       linuxWith([](auto& c) { drop(*c.features, {"native-runtime-personal-widget-layout-v1"}); }, "0.47.21"),
       kWidgetMissing},
      {"0.47.21 listing an operator presentation feature",
       linuxWith([](auto& c) { add(*c.features, {"native-builder-auth-actions-v1"}); }, "0.47.21"),
       kOperatorOutside},
      {"0.47.22 missing one operator presentation feature",
       linuxWith([](auto& c) { drop(*c.features, {"native-history-mapping-selection-v1"}); }, "0.47.22"),
       kOperatorMissing},
      {"0.47.23 missing the variable tree is fine", [] { return linuxCatalog("0.47.23"); }, ""},
      {"0.47.23 listing the variable tree",
       linuxWith([](auto& c) { add(*c.features, {"native-variable-list-member-tree-v1"}); }, "0.47.23"),
       "native variable tree requires its reviewed Manager metadata validator"},
      {"0.47.24 missing the variable tree",
       linuxWith([](auto& c) { drop(*c.features, {"native-variable-list-member-tree-v1"}); }, "0.47.24"),
       "native variable tree provider is missing its explicit metadata capability"},
      {"0.47.24 listing extended capacity",
       linuxWith([](auto& c) { add(*c.features, {"extended-native-capacity-v1"}); }, "0.47.24"),
       "extended native capacity requires its reviewed Manager25 source provider"},
      {"0.47.25 missing extended capacity",
       linuxWith([](auto& c) { drop(*c.features, {"extended-native-capacity-v1"}); }, "0.47.25"),
       "extended native capacity provider requires its explicit capability"},
      {"frame origin checked before telemetry",
       linuxWith(
           [](auto& c) {
             // At 0.47.25 both are outside. The frame origin gate precedes telemetry in the table,
             // so its message wins.
             add(*c.features, {"runtime-frame-origin-policy-v1", "native-telemetry-monitoring-v1"});
           },
           "0.47.25"),
       kFrameOutside},
      {"0.47.25 listing telemetry",
       linuxWith([](auto& c) { add(*c.features, {"native-telemetry-monitoring-v1"}); }, "0.47.25"),
       "native telemetry monitoring requires its reviewed Manager26 source provider"},
      {"0.47.26 missing telemetry",
       linuxWith([](auto& c) { drop(*c.features, {"native-telemetry-monitoring-v1"}); }, "0.47.26"),
       "native telemetry monitoring provider requires its explicit capability"},
      {"0.47.27 listing frame origin",
       linuxWith([](auto& c) { add(*c.features, {"runtime-frame-origin-policy-v1"}); }, "0.47.27"),
       kFrameOutside},
      {"0.47.28 missing frame origin",
       linuxWith([](auto& c) { drop(*c.features, {"runtime-frame-origin-policy-v1"}); }, "0.47.28"),
       "Manager28 frame policy provider is missing an explicit capability"},
      {"0.47.29 listing runtime variables",
       linuxWith([](auto& c) { add(*c.features, {"native-runtime-variables-v1"}); }, "0.47.29"),
       kVariablesOutside},
      {"0.47.32 missing runtime variables and telemetry: table order", linuxWith([](auto& c) {
         // Runtime variables is the first gate in the table, so its missing message comes before
         // telemetry's.
         drop(*c.features, {"native-telemetry-monitoring-v1", "native-runtime-variables-v1"});
       }),
       kVariablesMissing},
      {"0.47.32 missing widget layout before operator presentation", linuxWith([](auto& c) {
         // Widget layout precedes operator presentation in the table, so its missing message wins.
         drop(*c.features, {"native-builder-image-anchors-v1", "native-project-global-pages-v1"});
       }),
       kWidgetMissing},
  };
  runV3(cases);
  // Every version featuresFor knows must validate unedited, which ties its table to the gates.
  for (const char* v :
       {"0.47.11", "0.47.12", "0.47.15", "0.47.17", "0.47.18", "0.47.19", "0.47.20", "0.47.21", "0.47.22",
        "0.47.23", "0.47.24", "0.47.25", "0.47.26", "0.47.27", "0.47.28", "0.47.29", "0.47.30", "0.47.32"}) {
    EXPECT_EQ(errorText(linuxCatalog(v).Validate("linux-amd64", kSha)), "") << v;
  }
}

TEST(ProjectFeatureCatalogV3SoftwareUpdate, WaiverAndSignedVersion) {
  // An unreviewed target whose profile holds the contract may list every
  // family: only outside failures are waived, and only here.
  ProjectFeatureCatalogV3 future = linuxCatalog("0.47.33");
  future.features = featuresFor("0.47.32");
  EXPECT_EQ(errorText(future.ValidateForSoftwareUpdate("linux-amd64", kSha, "0.47.33")), "");
  // Outside the update path, the provider check is the full Validate, which refuses the unreviewed
  // profile.
  EXPECT_EQ(errorText(future.Validate("linux-amd64", kSha)), kDiffers);

  ProjectFeatureCatalogV3 broken = future;
  // A broken profile fails validateContract too, before any gate runs.
  broken.providerProfile->runtimeVersion = "0.11.14";
  EXPECT_EQ(errorText(broken.ValidateForSoftwareUpdate("linux-amd64", kSha, "0.47.33")), kDiffers);

  // A reviewed target gets no waiver, and a missing failure is never waived.
  ProjectFeatureCatalogV3 old = linuxCatalog("0.47.29");
  add(*old.features, {"native-runtime-variables-v1"});
  EXPECT_EQ(errorText(old.ValidateForSoftwareUpdate("linux-amd64", kSha, "0.47.29")), kVariablesOutside);
  ProjectFeatureCatalogV3 current = linuxCatalog("0.47.32");
  // At 0.47.32 runtime variables are inside their gate, and a missing failure is never waived.
  drop(*current.features, {"native-runtime-variables-v1"});
  EXPECT_EQ(errorText(current.ValidateForSoftwareUpdate("linux-amd64", kSha, "0.47.32")), kVariablesMissing);

  const std::string differs = "catalog differs from signed software version";
  ProjectFeatureCatalogV3 unset = linuxCatalog();
  unset.servicesStarted.reset();
  // The signed version check comes first: against 0.47.30 its message shows even though the unset
  // flag would fail identity.
  EXPECT_EQ(errorText(unset.ValidateForSoftwareUpdate("linux-amd64", kSha, "0.47.30")), differs);
  EXPECT_EQ(errorText(unset.ValidateForSoftwareUpdate("linux-amd64", kSha, "0.47.32")), kIdentity);
  ProjectFeatureCatalogV3 odd = linuxCatalog();
  odd.managerVersion = "0.47";
  // "0.47" equals the catalog version but fails the version pattern, so the same message results.
  EXPECT_EQ(errorText(odd.ValidateForSoftwareUpdate("linux-amd64", kSha, "0.47")), differs);
}

TEST(ProjectFeatureCatalogV2Validate, Table) {
  auto v2 = [] {
    ProjectFeatureCatalogV2 c;
    // Copies every shared field from the reviewed Linux catalog, then cuts it down to a minimal v2
    // catalog without a profile.
    static_cast<ProjectFeatureCatalogFields&>(c) = linuxCatalog();
    c.catalogVersion = 2;
    c.feature = "manager-project-feature-catalog-v2";
    c.providerProfile.reset();
    c.features = Strings{"manager-project-feature-catalog-v2", "native-protocol-33-v1"};
    return c;
  };
  EXPECT_EQ(errorText(v2().Validate("linux-amd64", kSha)), "");
  ProjectFeatureCatalogV2 c = v2();
  // The V2 Validate expects version 2, so a 3 fails identity.
  c.catalogVersion = 3;
  EXPECT_EQ(errorText(c.Validate("linux-amd64", kSha)), kIdentity);
  c = v2();
  // A Native34 name on a v2 catalog is refused even without a provider.
  add(*c.features, {"runtime-internal-composites-v1"});
  EXPECT_EQ(errorText(c.Validate("linux-amd64", kSha)), "Native34 provider declarations require catalog V3");
  c = v2();
  // A profile alone is enough for a v2 catalog to be refused.
  c.providerProfile = linuxProfile();
  EXPECT_EQ(errorText(c.Validate("linux-amd64", kSha)), "Native34 provider declarations require catalog V3");
  c = v2();
  drop(*c.features, {"manager-project-feature-catalog-v2"});
  EXPECT_EQ(errorText(c.Validate("linux-amd64", kSha)), "Manager catalog v2 capability missing");
}

TEST(ProjectFeatureCatalogJson, UnsetFlagsAndAbsentListsAreNull) {
  ProjectFeatureCatalogV3 c;
  // providerProfile is omitted when unset, but the unset list and flags are written as null.
  EXPECT_EQ(json::encode(c),
            R"({"catalogVersion":0,"feature":"","managerProtocol":0,"managerVersion":"","platform":"",)"
            R"("managerSha256":"","legacyCatalogSha256":"","features":null,"servicesStarted":null,)"
            R"("plcContacted":null})");
  c.features = Strings{};
  c.servicesStarted = false;
  c.plcContacted = true;
  const std::string written = json::encode(c);
  // Only the tail is searched: an empty list stays [] and each flag is written as set.
  EXPECT_NE(written.find(R"("features":[],"servicesStarted":false,"plcContacted":true})"), std::string::npos)
      << written;
}

TEST(ProjectFeatureCatalogJson, ReadBackKeepsPresenceAndBytes) {
  // The default catalog is included so null lists and unset flags round-trip too. Re-encoding must
  // give the same bytes.
  for (const ProjectFeatureCatalogV3& original :
       {linuxCatalog(), windowsCatalog(), ProjectFeatureCatalogV3{}}) {
    const std::string text = json::encode(original, true);
    ProjectFeatureCatalogV3 read;
    ASSERT_TRUE(json::decodeStrict(text, read)) << text;
    EXPECT_EQ(read, original);
    EXPECT_EQ(json::encode(read, true), text);
  }

  // A missing key and null both leave a flag unset; {} is a present profile.
  std::string text = json::encode(linuxCatalog());
  // The flags are the last members, so replacing this tail removes the plcContacted key and nulls
  // servicesStarted.
  const std::string flags = R"(,"servicesStarted":false,"plcContacted":false)";
  ASSERT_NE(text.find(flags), std::string::npos);
  ProjectFeatureCatalogV3 read;
  ASSERT_TRUE(json::decodeStrict(
      std::string(text).replace(text.find(flags), flags.size(), R"(,"servicesStarted":null)"), read));
  EXPECT_FALSE(read.servicesStarted.has_value());
  EXPECT_FALSE(read.plcContacted.has_value());
  // With both flags unset, the catalog fails identity.
  EXPECT_EQ(errorText(read.Validate("linux-amd64", kSha)), kIdentity);

  // providerProfile comes just before the flags, so the span from its key to the flags covers
  // exactly its value.
  const std::size_t at = text.find(R"("providerProfile":)");
  const std::size_t end = text.find(flags);
  read = {};
  // {} decodes to a present default profile, which the provider check refuses.
  ASSERT_TRUE(json::decodeStrict(std::string(text).replace(at, end - at, R"("providerProfile":{})"), read));
  ASSERT_TRUE(read.providerProfile.has_value());
  EXPECT_EQ(errorText(read.Validate("linux-amd64", kSha)), kDiffers);
  read = {};
  // A null value leaves the profile absent.
  ASSERT_TRUE(json::decodeStrict(std::string(text).replace(at, end - at, R"("providerProfile":null)"), read));
  EXPECT_FALSE(read.providerProfile.has_value());
}

}  // namespace
}  // namespace zorv::managerwire
