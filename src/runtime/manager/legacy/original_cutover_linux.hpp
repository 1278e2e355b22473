#pragma once

// The cutover preparation the operator conversion tool leaves for a legacy
// cutover operation: the capture it relies on, the policies it was prepared
// under and the signed release it selects.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/migration.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/legacy/legacy_policy.hpp"

namespace zorv::manager {

// The digests of the owner, database source and capture policies, and the
// legacy build they describe.
struct originalCutoverSource {
  std::string buildId{};
  std::string legacyPolicySha256{};
  std::string sourcePolicySha256{};
  std::string capturePolicySha256{};

  [[nodiscard]] Status validate() const;

  friend bool operator==(const originalCutoverSource&, const originalCutoverSource&) = default;
};

constexpr auto jsonFields(json::Tag<originalCutoverSource>) {
  using json::field;
  using S = originalCutoverSource;
  return json::record<S>("originalCutoverSource", field("buildId", &S::buildId),
                         field("legacyPolicySha256", &S::legacyPolicySha256),
                         field("sourcePolicySha256", &S::sourcePolicySha256),
                         field("capturePolicySha256", &S::capturePolicySha256));
}

// <stateRoot>/data/original-cutover-<legacyRequestId>.json.
struct originalCutoverRecord {
  json::Int formatVersion = 0;
  std::string projectId{};
  std::string profileId{};
  managerwire::OriginalCutoverSelection selection{};
  std::string captureId{};
  OriginalBundleReference reference{};
  originalCutoverSource source{};
  // The selected signed release's build and manifest digest.
  std::string buildId{};
  std::string manifestSha256{};
  std::string preparedAt{};

  friend bool operator==(const originalCutoverRecord&, const originalCutoverRecord&) = default;
};

constexpr auto jsonFields(json::Tag<originalCutoverRecord>) {
  using json::field;
  using R = originalCutoverRecord;
  return json::record<R>(
      "originalCutoverRecord", field("formatVersion", &R::formatVersion), field("projectId", &R::projectId),
      field("profileId", &R::profileId), field("selection", &R::selection), field("captureId", &R::captureId),
      field("reference", &R::reference), field("source", &R::source), field("buildId", &R::buildId),
      field("manifestSha256", &R::manifestSha256), field("preparedAt", &R::preparedAt));
}

inline constexpr std::size_t kOriginalCutoverLimit = 16384;

// The preparation of the legacy cutover operation (its file named with the
// id exactly as given), none when it does not exist.
Result<std::optional<originalCutoverRecord>> loadOriginalCutover(std::string_view legacyRequestId,
                                                                 const Config& config);

}  // namespace zorv::manager
