/*
 * Checks a release's compiled presentation graph against its signed release manifest and runtime
 * contract, and loads a compiled release selected by name and manifest digest. compiledGraph
 * checks the graph's digest against the envelope, verifies the graph signature for the release's
 * project and profile, and then runs the scope, renderer, Windows, ABI2 and local web checks in
 * that order. Both read functions run the supplied trust check on each path before reading any
 * bounded file. The require functions gate native metadata features on the features the signed
 * runtime contract requires.
 */
#include "runtime/manager/compiled/compiled_graph.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/text/paths.hpp"
#include "core/native/metadata.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "runtime/manager/releases/project_features.hpp"
#include "runtime/manager/releases/project_replacement.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/releases/signing_trust.hpp"

namespace zorv::manager {

namespace {

// Both graph checks and selection loading demand this exact release format version.
constexpr int kCompiledFormat = 5;
constexpr std::size_t kManifestReadLimit = 1 << 20;
constexpr std::string_view kGraphFile = "compiled-presentation.json";
constexpr std::string_view kGraphSignatureFile = "compiled-presentation.sig";

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  // The span borrows s's storage and is valid only while that storage lives.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Project and profile, whatever else the document holds.
struct ManifestScope {
  std::string projectId;
  std::string profileId;
};

constexpr auto jsonFields(json::Tag<ManifestScope>) {
  using json::field;
  return json::record<ManifestScope>("ManifestScope", field("projectId", &ManifestScope::projectId),
                                     field("profileId", &ManifestScope::profileId));
}

Status checkScope(const presentation::Manifest& g, const Manifest& release) {
  if (g.signingKeyId != release.signingKeyId || g.compilerDigest != release.compiler.digest ||
      !release.target.ends_with("-" + g.platform) || release.buildId != g.controlContractId) {
    return fail("compiled graph compiler/control/signer scope differs");
  }
  return ok();
}

// windowsNative takes precedence over native. A result of 0 means the graph has no native
// renderer.
std::int64_t graphProtocol(const presentation::Manifest& g) {
  if (g.windowsNative) return g.windowsNative->protocol;
  if (g.native) return g.native->protocol;
  return 0;
}

Status checkRenderers(const presentation::Manifest& g, const RuntimeContract& c) {
  const std::int64_t protocol = graphProtocol(g);
  // A web-only graph has protocol 0, so "native" must be absent and the contract's nativeProtocol
  // must also be 0.
  if (contains(c.renderers, "native") != (protocol != 0) ||
      contains(c.renderers, "web") != g.web.has_value() || protocol != c.nativeProtocol) {
    return fail("compiled graph renderer contract differs");
  }
  return ok();
}

Status checkWindows(const presentation::Manifest& g, const Manifest& release) {
  const RuntimeContract& c = *release.runtime;
  const auto& required = c.requiredFeatures();
  // A Windows native graph and the compiled-windows-native-v1 requirement must be present together
  // or absent together.
  bool holds = g.windowsNative.has_value() == contains(required, "compiled-windows-native-v1");
  if (g.windowsNative) {
    holds = holds && release.target == "native-windows-amd64" && c.defaultRenderer == "native" &&
            c.remoteWeb == g.web.has_value() && contains(required, "windows-native-supervision-v1");
  }
  if (!holds) return fail("compiled Windows native graph requires the matching signed renderer contract");
  return ok();
}

Status checkAbi2(const presentation::Manifest& g, const RuntimeContract& c) {
  // Only native graphs with ABI 2 are checked; protocol 34 adds a third required feature. The
  // failure wraps the feature error as its cause.
  if (!g.native || g.native->abi != 2) return ok();
  FeatureList needed = {"native-protocol-33-v1", "compiled-presentation-abi2-v1"};
  if (g.native->protocol == 34) needed.emplace_back("native-protocol-34-v1");
  Status s = requireProjectFeatures(needed, c.requiredFeatures());
  if (!s) {
    return fail(Error::withCause(
        fmt::format("native{} graph requires its explicit signed Manager protocol/ABI2 requirements: {}",
                    g.native->protocol, s.error().text()),
        s.error()));
  }
  return ok();
}

std::string releaseFile(const Config& config, std::string_view name, std::string_view file) {
  // The name is joined as given. readCompiledSelectionWithTrust checks it against
  // identifierPattern before building any path.
  return text::join(text::join(config.releaseRoot, name), file);
}

}  // namespace

Result<presentation::SigningKeys> compiledKeys(const std::map<std::string, std::string>& keys) {
  presentation::SigningKeys out;
  for (const auto& [id, pem] : keys) {
    // A single bad PEM fails the whole key set.
    Ed25519PublicKey key = ZORV_TRY(publicKey(pem));
    out.emplace(id, std::vector<std::uint8_t>(key.begin(), key.end()));
  }
  return out;
}

Result<presentation::Manifest> compiledGraph(std::string_view graph, std::span<const std::uint8_t> signature,
                                             const std::map<std::string, std::string>& keys,
                                             const Manifest& release) {
  auto listed = release.hashes.find(std::string(kGraphFile));
  // The envelope check runs before any key parsing or signature work. The graph's digest must
  // equal the hash the signed release lists for kGraphFile.
  if (release.formatVersion != kCompiledFormat || !release.runtime || listed == release.hashes.end() ||
      listed->second != manifestDigest(graph)) {
    return fail("compiled graph differs from signed release envelope");
  }
  presentation::SigningKeys parsed = ZORV_TRY(compiledKeys(keys));
  presentation::Verified v = presentation::Verify(
      graph, signature, parsed, {.projectId = release.projectId, .profileId = release.profileId});
  if (!v.status) return fail(v.status.error());
  const presentation::Manifest& g = v.manifest;
  const RuntimeContract& contract = *release.runtime;
  ZORV_TRY(checkScope(g, release));
  ZORV_TRY(checkRenderers(g, contract));
  ZORV_TRY(checkWindows(g, release));
  ZORV_TRY(checkAbi2(g, contract));
  // When web is the default renderer, the graph must carry a web section with a nonempty hostPath.
  if (contract.defaultRenderer == "web" && (!g.web || g.web->hostPath.empty())) {
    return fail("local Web renderer is missing from compiled graph");
  }
  return std::move(v.manifest);
}

Result<presentation::Manifest> readCompiledGraphWithTrust(const TrustCheck& trust, const Config& config,
                                                          const Release& release) {
  const std::string graphPath = releaseFile(config, release.name, kGraphFile);
  const std::string signaturePath = releaseFile(config, release.name, kGraphSignatureFile);
  ZORV_TRY(trust(graphPath, config.production()));
  // Both files are trust-checked before either is read.
  ZORV_TRY(trust(signaturePath, config.production()));
  std::string graph = ZORV_TRY(readBoundedFile(graphPath, kCompiledGraphReadLimit));
  std::string signature = ZORV_TRY(readBoundedFile(signaturePath, kCompiledSignatureReadLimit));
  SigningKeys keys = ZORV_TRY(effectiveSigningKeys(trust, config));
  return compiledGraph(graph, bytesOf(signature), keys, release.manifest);
}

Result<Release> readCompiledSelectionWithTrust(std::string_view name, std::string_view manifestSha256,
                                               const TrustCheck& trust, const Config& config) {
  // Both inputs must match their patterns before any path is built from the name.
  if (!wirepatterns::identifierPattern.matches(name) ||
      !wirepatterns::sha256Pattern.matches(manifestSha256)) {
    return fail("exact compiled selection required");
  }
  const std::string manifestPath = releaseFile(config, name, "manifest.json");
  const std::string signaturePath = releaseFile(config, name, "manifest.sig");
  // All four files are trust-checked up front, including the graph files this function does not
  // read.
  for (const std::string& path : {manifestPath, signaturePath, releaseFile(config, name, kGraphFile),
                                  releaseFile(config, name, kGraphSignatureFile)}) {
    ZORV_TRY(trust(path, config.production()));
  }
  std::string raw = ZORV_TRY(readBoundedFile(manifestPath, kManifestReadLimit));
  // The digest of the bytes actually read must equal the caller's, which catches a manifest
  // replaced after selection before any decoding.
  if (manifestDigest(raw) != manifestSha256) return fail("compiled selection manifest changed");
  std::string signature = ZORV_TRY(readBoundedFile(signaturePath, kCompiledSignatureReadLimit));
  SigningKeys keys = ZORV_TRY(effectiveSigningKeys(trust, config));
  ManifestScope scope;
  // The unverified scope serves only admission and the verify call. VerifyManifest then rejects a
  // document that was not signed for those ids.
  ZORV_TRY(json::decodePlain(raw, scope));
  ZORV_TRY(projectAdmitted(scope.projectId, scope.profileId, trust, config));
  Manifest m = ZORV_TRY(VerifyManifest(raw, bytesOf(signature), keys, scope.projectId, scope.profileId));
  if (m.formatVersion != kCompiledFormat ||
      name != m.buildId + "-" + std::string(manifestSha256.substr(0, 16))) {
    return fail("compiled selection identity differs");
  }
  return Release{
      .name = std::string(name), .manifest = std::move(m), .manifestSha256 = std::string(manifestSha256)};
}

Status requireNativeWidgetLayoutContract(const native::Metadata& metadata, const Manifest& release) {
  static constexpr std::array<std::string_view, 7> kLayoutFeatures = {
      "extended-native-capacity-v1",
      "native-runtime-variables-v1",
      "native-telemetry-monitoring-v1",
      "native-builder-image-anchors-v1",
      "native-history-mapping-selection-v1",
      "native-alarm-configuration-widgets-v1",
      "native-runtime-personal-widget-layout-v1"};
  FeatureList collected;
  // Only features in the seven-item list above are collected, and others in the metadata are
  // ignored here. An empty collection needs no contract at all.
  for (const std::string& name : metadata.requiredFeatures) {
    if (std::find(kLayoutFeatures.begin(), kLayoutFeatures.end(), name) != kLayoutFeatures.end()) {
      collected.push_back(name);
    }
  }
  if (collected.empty()) return ok();
  const RuntimeContract* c = release.runtime ? &*release.runtime : nullptr;
  // Any collected feature needs protocol 34 on both sides, catalog version 3 that passes
  // validation, and every collected feature required by the contract.
  if (metadata.protocol != 34 || c == nullptr || c->nativeProtocol != 34 ||
      c->managerFeatureCatalogVersion != 3 || !validateProjectFeatureCatalogVersion(c) ||
      !requireProjectFeatures(collected, c->requiredFeatures())) {
    return fail("native widget layout requires explicit signed protocol34 catalogV3 Manager capabilities");
  }
  return ok();
}

Status requireNativeListContract(const native::Metadata& metadata, const Manifest& release) {
  const RuntimeContract* c = release.runtime ? &*release.runtime : nullptr;
  auto requires_ = [&](std::string_view feature) {
    // Reports false when the release has no runtime contract.
    return c != nullptr && requireProjectFeatures({std::string(feature)}, c->requiredFeatures()).has_value();
  };
  const bool guarded = std::any_of(metadata.signals.begin(), metadata.signals.end(),
                                   [](const auto& s) { return s.guardedTarget; });
  // A single guarded signal is enough to require a contract with a valid catalog version of 2 or 3
  // that requires typed-list-write-limits-v1.
  if (guarded && (c == nullptr || !validateProjectFeatureCatalogVersion(c) ||
                  (c->managerFeatureCatalogVersion != 2 && c->managerFeatureCatalogVersion != 3) ||
                  !requires_("typed-list-write-limits-v1"))) {
    return fail(
        "guarded native targets require the explicit signed typed-list-write-limits-v1 Manager contract");
  }
  // The catalog bindings and list sources checks are independent of each other and of the guarded
  // check, and the first failing one is reported.
  if (metadata.typedListCatalogBindings && !requires_("typed-list-catalog-bindings-v1")) {
    return fail(
        "native typed catalog presentation requires an explicit signed typed-list-catalog-bindings-v1 "
        "Manager "
        "requirement");
  }
  if (metadata.typedListSources && !requires_("typed-list-sources-v1")) {
    return fail(
        "native typed list composition requires an explicit signed typed-list-sources-v1 Manager "
        "requirement");
  }
  return ok();
}

}  // namespace zorv::manager
