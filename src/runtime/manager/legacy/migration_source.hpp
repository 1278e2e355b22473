#pragma once

// The two policies of the original installation only the takeover reads:
// the database source policy and the capture policy, with the checks of
// their tool and host path inventories.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/legacy/legacy.hpp"
#include "runtime/manager/legacy/unmanaged_source.hpp"

namespace zorv::manager {

// migration.json: the legacy installation's database container.
struct InitialMigrationPolicy {
  json::Int formatVersion = 0;
  std::string projectId{};
  std::string profileId{};
  std::string legacyPolicySha256{};
  LegacyPin mysqlContainer{};

  friend bool operator==(const InitialMigrationPolicy&, const InitialMigrationPolicy&) = default;
};

constexpr auto jsonFields(json::Tag<InitialMigrationPolicy>) {
  using json::field;
  using P = InitialMigrationPolicy;
  return json::record<P>("InitialMigrationPolicy", field("formatVersion", &P::formatVersion),
                         field("projectId", &P::projectId), field("profileId", &P::profileId),
                         field("legacyPolicySha256", &P::legacyPolicySha256),
                         field("mysqlContainer", &P::mysqlContainer));
}

// original-capture.json: what belongs to the original installation.
struct originalInstallationPolicy {
  json::Int formatVersion = 0;
  std::string projectId{};
  std::string profileId{};
  std::string legacyPolicySha256{};
  std::string sourcePolicySha256{};
  std::string package{};
  std::string packageSha256{};
  std::string protocolVersion{};
  std::map<std::string, LegacyPin> containers{};
  std::string approvedWebOverride{};
  std::vector<std::string> hostPaths{};
  // Absolute tool path to its SHA-256.
  std::map<std::string, std::string> tools{};
  // Present exactly for a Compose deployment no installer manages.
  std::optional<UnmanagedComposeSource> unmanaged{};

  friend bool operator==(const originalInstallationPolicy&, const originalInstallationPolicy&) = default;
};

constexpr auto jsonFields(json::Tag<originalInstallationPolicy>) {
  using json::field;
  using json::omitEmpty;
  using P = originalInstallationPolicy;
  return json::record<P>("originalInstallationPolicy", field("formatVersion", &P::formatVersion),
                         field("projectId", &P::projectId), field("profileId", &P::profileId),
                         field("legacyPolicySha256", &P::legacyPolicySha256),
                         field("sourcePolicySha256", &P::sourcePolicySha256), field("package", &P::package),
                         field("packageSha256", &P::packageSha256),
                         field("protocolVersion", &P::protocolVersion), field("containers", &P::containers),
                         field("approvedWebOverride", &P::approvedWebOverride, omitEmpty),
                         field("hostPaths", &P::hostPaths), field("tools", &P::tools),
                         field("unmanaged", &P::unmanaged, omitEmpty));
}

// The tool inventory: counts, base names and, in production, directories of
// a managed or an unmanaged installation.
Status validateOriginalTools(const Config& config, const originalInstallationPolicy& capture);

// The sorted copy of host paths none of which equals or holds another.
Result<std::vector<std::string>> validateOriginalPathInventory(const std::vector<std::string>& paths,
                                                               std::size_t limit);

std::string originalPolicyDigestOf(std::string_view compact);

// The policy digest: the SHA-256 of the record's compact encoding.
template <class T>
std::string originalPolicyDigest(const T& policy) {
  return originalPolicyDigestOf(json::encode(policy));
}

}  // namespace zorv::manager
