/*
 * Decides whether a release may start against the preserved state archive, and migrates the
 * archive's history schema from a verified backup. The opening helper opens the archive read-only:
 * from the MySQL URL, or from a SQLite file whose absence yields an empty result meaning no
 * archive. The require functions then compare the release manifest's runtime features with what
 * the archive demands, and one of them also checks the history schema. The prepare function takes
 * the operation lock and then the owner lock, opens the state database, and runs the backup-based
 * migration before closing it.
 */
#include "runtime/manager/state/history_mapping.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "core/database/history.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "runtime/manager/boot.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/install.hpp"
#include "runtime/manager/releases/project_features.hpp"
#include "runtime/manager/releases/project_replacement.hpp"
#include "runtime/manager/state/state_mysql.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "runtime/manager/state/state_verify.hpp"
#include "runtime/manager/supervision/environment.hpp"

namespace zorv::manager {

namespace {

// Error code shared by both refusals in requireReadyHistoryReader: an absent archive when the
// release needs the history schema, and a failing schema check.
constexpr std::string_view kMigrationRequired = "runtime_history_migration_required";

// Wraps a failure to open the archive for admission; nothing was written, so the message can state
// that no data changed.
Error readerUnconfirmed(Error cause) {
  return Error::operation("runtime_history_reader_unconfirmed",
                          "Impossibile verificare la compatibilita dello storico; nessun dato modificato.",
                          std::move(cause));
}

// Used when the archive's required runtime features are not covered by the release; the original
// error is kept as the cause.
Error upgradeRequired(Error cause) {
  return Error::operation("runtime_history_reader_upgrade_required",
                          "Lo storico conservato richiede un Runtime compatibile con i mapping delle unita. "
                          "Avvio o rollback rifiutato: dati e backup conservati.",
                          std::move(cause));
}

// True when the manifest lists at least one of the three features; a manifest listing only
// "history-mapping-v1" gives true, and an empty list gives false.
bool needsHistorySchema(const Release& release) {
  static constexpr std::array<std::string_view, 3> kFeatures = {
      "history-mapping-v1", "runtime-internal-variables-v1", "runtime-internal-composites-v1"};
  const std::vector<std::string> required = release.manifest.RuntimeFeatures();
  return std::ranges::any_of(required, [](const std::string& f) {
    return std::ranges::find(kFeatures, std::string_view(f)) != kFeatures.end();
  });
}

// The reader check on an open archive: what the release's contract lists
// must cover what the archive's data requires.
Status checkReader(const Context& ctx, database::DB& db, const Release& release) {
  const std::optional<RuntimeContract>& contract = release.manifest.runtime;
  // The catalog version is checked only when a contract exists; its error is returned as is, not
  // wrapped as an upgrade requirement.
  if (contract) ZORV_TRY(validateProjectFeatureCatalogVersion(&*contract));
  std::vector<std::string> supported = release.manifest.RuntimeFeatures();
  // Every failure here becomes upgradeRequired, whether the features fall short or the check
  // itself errors.
  if (Status st = database::CheckRuntimeFeatures(ctx, &db, supported); !st) {
    return fail(upgradeRequired(st.error()));
  }
  return ok();
}

// A retained boot of exactly this release on this device, by an operation
// the journal names, may find the archive it left without
// recipe_combinations.
bool retainedBootOf(const Context& ctx, const Config& config, const Release& release) {
  std::optional<retainedBootScope> scope = ctx.value<retainedBootContextKey>();
  // All fields must match; an empty operation ID disqualifies the scope even when everything else
  // matches.
  return scope && scope->Identity == config.identity && scope->StateRoot == config.stateRoot &&
         !scope->OperationID.empty() && scope->ReleaseName == release.name &&
         scope->ManifestSHA256 == release.manifestSha256;
}

// Steps 3 to 6 of the migration, on the open state database, under both
// state locks.
PrepareResult migrateOpened(const Context& ctx, SQLiteState& state, database::DB& db,
                            std::string_view provider, const Release* current, const Snapshot& snapshot) {
  // A failing migration-schema check stops the migration before anything is verified or changed,
  // and reports false.
  if (Status st = database::CheckHistoryMigrationSchema(ctx, &db); !st) return {false, st};
  // If the schema already passes the full check, there is nothing to migrate: the result is false
  // with success.
  if (database::Check(ctx, db)) return {false, ok()};
  // The snapshot's backup is verified before any data is touched; the verified copy is what the
  // migration reads.
  auto verified = verify(ctx, state, snapshot);
  if (!verified) return {false, fail(verified.error())};
  auto migrate = [&]() -> PrepareResult {
    const stateManifest& manifest = verified->manifest;
    // The expected owner is the current release's build id, or "initial" when no release is
    // current.
    std::string_view owner = current != nullptr ? std::string_view(current->manifest.buildId) : "initial";
    // A manifest with an empty provider is read as "sqlite", so older backups without the field
    // still match a SQLite archive.
    std::string_view recorded = manifest.storageProvider.empty() ? std::string_view("sqlite")
                                                                 : std::string_view(manifest.storageProvider);
    // Refuses a backup taken by another owner or provider; for example, a backup from build A
    // while build B is current.
    if (manifest.sourceBuildId != owner || recorded != provider) {
      return {false, fail("history migration backup differs from preserved owner/provider")};
    }
    // True only marks that a migration was attempted; its status can still carry a failure.
    return {true, database::MigrateHistoryFromVerifiedBackup(ctx, &db, manifest.tables)};
  };
  PrepareResult result = migrate();
  // The verified backup directory is removed whatever the outcome; a removal error replaces the
  // status only when the migration succeeded.
  Status removed = fs::removeAll(verified->dir);
  if (result.status && !removed) result.status = removed;
  return result;
}

}  // namespace

// An empty result means only that the SQLite file does not exist; the MySQL branch either opens a
// database or fails.
Result<std::optional<database::DB>> openHistoryAdmissionDatabase(const Context& ctx,
                                                                 const BackendEnvironment& environment,
                                                                 const Config& config) {
  if (databaseProvider(environment) == "mysql") {
    // A malformed URL fails here with the parser's error, before any connection is attempted.
    ZORV_TRY(parseStateMySQLURL(environment.at("ZORV_GO_DATABASE_URL")));
    // The opener's error may quote the URL: none of it is kept.
    auto db = openStateDatabase(ctx, environment, config);
    if (!db) return fail("preserved MySQL archive unavailable for reader admission");
    return std::optional<database::DB>(std::move(*db));
  }
  std::string path = ZORV_TRY(stateSQLitePath(environment, config));
  // Uses lstat, so a symlink at the path counts as present even when its target is missing.
  auto seen = fs::lstat(path);
  if (!seen) {
    // No file means no preserved archive: callers treat the empty result as nothing to check.
    if (seen.error().isNotFound()) return std::optional<database::DB>();
    return fail(seen.error());
  }
  // A context flag selects the held read-only opener; without the flag the plain opener is used.
  const bool held = ctx.value<heldHistoryArchiveContextKey>().value_or(false);
  database::DB db =
      ZORV_TRY(held ? database::OpenSQLiteReadOnlyHeld(path) : database::OpenSQLiteReadOnly(path));
  return std::optional<database::DB>(std::move(db));
}

Result<std::vector<std::string>> preservedHistoryRequirements(const Context& ctx,
                                                              const BackendEnvironment& environment,
                                                              const Config& config) {
  std::optional<database::DB> db = ZORV_TRY(openHistoryAdmissionDatabase(ctx, environment, config));
  // With no archive, nothing is required.
  if (!db) return std::vector<std::string>{};
  auto required = database::RequiredRuntimeFeatures(ctx, &*db);
  // The database is closed before returning, and the result is passed on as is, error included.
  db->close();
  return required;
}

Status requireHistoryReader(const Context& ctx, const BackendEnvironment& environment, const Config& config,
                            const Release& release) {
  auto opened = openHistoryAdmissionDatabase(ctx, environment, config);
  // Failing to open the archive is reported as an unconfirmed reader, not as an upgrade
  // requirement.
  if (!opened) return fail(readerUnconfirmed(opened.error()));
  // No archive means there is no data the release could misread.
  if (!*opened) return ok();
  Status checked = checkReader(ctx, **opened, release);
  (*opened)->close();
  return checked;
}

const PlainStateController* unwrapStateController(const StateController* state) {
  // Follows the chain of wrappers; a replacement whose plain controller is empty is skipped, and
  // the walk moves to the controller it wraps.
  for (; state != nullptr; state = wrappedStateController(state)) {
    if (const auto* plain = dynamic_cast<const PlainStateController*>(state)) return plain;
    // A replacement carries the plain controller it was built over.
    const auto* replacement = dynamic_cast<const replacementState*>(state);
    if (replacement != nullptr && replacement->plain()) return replacement->plain().get();
  }
  return nullptr;
}

Status requirePreservedHistoryReader(const Context& ctx, const Manager& manager, const Release& release) {
  const PlainStateController* plain = unwrapStateController(manager.state.get());
  // Without a plain controller, empty settings go to loadBackendEnvironment.
  BackendEnvironment settings = plain != nullptr ? plain->privateEnvironment() : BackendEnvironment{};
  BackendEnvironment environment = ZORV_TRY(loadBackendEnvironment(settings, manager.config));
  return requireHistoryReader(ctx, environment, manager.config, release);
}

Status requireReadyHistoryReader(const Context& ctx, const BackendEnvironment& environment,
                                 const Config& config, const Release& release) {
  // One opening serves both the reader check and the schema check.
  auto opened = openHistoryAdmissionDatabase(ctx, environment, config);
  if (!opened) return fail(readerUnconfirmed(opened.error()));
  std::optional<database::DB>& db = *opened;
  if (!db) {
    // An absent archive blocks only releases that need the history schema; they must first run the
    // explicit backup migration.
    if (!needsHistorySchema(release)) return ok();
    return fail(Error::operation(std::string(kMigrationRequired),
                                 "Preparare esplicitamente l'archivio con backup prima di avviare il Runtime "
                                 "con mapping dello storico."));
  }
  Status checked = checkReader(ctx, *db, release);
  // The schema is checked only after the reader check passed, and only for releases needing the
  // history schema.
  if (checked && needsHistorySchema(release)) {
    // A retained boot of this exact release gets the retained check, since its archive may lack
    // recipe_combinations.
    Status schema = retainedBootOf(ctx, config, release) ? database::CheckRetainedRuntimeSchema(ctx, *db)
                                                         : database::Check(ctx, *db);
    if (!schema) {
      // The schema error is kept as the cause of the migration-required refusal.
      checked = fail(Error::operation(std::string(kMigrationRequired),
                                      "Migrazione dello storico con backup richiesta; avvio rifiutato, dati "
                                      "conservati.",
                                      schema.error()));
    }
  }
  db->close();
  return checked;
}

PrepareResult prepareHistoryMappings(const Context& ctx, SQLiteState& state, const Release* current,
                                     const Snapshot& snapshot, const Release& candidate) {
  // Releases without history features skip migration entirely, without taking any lock.
  if (!needsHistorySchema(candidate)) return {false, ok()};
  // The operation lock comes before the owner lock; both ReleaseOnExit guards release them on
  // every return path.
  auto unlockOperation = state.operationLock();
  if (!unlockOperation) return {false, fail(unlockOperation.error())};
  ReleaseOnExit operation(*unlockOperation);
  auto unlockOwner = state.ownerLock();
  if (!unlockOwner) return {false, fail(unlockOwner.error())};
  ReleaseOnExit owner(*unlockOwner);
  // Refuses to migrate while a state restore is incomplete.
  if (Status st = state.stateRestoreComplete(); !st) return {false, st};
  auto environment = loadBackendEnvironment(state.privateEnvironment(), state.config());
  if (!environment) return {false, fail(environment.error())};
  auto db = state.openStateDatabase(ctx, *environment);
  if (!db) return {false, fail(db.error())};
  PrepareResult result = migrateOpened(ctx, state, *db, databaseProvider(*environment), current, snapshot);
  // The database is closed after the migration whatever its result.
  db->close();
  return result;
}

}  // namespace zorv::manager
