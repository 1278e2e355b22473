#pragma once

// The project selected on a device, and the operator's confirmation that
// names exactly the deployment it replaces.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::managerwire {

// Valid UTF-8, at most 200 code points, no NUL, CR or LF; empty is valid.
bool ProjectDisplayNameValid(std::string_view name);

struct ProjectDeployment {
  std::string feature;
  // Opaque to the operator's side: changes with the scope or the journal.
  std::string revision;
  std::string projectId;
  std::string profileId;
  std::string projectName;
  // Both empty when no release is selected.
  std::string buildId;
  std::string manifestSha256;
  // The activation journal's phase.
  std::string state;

  [[nodiscard]] Status Validate() const;

  bool operator==(const ProjectDeployment&) const = default;
};

constexpr auto jsonFields(json::Tag<ProjectDeployment>) {
  using json::field;
  using json::omitEmpty;
  using D = ProjectDeployment;
  return json::record<D>("ProjectDeployment", field("feature", &D::feature), field("revision", &D::revision),
                         field("projectId", &D::projectId), field("profileId", &D::profileId),
                         field("projectName", &D::projectName, omitEmpty),
                         field("buildId", &D::buildId, omitEmpty),
                         field("manifestSha256", &D::manifestSha256, omitEmpty), field("state", &D::state));
}

struct ProjectReplacement {
  std::string expectedRevision;
  std::string expectedProjectId;
  std::string expectedProfileId;
  std::string expectedBuildId;
  std::string expectedManifestSha256;
  std::string dataPolicy;
  bool confirmed = false;

  [[nodiscard]] Status Validate() const;
  // Both documents valid and every expectation byte for byte the
  // deployment's; the name and the state play no part.
  [[nodiscard]] bool Matches(const ProjectDeployment& deployment) const;

  bool operator==(const ProjectReplacement&) const = default;
};

constexpr auto jsonFields(json::Tag<ProjectReplacement>) {
  using json::field;
  using json::omitEmpty;
  using R = ProjectReplacement;
  return json::record<R>("ProjectReplacement", field("expectedRevision", &R::expectedRevision),
                         field("expectedProjectId", &R::expectedProjectId),
                         field("expectedProfileId", &R::expectedProfileId),
                         field("expectedBuildId", &R::expectedBuildId, omitEmpty),
                         field("expectedManifestSha256", &R::expectedManifestSha256, omitEmpty),
                         field("dataPolicy", &R::dataPolicy), field("confirmed", &R::confirmed));
}

}  // namespace zorv::managerwire
