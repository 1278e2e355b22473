#pragma once

// The two payloads of the legacy takeover: the recovery side of the first
// data migration, and the original-installation helper. Both are carried
// out by the operator conversion tool; here they are checked for form and
// for the request's own scope.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/originalcopy/copy.hpp"
#include "core/originalcopy/key.hpp"
#include "core/recoverycopy/copy.hpp"

namespace zorv::managerwire {

struct ManagerMigration {
  // "status", "export" or "confirm-copy".
  std::string action;
  std::string migrationId;
  // The legacy operation that stopped the old owners.
  std::string legacyRequestId;
  std::optional<recoverycopy::Receipt> recoveryCopy;

  [[nodiscard]] recoverycopy::Scope Scope(std::string_view projectId, std::string_view profileId) const;
  [[nodiscard]] Status Validate(std::string_view projectId, std::string_view profileId) const;

  bool operator==(const ManagerMigration&) const = default;
};

constexpr auto jsonFields(json::Tag<ManagerMigration>) {
  using json::field;
  using json::omitEmpty;
  using M = ManagerMigration;
  return json::record<M>("ManagerMigration", field("action", &M::action),
                         field("migrationId", &M::migrationId, omitEmpty),
                         field("legacyRequestId", &M::legacyRequestId, omitEmpty),
                         field("recoveryCopy", &M::recoveryCopy, omitEmpty));
}

// Names the legacy operation and the signed release of a cutover.
struct OriginalCutoverSelection {
  std::string legacyRequestId;
  std::string releaseName;

  [[nodiscard]] Status Validate() const;

  bool operator==(const OriginalCutoverSelection&) const = default;
};

constexpr auto jsonFields(json::Tag<OriginalCutoverSelection>) {
  using json::field;
  using S = OriginalCutoverSelection;
  return json::record<S>("OriginalCutoverSelection", field("legacyRequestId", &S::legacyRequestId),
                         field("releaseName", &S::releaseName));
}

struct ManagerOriginal {
  std::string action;
  std::string captureId;
  std::optional<originalcopy::Receipt> originalCopy;
  std::string keyRequestId;
  std::optional<originalcopy::KeyProof> keyProof;
  std::optional<OriginalCutoverSelection> cutover;

  [[nodiscard]] originalcopy::Scope Scope(std::string_view projectId, std::string_view profileId) const;
  [[nodiscard]] Status Validate(std::string_view projectId, std::string_view profileId) const;

  bool operator==(const ManagerOriginal&) const = default;
};

constexpr auto jsonFields(json::Tag<ManagerOriginal>) {
  using json::field;
  using json::omitEmpty;
  using O = ManagerOriginal;
  return json::record<O>(
      "ManagerOriginal", field("action", &O::action), field("captureId", &O::captureId),
      field("originalCopy", &O::originalCopy, omitEmpty), field("keyRequestId", &O::keyRequestId, omitEmpty),
      field("keyProof", &O::keyProof, omitEmpty), field("cutover", &O::cutover, omitEmpty));
}

}  // namespace zorv::managerwire
