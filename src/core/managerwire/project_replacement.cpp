/*
 * Checks the two wire documents of a project replacement: the deployment a device reports and the
 * operator's confirmation naming the deployment it replaces. ProjectDeployment::Validate checks
 * each field's shape first, then checks the build and manifest as a pair.
 * ProjectReplacement::Validate checks the confirmation and data policy before anything else, then
 * reuses the deployment check on its expectations. Matches requires both documents to validate and
 * then compares the five expected fields.
 */
#include "core/managerwire/project_replacement.hpp"

#include "core/managerwire/patterns.hpp"
#include "core/runtimecatalog/catalog.hpp"

namespace zorv::managerwire {
namespace {

constexpr std::size_t kMaxDisplayNameChars = 200;
constexpr std::size_t kMaxStateBytes = 80;
constexpr std::string_view kFeature = "project-replacement-v1";
constexpr std::string_view kDataPolicy = "new-project-keep-device-access";

// A state must be 1 to 80 bytes with no NUL, CR or LF. The explicit length 3 keeps the NUL in the
// search set; a plain literal would give an empty view.
bool validState(std::string_view state) {
  return !state.empty() && state.size() <= kMaxStateBytes &&
         state.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace

bool ProjectDisplayNameValid(std::string_view name) {
  return runtimecatalog::Text(name, kMaxDisplayNameChars, false);
}

Status ProjectDeployment::Validate() const {
  if (feature != kFeature || !sha256Pattern.matches(revision) || !identifierPattern.matches(projectId) ||
      !identifierPattern.matches(profileId) || !ProjectDisplayNameValid(projectName) || !validState(state)) {
    return fail("invalid selected Runtime project status");
  }
  // Both empty means no release is selected; one without the other, or either malformed, fails.
  bool none = buildId.empty() && manifestSha256.empty();
  if (!none && !(identifierPattern.matches(buildId) && sha256Pattern.matches(manifestSha256))) {
    return fail("selected Runtime project build/manifest mismatch");
  }
  return ok();
}

Status ProjectReplacement::Validate() const {
  if (!confirmed || dataPolicy != kDataPolicy) {
    return fail("explicit project replacement and data policy confirmation required");
  }
  // The expectations must describe a deployment that could exist.
  ProjectDeployment expected{
      .feature = std::string(kFeature),
      .revision = expectedRevision,
      .projectId = expectedProjectId,
      .profileId = expectedProfileId,
      .projectName = {},
      .buildId = expectedBuildId,
      .manifestSha256 = expectedManifestSha256,
      .state = "reviewed",
  };
  // The name is left empty, which is valid, and the state is a fixed valid text, so only the
  // expectations can fail here.
  return expected.Validate();
}

bool ProjectReplacement::Matches(const ProjectDeployment& d) const {
  return Validate() && d.Validate() && expectedRevision == d.revision && expectedProjectId == d.projectId &&
         expectedProfileId == d.profileId && expectedBuildId == d.buildId &&
         expectedManifestSha256 == d.manifestSha256;
}

}  // namespace zorv::managerwire
