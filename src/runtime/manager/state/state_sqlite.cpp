/*
 * Implements the state controller's construction checks and the helpers it relies on: which
 * database provider a backend environment names, which archive member names are allowed, and how a
 * state file is sized and hashed without following links or blocking on pipes. ValidateChange
 * calls the migration gate, reloads the backend environment, matches the provider and schema
 * contracts, calls the history-reader gate, then opens the state database to check its history
 * schema and closes it whatever the result. Prepare runs ValidateChange and hands over to the
 * history-mapping gate only on success.
 */
#include "runtime/manager/state/state_sqlite.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <optional>

#include "base/crypto/hash.hpp"
#include "base/crypto/hash_pipeline.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "base/time/clock.hpp"
#include "core/database/history.hpp"
#include "core/database/sql.hpp"
#include "core/security/mysql.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/state/history_mapping.hpp"
#include "runtime/manager/state/initial_owner.hpp"
#include "runtime/manager/state/migration_gate.hpp"
#include "runtime/manager/state/state_mysql.hpp"
#include "runtime/manager/state/state_workspace.hpp"
#include "runtime/manager/supervision/backend_account_unix.hpp"
#include "runtime/manager/supervision/environment.hpp"

namespace zorv::manager {

namespace {

// Both bounds are inclusive byte counts: 16 and 4096 pass, 15 and 4097 are refused.
constexpr std::size_t kMinPassphrase = 16;
constexpr std::size_t kMaxPassphrase = 4096;
// Its length is stripped in validStateName to get the path relative to the data tree.
constexpr std::string_view kDataPrefix = "state/data/";

// Forwards each gate to the manager function of the same name; only the migration gate needs the
// host.
class ProductionStateNeighbours final : public StateNeighbours {
 public:
  explicit ProductionStateNeighbours(InitialOwnerHost host) : host_(std::move(host)) {}
  Status validateMigrationChange(const Context& ctx, const Config& config,
                                 const Release& candidate) override {
    return manager::validateMigrationChange(ctx, config, candidate, host_);
  }
  Status requireHistoryReader(const Context& ctx, const BackendEnvironment& environment, const Config& config,
                              const Release& release) override {
    return manager::requireHistoryReader(ctx, environment, config, release);
  }
  PrepareResult prepareHistoryMappings(const Context& ctx, SQLiteState& state, const Release* current,
                                       const Snapshot& snapshot, const Release& candidate) override {
    return manager::prepareHistoryMappings(ctx, state, current, snapshot, candidate);
  }

 private:
  InitialOwnerHost host_;
};

// A contract the state can live under: the environment's provider and the
// one schema this Manager knows.
bool matchingContract(const Release& release, std::string_view provider) {
  // A release with no runtime contract never matches, and 1 is the only schema version accepted.
  const std::optional<RuntimeContract>& contract = release.manifest.runtime;
  return contract && contract->storageProvider == provider && contract->schemaVersion == 1;
}

// One message for links, FIFOs, directories, devices and ELOOP alike, so callers cannot tell them
// apart.
Error notRegular() { return Error::msg("state entry must be regular, never link/device/socket"); }

}  // namespace

// The host is copied into each new gate set, so separate calls share no state.
std::shared_ptr<StateNeighbours> productionStateNeighbours(const InitialOwnerHost& host) {
  return std::make_shared<ProductionStateNeighbours>(host);
}

std::string_view databaseProvider(const BackendEnvironment& environment) {
  auto url = environment.find("ZORV_GO_DATABASE_URL");
  // A key that is present but empty counts as absent, so it gives "sqlite".
  return url != environment.end() && !url->second.empty() ? "mysql" : "sqlite";
}

bool transientDataName(std::string_view name) {
  // The database's side files go with it: a journal restored beside a
  // database that is created anew would be taken for a hot journal and
  // rolled into it.
  static constexpr std::array<std::string_view, 9> kTransient = {
      "app.lock",           "launcher.lock",      "archive.sqlite",
      "archive.sqlite-shm", "archive.sqlite-wal", "archive.sqlite-journal",
      "runtime-owner.lock", "stop-request.json",  "restart-request.json",
  };
  // Only exact whole-name matches count, so a relative path such as "sub/app.lock" is not
  // transient.
  for (std::string_view t : kTransient) {
    if (t == name) return true;
  }
  return false;
}

bool validStateName(std::string_view name) {
  // The two fixed members are accepted before any prefix check; "database.gz/x" fails the prefix
  // test below.
  if (name == "database.gz" || name == "private-environment.json") return true;
  // A backslash anywhere refuses the name before any segment is tested.
  if (!name.starts_with(kDataPrefix) || name.find('\\') != std::string_view::npos) return false;
  // Every segment an identifier leaves no room for empty, "." or ".."
  // segments, so the name is also already clean.
  std::string_view rest = name;
  std::string_view last;
  // The walk starts at the very beginning, so "state" and "data" are matched too. For
  // "state/data/a//b" the fourth segment is empty and fails, and for "state/data/" the last
  // segment is empty.
  for (;;) {
    std::size_t slash = rest.find('/');
    last = rest.substr(0, slash);
    if (!identifierPattern.matches(last)) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The transient test takes the whole relative path, so only top-level side files are refused.
  // The inventory test takes the last segment, so it applies at any depth.
  std::string_view data = name.substr(kDataPrefix.size());
  return !transientDataName(data) && last != "runtime-inventory.json";
}

Result<stateFile> fileHashContext(const Context& ctx, std::string_view path,
                                  crypto::Sha256Pipeline* pipeline) {
  // lstat does not follow links, so a link or a FIFO is refused here, before any open could block.
  fs::FileInfo seen = ZORV_TRY(fs::lstat(path));
  if (!seen.isRegular()) return fail(notRegular());
  // The look and the open are two steps: whatever took the name meanwhile
  // must be neither followed nor waited on, and must be the file looked at.
  auto file = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!file) {
    // O_NOFOLLOW gives ELOOP if a link took the name after the lstat; that reads as not regular,
    // and other open errors pass through unchanged.
    if (file.error().sysErrno() == ELOOP) return fail(notRegular());
    return fail(file.error());
  }
  fs::FileInfo opened = ZORV_TRY(file->stat());
  // Matching device and inode ties the open descriptor to the entry that lstat examined. A
  // replacement made between the two steps is refused.
  if (!opened.isRegular() || opened.dev != seen.dev || opened.ino != seen.ino) return fail(notRegular());
  return fileHashContext(ctx, *file, kNoHashLimit, pipeline);
}

Result<stateFile> fileHashContext(const Context& ctx, const fs::File& file, std::uint64_t limit,
                                  crypto::Sha256Pipeline* pipeline) {
  io::FdReader raw(file.fd(), file.name());
  // Reading one byte past the limit exposes growth: with limit 100, a longer file stops at 101
  // bytes, and 101 > 100 tells the caller it outgrew the limit. kNoHashLimit is left as is,
  // because adding 1 to UINT64_MAX would wrap to 0.
  io::LimitReader bounded(raw, limit == kNoHashLimit ? limit : limit + 1);
  // Cancelling ctx stops the read with the context's error.
  io::ContextReader reader = io::contextReader(ctx, bounded);
  crypto::ReaderDigest hashed =
      ZORV_TRY(pipeline != nullptr ? pipeline->digest(reader) : crypto::sha256Reader(reader));
  return stateFile{.bytes = static_cast<json::Int>(hashed.size),
                   .sha256 = encoding::hexEncode(hashed.digest)};
}

Status checkSQLiteState(const SQLiteStateOptions& options, const Config& config,
                        const StateNeighbours* neighbours) {
  // Checked first, so a short passphrase is reported even when every later input is also broken.
  if (options.Passphrase.size() < kMinPassphrase || options.Passphrase.size() > kMaxPassphrase) {
    return fail("private portable backup passphrase required");
  }
  ZORV_TRY(Validate(config));
  ZORV_TRY(validateBackendEnvironment(options.PrivateEnvironment));
  ZORV_TRY(validateBackendAccount(options.UID, options.GID, config));
  // The neighbours are checked last, after the config, the environment and the account.
  if (neighbours == nullptr) return fail("trusted service/state controllers required");
  return ok();
}

// Documents are written with writeDocumentDurable unless a derived type replaces write_.
SQLiteState::SQLiteState(Config config, SQLiteStateOptions options,
                         std::shared_ptr<StateNeighbours> neighbours)
    : config_(std::move(config)),
      options_(std::move(options)),
      write_(writeDocumentDurable),
      neighbours_(std::move(neighbours)) {}

time::Instant SQLiteState::now() const { return time::systemClock().now(); }

// Takes no lock; each call reloads the environment, so it sees the state as it is now.
Status SQLiteState::ValidateChange(const Context& ctx, const Release* current, const Release& candidate) {
  // The migration gate runs before anything else is read; if it refuses, no other step runs.
  ZORV_TRY(neighbours_->validateMigrationChange(ctx, config_, candidate));
  BackendEnvironment environment = ZORV_TRY(loadBackendEnvironment(options_.PrivateEnvironment, config_));
  std::string_view provider = databaseProvider(environment);
  // The candidate is tested first: a missing contract, the wrong provider or schema 2 all give the
  // composition message.
  if (!matchingContract(candidate, provider)) {
    return fail(
        "explicit matching database provider and schema-1 composition required; unknown migrations "
        "refused");
  }
  // A null current means a first switch, with no earlier contract to compare.
  if (current != nullptr && !matchingContract(*current, provider)) {
    return fail("storage/schema transition needs its explicit migration procedure");
  }
  // Only the MySQL provider has URLs to check, including the Manager-only admin URL.
  if (provider == "mysql") ZORV_TRY(mysqlURLs(environment, options_.MySQLAdminURL));
  ZORV_TRY(neighbours_->requireHistoryReader(ctx, environment, config_, candidate));
  database::DB db = ZORV_TRY(openStateDatabase(ctx, environment));
  // The result is kept so that the database is closed before returning, whether the schema check
  // passed or refused.
  Status checked = database::CheckHistoryMigrationSchema(ctx, &db);
  db.close();
  return checked;
}

Status SQLiteState::ReplaceRuntimeProject(const Context& ctx, database::DB& db, std::string_view panelId,
                                          time::Instant now, const runtimecatalog::Catalog& catalog) {
  // A replacement signs nothing: the store needs no secret.
  security::MySQL store{.DB = db, .Secret = {}, .PersistShadows = false};
  return store.ReplaceRuntimeProject(ctx, panelId, now, catalog);
}

PrepareResult SQLiteState::Prepare(const Context& ctx, const Release* current, const Release& candidate,
                                   const manager::Snapshot& snapshot) {
  // A failed validation reports no change, so the history gate never runs.
  if (Status st = ValidateChange(ctx, current, candidate); !st) return {false, st};
  // Both fields of the gate's result are returned unchanged.
  return neighbours_->prepareHistoryMappings(ctx, *this, current, snapshot, candidate);
}

Status SQLiteState::RecoverBackupWorkspace() {
  // The operation lock is passed as a callback, so the workspace code takes it itself.
  return manager::RecoverBackupWorkspace(config_, [this] { return operationLock(); });
}

}  // namespace zorv::manager
