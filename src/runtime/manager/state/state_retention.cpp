/*
 * Prunes state backups in the backups directory while keeping every one that the activation,
 * restore or migration journals still name, the newest backup, and all created on or after the
 * retention cutoff. pruneBackups takes the operation lock and a snapshot workspace, then runs one
 * pass. The pass hashes and verifies each backup and reads its manifest creation time before any
 * file is deleted. Any failure during that inventory stops the pass with nothing removed. The
 * workspace is cleared and the lock released on every path.
 */
#include "runtime/manager/state/state_retention.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/crypto/hash_pipeline.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"
#include "base/time/time.hpp"
#include "runtime/manager/state/migration.hpp"
#include "runtime/manager/state/state_restore.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "runtime/manager/state/state_verify.hpp"
#include "runtime/manager/state/state_workspace.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;

// Only directory entries ending in this suffix whose stem is UUID text count as backups. Other
// names are skipped and never deleted.
constexpr std::string_view kSuffix = ".zorvstate";
constexpr std::int64_t kDaySeconds = 86400;

// Shared for the whole process and set through setRemovalHook. It is called with each id right
// after that backup's file is removed. An empty hook is skipped.
std::function<void(std::string_view)>& removalHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// A retention entry: a backup that verified, with the creation time its
// manifest gives.
struct StateBackup {
  manager::Snapshot snapshot;
  time::Instant createdAt;
};

// The snapshot ids the three journals still need, as each journal writes them.
Result<std::set<std::string>> protectedIds(const Config& config) {
  std::set<std::string> ids;
  Manager reader;
  reader.config = config;
  // If any of the three journals fails to load, the whole prune fails, so nothing is deleted while
  // a needed snapshot could go unrecorded.
  JournalResult activation = reader.readJournal();
  ZORV_TRY(activation.status);
  if (activation.journal.snapshot) ids.insert(activation.journal.snapshot->id);
  std::optional<stateRestoreJournal> restore = ZORV_TRY(loadStateRestore(config));
  if (restore) ids.insert(restore->snapshot.id);
  std::optional<migrationJournal> migration = ZORV_TRY(loadMigration(config));
  if (migration && migration->snapshot) ids.insert(migration->snapshot->id);
  return ids;
}

// Midnight UTC of the first day kept: today and the backupDays - 1 days
// before it are kept.
time::Instant cutoff(time::Instant now, json::Int backupDays) {
  std::int64_t seconds = now.unixSeconds();
  // The double modulo keeps the remainder non-negative for times before 1970. With backupDays 3
  // and a now of day D at 15:00, midnight is D at 00:00 and the result is D-2 at 00:00, so days
  // D-2, D-1 and D are kept.
  std::int64_t midnight = seconds - (((seconds % kDaySeconds) + kDaySeconds) % kDaySeconds);
  return time::Instant::fromUnix(midnight - (backupDays - 1) * kDaySeconds);
}

// A backup is verified under the digest of the file as found, which one
// read takes for both: checked against itself again it would tell nothing.
Result<StateBackup> checkBackup(const Context& ctx, const SQLiteState& state, const std::string& path,
                                const std::string& id, std::string_view scratch, time::Instant now,
                                crypto::Sha256Pipeline& pipeline) {
  stateFile hashed = ZORV_TRY(fileHashContext(ctx, path, &pipeline));
  const manager::Snapshot snapshot{.id = id, .sha256 = hashed.sha256, .schemaVersion = 1};
  Result<VerifiedSnapshot> verified = verifyHashedAt(ctx, state, snapshot, path, scratch);
  if (!verified) {
    // An ended operation is the operation's own error, never a verdict on
    // the backup.
    ZORV_TRY(ctx.err());
    return fail("state retention refused: a backup needs investigation");
  }
  // Only the verified manifest is needed, so the unpacked copy in scratch is discarded at once.
  ZORV_TRY(fs::removeAll(verified->dir));
  auto created = time::parseRfc3339(verified->manifest.createdAt);
  // A creation time more than 300 seconds ahead of now fails the whole pass instead of protecting
  // that backup indefinitely.
  if (!created || *created - now > std::chrono::duration_cast<time::Duration>(300s)) {
    return fail("backup retention creation time invalid");
  }
  return StateBackup{.snapshot = snapshot, .createdAt = *created};
}

Status prunePass(const Context& ctx, SQLiteState& state, std::string_view scratch, std::size_t limit,
                 std::vector<std::string>& removed) {
  const Config& config = state.config();
  std::set<std::string> keep = ZORV_TRY(protectedIds(config));
  const std::string dir = text::join(config.stateRoot, "backups");
  fs::File listing = ZORV_TRY(fs::openDirectory(dir));
  const std::vector<std::string> names = ZORV_TRY(fs::readDirNames(listing));
  const time::Instant now = state.now();
  std::vector<StateBackup> collected;
  std::optional<std::size_t> newest;
  // One hashing thread for the whole pass, made once there is a backup.
  std::unique_ptr<crypto::Sha256Pipeline> pipeline;
  for (const std::string& name : names) {
    if (!name.ends_with(kSuffix)) continue;
    const std::string id = name.substr(0, name.size() - kSuffix.size());
    if (!encoding::isUuidText(id)) continue;
    // The limit is checked before each new backup is verified, so an oversized directory fails
    // before any hashing or deletion beyond the limit.
    if (collected.size() >= limit) return fail("state retention inventory exceeds limit");
    if (!pipeline) pipeline = ZORV_TRY(crypto::Sha256Pipeline::start());
    StateBackup c = ZORV_TRY(checkBackup(ctx, state, text::join(dir, name), id, scratch, now, *pipeline));
    collected.push_back(std::move(c));
    const StateBackup& last = collected.back();
    // Ties on creation time go to the larger id, so the same backup is chosen as newest whatever
    // order the directory lists.
    if (!newest || last.createdAt > collected[*newest].createdAt ||
        (last.createdAt == collected[*newest].createdAt &&
         last.snapshot.id > collected[*newest].snapshot.id)) {
      newest = collected.size() - 1;
    }
  }
  // The newest backup survives even when it is older than the cutoff, so at least one backup
  // always remains.
  if (newest) keep.insert(collected[*newest].snapshot.id);
  const time::Instant firstKept = cutoff(now, config.backupDays);
  for (const StateBackup& c : collected) {
    if (keep.contains(c.snapshot.id) || c.createdAt >= firstKept) continue;
    // Cancellation is checked before each removal. Ids already removed stay in removed when the
    // pass stops here.
    ZORV_TRY(ctx.err());
    ZORV_TRY(fs::removeFile(text::join(dir, c.snapshot.id + std::string(kSuffix))));
    removed.push_back(c.snapshot.id);
    if (removalHook()) removalHook()(c.snapshot.id);
  }
  // The directory is synced only when something was deleted, making the removals durable.
  if (!removed.empty()) ZORV_TRY(fs::syncDirectory(dir));
  return ok();
}

}  // namespace

namespace detail {

void setRemovalHook(std::function<void(std::string_view id)> hook) { removalHook() = std::move(hook); }

PruneResult pruneBackups(const Context& ctx, SQLiteState& state, std::size_t inventoryLimit) {
  PruneResult out;
  // The result is a callable that releases the lock. Each later return path calls it exactly once.
  auto unlock = state.operationLock();
  if (!unlock) return {.removed = {}, .status = fail(unlock.error())};
  auto begun = beginSnapshotWorkspace(state.config(), false);
  if (!begun) {
    (*unlock)();
    return {.removed = {}, .status = fail(begun.error())};
  }
  out.status = prunePass(ctx, state, begun->scratchDir, inventoryLimit, out.removed);
  Status cleared = clearSnapshotWorkspace(state.config());
  // A prune error takes precedence. A workspace clearing error is reported only when the pass
  // itself succeeded.
  if (out.status && !cleared) out.status = cleared;
  (*unlock)();
  return out;
}

}  // namespace detail

PruneResult SQLiteState::Prune(const Context& ctx) {
  return detail::pruneBackups(ctx, *this, kRetentionInventoryLimit);
}

}  // namespace zorv::manager
