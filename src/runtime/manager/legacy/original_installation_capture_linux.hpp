#pragma once

// The updater lock of the original installation: while it is held, the
// original installation's own updater cannot start. And the capture record
// the operator conversion tool leaves for each capture of it.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/legacy/legacy_paths.hpp"
#include "runtime/manager/legacy/legacy_policy.hpp"
#include "runtime/manager/legacy/migration_source.hpp"

namespace zorv::manager {

struct originalInstallationCapture {
  originalInstallationPolicy policy{};
  // The managed legacy installation's root directory.
  std::string legacyRoot{};
  const LegacyPaths* paths = &productionLegacyPaths();

  [[nodiscard]] Result<std::string> updateLockPath() const;
  // The open, locked lock file; closing it releases the lock.
  [[nodiscard]] Result<fs::File> lockUpdate(bool production) const;
};

Result<fs::File> lockOriginalUpdateFile(std::string_view path, bool production,
                                        const LegacyPaths& paths = productionLegacyPaths());

// Every ancestor of the path is a real directory, none a link.
Status noCapturePathLinks(std::string_view path);

// <stateRoot>/data/original-capture-<id>.json.
struct originalCaptureRecord {
  json::Int formatVersion = 0;
  std::string projectId{};
  std::string profileId{};
  // The capture id, as the file name carries it.
  std::string id{};
  // "capturing" and "abandoned" are unfinished and carry no reference;
  // "sealed" and "complete" carry the sealed copy's.
  std::string phase{};
  // The policy digest of the capture policy the capture was taken under.
  std::string policySha256{};
  std::string buildId{};
  std::string protocolVersion{};
  // The legacy installation's separately retained signing keys.
  std::map<std::string, std::string> trustedKeys{};
  std::optional<OriginalBundleReference> reference{};
  std::string createdAt{};
  std::string updatedAt{};

  friend bool operator==(const originalCaptureRecord&, const originalCaptureRecord&) = default;
};

constexpr auto jsonFields(json::Tag<originalCaptureRecord>) {
  using json::field;
  using json::omitEmpty;
  using R = originalCaptureRecord;
  return json::record<R>("originalCaptureRecord", field("formatVersion", &R::formatVersion),
                         field("projectId", &R::projectId), field("profileId", &R::profileId),
                         field("id", &R::id), field("phase", &R::phase),
                         field("policySha256", &R::policySha256), field("buildId", &R::buildId),
                         field("protocolVersion", &R::protocolVersion), field("trustedKeys", &R::trustedKeys),
                         field("reference", &R::reference, omitEmpty), field("createdAt", &R::createdAt),
                         field("updatedAt", &R::updatedAt));
}

inline constexpr std::size_t kOriginalCaptureRecordLimit = 262144;

// The capture record of `captureId` (the file is named with the id exactly
// as given), none when it does not exist.
Result<std::optional<originalCaptureRecord>> loadOriginalCapture(std::string_view captureId,
                                                                 const Config& config);

}  // namespace zorv::manager
