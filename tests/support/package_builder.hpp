#pragma once

// Test-only: signed project packages made at test time. The manifest bytes
// are the test's own, signed with Ed25519 by python3-cryptography, and the
// tar is laid out by python3's tarfile (gzip by the gzip tool), so that the
// package reader is never judged only against archives our code wrote.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/manager/releases/manifest.hpp"
#include "tests/support/archive_tools.hpp"

namespace zorv::manager::testing {

struct PackageSigner {
  std::string keyId;
  std::string privatePem;
  std::string publicPem;
  [[nodiscard]] std::map<std::string, std::string> trustedKeys() const { return {{keyId, publicPem}}; }
};

PackageSigner newPackageSigner(const std::string& keyId = "company-2026");
std::string signEd25519(const PackageSigner& signer, const std::string& bytes);

// A format-2 manifest for enrollment plant-7/line.a listing three artifacts
// with the SHA-256 of their contents.
Manifest legacyWebManifest(const std::vector<zorv::testing::TarEntry>& artifacts, const std::string& keyId);

struct PackageSpec {
  std::string manifest;
  // The signature over manifest when absent.
  std::optional<std::string> signature{};
  std::vector<zorv::testing::TarEntry> artifacts{};
  zorv::testing::TarFormat format = zorv::testing::TarFormat::Pax;
  bool gzip = false;
};

// manifest.json, manifest.sig, then the artifacts in their order.
std::string packageBytes(const PackageSigner& signer, const PackageSpec& spec);

// Three small artifacts and a signed package over them.
struct SmallPackage {
  PackageSigner signer = newPackageSigner();
  std::vector<zorv::testing::TarEntry> artifacts = {
      {.name = "web.tar", .content = "web image"},
      {.name = "api.tar", .content = std::string(700, 'a')},
      {.name = "gateway.tar", .content = "gateway"},
  };
  std::string manifest = json::encode(legacyWebManifest(artifacts, signer.keyId));
  [[nodiscard]] std::string bytes(bool gzip = false) const {
    return packageBytes(signer, {.manifest = manifest, .artifacts = artifacts, .gzip = gzip});
  }
};

}  // namespace zorv::manager::testing
