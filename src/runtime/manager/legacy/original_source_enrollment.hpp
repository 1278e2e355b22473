#pragma once

// The original source enrollment: the three reviewed policies of the
// original installation held as one set with a digest over them, and the
// reading of one policy by its path whether the set or the separate files
// hold it.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/legacy/legacy.hpp"
#include "runtime/manager/legacy/legacy_paths.hpp"
#include "runtime/manager/legacy/migration_source.hpp"

namespace zorv::manager {

struct originalSourcePolicies {
  LegacyPolicy legacy{};
  InitialMigrationPolicy source{};
  originalInstallationPolicy capture{};

  [[nodiscard]] Status validate(const Config& config) const;

  friend bool operator==(const originalSourcePolicies&, const originalSourcePolicies&) = default;
};

constexpr auto jsonFields(json::Tag<originalSourcePolicies>) {
  using json::field;
  using P = originalSourcePolicies;
  return json::record<P>("originalSourcePolicies", field("legacy", &P::legacy), field("source", &P::source),
                         field("capture", &P::capture));
}

struct originalSourceEnrollment {
  json::Int formatVersion = 0;
  std::string projectId{};
  std::string profileId{};
  std::string reviewSha256{};
  std::string policiesSha256{};
  originalSourcePolicies policies{};

  friend bool operator==(const originalSourceEnrollment&, const originalSourceEnrollment&) = default;
};

constexpr auto jsonFields(json::Tag<originalSourceEnrollment>) {
  using json::field;
  using E = originalSourceEnrollment;
  return json::record<E>("originalSourceEnrollment", field("formatVersion", &E::formatVersion),
                         field("projectId", &E::projectId), field("profileId", &E::profileId),
                         field("reviewSha256", &E::reviewSha256), field("policiesSha256", &E::policiesSha256),
                         field("policies", &E::policies));
}

inline constexpr std::size_t kOriginalSourceEnrollmentLimit = 131072;

// The enrollment, none when its file does not exist.
Result<std::optional<originalSourceEnrollment>> loadOriginalSourceEnrollment(
    const Config& config, const LegacyPaths& paths = productionLegacyPaths());

// The separate owner, database source and capture policy paths of the mode.
std::array<std::string, 3> originalPolicyPaths(const Config& config,
                                               const LegacyPaths& paths = productionLegacyPaths());

// Fails when any separate policy path exists beside the enrollment.
Status requireNoSplitOriginalPolicies(const Config& config,
                                      const LegacyPaths& paths = productionLegacyPaths());

// The bytes of the policy the production policy path names: the separate
// file as stored, or the enrolled policy's compact encoding.
Result<std::string> readOriginalSourcePolicy(std::string_view path, std::size_t limit, const Config& config,
                                             const LegacyPaths& paths = productionLegacyPaths());

}  // namespace zorv::manager
