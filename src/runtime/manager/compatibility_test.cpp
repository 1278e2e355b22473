/*
 * A table test of Compatible. Each row starts from a config that accepts native protocol 31 and a
 * format 4 native-linux-amd64 manifest on native protocol 31, applies one edit, and expects either
 * success or an exact error text with its operation code, empty for a plain error. An operation
 * error must carry no cause. Two direct checks follow for cases the table cannot reach: one of
 * compatibleManifestWithSupport, and one of compatibleManifest against compatibleCompiledStage.
 */
#include "runtime/manager/compatibility.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "runtime/manager/config.hpp"
#include "runtime/manager/enrollment_fixture.hpp"
#include "runtime/manager/manifest.hpp"

namespace zorv::manager {
namespace {

// The baseline manifest has one runtime artifact and a contract for manager protocol 1 with only
// the native renderer; each use sets the native protocol.
Manifest release() {
  Manifest m;
  m.formatVersion = 4;
  m.target = "native-linux-amd64";
  m.protocolVersion = "1";
  m.artifacts = {{.name = "runtime-dist.tar.gz", .component = "runtime", .applicationVersion = "",
                  .image = "", .imageId = ""}};
  RuntimeContract c;
  c.managerProtocol = 1;
  c.renderers = {"native"};
  c.defaultRenderer = "native";
  m.runtime = c;
  return m;
}

// These are the six features a native34 project must declare; the native34 edit copies them all.
const std::vector<std::string> kNative34 = {
    "native-protocol-34-v1", "native-protocol-33-v1", "compiled-presentation-abi2-v1",
    "manager-native-state-compatibility-v1", "manager-project-feature-catalog-v2",
    "manager-project-feature-catalog-v3"};

TEST(CompatibilityGate, EachRowWithItsCodeAndMessage) {
  const std::string platform = "managed Go package for the enrolled platform required";
  const std::string protocol = "backend/native protocol unsupported by this Manager";
  // compiler is an operation code, unlike the two message texts above it.
  const std::string compiler = "runtime_compiler_upgrade_required";
  using Edit = std::function<void(Config&, Manifest&)>;
  // Moves both sides to native protocol 34: the config accepts only 34, and the manifest gets
  // catalog 3, every kNative34 feature, a provider qualification, and the same version as provider
  // runtime and as application.
  auto native34 = [](Config& cfg, Manifest& m) {
    cfg.nativeProtocols = std::vector<int>{34};
    m.runtime->nativeProtocol = 34;
    m.runtime->managerFeatureCatalogVersion = 3;
    m.runtime->requiredManagerFeatures = kNative34;
    m.runtime->providerQualificationId = "builder-local-live-internal-native34-abi2-source-profile-2026-11-02";
    m.runtime->providerRuntimeVersion = "0.11.13";
    m.artifacts[0].applicationVersion = "0.11.13";
  };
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
      {"windows target", [](Config&, Manifest& m) { m.target = "native-windows-amd64"; m.formatVersion = 5; }, "", platform},
      {"feature check", [](Config&, Manifest& m) { m.runtime->requiredManagerFeatures = {"zz-v1"}; },
       "runtime_manager_upgrade_required",
       "Zorv Runtime Manager non compatibile: manca zz-v1. Aggiornare il Manager prima del progetto."},
      {"provider check", [](Config&, Manifest& m) { m.runtime->providerQualificationId = "other"; }, "",
       "exact signed Runtime provider qualification, App version and platform required"},
      {"native33 features", [](Config& cfg, Manifest& m) {
         // The config accepts native 33, but the baseline manifest declares no Manager features,
         // hence the compiler code.
         cfg.nativeProtocols = std::vector<int>{33};
         m.runtime->nativeProtocol = 33;
       }, compiler,
       "Il progetto nativo33 deve dichiarare i requisiti firmati del Manager numerico. Ricompilare con il compilatore compatibile."},
      {"native34 features", [&](Config& cfg, Manifest& m) {
         native34(cfg, m);
         // These three steps take the six features down to five: catalog v3 stays and
         // native-protocol-34-v1 is removed.
         m.runtime->requiredManagerFeatures.pop_back();
         m.runtime->requiredManagerFeatures.push_back("manager-project-feature-catalog-v3");
         m.runtime->requiredManagerFeatures.erase(m.runtime->requiredManagerFeatures.begin());
       }, compiler,
       "Il progetto nativo34 deve dichiarare i requisiti firmati protocollo34, protocollo33 e ABI2 del Manager. Ricompilare con il compilatore compatibile."},
      {"native34 complete", [&](Config& cfg, Manifest& m) { native34(cfg, m); }, "", ""},
      {"native34 unknown qualification", [&](Config& cfg, Manifest& m) {
         native34(cfg, m);
         // Only the qualification differs from the complete native34 row, yet the refusal is the
         // Windows staging message, not the provider one.
         m.runtime->providerQualificationId = "windows-native34-abi2-staging-v1";
         m.target = "native-linux-amd64";
       }, "", "exact Windows Native staging provider, Runtime version and target required"},
      {"host control missing", [](Config& cfg, Manifest&) { cfg.hostControl = true; }, compiler,
       "Il dispositivo richiede un progetto compilato con il controllo host gestito. Aggiornare il compilatore del progetto."},
      {"host control not enrolled", [](Config&, Manifest& m) { m.runtime->requiredManagerFeatures = {"managed-host-control-v1"}; },
       "runtime_host_setup_required",
       "Predisporre il controllo host gestito nel Manager prima di installare questo progetto."},
      {"native 0", [](Config& cfg, Manifest& m) {
         // With no native protocols, native protocol 0, a web target and only the web renderer,
         // the release passes.
         cfg.nativeProtocols = std::vector<int>{};
         m.runtime->nativeProtocol = 0;
         m.target = "web-linux-amd64";
         m.runtime->renderers = {"web"};
       }, "", ""},
      {"backend first", [](Config& cfg, Manifest& m) {
         // This is the same native 32 as the refresh row below, but with this backend protocol
         // list the plain protocol refusal comes instead of the refresh code.
         cfg.backendProtocols = std::vector<std::string>{"2"};
         m.runtime->nativeProtocol = 32;
       }, "", protocol},
      {"native 32 refresh", [](Config&, Manifest& m) { m.runtime->nativeProtocol = 32; },
       "runtime_native_compatibility_refresh_required",
       "Il dispositivo accetta il protocollo nativo31. Aggiornare Manager e recupero, riaprire Zorv Runtime dal desktop e autorizzare la migrazione compatibilita31 -> 32. Nessun progetto modificato."},
      {"native 33 refresh", [](Config&, Manifest& m) {
         // Without 33 in the config, declaring the native33 features gives the
         // numeric-compatibility refresh code.
         m.runtime->nativeProtocol = 33;
         m.runtime->requiredManagerFeatures = {"native-protocol-33-v1", "manager-native-numeric-compatibility-v1"};
       }, "runtime_native_numeric_compatibility_refresh_required",
       "Il progetto richiede protocollo nativo33 e ABI2. Aggiornare Manager, recupero e Viewer e autorizzare esplicitamente la compatibilita numerica. Nessun progetto modificato."},
      {"native 33 accepted", [](Config& cfg, Manifest& m) {
         // With 33 accepted beside 31, the same two features pass.
         cfg.nativeProtocols = std::vector<int>{31, 33};
         m.runtime->nativeProtocol = 33;
         m.runtime->requiredManagerFeatures = {"manager-native-numeric-compatibility-v1", "native-protocol-33-v1"};
       }, "", ""},
      {"native 35", [](Config&, Manifest& m) { m.runtime->nativeProtocol = 35; }, "", protocol},
  };
  for (const auto& c : cases) {
    // Each row edits fresh copies of this baseline, so no edit leaks into the next row.
    Config cfg = testing::validConfig();
    cfg.nativeProtocols = std::vector<int>{31};
    Manifest m = release();
    m.runtime->nativeProtocol = 31;
    c.edit(cfg, m);
    Status st = Compatible(cfg, m);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.label << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.label;
    EXPECT_EQ(st.error().text(), c.want) << c.label;
    auto op = st.error().operationError();
    EXPECT_EQ(op ? op->code : "", c.code) << c.label;
    // Rows that carry an operation code must not wrap another error.
    if (op) {
      EXPECT_FALSE(st.error().cause().has_value()) << c.label;
    }
  }
  // The second half of the Native34 row, behind the provider check that
  // would refuse the same release first.
  {
    Config cfg = testing::validConfig();
    Manifest m = release();
    native34(cfg, m);
    // The application version no longer equals the provider runtime version that native34 set.
    m.artifacts[0].applicationVersion = "0.11.12";
    Status st = compatibleManifestWithSupport(cfg, true, std::nullopt, true, m);
    ASSERT_FALSE(st.has_value());
    // The refusal carries the compiler code together with the provider-profile message.
    EXPECT_EQ(st.error().operationError()->code, compiler);
    EXPECT_EQ(st.error().text(),
              "Il progetto Native34 deve usare l'App del profilo provider verificato e il catalogo V3 firmato.");
  }
  // Without the host-control agreement only that step is skipped.
  Config cfg = testing::validConfig();
  cfg.hostControl = true;
  cfg.nativeProtocols = std::vector<int>{31};
  Manifest m = release();
  m.runtime->nativeProtocol = 31;
  EXPECT_TRUE(compatibleManifest(cfg, false, m).has_value());
  // With the config and manifest of the table's host control missing row, the manifest check
  // passes and only the compiled-stage check refuses.
  EXPECT_FALSE(compatibleCompiledStage(cfg, m).has_value());
}

}  // namespace
}  // namespace zorv::manager
