#pragma once

// Staging and installing a signed project package from the operator inbox,
// and the Manager's stage answer.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/frame_policy.hpp"
#include "core/managerwire/presentation_request.hpp"
#include "core/managerwire/project_replacement.hpp"

namespace zorv::managerwire {

struct ManagerInstall {
  // "pkg-" + sha256 + ".zorvpkg", the package's file name in the inbox.
  std::string package;
  std::string sha256;
  std::string buildId;
  // Only with "install".
  std::vector<RuntimeCredential> credentials;
  std::string projectName;
  // Only with "install": names the project deployed now.
  std::optional<ProjectReplacement> replacement;
  std::optional<FramePolicy> framePolicy;

  bool operator==(const ManagerInstall&) const = default;
};

constexpr auto jsonFields(json::Tag<ManagerInstall>) {
  using json::field;
  using json::omitEmpty;
  using I = ManagerInstall;
  return json::record<I>("ManagerInstall", field("package", &I::package), field("sha256", &I::sha256),
                         field("buildId", &I::buildId), field("credentials", &I::credentials, omitEmpty),
                         field("projectName", &I::projectName, omitEmpty),
                         field("replacement", &I::replacement, omitEmpty),
                         field("framePolicy", &I::framePolicy, omitEmpty));
}

struct StagedPackage {
  std::string releaseName;
  std::string buildId;
  std::string manifestSha256;
  std::string packageSha256;
  std::string target;
  // "sqlite" or "mysql".
  std::string storageProvider;
  json::Int schemaVersion = 0;

  // The operator side's check of the stage answer to `install`.
  [[nodiscard]] Status Validate(const ManagerInstall& install) const;

  bool operator==(const StagedPackage&) const = default;
};

constexpr auto jsonFields(json::Tag<StagedPackage>) {
  using json::field;
  using S = StagedPackage;
  return json::record<S>("StagedPackage", field("releaseName", &S::releaseName),
                         field("buildId", &S::buildId), field("manifestSha256", &S::manifestSha256),
                         field("packageSha256", &S::packageSha256), field("target", &S::target),
                         field("storageProvider", &S::storageProvider),
                         field("schemaVersion", &S::schemaVersion));
}

}  // namespace zorv::managerwire
