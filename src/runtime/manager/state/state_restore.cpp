/*
 * Restores Runtime state from a verified snapshot and resumes a restore that was interrupted. For
 * SQLite, stageSQLite copies the archive's data tree into a staged directory beside the data
 * directory, rebuilds the database there, and writes the restored and previous backend
 * environments. Only after that does it write a journal in the prepared phase. finishRestore then
 * moves the old data aside, moves the staged tree into place, installs the environment and marks
 * the restore complete. The journal is saved after each step, so a later run continues from the
 * recorded phase, and each phase rechecks which directories exist and verifies the tree before
 * acting. Restore holds the operation lock and then the owner lock, and stateRestoreComplete
 * refuses startup while a journal is unfinished or a MySQL workspace is pending.
 */
#include "runtime/manager/state/state_restore.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <utility>

#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/regular.hpp"
#include "base/fs/tree.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "core/database/import.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/package.hpp"
#include "runtime/manager/releases/payload.hpp"
#include "runtime/manager/state/state_mysql.hpp"
#include "runtime/manager/state/state_unix.hpp"
#include "runtime/manager/state/state_verify.hpp"
#include "runtime/manager/supervision/environment.hpp"
#include "runtime/manager/supervision/host_control.hpp"

namespace zorv::manager {

namespace {

// removeRestoreLeftovers deletes every top-level entry of runtimeDataRoot starting with this
// prefix. Nothing else kept there may use it.
constexpr std::string_view kStagedPrefix = ".restore-state-";
// Journal file keys carry this prefix. walkRestored prepends it to a file's path relative to the
// tree to look the file up.
constexpr std::string_view kDataPrefix = "state/data/";
// Staged directories are private when made; ownership is set afterwards by setStateOwnership on
// the whole tree.
const fs::NewDirectory kPrivateDirectory{.mode = 0700, .exactMode = true, .owner = std::nullopt};

std::function<void(std::string_view)>& restoreStepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Called with the phase name after each journal save and with "verified"; it does nothing unless a
// hook is set.
void reached(std::string_view step) {
  if (restoreStepHook()) restoreStepHook()(step);
}

// Where one restore keeps its trees and files.
struct RestorePaths {
  std::string data;
  std::string staged;
  std::string previous;
  std::string restoreEnvironment;
  std::string previousEnvironment;
};

// Every name derives from the restore id alone. Recovery can therefore rebuild the same paths from
// the journal, for example runtimeDataRoot/.restore-state-<id> for the staged tree.
RestorePaths pathsOf(const Config& config, std::string_view id) {
  std::string rid(id);
  return {text::join(config.runtimeDataRoot, "data"),
          text::join(config.runtimeDataRoot, std::string(kStagedPrefix) + rid),
          text::join(config.runtimeDataRoot, ".previous-state-" + rid),
          text::join(config.stateRoot, "data/.restore-environment-" + rid + ".json"),
          text::join(config.stateRoot, "data/.previous-environment-" + rid + ".json")};
}

std::string journalPath(const Config& config) {
  return text::join(config.stateRoot, "data/state-restore.json");
}

// Only lower-case digits pass, so an upper-case digest in a journal is rejected.
bool lowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool knownPhase(std::string_view phase) {
  return phase == kPhasePrepared || phase == kPhaseOldMoved || phase == kPhaseNewMoved ||
         phase == kPhaseComplete;
}

Result<BackendEnvironment> readEnvironmentFile(std::string_view path) {
  std::string bytes = ZORV_TRY(readBoundedFile(path, kBackendEnvironmentLimit));
  BackendEnvironment environment;
  ZORV_TRY(strictJSON(bytes, environment));
  return environment;
}

// A name beneath an open directory as a path the kernel resolves through
// that very directory, whatever its name leads to by now.
std::string beneath(const fs::File& dir, std::string_view name) {
  // The kernel resolves this path through the open descriptor, so it only works while dir stays
  // open and procfs is mounted.
  return "/proc/self/fd/" + std::to_string(dir.fd()) + "/" + std::string(name);
}

Error closedFirst(Status first, database::DB& db) {
  // The database is closed before the build's error is returned, so the failing path leaves no
  // open handle.
  db.close();
  return first.error();
}

// Fingerprint of the database, compared with the recorded digests; the
// database is closed on every path.
Status compareDatabase(const Context& ctx, database::DB& db,
                       const std::vector<database::TableDigest>& tables) {
  // A fingerprint failure is carried as the status, and the database is still closed on both
  // paths.
  auto digests = database::Fingerprint(ctx, db);
  Status compared = digests ? database::Compare(tables, *digests) : Status(fail(digests.error()));
  db.close();
  return compared;
}

Status walkRestored(const Context& ctx, const std::string& path, const std::string& relative, bool top,
                    const stateRestoreJournal& journal, std::set<std::string>& found) {
  // Recursion does not follow links because every entry is lstat'ed and a link is refused.
  // Directories recurse with top false, so transient names are skipped only at the tree's top.
  ZORV_TRY(ctx.err());
  fs::File dir = ZORV_TRY(fs::openDirectory(path));
  std::vector<std::string> names = ZORV_TRY(fs::readDirNames(dir));
  for (const std::string& name : names) {
    ZORV_TRY(ctx.err());
    fs::FileInfo info = ZORV_TRY(fs::lstatAt(dir, name));
    if (info.isSymlink()) return fail("link in restored state");
    std::string rel = relative.empty() ? name : relative + "/" + name;
    std::string child = text::join(path, name);
    if (info.isDir()) {
      ZORV_TRY(walkRestored(ctx, child, rel, false, journal, found));
      continue;
    }
    if (top && transientDataName(name)) continue;
    std::string member = std::string(kDataPrefix) + rel;
    auto recorded = journal.files.find(member);
    // Every file must be a journal member with a valid name; found collects the members seen for
    // the caller's missing-file check.
    if (recorded == journal.files.end() || !validStateName(member)) {
      return fail("unexpected restored state file");
    }
    // The digest is the evidence the swap rests on: a cancelled operation
    // must not cut it short into a mismatch.
    stateFile actual = ZORV_TRY(fileHashContext(Context::background(), child));
    if (actual != recorded->second) return fail("restored state file checksum mismatch");
    found.insert(member);
  }
  return ok();
}

// Mirrors source into destination one level at a time. Directories are created beneath the
// destination handle and files are written through beneath(). A failed lstat falls through to the
// "regular state staging file required" error.
Status copyLevel(const Context& ctx, const std::string& source, const fs::File& destination) {
  ZORV_TRY(ctx.err());
  fs::File dir = ZORV_TRY(fs::openDirectory(source));
  std::vector<std::string> names = ZORV_TRY(fs::readDirNames(dir));
  for (const std::string& name : names) {
    ZORV_TRY(ctx.err());
    std::string child = text::join(source, name);
    auto info = fs::lstatAt(dir, name);
    if (info && info->isSymlink()) return fail("symlink in verified state staging tree");
    if (info && info->isDir()) {
      fs::File made = ZORV_TRY(fs::makeDirectoryAt(destination, name, kPrivateDirectory));
      ZORV_TRY(copyLevel(ctx, child, made));
      continue;
    }
    if (!info || !info->isRegular()) return fail("regular state staging file required");
    auto opened = fs::openRegular(child, O_RDONLY | O_CLOEXEC);
    if (!opened) return fail("regular state staging file required");
    io::FdReader raw(opened->fd(), child);
    io::ContextReader reader = io::contextReader(ctx, raw);
    // The size passed is the one lstat reported before the open.
    ZORV_TRY(writeNewFile(beneath(destination, name), reader, info->size, 0600));
  }
  return ok();
}

// Opens a new SQLite archive in the staged tree, brings it to the schema,
// imports the archive's rows and proves them against the recorded digests;
// the write-ahead log is folded back into the file before it is closed, so
// the tree handed over holds the database whole. The database and its side
// files are named through the staged directory's handle: the staged tree
// sits in a directory the backend account owns, which could swap the tree's
// name for a link.
Status buildRestoredDatabase(const Context& ctx, const fs::File& staged,
                             const verifiedRestoreSource& source) {
  // The database path goes through the staged handle, for the reason given above.
  database::DB db = ZORV_TRY(database::OpenSQLite(beneath(staged, "archive.sqlite"), true));
  auto build = [&]() -> Status {
    ZORV_TRY(database::Migrate(ctx, db));
    fs::File dump =
        ZORV_TRY(fs::openRegular(text::join(source.directory, "database.gz"), O_RDONLY | O_CLOEXEC));
    io::FdReader raw(dump.fd(), dump.name());
    ZORV_TRY(database::Import(ctx, db, raw));
    std::vector<database::TableDigest> digests = ZORV_TRY(database::Fingerprint(ctx, db));
    ZORV_TRY(database::Compare(source.tables, digests));
    std::unique_ptr<database::Rows> rows = ZORV_TRY(db.query(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"));
    bool any = ZORV_TRY(rows->next());
    const auto* busy =
        any && !rows->row().empty() ? std::get_if<std::int64_t>(&rows->row().front()) : nullptr;
    // A missing row, an empty row or a non-integer first column counts as busy, so the restore
    // fails rather than hand over a database with an unmerged log.
    bool idle = busy != nullptr && *busy == 0;
    ZORV_TRY(rows->close());
    if (!idle) return fail("restored SQLite checkpoint busy");
    return ok();
  };
  // On any failure the database is closed before the error is returned; on success it is closed
  // normally.
  if (Status st = build(); !st) return fail(closedFirst(st, db));
  db.close();
  return ok();
}

// The restored environment: the archive's settings, its SQLite file named
// where the restored tree will be, and the host-control settings of this
// enrollment rather than the archived ones.
Result<BackendEnvironment> restoredEnvironment(const Config& config, const verifiedRestoreSource& source) {
  BackendEnvironment archived =
      ZORV_TRY(readEnvironmentFile(text::join(source.directory, "private-environment.json")));
  // Only an archive that names a SQLite file gets it rewritten. The new value is the final data
  // path, not the staged one, because the staged tree is moved there.
  if (archived.contains("ZORV_GO_SQLITE_FILE")) {
    archived["ZORV_GO_SQLITE_FILE"] = text::join(config.runtimeDataRoot, "data/archive.sqlite");
  }
  return restoredHostControlEnvironment(archived, config);
}

stateRestoreJournal journalFor(const Config& config, std::string id, const Snapshot& snapshot,
                               const verifiedRestoreSource& source) {
  // formatVersion 2 is the only version loadStateRestore accepts.
  return stateRestoreJournal{.formatVersion = 2,
                             .identity = config.identity,
                             .id = std::move(id),
                             .snapshot = snapshot,
                             .phase = std::string(kPhasePrepared),
                             .tables = source.tables,
                             .files = source.files,
                             .storageProvider = source.storageProvider};
}

// Whether the journal on disk is known not to be restore id's: none, or
// another restore's. A journal that cannot be read may be this one.
bool journalAbsent(const Config& config, std::string_view id) {
  Result<std::optional<stateRestoreJournal>> onDisk = loadStateRestore(config);
  // A journal that fails to load returns false, so the caller keeps the tree rather than risk
  // removing one a journal names.
  return onDisk && (!*onDisk || (*onDisk)->id != id);
}

// Steps from the staged directory to the written journal; until the
// journal exists the staged directory is the restore's own to remove.
Status stageSQLite(const Context& ctx, const restoreScope& scope, const Snapshot& snapshot,
                   const verifiedRestoreSource& source) {
  // A fresh id for each attempt keeps the staged directory name and the journal id unique.
  std::string id = encoding::newUuid();
  std::string name = std::string(kStagedPrefix) + id;
  RestorePaths paths = pathsOf(scope.config, id);
  fs::File root = ZORV_TRY(fs::openDirectory(scope.config.runtimeDataRoot));
  fs::File staged = ZORV_TRY(fs::makeDirectoryAt(root, name, kPrivateDirectory));
  // The order matters. The tree is copied and the database built, then ownership is set and the
  // tree and its parent are flushed. Only then are the two environment files written, the previous
  // one holding the environment in force before the restore.
  auto stage = [&]() -> Status {
    ZORV_TRY(copyStateData(ctx, text::join(source.directory, "state/data"), staged));
    ZORV_TRY(buildRestoredDatabase(ctx, staged, source));
    ZORV_TRY(setStateOwnership(staged, scope.options, scope.config));
    ZORV_TRY(syncTreeAt(staged));
    ZORV_TRY(root.sync());
    BackendEnvironment restored = ZORV_TRY(restoredEnvironment(scope.config, source));
    ZORV_TRY(atomicJSON(paths.restoreEnvironment, restored, 0600, kBackendEnvironmentLimit));
    BackendEnvironment before =
        ZORV_TRY(loadBackendEnvironment(scope.options.PrivateEnvironment, scope.config));
    return atomicJSON(paths.previousEnvironment, before, 0600, kBackendEnvironmentLimit);
  };
  // The journal is built before staging but saved only after staging succeeds. Until then no
  // journal names the staged tree.
  stateRestoreJournal journal = journalFor(scope.config, id, snapshot, source);
  Status staging = stage();
  // Staging failed before any journal existed, so the half-built tree is removed here.
  if (!staging) {
    (void)fs::removeTreeAt(root, name);
    return staging;
  }
  if (Status saved = saveRestore(scope, journal, kPhasePrepared); !saved) {
    // The save can fail after its rename, on the directory flush: then the
    // journal names this tree, and removing it would leave a journal that
    // no recovery can finish.
    if (journalAbsent(scope.config, id)) (void)fs::removeTreeAt(root, name);
    return saved;
  }
  // The restore continues in the same call from the prepared phase.
  return finishRestore(ctx, scope, journal);
}

Status movePhase(const Config& config, const std::string& from, const std::string& to) {
  // renameNoReplace fails if the target exists, so a move never overwrites a tree; the parent is
  // then flushed so the rename is durable before the next journal save.
  if (Status st = fs::renameNoReplace(from, to); !st) {
    return fail(Error::sysRename(st.error().sysErrno(), from, to));
  }
  return syncDirectory(config.runtimeDataRoot);
}

Status installRestoredEnvironment(const Config& config, const RestorePaths& paths) {
  // The file is validated again because this step may run in a later recovery, reading what
  // staging wrote.
  BackendEnvironment restored = ZORV_TRY(readEnvironmentFile(paths.restoreEnvironment));
  ZORV_TRY(validateBackendEnvironment(restored));
  return atomicJSON(text::join(config.stateRoot, "data/backend-environment.json"), restored, 0600,
                    kBackendEnvironmentLimit);
}

}  // namespace

Result<std::optional<stateRestoreJournal>> loadStateRestore(const Config& config) {
  Result<std::string> bytes = readBoundedFile(journalPath(config), kStateRestoreLimit);
  if (!bytes) {
    // A missing journal means no restore is pending; any other read error is returned.
    if (bytes.error().isNotFound()) return std::optional<stateRestoreJournal>();
    return fail(bytes.error());
  }
  stateRestoreJournal j;
  ZORV_TRY(strictJSON(*bytes, j));
  // Every field is checked against this configuration, and the file map must hold between 2 and
  // 4096 entries. Otherwise the whole journal is refused rather than partly trusted.
  if (j.formatVersion != 2 || j.identity != config.identity || !wirepatterns::validUUID(j.id) ||
      !wirepatterns::validUUID(j.snapshot.id) || !lowerHex64(j.snapshot.sha256) ||
      j.snapshot.schemaVersion != 1 || !database::ValidateDigests(j.tables) || j.files.size() < 2 ||
      j.files.size() > 4096) {
    return fail("state restore journal scope/schema invalid");
  }
  // An empty provider means SQLite; "mysql" is the only other value accepted.
  if (!j.storageProvider.empty() && j.storageProvider != "mysql") {
    return fail("unsupported restore journal provider");
  }
  if (!knownPhase(j.phase)) return fail("state restore journal phase invalid");
  return std::optional<stateRestoreJournal>(std::move(j));
}

Status stateRestoreComplete(const Config& config) {
  std::optional<stateRestoreJournal> journal = ZORV_TRY(loadStateRestore(config));
  // Startup may proceed only with no journal or a complete one, and with no MySQL workspace left.
  if (journal && journal->phase != kPhaseComplete) {
    return fail("state restore interrupted; explicit recovery required before Runtime startup");
  }
  std::optional<mysqlRestoreWorkspace> workspace = ZORV_TRY(loadMySQLWorkspace(config));
  if (workspace) return fail("MySQL restore workspace pending; explicit recovery required");
  return ok();
}

Status saveRestore(const restoreScope& scope, stateRestoreJournal& journal, std::string_view phase) {
  // The phase is set on the caller's journal before writing, so finishRestore's next phase test
  // sees the advance.
  journal.phase = std::string(phase);
  ZORV_TRY(scope.write(journalPath(scope.config), json::encode(journal, true), 0600, kStateRestoreLimit));
  reached(phase);
  return ok();
}

Result<bool> regularDirectory(std::string_view path) {
  // lstat does not follow a link. A link where a state directory belongs is an error, while an
  // absent one gives false.
  Result<fs::FileInfo> info = fs::lstat(path);
  if (!info) {
    if (info.error().isNotFound()) return false;
    return fail(info.error());
  }
  if (!info->isDir()) return fail("state directory is not a real directory");
  return true;
}

Status copyStateData(const Context& ctx, std::string_view source, const fs::File& destination) {
  Result<fs::FileInfo> top = fs::lstat(source);
  // An archive without a state/data tree stages nothing here, and the restore proceeds with only
  // the database.
  if (!top && top.error().isNotFound()) return ok();
  if (top && top->isSymlink()) return fail("symlink in verified state staging tree");
  if (!top || !top->isDir()) return fail("regular state staging file required");
  return copyLevel(ctx, std::string(source), destination);
}

Status verifyRestoredTree(const Context& ctx, const restoreScope& scope, const stateRestoreJournal& journal,
                          std::string_view directory) {
  std::set<std::string> found;
  ZORV_TRY(walkRestored(ctx, std::string(directory), "", true, journal, found));
  for (const auto& [member, recorded] : journal.files) {
    // These two members come from the archive itself and never appear in the restored tree.
    if (member == "database.gz" || member == "private-environment.json") continue;
    if (!found.contains(member)) return fail("restored state file missing");
  }
  if (journal.storageProvider == "mysql") {
    // For MySQL the fingerprint is taken from the staged MySQL database named by this restore's
    // environment, not from a file in the tree.
    BackendEnvironment staged = ZORV_TRY(mysqlRestoreEnvironment(scope, journal.id));
    database::DB db = ZORV_TRY(openStateDatabase(ctx, staged, scope.config));
    return compareDatabase(ctx, db, journal.tables);
  }
  database::DB db = ZORV_TRY(database::OpenSQLite(text::join(directory, "archive.sqlite"), false));
  return compareDatabase(ctx, db, journal.tables);
}

Status finishRestore(const Context& ctx, const restoreScope& scope, stateRestoreJournal& journal) {
  RestorePaths p = pathsOf(scope.config, journal.id);
  // Each block tests the phase that the previous block's saveRestore just set, so one call runs
  // from any recorded phase through to complete.
  if (journal.phase == kPhasePrepared) {
    ZORV_TRY(verifyRestoredTree(ctx, scope, journal, p.staged));
    bool data = ZORV_TRY(regularDirectory(p.data));
    bool previous = ZORV_TRY(regularDirectory(p.previous));
    // Exactly one of data and previous may exist. If data is present it is moved aside; if only
    // previous exists, an earlier run's rename already happened and just the flush and journal
    // save remain. Both or neither is refused.
    if (data == previous) return fail("ambiguous prepared restore state; Runtime remains stopped");
    if (data)
      ZORV_TRY(movePhase(scope.config, p.data, p.previous));
    else
      ZORV_TRY(syncDirectory(scope.config.runtimeDataRoot));
    ZORV_TRY(saveRestore(scope, journal, kPhaseOldMoved));
  }
  if (journal.phase == kPhaseOldMoved) {
    bool data = ZORV_TRY(regularDirectory(p.data));
    bool staged = ZORV_TRY(regularDirectory(p.staged));
    // Exactly one of data and staged holds the new tree; whichever it is gets verified before the
    // move or the re-save.
    if (data == staged) return fail("ambiguous restoring data state; Runtime remains stopped");
    ZORV_TRY(verifyRestoredTree(ctx, scope, journal, staged ? p.staged : p.data));
    if (staged)
      ZORV_TRY(movePhase(scope.config, p.staged, p.data));
    else
      ZORV_TRY(syncDirectory(scope.config.runtimeDataRoot));
    ZORV_TRY(saveRestore(scope, journal, kPhaseNewMoved));
  }
  if (journal.phase == kPhaseNewMoved) {
    // The tree is verified once more in its final place before the environment is installed and
    // the restore marked complete.
    ZORV_TRY(verifyRestoredTree(ctx, scope, journal, p.data));
    ZORV_TRY(installRestoredEnvironment(scope.config, p));
    ZORV_TRY(saveRestore(scope, journal, kPhaseComplete));
    // The MySQL workspace is released only after the journal reads complete.
    if (journal.storageProvider == "mysql") ZORV_TRY(completeMySQLWorkspace(scope.config, journal.id));
  }
  return ok();
}

Status checkRestoreJournalBound(const Config& config, const verifiedRestoreSource& source,
                                const Snapshot& snapshot) {
  // Every restore id has the canonical length, so a stand-in gives the
  // journal's final size.
  stateRestoreJournal longest = journalFor(config, std::string(36, '0'), snapshot, source);
  longest.phase = std::string(kPhaseOldMoved);
  if (json::encode(longest, true).size() >= kStateRestoreLimit) {
    return fail(text::base(journalPath(config)) + " exceeds its read limit");
  }
  return ok();
}

Status removeRestoreLeftovers(const Config& config) {
  fs::File root = ZORV_TRY(fs::openDirectory(config.runtimeDataRoot));
  std::vector<std::string> names = ZORV_TRY(fs::readDirNames(root));
  bool removed = false;
  for (const std::string& name : names) {
    if (!name.starts_with(kStagedPrefix)) continue;
    ZORV_TRY(fs::removeTreeAt(root, name));
    removed = true;
  }
  // The parent is flushed only when something was removed.
  if (removed) ZORV_TRY(root.sync());
  return ok();
}

Status restoreVerified(const Context& ctx, const restoreScope& scope, const Snapshot& snapshot,
                       const verifiedRestoreSource& source) {
  BackendEnvironment current =
      ZORV_TRY(loadBackendEnvironment(scope.options.PrivateEnvironment, scope.config));
  // An archive without a provider is a SQLite one; it must match the current environment's
  // provider.
  std::string archived = source.storageProvider.empty() ? "sqlite" : source.storageProvider;
  if (archived != databaseProvider(current))
    return fail("cross-provider restore requires an explicit migration");
  if (archived == "mysql") return restoreMySQL(ctx, scope, snapshot, current, source);
  return stageSQLite(ctx, scope, snapshot, source);
}

Status recoverRestoreLocked(const Context& ctx, const restoreScope& scope) {
  std::optional<stateRestoreJournal> journal = ZORV_TRY(loadStateRestore(scope.config));
  // With no journal, or a complete one, only a pending MySQL workspace can remain to recover.
  if (!journal || journal->phase == kPhaseComplete) return recoverMySQLWorkspace(ctx, scope, journal);
  bool data = ZORV_TRY(regularDirectory(text::join(scope.config.runtimeDataRoot, "data")));
  // Between the swap's two renames there is no data directory, and with it
  // no lock file: nothing can run then, and the swap goes on without it.
  std::optional<std::function<void()>> unlock =
      ZORV_TRY(openRestoreStateOwnerLock(scope.options, data, scope.config));
  Status finished = finishRestore(ctx, scope, *journal);
  if (unlock) (*unlock)();
  return finished;
}

Status SQLiteState::Restore(const Context& ctx, const manager::Snapshot& snapshot) {
  // The operation lock is taken first and the owner lock inside it; both are released in reverse
  // order on every path.
  std::function<void()> unlock = ZORV_TRY(operationLock());
  auto run = [&]() -> Status {
    ZORV_TRY(manager::stateRestoreComplete(config()));
    std::function<void()> releaseOwner = ZORV_TRY(ownerLock());
    auto owned = [&]() -> Status {
      // No journal owns a staged tree once the gate passed: whatever is
      // left is a restore's that never reached its journal.
      ZORV_TRY(removeRestoreLeftovers(config()));
      VerifiedSnapshot verified = ZORV_TRY(verify(ctx, *this, snapshot));
      reached("verified");
      verifiedRestoreSource source{.directory = verified.dir,
                                   .tables = verified.manifest.tables,
                                   .files = verified.manifest.files,
                                   .storageProvider = verified.manifest.storageProvider};
      // The journal bound is checked before restoreVerified, and a failure there skips the
      // restore.
      Status done = checkRestoreJournalBound(config(), source, snapshot);
      if (done) done = restoreVerified(ctx, restoreScope{config(), options(), writer()}, snapshot, source);
      // The verified copy is removed whether or not the restore succeeded. A restore error takes
      // precedence over a removal error.
      Status removed = fs::removeAll(verified.dir);
      return done ? removed : done;
    };
    Status result = owned();
    releaseOwner();
    return result;
  };
  Status result = run();
  unlock();
  return result;
}

namespace detail {
void setRestoreStepHook(std::function<void(std::string_view)> hook) { restoreStepHook() = std::move(hook); }
}  // namespace detail

Status SQLiteState::stateRestoreComplete() { return manager::stateRestoreComplete(config()); }

Status SQLiteState::RecoverRestore(const Context& ctx) {
  std::function<void()> unlock = ZORV_TRY(operationLock());
  // Only the operation lock is taken here; recoverRestoreLocked takes the owner lock itself when
  // the journal is unfinished.
  Status recovered = recoverRestoreLocked(ctx, restoreScope{config(), options(), writer()});
  unlock();
  return recovered;
}

}  // namespace zorv::manager
