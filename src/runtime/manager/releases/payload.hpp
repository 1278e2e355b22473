#pragma once

// The payload of a managed release: the build report it carries, the names a
// payload file may have, and the extraction that turns a verified package
// into an immutable release directory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/runtimecatalog/catalog.hpp"
#include "runtime/manager/releases/manifest.hpp"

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

}  // namespace zorv::manager
