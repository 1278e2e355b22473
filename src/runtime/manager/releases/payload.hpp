#pragma once

// The payload of a managed release: the build report it carries, the names a
// payload file may have, and the extraction that turns a verified package
// into an immutable release directory.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/json/record.hpp"
#include "core/runtimecatalog/catalog.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "runtime/manager/releases/package.hpp"
#include "runtime/manager/releases/release.hpp"

namespace zorv::manager {

// One payload file as the build report lists it.
struct PayloadArtifact {
  std::string file;
  std::int64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const PayloadArtifact&, const PayloadArtifact&) = default;
};

constexpr auto jsonFields(json::Tag<PayloadArtifact>) {
  using json::field;
  using P = PayloadArtifact;
  return json::record<P>("PayloadArtifact", field("file", &P::file), field("bytes", &P::bytes),
                         field("sha256", &P::sha256));
}

struct BuildHost {
  std::string os;
  std::string arch;
  friend bool operator==(const BuildHost&, const BuildHost&) = default;
};

constexpr auto jsonFields(json::Tag<BuildHost>) {
  using json::field;
  return json::record<BuildHost>("BuildHost", field("os", &BuildHost::os), field("arch", &BuildHost::arch));
}

// The payload's build-report.json, as far as the Manager reads it.
struct BuildReport {
  json::Int formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string buildId;
  std::string toolchainDigest;
  std::string protocolVersion;
  BuildHost host;
  RuntimeContract runtime;
  std::vector<PayloadArtifact> artifacts;
  std::optional<runtimecatalog::Catalog> initialization;
};

constexpr auto jsonFields(json::Tag<BuildReport>) {
  using json::field;
  using R = BuildReport;
  return json::record<R>("BuildReport", field("formatVersion", &R::formatVersion),
                         field("projectId", &R::projectId), field("profileId", &R::profileId),
                         field("buildId", &R::buildId), field("toolchainDigest", &R::toolchainDigest),
                         field("protocolVersion", &R::protocolVersion), field("host", &R::host),
                         field("runtime", &R::runtime), field("artifacts", &R::artifacts),
                         field("initialization", &R::initialization, json::omitEmpty));
}

// A name a payload file may carry: "build-report.json", or at most 240 bytes
// of clean relative path under bin/, lib/, web/ or licenses/ whose elements
// are identifiers, and whose last element is no source, script, map or
// project file.
bool validPayloadName(std::string_view name);

// A report without an initialization catalog passes; one with a catalog
// needs a valid catalog and a manifest contract that requires
// "runtime-initialization-v1" (else "runtime_manager_upgrade_required").
Status validateReportInitialization(const BuildReport& report, const Manifest& manifest);

// The report describes exactly this build: format 1, the manifest's
// project, profile, build, toolchain digest and protocol, the target's
// operating system and architecture, and a contract equal to the manifest's
// in every field (an absent list is not an empty one). A manifest without a
// contract is never described.
bool reportDescribesBuild(const BuildReport& report, const Manifest& manifest);

// Flushes every directory of the tree, each after all directories below it
// and the root last. Files are left to their writers.
Status syncTree(std::string_view dir);
// The same beneath an opened directory: each subdirectory is opened beneath
// its parent's handle without following a link, for a tree in a directory
// another account may write.
Status syncTreeAt(const fs::File& dir);

// The sizes a payload archive is held to. Production uses the defaults;
// tests pass small ones.
struct PayloadLimits {
  std::uint64_t rawLimit = 1073741824;     // 1 GiB
  std::int64_t budget = 545259520;         // 520 MiB of decompressed bytes
  std::int64_t entrySize = 268435456;      // 256 MiB per file
  std::int64_t total = 536870912;          // 512 MiB of files
  std::size_t entries = 4096;              // files, build report included
  std::uint64_t spaceReserve = 268435456;  // 256 MiB left free beside a file
};

// Turns a verified format-4 package into the immutable release directory
// <releaseRoot>/<buildId>-<16 digits of the manifest digest>: the manifest
// is verified again, the payload extracted under its limits and proven to be
// the one the signed build report describes, and the finished, flushed tree
// published by one rename that replaces nothing. On failure nothing is left
// under the final name and the temporary ".release-*" directory is removed.
Result<Release> ExtractManagedRelease(const Context& ctx, const VerifiedPackage& package,
                                      std::string_view releaseRoot,
                                      const std::map<std::string, std::string>& trustedKeys,
                                      std::string_view projectId, std::string_view profileId);

namespace detail {
Result<Release> extractManagedRelease(const Context& ctx, const VerifiedPackage& package,
                                      std::string_view releaseRoot,
                                      const std::map<std::string, std::string>& trustedKeys,
                                      std::string_view projectId, std::string_view profileId,
                                      const PayloadLimits& limits);
}  // namespace detail

}  // namespace zorv::manager
