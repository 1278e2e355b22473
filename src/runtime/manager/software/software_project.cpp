#include "runtime/manager/software/software_project.hpp"

#include <algorithm>

#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/release.hpp"

namespace zorv::manager {

Status checkReleaseRecovery(const Context&, const Config& config, const Release& release) {
  const auto& runtime = release.manifest.runtime;
  if (!config.production() || !runtime) return ok();
  const auto& features = runtime->requiredFeatures();
  if (std::find(features.begin(), features.end(), "recovery-bootstrap-v1") == features.end()) return ok();
  return fail("known protected recovery bootstrap required before project activation");
}

}  // namespace zorv::manager
