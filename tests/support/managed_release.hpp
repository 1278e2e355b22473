#pragma once

// Test-only: installed managed (format 4) releases laid out by hand under a
// release root, as the extraction leaves them: manifest.json signed at test
// time, manifest.sig, build-report.json and the payload files it lists.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "runtime/manager/releases/payload.hpp"
#include "runtime/manager/releases/release.hpp"
#include "tests/support/signing_keys.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing {

inline std::string hexSha256(std::string_view bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

// A managed manifest this development enrollment (validConfig) accepts,
// before its report checksum is set.
inline Manifest managedManifest(const Identity& identity, const std::string& buildId) {
  Manifest m;
  m.formatVersion = 4;
  m.product = "r4417_0018";
  m.projectId = identity.projectId;
  m.profileId = identity.profileId;
  m.buildId = buildId;
  m.target = "web-linux-amd64";
  m.createdAt = "2026-12-01T10:00:00Z";
  m.compiler = {"studio", "1.2.3", std::string(64, 'd')};
  m.protocolVersion = "1";
  m.signingKeyId = "company-2026";
  m.artifacts = {{.name = "runtime-dist.tar.gz",
                  .component = "runtime",
                  .applicationVersion = "",
                  .image = "",
                  .imageId = ""}};
  m.hashes = {{"runtime-dist.tar.gz", std::string(64, 'e')}};
  RuntimeContract c;
  c.managerProtocol = 1;
  c.engine = "go";
  c.schemaVersion = 1;
  c.readableSchemas = {1};
  c.storageProvider = "sqlite";
  c.renderers = {"web"};
  c.defaultRenderer = "web";
  m.runtime = c;
  return m;
}

struct ManagedReleaseSpec {
  std::string buildId = "build-1";
  // The enrollment's identity when empty.
  std::optional<Identity> identity{};
  // Payload files: relative name and content.
  std::vector<std::pair<std::string, std::string>> payload = {{"bin/zorv-runtime", "#!/bin/sh\nexit 0\n"},
                                                              {"web/index.html", "<html></html>"}};
  // Applied before signing, after the report checksum is set.
  std::function<void(Manifest&)> editManifest{};
  // Applied before the report is written.
  std::function<void(BuildReport&)> editReport{};
};

struct ManagedRelease {
  std::string name;
  std::string dir;
  std::string manifestBytes;
  std::string reportBytes;
  Manifest manifest;
  BuildReport report;
  std::string manifestSha256;
  [[nodiscard]] Release release() const { return {name, manifest, manifestSha256}; }
};

// A release qualified against the reviewed Linux Native34 provider.
inline void qualifyLinuxNative34(Manifest& m) {
  m.target = "native-linux-amd64";
  m.artifacts[0].applicationVersion = "0.11.13";
  RuntimeContract& c = *m.runtime;
  c.renderers = {"native"};
  c.defaultRenderer = "native";
  c.nativeProtocol = 34;
  c.managerFeatureCatalogVersion = 3;
  c.requiredManagerFeatures = {"native-protocol-34-v1",
                               "native-protocol-33-v1",
                               "compiled-presentation-abi2-v1",
                               "manager-native-state-compatibility-v1",
                               "manager-project-feature-catalog-v2",
                               "manager-project-feature-catalog-v3"};
  c.providerQualificationId = "builder-local-live-internal-native34-abi2-source-profile-2026-11-02";
  c.providerRuntimeVersion = "0.11.13";
}

// The report that describes exactly the manifest's build and payload.
inline BuildReport reportFor(const Manifest& m,
                             const std::vector<std::pair<std::string, std::string>>& payload) {
  BuildReport r;
  r.formatVersion = 1;
  r.projectId = m.projectId;
  r.profileId = m.profileId;
  r.buildId = m.buildId;
  r.toolchainDigest = m.compiler.digest;
  r.protocolVersion = m.protocolVersion;
  r.host = {"linux", "amd64"};
  r.runtime = *m.runtime;
  for (const auto& [file, content] : payload) {
    r.artifacts.push_back(
        {.file = file, .bytes = static_cast<std::int64_t>(content.size()), .sha256 = hexSha256(content)});
  }
  return r;
}

// Lays the release out under config.releaseRoot, signed by signer (whose
// key the enrollment must trust under "company-2026"), and returns it.
inline ManagedRelease layManagedRelease(const Config& config, const zorv::testing::Ed25519Signer& signer,
                                        const ManagedReleaseSpec& spec = {}) {
  ManagedRelease out;
  out.manifest = managedManifest(spec.identity.value_or(config.identity), spec.buildId);
  out.report = reportFor(out.manifest, spec.payload);
  if (spec.editReport) spec.editReport(out.report);
  out.reportBytes = json::encode(out.report);
  out.manifest.payloadReportSha256 = hexSha256(out.reportBytes);
  if (spec.editManifest) spec.editManifest(out.manifest);
  out.manifestBytes = json::encode(out.manifest);
  out.manifestSha256 = hexSha256(out.manifestBytes);
  out.name = out.manifest.buildId + "-" + out.manifestSha256.substr(0, 16);
  out.dir = config.releaseRoot + "/" + out.name;
  std::filesystem::create_directories(out.dir);
  ::chmod(out.dir.c_str(), 0755);
  fs::testing::writeFile(out.dir + "/manifest.json", out.manifestBytes);
  auto sig = signer.sign(out.manifestBytes);
  fs::testing::writeFile(out.dir + "/manifest.sig", std::string(sig.begin(), sig.end()));
  fs::testing::writeFile(out.dir + "/build-report.json", out.reportBytes);
  for (const auto& [file, content] : spec.payload) {
    std::filesystem::path p = out.dir + "/" + file;
    std::filesystem::create_directories(p.parent_path());
    fs::testing::writeFile(p, content, file.starts_with("bin/") ? 0755 : 0644);
  }
  return out;
}

}  // namespace zorv::manager::testing
