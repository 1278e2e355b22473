/*
 * Builds managed format-4 packages. managedManifest fills a manifest with a runtime contract, and
 * requiredPayloadFiles derives the payload files that contract calls for. buildReportFor describes
 * those files with sizes and SHA-256 digests. managedPackage tars the payload and gzips it by
 * default, writes the report's and payload's digests into the manifest, encodes it and signs the
 * encoded bytes. The two-argument form chains these steps with the report last; the three-argument
 * form takes a test's own entries and report bytes.
 */
#include "tests/support/payload_builder.hpp"

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"

namespace zorv::manager::testing {

using zorv::testing::TarEntry;

namespace {

std::string sha256Hex(const std::string& s) {
  return encoding::hexEncode(crypto::sha256(std::string_view(s)));
}

}  // namespace

Manifest managedManifest(const std::string& keyId, const std::string& target) {
  Manifest m;
  m.formatVersion = 4;
  m.product = "r4417_0018";
  m.projectId = "plant-7";
  m.profileId = "line.a";
  m.buildId = "build-1";
  m.target = target;
  m.createdAt = "2026-12-14T10:00:00Z";
  m.compiler = {"studio", "1.2.3", std::string(64, 'a')};
  // A one-character literal assigned here trips g++ 12's restrict check at -O3.
  m.protocolVersion = std::string(1, '1');
  m.signingKeyId = keyId;
  m.artifacts = {{.name = "runtime-dist.tar.gz",
                  .component = "runtime",
                  .applicationVersion = "",
                  .image = "",
                  .imageId = ""}};
  RuntimeContract& c = m.runtime.emplace();
  c.managerProtocol = 1;
  c.engine = "go";
  c.schemaVersion = 1;
  c.readableSchemas = {1};
  c.storageProvider = "sqlite";
  c.renderers = {"web"};
  c.defaultRenderer = "web";
  // Only a target containing "-windows-", such as "web-windows-amd64", gets the required feature
  // list; other targets leave it unset.
  if (target.find("-windows-") != std::string::npos) {
    c.requiredManagerFeatures = std::vector<std::string>{"windows-state-root-lock-v1"};
  }
  return m;
}

std::vector<TarEntry> requiredPayloadFiles(const Manifest& manifest) {
  // The runtime contract is dereferenced unchecked, so the manifest must carry one, as
  // managedManifest's does.
  const std::string exe = manifest.target.find("-windows-") != std::string::npos ? ".exe" : "";
  const RuntimeContract& c = *manifest.runtime;
  std::vector<TarEntry> files = {{.name = "bin/zorv-runtime" + exe, .content = "runtime backend"}};
  // The native renderer is added only when nativeProtocol is positive, and the web host only when
  // web is the default renderer. web/index.html is added once per "web" entry in renderers, so a
  // repeated entry adds it twice.
  if (c.nativeProtocol > 0) files.push_back({.name = "bin/zorv-hmi" + exe, .content = "native renderer"});
  if (c.defaultRenderer == "web") files.push_back({.name = "bin/zorv-webview" + exe, .content = "web host"});
  for (const auto& r : c.renderers) {
    if (r == "web") files.push_back({.name = "web/index.html", .content = "<!doctype html>"});
  }
  return files;
}

BuildReport buildReportFor(const Manifest& manifest, const std::vector<TarEntry>& files) {
  BuildReport r;
  r.formatVersion = 1;
  r.projectId = manifest.projectId;
  r.profileId = manifest.profileId;
  r.buildId = manifest.buildId;
  r.toolchainDigest = manifest.compiler.digest;
  r.protocolVersion = manifest.protocolVersion;
  // The host is the target's second and third dash-separated parts. For "web-linux-amd64", first
  // is 3 and second is 9, which gives {"linux", "amd64"}; any further dashes stay in the last
  // part.
  std::size_t first = manifest.target.find('-');
  std::size_t second = manifest.target.find('-', first + 1);
  r.host = {manifest.target.substr(first + 1, second - first - 1), manifest.target.substr(second + 1)};
  r.runtime = *manifest.runtime;
  for (const TarEntry& f : files) {
    r.artifacts.push_back({.file = f.name,
                           .bytes = static_cast<std::int64_t>(f.content.size()),
                           .sha256 = sha256Hex(f.content)});
  }
  return r;
}

TarEntry reportEntry(const std::string& bytes) { return {.name = "build-report.json", .content = bytes}; }

std::string ManagedPackage::bytes(const PackageSigner& signer) const {
  return packageBytes(signer, {.manifest = rawManifest,
                               .signature = signature,
                               .artifacts = {{.name = "runtime-dist.tar.gz", .content = payload}}});
}

ManagedPackage managedPackage(const PackageSigner& signer, Manifest manifest, const PayloadSpec& spec) {
  ManagedPackage out;
  std::string tar = zorv::testing::pythonTar(spec.entries, spec.format);
  out.payload = spec.gzip ? zorv::testing::gzipTool(tar) : tar;
  // The digest is of signedReport, not of whatever report the entries hold, so a test can make the
  // two disagree.
  manifest.payloadReportSha256 = sha256Hex(spec.signedReport);
  // Any hashes the manifest had are replaced by one entry for the payload, taken after gzip, so it
  // covers the compressed bytes.
  manifest.hashes = {{"runtime-dist.tar.gz", sha256Hex(out.payload)}};
  out.rawManifest = json::encode(manifest);
  // The signature covers rawManifest, the exact encoded bytes that bytes() later puts in the
  // package.
  out.signature = signEd25519(signer, out.rawManifest);
  out.manifest = std::move(manifest);
  return out;
}

ManagedPackage managedPackage(const PackageSigner& signer, const Manifest& manifest) {
  std::vector<TarEntry> files = requiredPayloadFiles(manifest);
  std::string report = json::encode(buildReportFor(manifest, files));
  // The report is encoded before its own entry is appended, so it describes only the required
  // files.
  files.push_back(reportEntry(report));
  return managedPackage(signer, manifest, {.entries = files, .signedReport = report});
}

}  // namespace zorv::manager::testing
