#pragma once

// The snapshot workspace: the one record <stateRoot>/data/snapshot-workspace.json
// that marks a backup or retention pass in progress, its scratch directory
// <stateRoot>/cache/.snapshot-<id> and the pending archive
// <stateRoot>/backups/.pending-<id>. Whatever a crash leaves of them is
// removed by the next begin or by the recovery at daemon start.

#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/config.hpp"

namespace zorv::manager {

// The record's read bound, which its writer also keeps.
inline constexpr std::size_t kSnapshotWorkspaceLimit = 65536;

struct snapshotWorkspace {
  json::Int formatVersion = 0;
  Identity identity;
  // Canonical lower-case UUID when written; also the backup's id.
  std::string id;
  // True for an online backup; false for an offline one and for retention.
  bool live = false;

  friend bool operator==(const snapshotWorkspace&, const snapshotWorkspace&) = default;
};

constexpr auto jsonFields(json::Tag<snapshotWorkspace>) {
  using json::field;
  using W = snapshotWorkspace;
  return json::record<W>("snapshotWorkspace", field("formatVersion", &W::formatVersion),
                         json::embed(&W::identity), field("id", &W::id), field("live", &W::live));
}

// The workspace of the enrollment, or nothing when no record exists. A
// record that is not a valid format-1 workspace of this enrollment fails
// with "invalid state backup workspace; investigation required".
Result<std::optional<snapshotWorkspace>> loadSnapshotWorkspace(const Config& config);

struct BegunWorkspace {
  std::string scratchDir;  // <stateRoot>/cache/.snapshot-<id>, mode 0700
  std::string id;
};

// Clears any workspace left behind, then records a new one and creates its
// scratch directory. The caller holds the state-operation lock and clears
// the workspace when its operation ends, whatever the outcome.
Result<BegunWorkspace> beginSnapshotWorkspace(const Config& config, bool live);

// Removes the scratch directory, the pending archive and, last, the record,
// each removal flushed. No record is success. Because the record goes last,
// a clearing stopped half-way is repeated in full by the next one.
Status clearSnapshotWorkspace(const Config& config);

// Takes the state-operation lock (the state controller's, handed in; a held
// lock is refused with its own error, never waited for), clears the
// workspace and releases the lock. Called at daemon start.
using OperationLock = std::function<Result<std::function<void()>>()>;
Status RecoverBackupWorkspace(const Config& config, const OperationLock& operationLock);

}  // namespace zorv::manager
