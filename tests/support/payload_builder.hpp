#pragma once

// Test-only: managed (format-4) packages made at test time. The payload
// runtime-dist.tar.gz is laid out by python3's tarfile and compressed by the
// gzip tool; its build-report.json describes the files for the manifest
// unless the test gives other bytes, and the manifest carries the digests of
// the report and the payload and is signed over its exact bytes.

#include <string>
#include <vector>

#include "runtime/manager/releases/manifest.hpp"
#include "runtime/manager/releases/payload.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/package_builder.hpp"

namespace zorv::manager::testing {

// A format-4 manifest for plant-7/line.a: a local Web release for target
// with a SQLite contract. Hashes are left to managedPackage.
Manifest managedManifest(const std::string& keyId, const std::string& target = "web-linux-amd64");

// The files a release for the manifest's contract must carry, small.
std::vector<zorv::testing::TarEntry> requiredPayloadFiles(const Manifest& manifest);

// The report that describes files (the report itself left out) for the manifest.
BuildReport buildReportFor(const Manifest& manifest, const std::vector<zorv::testing::TarEntry>& files);

// The entry that carries report bytes in a payload.
zorv::testing::TarEntry reportEntry(const std::string& bytes);

struct ManagedPackage {
  Manifest manifest;
  std::string rawManifest;
  std::string signature;
  // runtime-dist.tar.gz as it is signed.
  std::string payload;
  // The package stream, as a plain tar of the three entries.
  [[nodiscard]] std::string bytes(const PackageSigner& signer) const;
};

struct PayloadSpec {
  // The payload's entries in archive order, the report among them or not.
  std::vector<zorv::testing::TarEntry> entries;
  // The report bytes whose digest the manifest signs.
  std::string signedReport;
  zorv::testing::TarFormat format = zorv::testing::TarFormat::Pax;
  bool gzip = true;
};

// Fills in payloadReportSha256 and the payload's hash, then signs.
ManagedPackage managedPackage(const PackageSigner& signer, Manifest manifest, const PayloadSpec& payload);

// The common case: the required files and their own report, report last.
ManagedPackage managedPackage(const PackageSigner& signer, const Manifest& manifest);

}  // namespace zorv::manager::testing
