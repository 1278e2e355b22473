#include "runtime/manager/state/initialization.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "core/database/schema.hpp"
#include "core/database/sql.hpp"
#include "core/database/sqlite.hpp"
#include "core/runtimecatalog/catalog.hpp"
#include "core/security/mysql.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/payload.hpp"
#include "runtime/manager/releases/project_features.hpp"
#include "runtime/manager/state/state_mysql.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "runtime/manager/state/state_unix.hpp"
#include "runtime/manager/supervision/environment.hpp"

namespace zorv::manager {

namespace {

using managerwire::InitializationStatus;
using managerwire::ManagerInitialization;

constexpr std::string_view kFeature = "runtime-initialization-v1";
constexpr std::size_t kMaxBuildReportBytes = 1048576;
constexpr std::size_t kMinAuthSecretBytes = 32;
// The archive with the two side files the engine keeps beside it in WAL
// mode; all three must stay readable by the backend that owns the archive.
constexpr std::array<std::string_view, 3> kArchiveFiles = {"archive.sqlite", "archive.sqlite-wal",
                                                           "archive.sqlite-shm"};

// The staged release as the request names it, with the catalogue its
// compiler placed in the build report.
struct stagedRelease {
  Release release;
  runtimecatalog::Catalog catalog;
};

// Everything the archive steps work with, fixed before the archive is
// touched.
struct archiveScope {
  const ManagerInitialization& request;
  PlainStateController& state;
  const BackendEnvironment& environment;
  const runtimecatalog::Catalog& catalog;
  std::string panelId;
  time::Instant now;
};

bool initializing(const ManagerInitialization& request) { return request.action == "initialize"; }

// Initialization belongs to a device that has never selected a project:
// afterwards the archive holds a project's data and only a replacement may
// touch it.
Status requireProjectFree(const Manager& manager) {
  JournalResult read = manager.readJournal();
  const Journal& j = read.journal;
  if (!read.status || j.phase != "inactive" || j.current || j.previous || j.candidate) {
    return fail("first Runtime initialization requires an inactive project-free Manager");
  }
  auto pointer = fs::lstat(manager.pointerPath());
  if (pointer || !pointer.error().isNotFound()) {
    return fail("first Runtime initialization cannot replace a selected project");
  }
  return ok();
}

Error compilerRequired(std::optional<Error> cause) {
  return Error::operation("runtime_initialization_compiler_required",
                          "Compilare con un compilatore che supporta la prima configurazione Runtime.",
                          std::move(cause));
}

Result<runtimecatalog::Catalog> readInitializationCatalog(const Manager& manager, const Release& release) {
  auto bytes =
      readBoundedFile(text::join(text::join(manager.config.releaseRoot, release.name), "build-report.json"),
                      kMaxBuildReportBytes);
  if (!bytes) return fail(compilerRequired(bytes.error()));
  BuildReport report;
  if (!strictJSON(*bytes, report) || !report.initialization || !report.initialization->Validate()) {
    return fail(compilerRequired(std::nullopt));
  }
  return std::move(*report.initialization);
}

Result<stagedRelease> validateStaged(const Context& ctx, const Manager& manager,
                                     const ManagerInitialization& request) {
  Release release = ZORV_TRY(manager.validateRelease(ctx, request.releaseName));
  if (release.manifest.buildId != request.buildId || release.manifestSha256 != request.manifestSha256 ||
      !release.manifest.runtime) {
    return fail("initialization selection differs from the signed staged release");
  }
  runtimecatalog::Catalog catalog = ZORV_TRY(readInitializationCatalog(manager, release));
  ZORV_TRY(requireProjectFeatures({std::string(kFeature)}, release.manifest.runtime->requiredFeatures()));
  return stagedRelease{.release = std::move(release), .catalog = std::move(catalog)};
}

// Only the plain controller reaches the archive and the private settings;
// a wrapper, or a controller of another enrollment, would initialize
// someone else's data.
Result<std::shared_ptr<PlainStateController>> enrolledController(const Manager& manager) {
  auto plain = std::dynamic_pointer_cast<PlainStateController>(manager.state);
  if (plain) {
    const Config& own = plain->config();
    const Config& want = manager.config;
    if (own.identity.projectId == want.identity.projectId &&
        own.identity.profileId == want.identity.profileId && own.stateRoot == want.stateRoot &&
        own.runtimeDataRoot == want.runtimeDataRoot) {
      return plain;
    }
  }
  return fail("enrolled SQL archive controller required");
}

Result<BackendEnvironment> authorizationEnvironment(PlainStateController& state) {
  auto environment = loadBackendEnvironment(state.privateEnvironment(), state.config());
  if (environment) {
    auto secret = environment->find("ZORV_GO_AUTH_SECRET");
    if (secret != environment->end() && secret->second.size() >= kMinAuthSecretBytes) return environment;
  }
  return fail("enrolled private Runtime authorization settings required");
}

Result<std::int64_t> countOne(const Context& ctx, database::Queryer& db, std::string_view sql) {
  std::vector<database::Value> row = ZORV_TRY(database::queryRow(ctx, db, sql));
  if (row.empty()) return fail("empty count");
  return database::cellInt64(row.front());
}

// An archive without the schema is taken only when it holds no table at
// all: anything else is someone's data, or a migration that stopped half
// way.
Status requireNoTables(const Context& ctx, database::DB& db) {
  auto count = countOne(
      ctx, db,
      db.isSQLite() ? "SELECT COUNT(*) FROM sqlite_schema WHERE type='table' AND substr(name,1,7)<>'sqlite_'"
                    : "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE()");
  if (!count || *count != 0) return fail("existing archive schema is not an empty first-install database");
  return ok();
}

// Step through the schema's tables in their order, counting rows; the
// schema's own bookkeeping table is not one of them.
Status classifyRows(const Context& ctx, database::DB& db, bool stopAtRows, InitializationStatus& status) {
  database::SchemaDefinition definition = ZORV_TRY(database::Definition());
  for (const database::Statement& table : definition.statements) {
    std::string sql = "SELECT COUNT(*) FROM " + database::identifierList(std::span(&table.table, 1));
    std::int64_t rows = ZORV_TRY(countOne(ctx, db, sql));
    if (rows == 0) continue;
    if (table.table == "auth_users") {
      status.state = "initialized";
    } else if (status.state != "initialized") {
      status.state = "nonempty";
    }
    if (stopAtRows) return fail("authorization archive is not empty; existing accounts must not be replaced");
  }
  return ok();
}

Result<InitializationStatus> runOnArchive(const Context& ctx, database::DB& db, const archiveScope& scope,
                                          InitializationStatus status) {
  const bool create = initializing(scope.request);
  if (!database::Check(ctx, db)) {
    ZORV_TRY(requireNoTables(ctx, db));
    if (!create) return status;
    ZORV_TRY(database::Migrate(ctx, db));
  }
  ZORV_TRY(classifyRows(ctx, db, create, status));
  if (!create) return status;
  const std::string& secret = scope.environment.at("ZORV_GO_AUTH_SECRET");
  security::MySQL store{.DB = db, .Secret = {secret.begin(), secret.end()}, .PersistShadows = true};
  status.result = ZORV_TRY(store.InitializeRuntimeAuthorization(
      ctx, scope.panelId, scope.request.panelName, *scope.request.administrator, scope.catalog, scope.now));
  status.state = "initialized";
  return status;
}

// The archive of the enrollment's provider; for "status" a missing SQLite
// archive is no error and nothing is created.
Result<std::optional<database::DB>> openArchive(const Context& ctx, const archiveScope& scope,
                                                std::string_view provider) {
  if (provider == "mysql") return scope.state.openStateDatabase(ctx, scope.environment);
  std::string path = ZORV_TRY(stateSQLitePath(scope.environment, scope.state.config()));
  auto seen = fs::lstat(path);
  if (seen) return scope.state.openStateDatabase(ctx, scope.environment);
  if (!seen.error().isNotFound()) return fail(seen.error());
  if (!initializing(scope.request)) return std::optional<database::DB>();
  return database::OpenSQLite(path, true);
}

// The Manager runs as root and the engine may have made the archive's
// files as root; the backend, which owns the archive, must still open them.
// They lie in a directory the backend account writes, so each is handed
// over through the directory's handle, never through a link.
Status handOverArchive(PlainStateController& state) {
  const Config& config = state.config();
  return setStateEntriesOwnership(text::join(config.runtimeDataRoot, "data"), kArchiveFiles,
                                  state.backendAccount(), config);
}

Result<InitializationStatus> onArchive(const Context& ctx, const archiveScope& scope,
                                       InitializationStatus status) {
  const bool handOver = initializing(scope.request) && status.storageProvider == "sqlite";
  auto opened = openArchive(ctx, scope, status.storageProvider);
  Result<InitializationStatus> out = status;
  if (!opened) {
    out = fail(opened.error());
  } else if (*opened) {
    out = runOnArchive(ctx, **opened, scope, std::move(status));
    (*opened)->close();
  }
  if (handOver) {
    Status handed = handOverArchive(scope.state);
    if (out && !handed) return fail(handed.error());
  }
  return out;
}

}  // namespace

Result<InitializationStatus> InitializeRuntime(const Context& ctx, const Manager& manager,
                                               const ManagerInitialization& request) {
  ZORV_TRY(request.Validate());
  ReleaseOnExit activation(ZORV_TRY(manager.locked()));
  ZORV_TRY(requireProjectFree(manager));
  stagedRelease staged = ZORV_TRY(validateStaged(ctx, manager, request));
  std::shared_ptr<PlainStateController> state = ZORV_TRY(enrolledController(manager));

  ReleaseOnExit operation(ZORV_TRY(state->operationLock()));
  ZORV_TRY(state->stateRestoreComplete());
  ReleaseOnExit owner(ZORV_TRY(state->ownerLock()));

  BackendEnvironment environment = ZORV_TRY(authorizationEnvironment(*state));
  const std::string provider(databaseProvider(environment));
  if (provider != staged.release.manifest.runtime->storageProvider) {
    return fail("initialization provider differs from signed project and enrollment");
  }

  InitializationStatus status{.feature = std::string(kFeature),
                              .releaseName = staged.release.name,
                              .buildId = request.buildId,
                              .manifestSha256 = request.manifestSha256,
                              .state = "uninitialized",
                              .storageProvider = provider,
                              .servicesStarted = false,
                              .plcContacted = false,
                              .result = std::nullopt};
  const archiveScope scope{.request = request,
                           .state = *state,
                           .environment = environment,
                           .catalog = staged.catalog,
                           .panelId = manager.config.identity.profileId,
                           .now = manager.now()};
  return onArchive(ctx, scope, std::move(status));
}

}  // namespace zorv::manager
