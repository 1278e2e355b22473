#include "runtime/manager/releases/release.hpp"

#include "core/wirepatterns/patterns.hpp"

namespace zorv::manager {

Status validReleaseName(std::string_view name) {
  if (!wirepatterns::identifierPattern.matches(name) || name == "." || name == "..") {
    return fail("invalid immutable release name");
  }
  return ok();
}

Result<std::string> releaseName(std::string_view buildId, std::string_view manifestSha256) {
  std::string name(buildId);
  name += '-';
  name += manifestSha256.substr(0, 16);
  ZORV_TRY(validReleaseName(name));
  return name;
}

}  // namespace zorv::manager
