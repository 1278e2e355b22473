#pragma once

// Test-only: compiled (format 5) releases laid out under a release root: a
// release manifest signed at test time whose hashes name a compiled graph
// (Web only, Linux native or Windows native) that carries its own Ed25519
// signature, and the graph's payload files under payload/.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/presentation/manifest.hpp"
#include "core/presentation/manifest_fixture.hpp"
#include "core/presentation/native_admission.hpp"
#include "core/presentation/native_fixture.hpp"
#include "runtime/manager/compiled/compiled_release.hpp"
#include "runtime/manager/releases/payload.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/native_binaries.hpp"
#include "tests/support/signing_keys.hpp"
#include "tests/support/windows_native_binary.hpp"

namespace zorv::manager::testing {

enum class GraphKind { web, linuxNative, windowsNative };

// The graph's control contract: a compiled release's buildId.
inline std::string compiledBuildId() { return std::string(64, 'c'); }

// The target and runtime contract under which a graph of that kind is
// accepted.
inline void compiledContract(Manifest& m, GraphKind kind) {
  m.formatVersion = 5;
  m.buildId = compiledBuildId();
  m.payloadReportSha256.clear();
  m.artifacts = {{.name = "compiled-presentation.json",
                  .component = "runtime",
                  .applicationVersion = "",
                  .image = "",
                  .imageId = ""}};
  RuntimeContract& c = *m.runtime;
  switch (kind) {
    case GraphKind::web:
      m.target = "web-linux-amd64";
      c.renderers = {"web"};
      c.defaultRenderer = "web";
      c.nativeProtocol = 0;
      c.requiredManagerFeatures = {"compiled-presentation-v1"};
      break;
    case GraphKind::linuxNative:
      m.target = "native-linux-amd64";
      c.renderers = {"native"};
      c.defaultRenderer = "native";
      c.nativeProtocol = 34;
      c.requiredManagerFeatures = {"compiled-presentation-abi2-v1", "compiled-presentation-v1",
                                   "native-protocol-33-v1", "native-protocol-34-v1"};
      break;
    case GraphKind::windowsNative:
      m.target = "native-windows-amd64";
      c.renderers = {"native"};
      c.defaultRenderer = "native";
      c.remoteWeb = false;
      c.nativeProtocol = 34;
      c.requiredManagerFeatures = {"compiled-presentation-v1", "compiled-windows-native-v1",
                                   "windows-native-supervision-v1"};
      break;
  }
}

// The Linux engine module (gcc and objcopy) carrying fixed-capacity
// protocol 34 metadata of the graph's project, and the compiled descriptor
// that agrees with it and with the graph.
inline void linuxNativeFiles(presentation::Manifest& g, std::map<std::string, std::string>& files,
                             const native::testing::Profile& profile = {
                                 34, native::testing::Capacity::fixed, {}}) {
  namespace nt = native::testing;
  nt::Node doc = nt::NativeMetadataBuilder(profile).build();
  doc.set("projectId", g.identity.projectId);
  const std::string metadata = doc.dump();
  presentation::Native& n = *g.native;
  n.metadataSha256 = hexSha256(metadata);
  auto model = native::ParseMetadata(metadata).value();
  presentation::testing::DescriptorFields f;
  f.counts = {static_cast<std::uint32_t>(model.signals.size()),
              static_cast<std::uint32_t>(model.fields.size()),
              static_cast<std::uint32_t>(model.counts.widgets),
              static_cast<std::uint32_t>(model.counts.pages),
              static_cast<std::uint32_t>(model.machines.size()),
              static_cast<std::uint32_t>(model.counts.connections)};
  f.texts = {n.engineId,     n.abiId,          g.controlContractId,  n.presentationId,
             n.controlMapId, n.metadataSha256, g.identity.projectId, g.identity.profileId};
  files.emplace(n.modulePath, zorv::testing::elfBinary({{".zorv.native", metadata}}));
  files.emplace(n.metadataPath, presentation::testing::encodeDescriptor(f));
}

// The Windows native executable (ld) whose bridge names the graph's
// project, and a console backend.
inline void windowsNativeFiles(presentation::Manifest& g, std::map<std::string, std::string>& files) {
  zorv::testing::WindowsNativeBinary b;
  b.projectId = g.identity.projectId;
  b.doc.set("projectId", b.projectId);
  *g.windowsNative = {.protocol = 34,
                      .engineId = b.engineId,
                      .abiId = b.abiId,
                      .metadataSha256 = b.bridgeSha256(),
                      .compilerWitnessSha256 = b.compilerWitness};
  files.emplace("bin/zorv-hmi.exe", b.exe());
  files.emplace("bin/zorv-runtime.exe", zorv::testing::peBinary({}, zorv::testing::PeKind::Console));
}

// A graph of that kind for the release's project, signer, compiler and
// build, its artifacts' contents given by `files` (path to content); the
// native files are real ones, every other artifact holds "content of
// <path>".
inline presentation::Manifest compiledGraphFor(GraphKind kind, const Manifest& release,
                                               std::map<std::string, std::string>& files,
                                               const native::testing::Profile& profile = {
                                                   34, native::testing::Capacity::fixed, {}}) {
  namespace pt = presentation::testing;
  presentation::Manifest g;
  switch (kind) {
    case GraphKind::web:
      g = pt::webManifest();
      g.platform = "linux-amd64";
      g.web->hostPath = "bin/zorv-webview";
      g.artifacts.push_back(pt::artifact("bin/zorv-webview", presentation::role::webviewHost));
      break;
    case GraphKind::linuxNative:
      g = pt::nativeManifest();
      break;
    case GraphKind::windowsNative:
      g = pt::windowsNativeManifest();
      break;
  }
  g.identity = {release.projectId, release.profileId};
  g.signingKeyId = release.signingKeyId;
  g.compilerDigest = release.compiler.digest;
  g.controlContractId = release.buildId;
  if (kind == GraphKind::linuxNative) linuxNativeFiles(g, files, profile);
  if (kind == GraphKind::windowsNative) windowsNativeFiles(g, files);
  for (presentation::Artifact& a : g.artifacts) {
    auto it = files.find(a.path);
    if (it == files.end()) it = files.emplace(a.path, "content of " + a.path).first;
    a.bytes = static_cast<std::int64_t>(it->second.size());
    a.sha256 = hexSha256(it->second);
  }
  pt::seal(g);
  return g;
}

struct CompiledReleaseSpec {
  GraphKind kind = GraphKind::web;
  // Payload contents by artifact path.
  std::map<std::string, std::string> files{};
  // Applied to the graph before it is sealed again and signed.
  std::function<void(presentation::Manifest&)> editGraph{};
  // Applied to the release manifest before it is signed.
  std::function<void(Manifest&)> editManifest{};
  // The native metadata's profile, for a Linux native graph.
  native::testing::Profile nativeProfile{34, native::testing::Capacity::fixed, {}};
};

struct CompiledRelease {
  ManagedRelease release;
  presentation::Manifest graph;
  std::string graphBytes;
  std::vector<std::uint8_t> graphSignature;
  std::map<std::string, std::string> files;
};

// Lays the release out under config.releaseRoot, both documents signed by
// signer under the release's key id "company-2026".
inline CompiledRelease layCompiledRelease(const Config& config, const zorv::testing::Ed25519Signer& signer,
                                          const CompiledReleaseSpec& spec = {}) {
  CompiledRelease out;
  out.files = spec.files;
  Manifest draft = managedManifest(config.identity, compiledBuildId());
  compiledContract(draft, spec.kind);
  out.graph = compiledGraphFor(spec.kind, draft, out.files, spec.nativeProfile);
  if (spec.editGraph) {
    spec.editGraph(out.graph);
    presentation::testing::seal(out.graph);
  }
  out.graphBytes = json::encode(out.graph);
  out.graphSignature = signer.sign(out.graphBytes);
  std::vector<std::pair<std::string, std::string>> payload;
  for (const auto& [path, content] : out.files) payload.emplace_back("payload/" + path, content);
  const std::string graphSha = hexSha256(out.graphBytes);
  out.release = layManagedRelease(config, signer,
                                  {.buildId = compiledBuildId(),
                                   .identity = std::nullopt,
                                   .payload = payload,
                                   .editManifest =
                                       [&](Manifest& m) {
                                         compiledContract(m, spec.kind);
                                         m.hashes = {{"compiled-presentation.json", graphSha}};
                                         if (spec.editManifest) spec.editManifest(m);
                                       },
                                   .editReport = {}});
  fs::testing::writeFile(out.release.dir + "/compiled-presentation.json", out.graphBytes);
  fs::testing::writeFile(out.release.dir + "/compiled-presentation.sig",
                         std::string(out.graphSignature.begin(), out.graphSignature.end()));
  // The report and admission records the promotion writes.
  out.release.report = compiledReport(out.release.manifest, out.graph);
  out.release.reportBytes = json::encode(out.release.report, true) + "\n";
  fs::testing::writeFile(out.release.dir + "/build-report.json", out.release.reportBytes);
  if (out.graph.native) {
    const auto descriptor = encoding::bytesOf(out.files.at(out.graph.native->metadataPath));
    auto record = presentation::encodeNativeAdmission(descriptor, out.release.manifestSha256, 1, out.graph);
    if (record)
      fs::testing::writeFile(out.release.dir + "/admission.bin", std::string(record->begin(), record->end()));
    auto viewer =
        presentation::EncodeNativeViewerAdmission(descriptor, out.release.manifestSha256, out.graph);
    if (viewer && out.graph.native->abi == 2) {
      fs::testing::writeFile(out.release.dir + "/viewer-admission.bin",
                             std::string(viewer->begin(), viewer->end()));
    }
  }
  return out;
}

}  // namespace zorv::manager::testing
