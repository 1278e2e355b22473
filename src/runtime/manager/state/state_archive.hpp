#pragma once

// Writing a state archive: the whole Runtime state (its database as a
// portable SQL archive, its backend environment and its private data tree)
// streamed as one USTAR tar into the encrypted backup container, verified
// completely as a restore would verify it, and only then published under
// <stateRoot>/backups/<id>.zorvstate by a rename that never replaces. The
// offline backup runs with the Runtime verified stopped; the online one
// beside the running backend, which makes any change it sees during the
// copy fail the backup instead of producing a mixed archive.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::fs {
class Root;
}  // namespace zorv::fs

namespace zorv::manager {

struct Config;

// The read bound of database-provider.json, which its writer also keeps.
inline constexpr std::size_t kDatabaseProviderRecordLimit = 4096;

// <stateRoot>/data/database-provider.json: which database the backups of
// this enrollment hold, rewritten at every MySQL backup.
struct databaseProviderRecord {
  json::Int formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string provider;
  friend bool operator==(const databaseProviderRecord&, const databaseProviderRecord&) = default;
};

constexpr auto jsonFields(json::Tag<databaseProviderRecord>) {
  using json::field;
  using R = databaseProviderRecord;
  return json::record<R>("databaseProviderRecord", field("formatVersion", &R::formatVersion),
                         field("projectId", &R::projectId), field("profileId", &R::profileId),
                         field("provider", &R::provider));
}

std::string databaseProviderRecordPath(const Config& config);

// <runtimeDataRoot>/data opened beneath the opened data root, no link
// followed at any component of "data"; a link there fails with
// linkSentence.
Result<fs::Root> openDataDirectory(const Config& config, std::string_view linkSentence);

namespace detail {
// Test seam: called with the name of each step of a backup as it is
// reached ("begun", "environment", "digests", "exported", "members",
// "hashed", "pending", "copied", "closed", "checked", "sealed", "verified",
// "published"); a change to the state made there is what a backup sees at
// that instant.
void setSnapshotStepHook(std::function<void(std::string_view step)> hook);
}  // namespace detail

}  // namespace zorv::manager
