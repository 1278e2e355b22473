/*
 * Table-driven tests for the Runtime provider contract checks. Each test builds one valid base
 * manifest, and run copies it per case and applies the case's edit. It then expects success, or
 * one exact plain error text with no operation error and no cause. Several cases pin the order in
 * which clauses are judged, such as the exact comparison before the catalog markers.
 * expectWalkedInOrder proves that missing features are reported in the checker's list order.
 * ReviewedLinuxProfilesAgree ties the Linux rule's single reference profile to the other reviewed
 * manager versions.
 */
#include "runtime/manager/releases/provider_contract.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/managerwire/provider_profile.hpp"
#include "runtime/manager/releases/manifest.hpp"

namespace zorv::manager {
namespace {

using Strings = std::vector<std::string>;
using Edit = std::function<void(Manifest&, RuntimeContract&)>;

// One table row: label names the case in failure output, edit changes the copied manifest, and
// want holds the exact expected error text.
struct ProviderContractCase {
  std::string label;
  Edit edit;
  std::string want;  // empty for success
};

const std::string kLinuxId = "builder-local-live-internal-native34-abi2-source-profile-2026-11-02";
const std::string kWindowsCompiledId = "windows-amd64-compiled-native34-abi2-v1";
const std::string kStagingId = "windows-native34-abi2-staging-v1";

// Every provider refusal is a plain error: no operation code, no cause.
void run(const Manifest& base, const std::vector<ProviderContractCase>& cases,
         const std::function<Status(const Manifest&)>& check = validateRuntimeProviderContract) {
  for (const auto& c : cases) {
    Manifest m = base;
    // The edit receives the copy's contract by reference, so a case can change the manifest, its
    // contract, or both.
    c.edit(m, *m.runtime);
    Status st = check(m);
    if (c.want.empty()) {
      // A success case that fails prints the refusal text next to its label.
      EXPECT_TRUE(st.has_value()) << c.label << ": " << st.error().text();
      continue;
    }
    // ASSERT returns from run itself, so after such a failure the remaining cases of the table are
    // not run.
    ASSERT_FALSE(st.has_value()) << c.label;
    EXPECT_EQ(st.error().text(), c.want) << c.label;
    // Refusals must carry only text; a case that attached an operation error or cause would fail
    // here.
    EXPECT_FALSE(st.error().operationError().has_value()) << c.label;
    EXPECT_FALSE(st.error().cause().has_value()) << c.label;
  }
}

// One runtime artifact and a contract with no provider fields. protocolVersion 3.11,
// managerProtocol 1 and schemaVersion 1 must agree with the reviewed Windows compiled profile,
// because the unedited native case of that test expects success.
Manifest withContract(std::string target, int formatVersion, std::string applicationVersion) {
  Manifest m;
  m.formatVersion = formatVersion;
  m.target = std::move(target);
  m.protocolVersion = "3.11";
  m.artifacts = {{.name = "runtime-dist.tar.gz",
                  .component = "runtime",
                  .applicationVersion = std::move(applicationVersion),
                  .image = "",
                  .imageId = ""}};
  // storageProvider sqlite and the native renderer are what the Windows native paths demand, so
  // Windows bases only set provider fields on top.
  RuntimeContract c;
  c.managerProtocol = 1;
  c.schemaVersion = 1;
  c.storageProvider = "sqlite";
  c.renderers = {"native"};
  c.defaultRenderer = "native";
  m.runtime = c;
  return m;
}

// The values the Linux rule compares come from the reviewed 0.47.11 document;
// every embedded Linux profile must agree with it, or the gate's own profile
// comparison could refuse what this check accepted.
TEST(ProviderContract, ReviewedLinuxProfilesAgree) {
  auto reference = managerwire::ReviewedNative34ProviderProfileForManagerVersion("0.47.11");
  ASSERT_TRUE(reference.status.has_value()) << reference.status.error().text();
  const auto& r = reference.profile;
  EXPECT_EQ(r.qualificationId, kLinuxId);
  EXPECT_EQ(r.runtimeVersion, "0.11.13");
  EXPECT_EQ(r.platform, "linux-amd64");
  EXPECT_EQ(r.nativeProtocol, 34);
  EXPECT_EQ(r.managerFeatureCatalogVersion, 3);
  // std::tie compares all five fields at once, and the streamed version names which manager
  // version disagreed.
  for (const char* version :
       {"0.47.12", "0.47.15", "0.47.17", "0.47.18", "0.47.19", "0.47.20", "0.47.21", "0.47.22", "0.47.23",
        "0.47.24", "0.47.25", "0.47.26", "0.47.27", "0.47.28", "0.47.29", "0.47.30", "0.47.32"}) {
    auto p = managerwire::ReviewedNative34ProviderProfileForManagerVersion(version);
    ASSERT_TRUE(p.status.has_value()) << version;
    EXPECT_EQ(std::tie(p.profile.qualificationId, p.profile.runtimeVersion, p.profile.platform,
                       p.profile.nativeProtocol, p.profile.managerFeatureCatalogVersion),
              std::tie(r.qualificationId, r.runtimeVersion, r.platform, r.nativeProtocol,
                       r.managerFeatureCatalogVersion))
        << version;
  }
}

TEST(ProviderContract, LinuxRule) {
  const std::string exact = "exact signed Runtime provider qualification, App version and platform required";
  const std::string markers = "qualified Runtime provider requires signed Manager catalog V2 and V3 markers";
  // An ordinary release: no provider, nothing compared.
  Manifest ordinary = withContract("web-linux-arm64", 4, "");
  // A web artifact with App version 9 sits beside the runtime artifact with an empty App version;
  // neither counts as the provider's runtime.
  ordinary.artifacts.push_back(
      {.name = "web.tar.gz", .component = "web", .applicationVersion = "9", .image = "", .imageId = ""});
  // Sets target, artifacts and every provider field to the reviewed Linux values. The variables
  // feature supplies the protocol clause while the native protocol stays at its default.
  auto qualify = [](Manifest& m, RuntimeContract& c) {
    m.target = "native-linux-amd64";
    m.artifacts = {{.name = "runtime-dist.tar.gz",
                    .component = "runtime",
                    .applicationVersion = "0.11.13",
                    .image = "",
                    .imageId = ""}};
    c.providerQualificationId = kLinuxId;
    c.providerRuntimeVersion = "0.11.13";
    c.managerFeatureCatalogVersion = 3;
    c.requiredManagerFeatures =
        std::vector<std::string>{"manager-project-feature-catalog-v2", "manager-project-feature-catalog-v3",
                                 "runtime-internal-variables-v1"};
  };
  // Adds the variables feature and a single runtime artifact at the given App version, leaving
  // both provider fields empty. Only whether that version is the provider's then decides between
  // ordinary and refused.
  auto variablesOnly = [](std::string applicationVersion) -> Edit {
    return [applicationVersion](Manifest& m, RuntimeContract& c) {
      m.artifacts = {{.name = "runtime-dist.tar.gz",
                      .component = "runtime",
                      .applicationVersion = applicationVersion,
                      .image = "",
                      .imageId = ""}};
      c.requiredManagerFeatures = std::vector<std::string>{"runtime-internal-variables-v1"};
    };
  };
  // Applies the full Linux qualification and then one further edit, so each case breaks exactly
  // one clause.
  auto qualified = [&](Edit more) -> Edit {
    return [qualify, more](Manifest& m, RuntimeContract& c) {
      qualify(m, c);
      more(m, c);
    };
  };
  auto dropFeature = [](std::string feature) -> Edit {
    // Removes the feature from the qualified list, leaving the rest of the qualification in place.
    return [feature](Manifest&, RuntimeContract& c) { std::erase(*c.requiredManagerFeatures, feature); };
  };
  const std::vector<ProviderContractCase> cases = {
      {"no contract", [](Manifest& m, RuntimeContract&) { m.runtime.reset(); },
       "explicit Runtime contract required"},
      // Dispatch: the Windows ids are judged by their own checks.
      {"windows compiled id",
       qualified([](Manifest&, RuntimeContract& c) { c.providerQualificationId = kWindowsCompiledId; }),
       "exact signed Windows compiled provider, Runtime version and catalogue required"},
      {"windows staging id",
       qualified([](Manifest&, RuntimeContract& c) { c.providerQualificationId = kStagingId; }),
       "exact Windows Native staging provider, Runtime version and target required"},
      // Whether the provider is used.
      {"ordinary release", [](Manifest&, RuntimeContract&) {}, ""},
      {"variables, other App version", variablesOnly("0.11.12"), ""},
      {"variables, no App version", variablesOnly(""), ""},
      {"variables, provider's App version", variablesOnly("0.11.13"), exact},
      {"variables, provider's App version on a web artifact",
       [&](Manifest& m, RuntimeContract& c) {
         // A web artifact at the provider's version is not the provider's runtime, so the release
         // stays ordinary.
         variablesOnly("0.11.13")(m, c);
         m.artifacts[0].component = "web";
       },
       ""},
      // "Some artifact": a second artifact still makes the release use the provider.
      {"variables, provider's App version among two",
       [&](Manifest& m, RuntimeContract& c) {
         // The web artifact goes first, so the runtime artifact is not at index 0. Use is still
         // detected across all artifacts, and the release is refused.
         variablesOnly("0.11.13")(m, c);
         m.artifacts.insert(m.artifacts.begin(), {.name = "web.tar.gz",
                                                  .component = "web",
                                                  .applicationVersion = "",
                                                  .image = "",
                                                  .imageId = ""});
       },
       exact},
      {"composites alone",
       [](Manifest&, RuntimeContract& c) {
         // Composites alone count as provider use regardless of artifacts, so the empty provider
         // fields fail the exact comparison.
         c.requiredManagerFeatures = std::vector<std::string>{"runtime-internal-composites-v1"};
       },
       exact},
      {"indexed arrays alone",
       [](Manifest&, RuntimeContract& c) {
         c.requiredManagerFeatures = std::vector<std::string>{"runtime-internal-indexed-arrays-v1"};
       },
       exact},
      {"native 34 alone", [](Manifest&, RuntimeContract& c) { c.nativeProtocol = 34; }, exact},
      {"runtime version alone", [](Manifest&, RuntimeContract& c) { c.providerRuntimeVersion = "0.11.13"; },
       exact},
      {"qualification alone", [](Manifest&, RuntimeContract& c) { c.providerQualificationId = kLinuxId; },
       exact},
      // The exact qualification, each clause in turn.
      {"qualified through variables", qualified([](Manifest&, RuntimeContract&) {}), ""},
      {"qualified native 34", qualified([](Manifest&, RuntimeContract& c) { c.nativeProtocol = 34; }), ""},
      {"qualified composites", qualified([](Manifest&, RuntimeContract& c) {
         // Composites replace variables as the internal feature; with the markers kept, the zero
         // protocol is still accepted.
         c.requiredManagerFeatures =
             std::vector<std::string>{"manager-project-feature-catalog-v2",
                                      "manager-project-feature-catalog-v3", "runtime-internal-composites-v1"};
       }),
       ""},
      {"qualified web target", qualified([](Manifest& m, RuntimeContract&) { m.target = "web-linux-amd64"; }),
       ""},
      {"other qualification id",
       qualified([](Manifest&, RuntimeContract& c) { c.providerQualificationId = "other-profile"; }), exact},
      {"other runtime version",
       qualified([](Manifest&, RuntimeContract& c) { c.providerRuntimeVersion = "0.11.14"; }), exact},
      {"catalog version 2",
       qualified([](Manifest&, RuntimeContract& c) { c.managerFeatureCatalogVersion = 2; }), exact},
      {"native 33", qualified([](Manifest&, RuntimeContract& c) { c.nativeProtocol = 33; }), exact},
      // Native protocol absent needs one of the internal features.
      {"qualified without internal features", qualified([](Manifest&, RuntimeContract& c) {
         // No internal or variables feature is left and the native protocol is unset, so the
         // protocol clause alone fails.
         c.requiredManagerFeatures = std::vector<std::string>{"manager-project-feature-catalog-v2",
                                                              "manager-project-feature-catalog-v3"};
       }),
       exact},
      {"qualified without internal features, native 34", qualified([](Manifest&, RuntimeContract& c) {
         c.requiredManagerFeatures = std::vector<std::string>{"manager-project-feature-catalog-v2",
                                                              "manager-project-feature-catalog-v3"};
         // An explicit 34 satisfies the protocol clause without any internal feature.
         c.nativeProtocol = 34;
       }),
       ""},
      {"other platform", qualified([](Manifest& m, RuntimeContract&) { m.target = "native-linux-arm64"; }),
       exact},
      {"platform without hyphen",
       qualified([](Manifest& m, RuntimeContract&) { m.target = "nativelinux-amd64"; }), exact},
      {"windows target", qualified([](Manifest& m, RuntimeContract&) { m.target = "native-windows-amd64"; }),
       exact},
      {"no artifact", qualified([](Manifest& m, RuntimeContract&) { m.artifacts.clear(); }), exact},
      {"two artifacts",
       qualified([](Manifest& m, RuntimeContract&) { m.artifacts.push_back(m.artifacts[0]); }), exact},
      {"other App version, native 34", qualified([](Manifest& m, RuntimeContract& c) {
         c.nativeProtocol = 34;
         // A lone runtime artifact at another App version fails onlyRuntimeArtifact although the
         // contract names the provider's version.
         m.artifacts[0].applicationVersion = "0.11.12";
       }),
       exact},
      {"web artifact, native 34", qualified([](Manifest& m, RuntimeContract& c) {
         c.nativeProtocol = 34;
         // The single artifact must also be the runtime component; the same version on a web
         // artifact is refused.
         m.artifacts[0].component = "web";
       }),
       exact},
      // The markers are checked after the exact qualification.
      {"without v3 marker", qualified(dropFeature("manager-project-feature-catalog-v3")), markers},
      {"without v2 marker", qualified(dropFeature("manager-project-feature-catalog-v2")), markers},
      {"without markers, other platform",
       [&](Manifest& m, RuntimeContract& c) {
         qualify(m, c);
         // Both markers are gone and the platform is wrong; the exact text wins because markers
         // are checked last.
         c.requiredManagerFeatures = std::vector<std::string>{"runtime-internal-variables-v1"};
         m.target = "native-linux-arm64";
       },
       exact},
  };
  run(ordinary, cases);
}

// Features every compiled Windows release must require, in the checker's walk order;
// expectWalkedInOrder relies on this order.
const Strings kCompiledCommon = {"compiled-presentation-v1",
                                 "windows-state-root-lock-v1",
                                 "recovery-bootstrap-v1",
                                 "windows-recovery-refresh-v1",
                                 "manager-project-feature-catalog-v2",
                                 "manager-project-feature-catalog-v3"};
// Appended after the common list on the native-windows-amd64 target, again in the checker's order.
const Strings kCompiledNative = {"compiled-windows-native-v1",
                                 "windows-native-supervision-v1",
                                 "windows-native-enrollment-v1",
                                 "native-protocol-33-v1",
                                 "native-protocol-34-v1",
                                 "compiled-presentation-abi2-v1",
                                 "manager-native-state-compatibility-v1"};

Strings concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Accepted by the compiled check on the native target: Runtime version 0.11.14 in both the
// contract and the artifact, format 5, native protocol 34, catalog 3.
Manifest windowsCompiledNative() {
  Manifest m = withContract("native-windows-amd64", 5, "0.11.14");
  RuntimeContract& c = *m.runtime;
  c.providerQualificationId = kWindowsCompiledId;
  c.providerRuntimeVersion = "0.11.14";
  c.managerFeatureCatalogVersion = 3;
  c.nativeProtocol = 34;
  // Given back to front: the check asks only that each is present.
  c.requiredManagerFeatures = concat(kCompiledCommon, kCompiledNative);
  // Reversing proves that the requirement walk looks each feature up rather than comparing
  // positions.
  std::reverse(c.requiredManagerFeatures->begin(), c.requiredManagerFeatures->end());
  return m;
}

// Built from the native base with the protocol reset to 0 and web renderers.
Manifest windowsCompiledWeb() {
  Manifest m = windowsCompiledNative();
  m.target = "web-windows-amd64";
  RuntimeContract& c = *m.runtime;
  c.nativeProtocol = 0;
  c.renderers = {"web"};
  c.defaultRenderer = "web";
  // Only the common features plus the web feature, so none of the native-only features are
  // present.
  c.requiredManagerFeatures = concat(kCompiledCommon, {"compiled-windows-web-v1"});
  return m;
}

// Taking away the n-th feature of the requirement list and everything after
// it names exactly that feature: the list is walked in its order.
void expectWalkedInOrder(const Manifest& base, const Strings& list, const std::string& prefix,
                         const std::function<Status(const Manifest&)>& check) {
  // With i equal to 2, the third and every later feature are removed while the first two remain.
  // The first missing feature the checker meets must then be list[2], which holds only if it walks
  // this same order.
  for (std::size_t i = 0; i < list.size(); ++i) {
    Manifest m = base;
    auto& required = *m.runtime->requiredManagerFeatures;
    // std::erase removes every copy of the feature, so a duplicate in the base cannot hide the
    // removal.
    for (std::size_t j = i; j < list.size(); ++j) std::erase(required, list[j]);
    Status st = check(m);
    ASSERT_FALSE(st.has_value()) << list[i];
    EXPECT_EQ(st.error().text(), prefix + list[i]);
    EXPECT_FALSE(st.error().operationError().has_value());
  }
}

TEST(ProviderContract, WindowsCompiledProvider) {
  const std::string exact = "exact signed Windows compiled provider, Runtime version and catalogue required";
  const std::string web = "Windows compiled Web requires its exact signed renderer contract";
  const std::string native = "Windows compiled Native34 requires local Native and SQLite";
  const std::string target = "Windows compiled provider requires the exact Windows AMD64 target";
  // Replaces the whole manifest with the web base and edits that manifest's contract through
  // *m.runtime. The c argument belonged to the manifest before replacement and is not used.
  auto onWeb = [&](Edit edit) -> Edit {
    return [edit](Manifest& m, RuntimeContract& c) {
      m = windowsCompiledWeb();
      edit(m, *m.runtime);
      (void)c;
    };
  };
  const std::vector<ProviderContractCase> cases = {
      {"native", [](Manifest&, RuntimeContract&) {}, ""},
      {"web", onWeb([](Manifest&, RuntimeContract&) {}), ""},
      // The exact provider, runtime version and catalogue.
      {"format 4", [](Manifest& m, RuntimeContract&) { m.formatVersion = 4; }, exact},
      {"provider runtime version",
       [](Manifest&, RuntimeContract& c) { c.providerRuntimeVersion = "0.11.13"; }, exact},
      {"App version", [](Manifest& m, RuntimeContract&) { m.artifacts[0].applicationVersion = "0.11.13"; },
       exact},
      {"catalog version 2", [](Manifest&, RuntimeContract& c) { c.managerFeatureCatalogVersion = 2; }, exact},
      {"backend protocol", [](Manifest& m, RuntimeContract&) { m.protocolVersion = "3.10"; }, exact},
      {"manager protocol", [](Manifest&, RuntimeContract& c) { c.managerProtocol = 2; }, exact},
      {"schema version", [](Manifest&, RuntimeContract& c) { c.schemaVersion = 2; }, exact},
      {"two artifacts", [](Manifest& m, RuntimeContract&) { m.artifacts.push_back(m.artifacts[0]); }, exact},
      {"no artifact", [](Manifest& m, RuntimeContract&) { m.artifacts.clear(); }, exact},
      {"web artifact", [](Manifest& m, RuntimeContract&) { m.artifacts[0].component = "web"; }, exact},
      // The exact provider comes before the target.
      {"format 4, other target",
       [](Manifest& m, RuntimeContract&) {
         m.formatVersion = 4;
         m.target = "both-windows-amd64";
       },
       exact},
      // The Web renderer contract.
      {"web with native 34", onWeb([](Manifest&, RuntimeContract& c) { c.nativeProtocol = 34; }), web},
      {"web with native default", onWeb([](Manifest&, RuntimeContract& c) { c.defaultRenderer = "native"; }),
       web},
      {"web with both renderers", onWeb([](Manifest&, RuntimeContract& c) {
         // The renderer list must equal exactly {web}; an extra native entry fails even with web
         // present.
         c.renderers = {"web", "native"};
       }),
       web},
      {"web with no renderer", onWeb([](Manifest&, RuntimeContract& c) { c.renderers.clear(); }), web},
      {"web requiring native", onWeb([](Manifest&, RuntimeContract& c) {
         // Requiring the native feature is refused on the web target even though every web
         // requirement is present.
         c.requiredManagerFeatures->push_back("compiled-windows-native-v1");
       }),
       web},
      // The Native34 contract.
      {"native on mysql", [](Manifest&, RuntimeContract& c) { c.storageProvider = "mysql"; }, native},
      {"native with remote web", [](Manifest&, RuntimeContract& c) { c.remoteWeb = true; }, native},
      {"native 33", [](Manifest&, RuntimeContract& c) { c.nativeProtocol = 33; }, native},
      {"native protocol absent", [](Manifest&, RuntimeContract& c) { c.nativeProtocol = 0; }, native},
      {"native with web default", [](Manifest&, RuntimeContract& c) { c.defaultRenderer = "web"; }, native},
      {"native with both renderers",
       [](Manifest&, RuntimeContract& c) {
         // The native target also demands exactly one renderer, so adding web fails the native
         // check.
         c.renderers = {"native", "web"};
       },
       native},
      {"native requiring web",
       [](Manifest&, RuntimeContract& c) { c.requiredManagerFeatures->push_back("compiled-windows-web-v1"); },
       native},
      // Any other target.
      {"both target", [](Manifest& m, RuntimeContract&) { m.target = "both-windows-amd64"; }, target},
      {"linux target", [](Manifest& m, RuntimeContract&) { m.target = "native-linux-amd64"; }, target},
      {"native without enrollment",
       [](Manifest&, RuntimeContract& c) {
         // With the rest of the list intact, only the one missing native feature is named.
         std::erase(*c.requiredManagerFeatures, "windows-native-enrollment-v1");
       },
       "Windows compiled provider is missing signed requirement: windows-native-enrollment-v1"},
  };
  // Cases reach the compiled check through validateRuntimeProviderContract, so dispatch on the id
  // is exercised as well.
  run(windowsCompiledNative(), cases);
  const std::string prefix = "Windows compiled provider is missing signed requirement: ";
  expectWalkedInOrder(windowsCompiledNative(), concat(kCompiledCommon, kCompiledNative), prefix,
                      validateRuntimeProviderContract);
  // The web list is walked separately because its last entry differs from the native list.
  expectWalkedInOrder(windowsCompiledWeb(), concat(kCompiledCommon, {"compiled-windows-web-v1"}), prefix,
                      validateRuntimeProviderContract);
}

// The staging requirements in the staging check's walk order.
const Strings kStaging = {"compiled-presentation-v1",
                          "compiled-windows-native-v1",
                          "windows-native-supervision-v1",
                          "windows-state-root-lock-v1",
                          "native-protocol-33-v1",
                          "native-protocol-34-v1",
                          "compiled-presentation-abi2-v1",
                          "manager-native-state-compatibility-v1",
                          "manager-project-feature-catalog-v2",
                          "manager-project-feature-catalog-v3"};

TEST(ProviderContract, WindowsNativeStagingProvider) {
  const std::string exact = "exact Windows Native staging provider, Runtime version and target required";
  // App version 0.11.13 is the Runtime version the staging check fixes, unlike the 0.11.14 of the
  // compiled base.
  Manifest staging = withContract("native-windows-amd64", 5, "0.11.13");
  RuntimeContract& sc = *staging.runtime;
  sc.providerQualificationId = kStagingId;
  sc.providerRuntimeVersion = "0.11.13";
  sc.managerFeatureCatalogVersion = 3;
  sc.nativeProtocol = 34;
  sc.requiredManagerFeatures = kStaging;
  // Reversed, as for the compiled base, so success shows that requirement order does not matter.
  std::reverse(sc.requiredManagerFeatures->begin(), sc.requiredManagerFeatures->end());
  // No profile is consulted: the backend protocol and the schema are free.
  staging.protocolVersion = "7";
  // schemaVersion 9 and managerProtocol 3 would fail the compiled check, so success here proves
  // the staging check ignores them.
  sc.schemaVersion = 9;
  sc.managerProtocol = 3;
  const std::vector<ProviderContractCase> cases = {
      {"staging", [](Manifest&, RuntimeContract&) {}, ""},
      {"format 4", [](Manifest& m, RuntimeContract&) { m.formatVersion = 4; }, exact},
      {"web target", [](Manifest& m, RuntimeContract&) { m.target = "web-windows-amd64"; }, exact},
      {"linux target", [](Manifest& m, RuntimeContract&) { m.target = "native-linux-amd64"; }, exact},
      {"web default", [](Manifest&, RuntimeContract& c) { c.defaultRenderer = "web"; }, exact},
      {"both renderers",
       [](Manifest&, RuntimeContract& c) {
         c.renderers = {"native", "web"};
       },
       exact},
      {"remote web", [](Manifest&, RuntimeContract& c) { c.remoteWeb = true; }, exact},
      {"mysql", [](Manifest&, RuntimeContract& c) { c.storageProvider = "mysql"; }, exact},
      {"native 33", [](Manifest&, RuntimeContract& c) { c.nativeProtocol = 33; }, exact},
      {"catalog version 2", [](Manifest&, RuntimeContract& c) { c.managerFeatureCatalogVersion = 2; }, exact},
      {"runtime version of the compiled provider",
       [](Manifest& m, RuntimeContract& c) {
         // Contract and artifact agree with each other, yet staging accepts only its fixed Runtime
         // version.
         c.providerRuntimeVersion = "0.11.14";
         m.artifacts[0].applicationVersion = "0.11.14";
       },
       exact},
      {"App version", [](Manifest& m, RuntimeContract&) { m.artifacts[0].applicationVersion = "0.11.14"; },
       exact},
      {"two artifacts", [](Manifest& m, RuntimeContract&) { m.artifacts.push_back(m.artifacts[0]); }, exact},
      {"web artifact", [](Manifest& m, RuntimeContract&) { m.artifacts[0].component = "web"; }, exact},
  };
  run(staging, cases);
  expectWalkedInOrder(staging, kStaging, "Windows Native staging provider missing signed requirement: ",
                      validateRuntimeProviderContract);
  // Called on their own, the Windows checks refuse a release without a
  // contract instead of reading one.
  Manifest bare = staging;
  bare.runtime.reset();
  // Both checks guard the contract themselves, since callers can reach them without the
  // dispatcher.
  for (auto* check : {validateWindowsNativeStagingProvider, validateWindowsCompiledProvider}) {
    Status refused = check(bare);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "explicit Runtime contract required");
  }
  // Called on its own, the check holds the qualification id too.
  Manifest other = staging;
  // Every other field is valid staging data, so only the staging check's own id comparison refuses
  // this.
  other.runtime->providerQualificationId = kLinuxId;
  Status st = validateWindowsNativeStagingProvider(other);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), exact);
}

}  // namespace
}  // namespace zorv::manager
