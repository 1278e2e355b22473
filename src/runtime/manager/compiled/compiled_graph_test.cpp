/*
 * Tests that compiledGraph accepts a signed graph only when it matches the release manifest: the
 * listed digest, the signer and build scope, the renderer contract and the signed Manager feature
 * requirements. Refusals are checked by their exact texts. GraphCase builds a manifest and a graph
 * of one kind that agree, lets a case edit either one, then lists the digest, signs the bytes and
 * calls compiledGraph. CompiledReadTest lays releases in a test tree and wraps checkTrustedPath to
 * record each path the readers ask about, so the tests can check the order of trust checks and
 * that a refusal comes before any read. NativeContractTest checks which signed catalog versions,
 * protocol and features the native metadata's demands need.
 */
#include "runtime/manager/compiled/compiled_graph.hpp"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "core/native/metadata.hpp"
#include "core/presentation/directory_check.hpp"
#include "runtime/manager/compiled/compiled_release.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/support/compiled_release_builder.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using testing::GraphKind;

// Reduces a result to the single string "ok" or its full error text, so a table case compares one
// value whichever way it ended.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}
std::string outcome(const Status& s) { return s ? "ok" : s.error().text(); }

// compiledGraph takes a span, and the span refers to v. In accept, the signature vector is a
// temporary that lives to the end of the full expression, which covers the compiledGraph call.
std::span<const std::uint8_t> bytesOf(const std::vector<std::uint8_t>& v) { return v; }

// A release manifest and a graph of one kind that agree, both changed by a
// case before the graph is signed and its digest listed.
struct GraphCase {
  // One key pair per GraphCase. Both ids in keys map to its public PEM, so a case can rename the
  // graph's signing key id without breaking verification.
  zorv::testing::Ed25519Signer signer;
  // The same key under a second id, so that a graph naming it verifies.
  std::map<std::string, std::string> keys{{"company-2026", signer.pem()}, {"company-2027", signer.pem()}};

  // The steps run in a fixed order. The graph edit comes first and is resealed, then the graph is
  // encoded. The digest of those exact bytes is listed next, then the release edit runs, and the
  // same bytes are signed last. Because the release edit runs after the digest is listed, a case
  // can remove or replace the digest.
  Result<presentation::Manifest> accept(GraphKind kind,
                                        const std::function<void(presentation::Manifest&)>& graphEdit,
                                        const std::function<void(Manifest&)>& releaseEdit) {
    Manifest release = testing::managedManifest({"plant-7", "line.a"}, testing::compiledBuildId());
    testing::compiledContract(release, kind);
    std::map<std::string, std::string> files;
    presentation::Manifest g = testing::compiledGraphFor(kind, release, files);
    if (graphEdit) {
      graphEdit(g);
      // Resealing happens only when the graph was edited; an unedited graph is encoded as
      // compiledGraphFor built it.
      presentation::testing::seal(g);
    }
    std::string bytes = json::encode(g);
    // This replaces every listed hash with one entry over the encoded bytes, so an unedited case
    // passes the envelope check.
    release.hashes = {{"compiled-presentation.json", testing::hexSha256(bytes)}};
    if (releaseEdit) releaseEdit(release);
    return compiledGraph(bytes, bytesOf(signer.sign(bytes)), keys, release);
  }
};

// Replaces the whole feature list rather than appending to it. The runtime contract must be
// present, because it is dereferenced here.
void require(Manifest& m, std::vector<std::string> features) {
  m.runtime->requiredManagerFeatures = features;
}

// With no edits, each of the three kinds is accepted, and the graph's project id comes through
// from the release identity.
TEST(CompiledGraphTest, AcceptsEachKindOfGraphUnderItsContract) {
  GraphCase c;
  for (GraphKind kind : {GraphKind::web, GraphKind::linuxNative, GraphKind::windowsNative}) {
    auto got = c.accept(kind, nullptr, nullptr);
    ASSERT_TRUE(got) << static_cast<int>(kind) << ": " << got.error().text();
    EXPECT_EQ(got->identity.projectId, "plant-7");
  }
}

// Each case changes one thing and expects exactly one refusal text. The texts are grouped:
// envelope (digest, format, runtime contract), identity, scope, renderer, the Windows contract,
// and the Web host.
TEST(CompiledGraphTest, RefusesInThePartsOrder) {
  const std::string envelope = "compiled graph differs from signed release envelope";
  const std::string scope = "compiled graph compiler/control/signer scope differs";
  const std::string renderer = "compiled graph renderer contract differs";
  const std::string windows = "compiled Windows native graph requires the matching signed renderer contract";
  const std::string webHost = "local Web renderer is missing from compiled graph";
  using GraphEdit = std::function<void(presentation::Manifest&)>;
  using ReleaseEdit = std::function<void(Manifest&)>;
  struct Case {
    const char* name;
    GraphKind kind;
    GraphEdit graph;
    ReleaseEdit release;
    std::string want;
  };
  // The first four cases give the same envelope text, for a wrong or missing digest, format 4, or
  // no runtime contract at all.
  const std::vector<Case> cases = {
      {"another graph's digest listed", GraphKind::web, nullptr,
       [](Manifest& m) { m.hashes["compiled-presentation.json"] = std::string(64, 'e'); }, envelope},
      {"no graph digest listed", GraphKind::web, nullptr, [](Manifest& m) { m.hashes.clear(); }, envelope},
      {"format 4", GraphKind::web, nullptr, [](Manifest& m) { m.formatVersion = 4; }, envelope},
      {"no runtime contract", GraphKind::web, nullptr, [](Manifest& m) { m.runtime.reset(); }, envelope},
      {"graph of another project", GraphKind::web, nullptr, [](Manifest& m) { m.projectId = "plant-8"; },
       "compiled presentation identity/version mismatch"},
      {"another signer", GraphKind::web, [](auto& g) { g.signingKeyId = "company-2027"; }, nullptr, scope},
      {"another compiler", GraphKind::web, [](auto& g) { g.compilerDigest = std::string(64, 'e'); }, nullptr,
       scope},
      {"target of another platform", GraphKind::linuxNative, nullptr,
       [](Manifest& m) { m.target = "native-linux-arm64"; }, scope},
      {"another build", GraphKind::web, nullptr, [](Manifest& m) { m.buildId = std::string(64, 'e'); },
       scope},
      {"native graph, web renderers only", GraphKind::linuxNative, nullptr,
       [](Manifest& m) { m.runtime->renderers = {"web"}; }, renderer},
      {"web graph, native renderer listed", GraphKind::web, nullptr,
       [](Manifest& m) {
         // A Web graph is refused if the release also lists a native renderer; the renderer set
         // must match the graph kind exactly.
         m.runtime->renderers = {"native", "web"};
       },
       renderer},
      {"protocol 33 graph under 34", GraphKind::linuxNative, [](auto& g) { g.native->protocol = 33; },
       nullptr, renderer},
      {"Windows graph without supervision", GraphKind::windowsNative, nullptr,
       [](Manifest& m) {
         // A Windows graph needs both its own feature and the supervision feature; each of the
         // next two cases drops one of them.
         require(m, {"compiled-presentation-v1", "compiled-windows-native-v1"});
       },
       windows},
      {"Windows graph without its own feature", GraphKind::windowsNative, nullptr,
       [](Manifest& m) {
         require(m, {"compiled-presentation-v1", "windows-native-supervision-v1"});
       },
       windows},
      {"Windows feature for a Linux graph", GraphKind::linuxNative, nullptr,
       [](Manifest& m) { m.runtime->requiredManagerFeatures->push_back("compiled-windows-native-v1"); },
       windows},
      {"Windows graph with a Web default", GraphKind::windowsNative, nullptr,
       [](Manifest& m) { m.runtime->defaultRenderer = "web"; }, windows},
      {"Windows graph with remote Web", GraphKind::windowsNative, nullptr,
       [](Manifest& m) { m.runtime->remoteWeb = true; }, windows},
      {"Web default without host", GraphKind::web,
       [](auto& g) {
         // The Web host is removed in both places, the graph's host path and its webview artifact,
         // before the graph is resealed.
         g.web->hostPath.clear();
         std::erase_if(g.artifacts, [](const auto& a) { return a.path == "bin/zorv-webview"; });
       },
       nullptr, webHost},
  };
  // A single GraphCase serves every case, because accept builds a fresh manifest and graph on each
  // call; only the signer and keys are shared.
  GraphCase c;
  for (const Case& k : cases) EXPECT_EQ(outcome(c.accept(k.kind, k.graph, k.release)), k.want) << k.name;

  // A graph signed correctly but not the listed one is refused before its
  // signature is looked at.
  Manifest release = testing::managedManifest({"plant-7", "line.a"}, testing::compiledBuildId());
  testing::compiledContract(release, GraphKind::web);
  release.hashes = {{"compiled-presentation.json", std::string(64, 'e')}};
  // The graph bytes here are only "{}", the signature is empty, and the only key text is
  // unparseable. The envelope text still comes back, so the digest comparison runs before the keys
  // are parsed or the signature is checked.
  EXPECT_EQ(outcome(compiledGraph("{}", {}, {{"company-2026", "not a key"}}, release)), envelope);
}

// At protocol 34, the release must name all four features. Dropping any of the three looped over
// gives an error that starts with the fixed prefix, names the missing feature and carries the
// upgrade-required operation code.
TEST(CompiledGraphTest, Abi2NeedsItsProtocolRequirementsAndKeepsTheOperatorCode) {
  GraphCase c;
  const std::vector<std::string> all = {"compiled-presentation-abi2-v1", "compiled-presentation-v1",
                                        "native-protocol-33-v1", "native-protocol-34-v1"};
  for (std::string_view missing :
       {"native-protocol-33-v1", "compiled-presentation-abi2-v1", "native-protocol-34-v1"}) {
    auto got = c.accept(GraphKind::linuxNative, nullptr, [&](Manifest& m) {
      std::vector<std::string> features = all;
      // Only the one feature under test is removed, so each run tests one missing requirement.
      std::erase(features, missing);
      require(m, features);
    });
    ASSERT_FALSE(got) << missing;
    EXPECT_TRUE(got.error().text().starts_with(
        "native34 graph requires its explicit signed Manager protocol/ABI2 requirements: "))
        << got.error().text();
    EXPECT_NE(got.error().text().find(missing), std::string::npos) << got.error().text();
    // The operation code is found inside the error's chain, not in its text.
    auto code = findOperationError(got.error());
    ASSERT_TRUE(code) << missing;
    EXPECT_EQ(code->code, "runtime_manager_upgrade_required");
  }
  // At protocol 33 the first two suffice.
  auto at33 = c.accept(
      GraphKind::linuxNative, [](auto& g) { g.native->protocol = 33; },
      [](Manifest& m) {
        m.runtime->nativeProtocol = 33;
        require(m, {"compiled-presentation-abi2-v1", "compiled-presentation-v1", "native-protocol-33-v1"});
      });
  EXPECT_EQ(outcome(at33), "ok");
}

// A std::map iterates in key id order, so the error for "a-key" comes before the one for "b-key"
// whichever kind of bad text each holds.
TEST(CompiledGraphTest, KeysFailAtTheLowestKeyId) {
  zorv::testing::Ed25519Signer signer;
  const std::string rsa = zorv::testing::publicKeyPem("-algorithm rsa -pkeyopt rsa_keygen_bits:2048");
  const std::string notPem = "no key here";
  // The two parse errors must differ, or the two checks below could not tell which key failed
  // first.
  ASSERT_NE(outcome(publicKey(rsa)), outcome(publicKey(notPem)));
  EXPECT_EQ(outcome(compiledKeys({{"a-key", notPem}, {"b-key", rsa}, {"c-key", signer.pem()}})),
            outcome(publicKey(notPem)));
  EXPECT_EQ(outcome(compiledKeys({{"a-key", rsa}, {"b-key", notPem}})), outcome(publicKey(rsa)));
  auto keys = compiledKeys({{"c-key", signer.pem()}});
  ASSERT_TRUE(keys);
  // A parsed key is stored as the signer's raw public key bytes under its id.
  EXPECT_EQ(keys->at("c-key"), std::vector<std::uint8_t>(signer.raw().begin(), signer.raw().end()));
}

class CompiledReadTest : public ::testing::Test {
 protected:
  // Every root lies under the test tree. Only company-2026 is trusted, and the release root is
  // created so the readers can open it.
  void SetUp() override {
    config = testing::validConfig();
    config.stateRoot = t / "state";
    config.releaseRoot = t / "releases";
    config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    std::filesystem::create_directories(config.releaseRoot);
  }
  // Records each path, then answers as checkTrustedPath does.
  TrustCheck recording() {
    // The lambda captures this, so it must not outlive the fixture; each call appends the path to
    // seen before delegating.
    return [this](std::string_view path, bool production) {
      seen.emplace_back(path);
      return checkTrustedPath(path, production);
    };
  }
  fs::testing::TestTree t{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config;
  std::vector<std::string> seen;
};

// The graph path is trust-checked before the signature path, and both checks come first.
TEST_F(CompiledReadTest, ReadsTheGraphOfAReleaseAfterItsPathsPassTheTrustCheck) {
  testing::CompiledRelease r =
      testing::layCompiledRelease(config, signer, {.kind = GraphKind::windowsNative});
  auto got = readCompiledGraphWithTrust(recording(), config, r.release.release());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, r.graph);
  ASSERT_GE(seen.size(), 2U);
  EXPECT_EQ(seen[0], r.release.dir + "/compiled-presentation.json");
  EXPECT_EQ(seen[1], r.release.dir + "/compiled-presentation.sig");

  // A refused path stops everything before a read: the files may be gone.
  seen.clear();
  // The graph file is removed first. The error is still "untrusted", not a missing file, and
  // exactly two paths were seen, so the refusal of the second path stopped the read before either
  // file was opened.
  std::filesystem::remove(r.release.dir + "/compiled-presentation.json");
  auto refuseSecond = [&](std::string_view path, bool) -> Status {
    seen.emplace_back(path);
    return seen.size() == 2 ? fail("untrusted") : ok();
  };
  EXPECT_EQ(outcome(readCompiledGraphWithTrust(refuseSecond, config, r.release.release())), "untrusted");
  EXPECT_EQ(seen.size(), 2U);
}

TEST_F(CompiledReadTest, ReadsASelectionOnlyWhenNameDigestAndIdentityAgree) {
  testing::CompiledRelease r = testing::layCompiledRelease(config, signer);
  // A selection is the release name plus its manifest digest, and it must match the release laid
  // on disk.
  auto got = readCompiledSelectionWithTrust(r.release.name, r.release.manifestSha256, recording(), config);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->name, r.release.name);
  EXPECT_EQ(got->manifest, r.release.manifest);
  const std::string dir = r.release.dir + "/";
  const std::vector<std::string> order = {dir + "manifest.json", dir + "manifest.sig",
                                          dir + "compiled-presentation.json",
                                          dir + "compiled-presentation.sig"};
  ASSERT_GE(seen.size(), order.size());
  // The first four trust checks come in order: the manifest and its signature, then the graph and
  // its signature.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4), order);

  const std::string exact = "exact compiled selection required";
  std::string upper = r.release.manifestSha256;
  // Only lower-case hex passes, so a digest in upper case is refused as a malformed selection.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  struct Case {
    const char* name;
    std::string release;
    std::string sha;
    std::string want;
  };
  // The first four cases are refused on form alone. The last has the right form but a digest that
  // differs from the manifest on disk.
  const std::vector<Case> cases = {
      {"short digest", r.release.name, r.release.manifestSha256.substr(1), exact},
      {"upper-case digest", r.release.name, upper, exact},
      {"name of 202 characters", std::string(202, 'a'), r.release.manifestSha256, exact},
      {"name of a path", "../" + r.release.name, r.release.manifestSha256, exact},
      {"another manifest digest", r.release.name, std::string(64, 'e'),
       "compiled selection manifest changed"},
  };
  for (const Case& c : cases) {
    seen.clear();
    EXPECT_EQ(outcome(readCompiledSelectionWithTrust(c.release, c.sha, recording(), config)), c.want)
        << c.name;
    // Every refusal on form comes before any trust check, so no path was seen.
    if (c.want == exact) {
      EXPECT_TRUE(seen.empty()) << c.name;
    }
  }

  // The same release under a name whose 16 hex digits differ.
  const std::string renamed = testing::compiledBuildId() + "-0000000000000000";
  std::filesystem::copy(r.release.dir, config.releaseRoot + "/" + renamed);
  EXPECT_EQ(outcome(readCompiledSelectionWithTrust(renamed, r.release.manifestSha256, recording(), config)),
            "compiled selection identity differs");
  // A managed (format 4) release is no compiled selection.
  testing::ManagedRelease managed = testing::layManagedRelease(config, signer);
  // A format 4 release is refused even with a valid graph and signature copied beside it.
  fs::testing::writeFile(managed.dir + "/compiled-presentation.json", r.graphBytes);
  fs::testing::writeFile(managed.dir + "/compiled-presentation.sig",
                         std::string(r.graphSignature.begin(), r.graphSignature.end()));
  EXPECT_EQ(
      outcome(readCompiledSelectionWithTrust(managed.name, managed.manifestSha256, recording(), config)),
      "compiled selection identity differs");
}

// Each laid kind passes the directory check against the payload root. The check's raw output is
// empty only for the Web kind.
TEST_F(CompiledReadTest, TheBuildersPayloadPassesTheDirectoryCheck) {
  for (GraphKind kind : {GraphKind::web, GraphKind::linuxNative, GraphKind::windowsNative}) {
    testing::CompiledRelease r = testing::layCompiledRelease(config, signer, {.kind = kind});
    auto graph = readCompiledGraphWithTrust(checkTrustedPath, config, r.release.release());
    ASSERT_TRUE(graph) << graph.error().text();
    auto bridge = presentation::CheckDirectoryNative(
        Context::background(), compiledPayloadRoot(config, r.release.release()), *graph);
    ASSERT_TRUE(bridge) << static_cast<int>(kind) << ": " << bridge.error().text();
    EXPECT_EQ(bridge->raw.empty(), kind == GraphKind::web);
  }
}

TEST_F(CompiledReadTest, AnUnadmittedProjectNeedsAReplacement) {
  // Only the project id differs from the fixture's default release.
  testing::CompiledRelease r = testing::layCompiledRelease(
      config, signer, {.kind = GraphKind::web, .files = {}, .editGraph = {}, .editManifest = [](Manifest& m) {
                         m.projectId = "plant-8";
                       }});
  auto got = readCompiledSelectionWithTrust(r.release.name, r.release.manifestSha256, recording(), config);
  ASSERT_FALSE(got);
  auto code = findOperationError(got.error());
  ASSERT_TRUE(code) << got.error().text();
  // The refusal carries the replacement-required operation code, not just text.
  EXPECT_EQ(code->code, "runtime_project_replacement_required");
}

// The result always has a runtime contract with the given catalog version, protocol and exact
// feature list; a case that needs none resets it.
Manifest contractOf(json::Int catalog, json::Int protocol, std::vector<std::string> features) {
  Manifest m = testing::managedManifest({"plant-7", "line.a"}, testing::compiledBuildId());
  m.runtime->managerFeatureCatalogVersion = catalog;
  m.runtime->nativeProtocol = protocol;
  m.runtime->requiredManagerFeatures = std::move(features);
  return m;
}

// For each layout name, four contracts are tried. Catalog v2 is refused. Catalog v3 with both
// catalog features and the name is accepted. Catalog v3 without the name is refused. Protocol 33
// metadata is refused even under the v3 contract that was accepted.
TEST(NativeContractTest, WidgetLayoutNamesNeedAProtocol34CatalogV3Contract) {
  const std::string refused =
      "native widget layout requires explicit signed protocol34 catalogV3 Manager capabilities";
  const std::vector<std::string> names = {"extended-native-capacity-v1",
                                          "native-runtime-variables-v1",
                                          "native-telemetry-monitoring-v1",
                                          "native-builder-image-anchors-v1",
                                          "native-history-mapping-selection-v1",
                                          "native-alarm-configuration-widgets-v1",
                                          "native-runtime-personal-widget-layout-v1"};
  const std::vector<std::string> catalogs = {"manager-project-feature-catalog-v2",
                                             "manager-project-feature-catalog-v3"};
  for (const std::string& name : names) {
    native::Metadata md;
    md.protocol = 34;
    md.requiredFeatures = {"native-numeric-transform-v1", name};
    Manifest v2 = contractOf(2, 34, {"manager-project-feature-catalog-v2", name});
    EXPECT_EQ(outcome(requireNativeWidgetLayoutContract(md, v2)), refused) << name;
    std::vector<std::string> v3features = catalogs;
    v3features.push_back(name);
    Manifest v3 = contractOf(3, 34, v3features);
    EXPECT_EQ(outcome(requireNativeWidgetLayoutContract(md, v3)), "ok") << name;
    EXPECT_EQ(outcome(requireNativeWidgetLayoutContract(md, contractOf(3, 34, catalogs))), refused) << name;
    md.protocol = 33;
    EXPECT_EQ(outcome(requireNativeWidgetLayoutContract(md, v3)), refused) << name;
  }
  // Metadata that demands none of the layout names passes even when the release has no runtime
  // contract.
  native::Metadata plain;
  plain.requiredFeatures = {"native-numeric-transform-v1"};
  Manifest none = contractOf(0, 0, {});
  none.runtime.reset();
  EXPECT_EQ(outcome(requireNativeWidgetLayoutContract(plain, none)), "ok");
}

TEST(NativeContractTest, ListContractsNeedTheirSignedRequirements) {
  const std::string guardedRefused =
      "guarded native targets require the explicit signed typed-list-write-limits-v1 Manager contract";
  native::Metadata guarded;
  // One guarded signal is enough to need the typed-list write-limits contract.
  guarded.signals = {native::Signal{.id = "s", .guardedTarget = true}};
  const std::string v2 = "manager-project-feature-catalog-v2";
  struct Case {
    const char* name;
    native::Metadata md;
    Manifest release;
    std::string want;
  };
  native::Metadata catalogBindings;
  catalogBindings.typedListCatalogBindings = true;
  native::Metadata sources;
  sources.typedListSources = true;
  Manifest noContract = contractOf(0, 0, {});
  noContract.runtime.reset();
  // A guarded target needs catalog 2 and the write-limits feature, and catalog 1 with the feature
  // is still refused. Catalog bindings and list sources each need only their own feature, even at
  // catalog 0.
  const std::vector<Case> cases = {
      {"guarded under catalog 2", guarded, contractOf(2, 0, {v2, "typed-list-write-limits-v1"}), "ok"},
      {"guarded under catalog 1", guarded, contractOf(1, 0, {"typed-list-write-limits-v1"}), guardedRefused},
      {"guarded without the feature", guarded, contractOf(2, 0, {v2}), guardedRefused},
      {"guarded without a contract", guarded, noContract, guardedRefused},
      {"no guarded target", native::Metadata{}, noContract, "ok"},
      {"catalog bindings", catalogBindings, contractOf(0, 0, {"typed-list-catalog-bindings-v1"}), "ok"},
      {"catalog bindings unrequired", catalogBindings, contractOf(0, 0, {}),
       "native typed catalog presentation requires an explicit signed typed-list-catalog-bindings-v1 Manager "
       "requirement"},
      {"list sources", sources, contractOf(0, 0, {"typed-list-sources-v1"}), "ok"},
      {"list sources without a contract", sources, noContract,
       "native typed list composition requires an explicit signed typed-list-sources-v1 Manager requirement"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(requireNativeListContract(c.md, c.release)), c.want) << c.name;
}

}  // namespace
}  // namespace zorv::manager
