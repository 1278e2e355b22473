/*
 * Tests the release compatibility gate by starting from a baseline linux-amd64 native release and
 * a valid config, editing one declaration per table row, and checking the exact refusal text and
 * operation code that each edit produces. The first test runs its rows through Compatible, then
 * calls compatibleManifestWithSupport and the host-control entry points directly. The second test
 * reaches the provider-profile refusals only through compatibleManifestWithSupport, with provider
 * checks skipped or with a supported list of the release's own. The third test sweeps combinations
 * of declarations to show that Compatible never returns those two refusals, while the skipping
 * path does.
 */
#include "runtime/manager/releases/compatibility.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "tests/support/enrollment_fixture.hpp"

namespace zorv::manager {
namespace {

// Baseline manifest: format 4, the native-linux-amd64 target, backend protocol "1", one "runtime"
// artifact with an empty App version, and a contract at manager protocol 1 with only the native
// renderer. It has no provider id and no required features. The "compatible" row shows that it
// passes once the loop sets native protocol 31 on both the config and the contract.
Manifest release() {
  Manifest m;
  m.formatVersion = 4;
  m.target = "native-linux-amd64";
  m.protocolVersion = "1";
  m.artifacts = {{.name = "runtime-dist.tar.gz",
                  .component = "runtime",
                  .applicationVersion = "",
                  .image = "",
                  .imageId = ""}};
  RuntimeContract c;
  c.managerProtocol = 1;
  c.renderers = {"native"};
  c.defaultRenderer = "native";
  m.runtime = c;
  return m;
}

// Feature list that a native-protocol-34 release declares, including both the v2 and v3 catalog
// features. The "native34 features" row shows that the gate refuses this list once
// native-protocol-34-v1 is removed from it.
const std::vector<std::string> kNative34 = {"native-protocol-34-v1",
                                            "native-protocol-33-v1",
                                            "compiled-presentation-abi2-v1",
                                            "manager-native-state-compatibility-v1",
                                            "manager-project-feature-catalog-v2",
                                            "manager-project-feature-catalog-v3"};

TEST(CompatibilityGate, EachRowWithItsCodeAndMessage) {
  const std::string platform = "managed Go package for the enrolled platform required";
  const std::string protocol = "backend/native protocol unsupported by this Manager";
  // An operation code, not a message: rows use it in their code column, and the refusal text
  // differs from row to row.
  const std::string compiler = "runtime_compiler_upgrade_required";
  using Edit = std::function<void(Config&, Manifest&)>;
  // Moves both sides to native protocol 34 with the v3 catalog and kNative34. It sets the provider
  // id, the provider Runtime version and the artifact's App version together, so the release also
  // passes the provider checks. The "native34 complete" row expects success from exactly this
  // edit.
  auto native34 = [](Config& cfg, Manifest& m) {
    cfg.nativeProtocols = std::vector<json::Int>{34};
    m.runtime->nativeProtocol = 34;
    m.runtime->managerFeatureCatalogVersion = 3;
    m.runtime->requiredManagerFeatures = kNative34;
    m.runtime->providerQualificationId =
        "builder-local-live-internal-native34-abi2-source-profile-2026-11-02";
    m.runtime->providerRuntimeVersion = "0.11.13";
    m.artifacts[0].applicationVersion = "0.11.13";
  };
  // Each row's edit is applied to a fresh config and manifest. An empty code means the row expects
  // no operationError. An empty want means the row expects success, and its code is then ignored.
  struct Case {
    std::string label;
    Edit edit;
    std::string code;  // empty for a plain error
    std::string want;  // empty for success
  };
  const Case cases[] = {
      {"compatible", [](Config&, Manifest&) {}, "", ""},
      {"format 3", [](Config&, Manifest& m) { m.formatVersion = 3; }, "", platform},
      {"no contract", [](Config&, Manifest& m) { m.runtime.reset(); }, "", platform},
      {"other platform", [](Config&, Manifest& m) { m.target = "native-linux-arm64"; }, "", platform},
      {"windows target",
       [](Config&, Manifest& m) {
         // Raising the format to 5 does not help: the target still differs from the enrolled
         // platform, so the platform refusal comes first.
         m.target = "native-windows-amd64";
         m.formatVersion = 5;
       },
       "", platform},
      {"feature check",
       [](Config&, Manifest& m) { m.runtime->requiredManagerFeatures = std::vector<std::string>{"zz-v1"}; },
       "runtime_manager_upgrade_required",
       "Zorv Runtime Manager non compatibile: manca zz-v1. Aggiornare il Manager prima del progetto."},
      {"provider check", [](Config&, Manifest& m) { m.runtime->providerQualificationId = "other"; }, "",
       "exact signed Runtime provider qualification, App version and platform required"},
      {"native33 features",
       [](Config& cfg, Manifest& m) {
         // Config and release agree on protocol 33, but the release declares no required features,
         // so the gate refuses it with the compiler code.
         cfg.nativeProtocols = std::vector<json::Int>{33};
         m.runtime->nativeProtocol = 33;
       },
       compiler,
       "Il progetto nativo33 deve dichiarare i requisiti firmati del Manager numerico. Ricompilare con il "
       "compilatore compatibile."},
      {"native34 features",
       [&](Config& cfg, Manifest& m) {
         native34(cfg, m);
         // Trace over the six entries of kNative34: pop_back drops catalog-v3, push_back puts it
         // back at the end, and erase removes native-protocol-34-v1. Only that one requirement is
         // then missing.
         m.runtime->requiredManagerFeatures->pop_back();
         m.runtime->requiredManagerFeatures->push_back("manager-project-feature-catalog-v3");
         m.runtime->requiredManagerFeatures->erase(m.runtime->requiredManagerFeatures->begin());
       },
       compiler,
       "Il progetto nativo34 deve dichiarare i requisiti firmati protocollo34, protocollo33 e ABI2 del "
       "Manager. Ricompilare con il compilatore compatibile."},
      {"native34 complete", [&](Config& cfg, Manifest& m) { native34(cfg, m); }, "", ""},
      {"native34 unknown qualification",
       [&](Config& cfg, Manifest& m) {
         native34(cfg, m);
         // The target stays native-linux-amd64, so the Windows-specific message here comes from
         // the qualification id, not from the platform row.
         m.runtime->providerQualificationId = "windows-native34-abi2-staging-v1";
         m.target = "native-linux-amd64";
       },
       "", "exact Windows Native staging provider, Runtime version and target required"},
      {"host control missing", [](Config& cfg, Manifest&) { cfg.hostControl = true; }, compiler,
       "Il dispositivo richiede un progetto compilato con il controllo host gestito. Aggiornare il "
       "compilatore del progetto."},
      {"host control not enrolled",
       [](Config&, Manifest& m) {
         // The release demands managed host control while the config does not enable it. The gate
         // answers with the host-setup code, not the compiler code.
         m.runtime->requiredManagerFeatures = std::vector<std::string>{"managed-host-control-v1"};
       },
       "runtime_host_setup_required",
       "Predisporre il controllo host gestito nel Manager prima di installare questo progetto."},
      {"native 0",
       [](Config& cfg, Manifest& m) {
         // A release with native protocol 0, a web target and the web renderer passes even when
         // the config lists no native protocols at all.
         cfg.nativeProtocols = std::vector<json::Int>{};
         m.runtime->nativeProtocol = 0;
         m.target = "web-linux-amd64";
         m.runtime->renderers = {"web"};
       },
       "", ""},
      {"backend first",
       [](Config& cfg, Manifest& m) {
         // Backend protocol "2" does not cover the release's "1". Native 32 alone would ask for a
         // refresh, so the plain protocol message shows that the backend protocol is checked
         // before the native one.
         cfg.backendProtocols = std::vector<std::string>{"2"};
         m.runtime->nativeProtocol = 32;
       },
       "", protocol},
      {"native 32 refresh", [](Config&, Manifest& m) { m.runtime->nativeProtocol = 32; },
       "runtime_native_compatibility_refresh_required",
       "Il dispositivo accetta il protocollo nativo31. Aggiornare Manager e recupero, riaprire Zorv Runtime "
       "dal desktop e autorizzare la migrazione compatibilita31 -> 32. Nessun progetto modificato."},
      {"native 33 refresh",
       [](Config&, Manifest& m) {
         // The release asks for protocol 33 with the numeric-compatibility feature, but the config
         // still accepts only 31, so the gate asks for the numeric refresh.
         m.runtime->nativeProtocol = 33;
         m.runtime->requiredManagerFeatures =
             std::vector<std::string>{"native-protocol-33-v1", "manager-native-numeric-compatibility-v1"};
       },
       "runtime_native_numeric_compatibility_refresh_required",
       "Il progetto richiede protocollo nativo33 e ABI2. Aggiornare Manager, recupero e Viewer e autorizzare "
       "esplicitamente la compatibilita numerica. Nessun progetto modificato."},
      {"native 33 accepted",
       [](Config& cfg, Manifest& m) {
         // Same two features as the previous row, in the opposite order, and the config now also
         // accepts 33; the release passes.
         cfg.nativeProtocols = std::vector<json::Int>{31, 33};
         m.runtime->nativeProtocol = 33;
         m.runtime->requiredManagerFeatures =
             std::vector<std::string>{"manager-native-numeric-compatibility-v1", "native-protocol-33-v1"};
       },
       "", ""},
      {"native 35", [](Config&, Manifest& m) { m.runtime->nativeProtocol = 35; }, "", protocol},
  };
  // Every row starts from validConfig with native protocols {31} and a release at native 31, and
  // only then applies its edit. No edit carries over to the next row.
  for (const auto& c : cases) {
    Config cfg = testing::validConfig();
    cfg.nativeProtocols = std::vector<json::Int>{31};
    Manifest m = release();
    m.runtime->nativeProtocol = 31;
    c.edit(cfg, m);
    Status st = Compatible(cfg, m);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so st.error() is read only
      // on a failed status.
      EXPECT_TRUE(st.has_value()) << c.label << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.label;
    EXPECT_EQ(st.error().text(), c.want) << c.label;
    auto op = st.error().operationError();
    // A plain error has no operationError and is compared as the empty code.
    EXPECT_EQ(op ? op->code : "", c.code) << c.label;
    if (op) {
      // Operation errors in this gate carry no underlying cause.
      EXPECT_FALSE(st.error().cause().has_value()) << c.label;
    }
  }
  // The second half of the Native34 row, behind the provider check that
  // would refuse the same release first.
  {
    Config cfg = testing::validConfig();
    Manifest m = release();
    // Here the App version 0.11.12 differs from the profile's 0.11.13. Compatible would refuse
    // this at the provider check; with that check skipped, the Native34 App step refuses it.
    native34(cfg, m);
    m.artifacts[0].applicationVersion = "0.11.12";
    Status st = compatibleManifestWithSupport(cfg, true, std::nullopt, true, m);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().operationError()->code, compiler);
    EXPECT_EQ(
        st.error().text(),
        "Il progetto Native34 deve usare l'App del profilo provider verificato e il catalogo V3 firmato.");
  }
  // Without the host-control agreement only that step is skipped.
  Config cfg = testing::validConfig();
  // The config demands host control and the release does not declare it. Only the caller that
  // passes hostControl=true refuses it.
  cfg.hostControl = true;
  cfg.nativeProtocols = std::vector<json::Int>{31};
  Manifest m = release();
  m.runtime->nativeProtocol = 31;
  EXPECT_TRUE(compatibleManifest(cfg, false, m).has_value());
  EXPECT_FALSE(compatibleCompiledStage(cfg, m).has_value());
}

// Same id as the one the native34 lambda sets, used by the rows below that should pass the
// provider check.
const std::string kLinuxId = "builder-local-live-internal-native34-abi2-source-profile-2026-11-02";
// Expected with the manager-upgrade code, while kNative34App is expected with the compiler code
// (see the check in the loop below).
const std::string kProfileMessage =
    "Il progetto richiede il profilo provider Manager V3 verificato per questa piattaforma.";
const std::string kNative34App =
    "Il progetto Native34 deve usare l'App del profilo provider verificato e il catalogo V3 firmato.";

// Windows providers on a Windows enrollment: reachable only with a supported
// list of their own, since the local linux-amd64 lists lack their features.
Manifest windowsRelease(const std::string& id, const std::string& runtimeVersion) {
  // Format 5, the Windows target, backend protocol "3.11", native 34 with the v3 catalog and
  // sqlite at schema version 1. The given id and Runtime version are written to both the contract
  // and the single artifact.
  Manifest m = release();
  m.formatVersion = 5;
  m.target = "native-windows-amd64";
  m.protocolVersion = "3.11";
  m.artifacts[0].applicationVersion = runtimeVersion;
  RuntimeContract& c = *m.runtime;
  c.providerQualificationId = id;
  c.providerRuntimeVersion = runtimeVersion;
  c.managerFeatureCatalogVersion = 3;
  c.nativeProtocol = 34;
  c.schemaVersion = 1;
  c.storageProvider = "sqlite";
  c.requiredManagerFeatures = std::vector<std::string>{"compiled-presentation-v1",
                                                       "compiled-windows-native-v1",
                                                       "windows-native-supervision-v1",
                                                       "windows-native-enrollment-v1",
                                                       "windows-state-root-lock-v1",
                                                       "windows-recovery-refresh-v1",
                                                       "recovery-bootstrap-v1",
                                                       "native-protocol-33-v1",
                                                       "native-protocol-34-v1",
                                                       "compiled-presentation-abi2-v1",
                                                       "manager-native-state-compatibility-v1",
                                                       "manager-project-feature-catalog-v2",
                                                       "manager-project-feature-catalog-v3"};
  return m;
}

std::vector<std::string> sortedFeatures(const Manifest& m) {
  // The contract's requiredFeatures(), sorted, serves as the supported list in rows marked
  // withOwnList, so the feature check cannot refuse those rows first.
  std::vector<std::string> list = m.runtime->requiredFeatures();
  std::sort(list.begin(), list.end());
  return list;
}

// Step 3 already holds every qualified release to the reviewed Linux
// profile's id and App version, which are those of the profile the gate looks
// up for linux-amd64, the only platform an enrollment may name; and the
// Windows ids need Windows targets that step 1 refuses. So the refusals of
// step 5 and of step 7's second half are reached here through the body's
// parameters (provider checks skipped, or a supported list of their own) or
// through a platform without a reviewed profile.
TEST(CompatibilityGate, ProfileRowsBehindTheProviderCheck) {
  // platform overrides cfg.platform. skipProvider and withOwnList choose
  // compatibleManifestWithSupport's last parameters.
  struct Case {
    std::string label;
    std::string platform;
    Manifest manifest;
    bool skipProvider;
    bool withOwnList;
    std::string want;
  };
  // The same declarations as the first test's native34 lambda, applied to the manifest alone and
  // on a target chosen by the caller.
  auto linuxNative34 = [](const std::string& target) {
    Manifest m = release();
    m.target = target;
    RuntimeContract& c = *m.runtime;
    c.nativeProtocol = 34;
    c.managerFeatureCatalogVersion = 3;
    c.requiredManagerFeatures = kNative34;
    c.providerQualificationId = kLinuxId;
    c.providerRuntimeVersion = "0.11.13";
    m.artifacts[0].applicationVersion = "0.11.13";
    return m;
  };
  Manifest otherId = release();
  otherId.runtime->providerQualificationId = "other-provider-profile";
  Manifest linuxIdOnArm = release();
  linuxIdOnArm.target = "native-linux-arm64";
  linuxIdOnArm.runtime->providerQualificationId = kLinuxId;
  Manifest native34OnArm = linuxNative34("native-linux-arm64");
  // With the provider id cleared the profile-id refusal does not fire. The arm64 platform then has
  // no profile, so the Native34 App step refuses.
  native34OnArm.runtime->providerQualificationId.clear();
  Manifest twoArtifacts = linuxNative34("native-linux-amd64");
  // A second artifact breaks the rule of exactly one "runtime" artifact, even though the first
  // artifact is unchanged.
  twoArtifacts.artifacts.push_back(
      {.name = "web.tar.gz", .component = "web", .applicationVersion = "", .image = "", .imageId = ""});
  Manifest otherApp = linuxNative34("native-linux-amd64");
  otherApp.artifacts[0].applicationVersion = "0.11.12";
  Manifest webArtifact = linuxNative34("native-linux-amd64");
  webArtifact.artifacts[0].component = "web";
  Manifest windowsCompiled = windowsRelease("windows-amd64-compiled-native34-abi2-v1", "0.11.14");
  windowsCompiled.runtime->renderers = {"native"};
  const Case cases[] = {
      // Step 5: not the profile's id, then no profile at all.
      {"other id", "linux-amd64", otherId, true, false, kProfileMessage},
      {"linux id, no profile for the platform", "linux-arm64", linuxIdOnArm, true, false, kProfileMessage},
      {"windows staging on windows", "windows-amd64",
       windowsRelease("windows-native34-abi2-staging-v1", "0.11.13"), false, true, kProfileMessage},
      {"windows compiled on windows", "windows-amd64", windowsCompiled, false, true, kProfileMessage},
      // Step 7's second half: no profile, then not exactly one "runtime"
      // artifact of the profile's runtime version.
      {"native 34, no profile", "linux-arm64", native34OnArm, true, false, kNative34App},
      {"native 34, two artifacts", "linux-amd64", twoArtifacts, true, false, kNative34App},
      {"native 34, other App version", "linux-amd64", otherApp, true, false, kNative34App},
      {"native 34, web artifact", "linux-amd64", webArtifact, true, false, kNative34App},
      {"native 34, no artifact", "linux-amd64",
       [&] {
         Manifest m = linuxNative34("native-linux-amd64");
         m.artifacts.clear();
         return m;
       }(),
       true, false, kNative34App},
  };
  // Every row expects a refusal with no cause. The expected code follows from the message: the
  // manager code for kProfileMessage, the compiler code otherwise.
  for (const auto& c : cases) {
    Config cfg = testing::validConfig();
    cfg.platform = c.platform;
    cfg.nativeProtocols = std::vector<json::Int>{34};
    std::optional<std::vector<std::string>> supported;
    // Without withOwnList the optional stays empty, which means the Manager's own lists apply, not
    // an empty list.
    if (c.withOwnList) supported = sortedFeatures(c.manifest);
    Status st = compatibleManifestWithSupport(cfg, true, supported, c.skipProvider, c.manifest);
    ASSERT_FALSE(st.has_value()) << c.label;
    EXPECT_EQ(st.error().text(), c.want) << c.label;
    const auto& op = st.error().operationError();
    ASSERT_TRUE(op.has_value()) << c.label;
    EXPECT_EQ(op->code, c.want == kProfileMessage ? "runtime_manager_upgrade_required"
                                                  : "runtime_compiler_upgrade_required")
        << c.label;
    EXPECT_FALSE(st.error().cause().has_value()) << c.label;
  }
}

// Through Compatible on the enrolled platform no declaration reaches those
// two refusals: a sweep over the declarations that decide them finds each
// refusal with the provider checks skipped and never without.
TEST(CompatibilityGate, ProfileRowsUnreachableThroughCompatible) {
  // The sweep covers 5 ids × 3 versions × 3 natives × 3 targets × 5 artifact sets × 4 feature sets
  // × 2 catalogs = 5400 manifests.
  const std::string ids[] = {"", kLinuxId, "other-provider-profile",
                             "windows-amd64-compiled-native34-abi2-v1", "windows-native34-abi2-staging-v1"};
  const std::string versions[] = {"", "0.11.13", "0.11.14"};
  const int natives[] = {0, 33, 34};
  const std::string targets[] = {"native-linux-amd64", "native-windows-amd64", "web-windows-amd64"};
  const std::vector<Artifact> artifactSets[] = {
      {},
      {{.name = "r", .component = "runtime", .applicationVersion = "0.11.13", .image = "", .imageId = ""}},
      {{.name = "r", .component = "runtime", .applicationVersion = "0.11.12", .image = "", .imageId = ""}},
      {{.name = "r", .component = "runtime", .applicationVersion = "0.11.14", .image = "", .imageId = ""}},
      {{.name = "r", .component = "runtime", .applicationVersion = "0.11.13", .image = "", .imageId = ""},
       {.name = "w", .component = "web", .applicationVersion = "", .image = "", .imageId = ""}},
  };
  std::vector<std::string> withVariables = kNative34;
  withVariables.push_back("runtime-internal-variables-v1");
  const std::vector<std::string> featureSets[] = {
      {}, kNative34, withVariables, windowsRelease("", "").runtime->requiredFeatures()};
  const int catalogs[] = {0, 3};
  Config cfg = testing::validConfig();
  // Accepting backend protocols "1" and "3.11" and natives 33 and 34 keeps the protocol rows from
  // refusing every Windows or Native34 combination before the profile steps.
  cfg.backendProtocols = std::vector<std::string>{"1", "3.11"};
  cfg.nativeProtocols = std::vector<json::Int>{33, 34};
  int reachedSkipping = 0, reachedThroughCompatible = 0, compatible = 0;
  for (const auto& id : ids)
    for (const auto& version : versions)
      for (int native : natives)
        for (const auto& target : targets)
          for (const auto& artifacts : artifactSets)
            for (const auto& features : featureSets)
              for (int catalog : catalogs) {
                Manifest m = release();
                m.formatVersion = 5;
                m.target = target;
                m.artifacts = artifacts;
                RuntimeContract& c = *m.runtime;
                c.providerQualificationId = id;
                c.providerRuntimeVersion = version;
                c.nativeProtocol = native;
                c.requiredManagerFeatures = features;
                c.managerFeatureCatalogVersion = catalog;
                // Matches only the two profile refusals, by text; their codes are not compared
                // here.
                auto profileRow = [](const Status& st) {
                  return !st.has_value() &&
                         (st.error().text() == kProfileMessage || st.error().text() == kNative34App);
                };
                // hostControl is false, so the host-control agreement never decides a combination
                // in either call.
                Status st = compatibleManifest(cfg, false, m);
                compatible += st.has_value() ? 1 : 0;
                reachedThroughCompatible += profileRow(st) ? 1 : 0;
                reachedSkipping +=
                    profileRow(compatibleManifestWithSupport(cfg, false, std::nullopt, true, m)) ? 1 : 0;
              }
  // compatible > 0 shows that the sweep is not refused wholesale before the profile steps.
  // reachedSkipping > 0 shows that it covers declarations that reach those refusals.
  EXPECT_GT(compatible, 0);
  EXPECT_GT(reachedSkipping, 0);
  EXPECT_EQ(reachedThroughCompatible, 0);
}

}  // namespace
}  // namespace zorv::manager
