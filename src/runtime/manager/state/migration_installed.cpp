// The installed state of an initial migration: the inventory of the data
// tree and the checks that what is installed is what the migration
// verified.

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "core/database/sqlite.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/state/migration.hpp"
#include "runtime/manager/state/migration_copy.hpp"
#include "runtime/manager/state/state_archive.hpp"
#include "runtime/manager/state/state_online.hpp"
#include "runtime/manager/state/state_restore.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "runtime/manager/supervision/environment.hpp"

namespace zorv::manager {
namespace {

constexpr std::size_t kMaxFiles = 4096;
constexpr std::uint64_t kMaxBytes = 2'139'095'040;
constexpr std::string_view kLink = "link in migration state";
constexpr std::string_view kPkiPrefix = "opcua-pki/";

std::function<void(std::string_view)>& walkHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

Error notRegular() { return Error::msg("state entry must be regular, never link/device/socket"); }
Error exceeds() { return Error::msg("initial migration state exceeds limit"); }

// name beneath dir, never through a link: one swapped in since the look
// fails here, whatever it points at.
Result<fs::File> openEntry(const fs::File& dir, const std::string& name, int flags) {
  Result<fs::File> entry = fs::openAt(dir.fd(), name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (entry) return entry;
  const int e = entry.error().sysErrno();
  Result<fs::FileInfo> now = fs::lstatAt(dir, name);
  if (e == ELOOP || (now && now->isSymlink())) return fail(std::string(kLink));
  if (e == ENXIO || e == ENOTDIR) return fail(notRegular());
  return fail(entry.error());
}

// Size and digest of a file that must be regular, within what the
// inventory has room for; the size the handle shows refuses a huge (or
// sparse) file before a byte is read.
Result<stateFile> hashEntry(const Context& ctx, const fs::File& dir, const std::string& name,
                            std::size_t count, std::uint64_t& total) {
  fs::File file = ZORV_TRY(openEntry(dir, name, O_RDONLY));
  fs::FileInfo info = ZORV_TRY(file.stat());
  if (!info.isRegular()) return fail(notRegular());
  const std::uint64_t room = kMaxBytes - total;
  if (count >= kMaxFiles || info.size > room) return fail(exceeds());
  stateFile hashed = ZORV_TRY(fileHashContext(ctx, file, room));
  if (static_cast<std::uint64_t>(hashed.bytes) > room) return fail(exceeds());
  total += static_cast<std::uint64_t>(hashed.bytes);
  return hashed;
}

migrationInventory pkiSubset(const migrationInventory& files) {
  migrationInventory subset;
  for (const auto& [rel, file] : files) {
    if (rel.starts_with(kPkiPrefix)) subset.emplace(rel, file);
  }
  return subset;
}

Status installedBySnapshotRestore(const migrationJournal& journal, const Config& config) {
  std::optional<stateRestoreJournal> restore = ZORV_TRY(loadStateRestore(config));
  // A later restore replaces the migration's journal; once the migration is
  // complete its state stays verified by the digests alone.
  if (!journal.snapshot || !restore || restore->phase != kPhaseComplete ||
      (journal.phase != "complete" && restore->snapshot != *journal.snapshot)) {
    return fail("initial migration state installation is incomplete");
  }
  return ok();
}

}  // namespace

namespace detail {
void setMigrationWalkHook(std::function<void(std::string_view)> hook) { walkHook() = std::move(hook); }
}  // namespace detail

Result<migrationInventory> migrationFiles(const Context& ctx, const Config& config) {
  fs::Root data = ZORV_TRY(openDataDirectory(config, kLink));
  migrationInventory files;
  std::uint64_t total = 0;
  StateWalk walk = ZORV_TRY(StateWalk::open(data));
  while (true) {
    std::optional<StateWalkEntry> entry = ZORV_TRY(walk.next(ctx, kLink));
    if (!entry) break;
    const std::string& rel = entry->rel;
    if (walkHook()) walkHook()(rel);
    if (entry->info.isDir()) {
      fs::File dir = ZORV_TRY(openEntry(*entry->dir, entry->name, O_RDONLY | O_DIRECTORY));
      ZORV_TRY(walk.enter(fs::File(dir.release(), rel), rel));
      continue;
    }
    if (entry->atTop && transientDataName(entry->name)) continue;
    if (!validStateName("state/data/" + rel)) return fail("unexpected file in initial migration state");
    if (!entry->info.isRegular()) return fail(notRegular());
    stateFile hashed = ZORV_TRY(hashEntry(ctx, *entry->dir, entry->name, files.size(), total));
    files.emplace(rel, std::move(hashed));
  }
  return files;
}

Result<std::vector<database::TableDigest>> databaseTables(const Context& ctx, std::string_view path) {
  database::DB db = ZORV_TRY(database::OpenSQLite(path, false));
  Result<std::vector<database::TableDigest>> digests = database::Fingerprint(ctx, db);
  db.close();
  return digests;
}

std::string environmentSha256(const BackendEnvironment& environment) {
  return encoding::hexEncode(crypto::sha256(json::encode(environment)));
}

namespace {

// The database, environment and OPC UA checks; the data tree's inventory,
// when the last of them took it, is left in `walked` for the caller.
Status verifyDatabasePart(const Context& ctx, const migrationJournal& journal, const Config& config,
                          std::optional<Result<migrationInventory>>& walked) {
  ZORV_TRY(requireMigrationRecoveryCopy(journal));
  ZORV_TRY(installedBySnapshotRestore(journal, config));
  std::vector<database::TableDigest> tables =
      ZORV_TRY(databaseTables(ctx, text::join(config.runtimeDataRoot, "data/archive.sqlite")));
  if (!database::Compare(journal.tables, tables)) {
    return fail("installed SQLite differs from initial migration receipt");
  }
  BackendEnvironment environment = ZORV_TRY(loadBackendEnvironment({}, config));
  if (environmentSha256(environment) != journal.environmentSha256) {
    return fail("installed migration environment differs from enrollment");
  }
  if (journal.legacyPki) {
    walked = migrationFiles(ctx, config);
    if (!*walked) return fail(walked->error());
    migrationInventory prepared = pkiSubset(journal.preparedFiles);
    if (prepared.size() < 2 || prepared != pkiSubset(**walked)) {
      return fail("installed OPC UA identity/trust differs from verified migration");
    }
  }
  return ok();
}

}  // namespace

Status verifyInitialMigrationDatabase(const Context& ctx, const migrationJournal& journal,
                                      const Config& config) {
  std::optional<Result<migrationInventory>> walked;
  return verifyDatabasePart(ctx, journal, config, walked);
}

Status verifyInitialMigrationState(const Context& ctx, const migrationJournal& journal,
                                   const Config& config) {
  // The data tree is walked and hashed once, whichever check needs it first.
  std::optional<Result<migrationInventory>> walked;
  ZORV_TRY(verifyDatabasePart(ctx, journal, config, walked));
  if (!walked) walked = migrationFiles(ctx, config);
  if (!*walked || **walked != journal.preparedFiles) {
    return fail("installed migration files differ from verified prepared state");
  }
  return ok();
}

}  // namespace zorv::manager
