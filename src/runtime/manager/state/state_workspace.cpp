/*
 * Keeps one JSON record under the state root that names the scratch directory and pending archive
 * of a backup or retention pass in progress, so that whatever a crash leaves can be found and
 * removed. loadSnapshotWorkspace reads and checks the record. clearSnapshotWorkspace removes the
 * scratch and pending entries, then the record, flushing each directory. beginSnapshotWorkspace
 * clears first, then writes a new record before making its scratch directory.
 * RecoverBackupWorkspace runs the clearing under the caller's lock. Because the record exists
 * before its entries and outlives them, every entry these functions create is reachable through a
 * record.
 */
#include "runtime/manager/state/state_workspace.hpp"

#include <cerrno>

#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/json.hpp"

namespace zorv::manager {

namespace {

struct WorkspacePaths {
  std::string record;
  std::string scratch;
  std::string pending;
};

std::string recordPath(const Config& config) {
  return text::join(config.stateRoot, "data/snapshot-workspace.json");
}

// The id was checked by loadSnapshotWorkspace or drawn here, so it names an
// entry directly in cache and backups and nowhere else.
WorkspacePaths pathsOf(const Config& config, const std::string& id) {
  return {recordPath(config), text::join(config.stateRoot, "cache/.snapshot-" + id),
          text::join(config.stateRoot, "backups/.pending-" + id)};
}

Error invalidWorkspace() { return Error::msg("invalid state backup workspace; investigation required"); }

}  // namespace

Result<std::optional<snapshotWorkspace>> loadSnapshotWorkspace(const Config& config) {
  Result<std::string> bytes = readBoundedFile(recordPath(config), kSnapshotWorkspaceLimit);
  if (!bytes) {
    // A missing record means no workspace; any other read error is passed on unchanged.
    if (bytes.error().isNotFound()) return std::optional<snapshotWorkspace>();
    return fail(bytes.error());
  }
  snapshotWorkspace w;
  // Checking the id as a UUID keeps a record from steering the removals elsewhere; an id such as
  // "../../etc" or an empty one is refused along with the whole record.
  if (!strictJSON(*bytes, w) || w.formatVersion != 1 || w.identity != config.identity ||
      !wirepatterns::validUUID(w.id)) {
    return fail(invalidWorkspace());
  }
  return std::optional<snapshotWorkspace>(std::move(w));
}

Status clearSnapshotWorkspace(const Config& config) {
  std::optional<snapshotWorkspace> w = ZORV_TRY(loadSnapshotWorkspace(config));
  if (!w) return ok();
  WorkspacePaths p = pathsOf(config, w->id);
  ZORV_TRY(fs::removeAll(p.scratch));
  // The pending archive may never have been written, so not-found counts as removed; the scratch
  // directory is removed as a whole tree.
  if (Status st = fs::removeFile(p.pending); !st && !st.error().isNotFound()) return st;
  ZORV_TRY(syncDirectory(text::dir(p.scratch)));
  ZORV_TRY(syncDirectory(text::dir(p.pending)));
  // The record is removed only after both parent directories are flushed, so a stop at any earlier
  // step leaves a record that makes the next clearing redo every step.
  ZORV_TRY(fs::removeFile(p.record));
  return syncDirectory(text::dir(p.record));
}

Result<BegunWorkspace> beginSnapshotWorkspace(const Config& config, bool live) {
  // A leftover record that fails the checks stops begin here with that error, before anything new
  // is written.
  ZORV_TRY(clearSnapshotWorkspace(config));
  snapshotWorkspace w{
      .formatVersion = 1, .identity = config.identity, .id = encoding::newUuid(), .live = live};
  WorkspacePaths p = pathsOf(config, w.id);
  // Writing the record before the mkdir means a crash just after the mkdir still leaves a record
  // that names the new directory.
  ZORV_TRY(atomicJSON(p.record, w, 0600, kSnapshotWorkspaceLimit));
  if (Status made = fs::mkdir(p.scratch, 0700); !made) {
    // The record without its directory is a workspace like any other: the
    // clearing removes it, and a failed clearing is left to the next one.
    (void)clearSnapshotWorkspace(config);
    return fail(made.error());
  }
  return BegunWorkspace{std::move(p.scratch), std::move(w.id)};
}

Status RecoverBackupWorkspace(const Config& config, const OperationLock& operationLock) {
  std::function<void()> unlock = ZORV_TRY(operationLock());
  Status cleared = clearSnapshotWorkspace(config);
  // The lock is released whether or not clearing succeeded; if taking it fails, ZORV_TRY returns
  // that error and nothing is cleared.
  unlock();
  return cleared;
}

}  // namespace zorv::manager
