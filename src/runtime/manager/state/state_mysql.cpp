/*
 * Opens the Runtime's state database and restores archived state into MySQL through a shadow
 * schema. A restore reads the backend account and default collation from the live schema. It
 * records a workspace file before and after creating the shadow, grants the backend account on the
 * shadow, then fills and verifies the shadow through a restored environment. Next it stages data
 * files and both environments, and saves a prepared journal for finishRestore.
 * recoverMySQLWorkspace uses the same workspace and the same names to drop what an interrupted
 * restore left behind. Every MySQL connection opened here passes through one process-wide
 * connector wrap, which detail::setStateMySQLWrap replaces.
 */
#include "runtime/manager/state/state_mysql.hpp"

#include <fcntl.h>

#include <algorithm>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/regular.hpp"
#include "base/fs/tree.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "base/text/unicode.hpp"
#include "core/database/digest.hpp"
#include "core/database/import.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "core/security/mysql.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/payload.hpp"
#include "runtime/manager/state/state_restore.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "runtime/manager/state/state_unix.hpp"
#include "runtime/manager/supervision/environment.hpp"

namespace zorv::manager {

namespace {

using ConnectorWrap =
    std::function<std::unique_ptr<database::Connector>(std::unique_ptr<database::Connector>)>;

// A function-local static, so one wrap serves the whole process; it stays empty until
// detail::setStateMySQLWrap assigns it, and openStore reads it on each call.
ConnectorWrap& connectorWrap() {
  static ConnectorWrap wrap;
  return wrap;
}

// Every MySQL store opened in this file goes through openMySQL with the current connector wrap;
// the second hook is always null.
Result<security::MySQL> openStore(const Context& ctx, std::string_view url, std::string_view secret) {
  return security::detail::openMySQL(ctx, url, secret, security::detail::PoolHooks{connectorWrap(), nullptr});
}

// A missing variable reads as an empty view; a found one is a view into the map's string, valid
// only while that entry lives.
std::string_view setting(const BackendEnvironment& environment, const std::string& name) {
  auto it = environment.find(name);
  return it == environment.end() ? std::string_view() : std::string_view(it->second);
}

// Accepts a URL with no query, or one whose only option is exactly tls=true; a query that does not
// parse, any other key or value, or a second option is refused. For example "?tls=true" passes,
// while "?tls=skip-verify" and "?tls=true&x=1" fail.
Status onlyVerifiedTLS(const text::URL& url) {
  auto query = text::parseQuery(url.rawQuery);
  if (!query) return fail("only verified MySQL TLS option is supported");
  if (query->empty()) return ok();
  if (query->size() != 1 || query->front().first != "tls" || query->front().second != "true") {
    return fail("only verified MySQL TLS option is supported");
  }
  return ok();
}

// The workspace record lives under stateRoot, not runtimeDataRoot, and every reader, writer and
// remover of it derives the path here.
std::string workspacePath(const Config& config) {
  return text::join(config.stateRoot, "data/mysql-restore-workspace.json");
}

// Staged state directories are made owner-only with the mode enforced exactly and no owner set at
// creation; setStateOwnership assigns ownership afterwards.
const fs::NewDirectory kPrivateDirectory{.mode = 0700, .exactMode = true, .owner = std::nullopt};

Error invalidWorkspace() { return Error::msg("invalid MySQL restore workspace"); }

// True only for a non-empty string of at most `most` characters, each an ASCII letter, digit or
// one of `extra`. For example "app_1" passes with extra "_.-", while "app user" fails on the
// space.
bool accountChars(std::string_view s, std::size_t most, std::string_view extra) {
  if (s.empty() || s.size() > most) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

struct Account {
  std::string user;
  std::string host;
};

// What the restore learns from the live schema, the one time it is read:
// the backend account and the schema's own default collation.
struct LiveSchema {
  Account account;
  // The COLLATE clause of the shadow, empty for the server's own utf8mb4
  // default.
  std::string collate;
};

// The backend account as the server names it. Its characters are those a
// quoted account name can hold without escaping, which is what lets the
// grant name it as text.
Result<Account> backendAccount(const std::optional<std::string>& value) {
  Error ambiguous = Error::msg("unambiguous MySQL backend account required");
  if (!value) return fail(ambiguous);
  std::size_t at = value->rfind('@');
  if (at == std::string::npos) return fail(ambiguous);
  Account account{value->substr(0, at), value->substr(at + 1)};
  if (!accountChars(account.user, 80, "_.-") || !accountChars(account.host, 255, "_.:%-")) {
    return fail(ambiguous);
  }
  return account;
}

// The shadow takes the live schema's default collation: the Runtime's
// tables name none, so a unique key that holds in the live schema (users
// "strasse" and "straße", or "Admin" and "admin") holds in the shadow only
// under the same one. The shadow stays utf8mb4 whatever the live schema
// uses; a live schema of another character set leaves the server's utf8mb4
// default. The name is spliced into the statement, so it must be a plain
// identifier.
Result<std::string> shadowCollation(const std::vector<database::Value>& row) {
  // Expects exactly the two cells readLiveSchema selects, character set first and collation
  // second; a wrong count or a non-text cell is refused.
  Error unreadable = Error::msg("MySQL live schema collation unreadable");
  if (row.size() != 2) return fail(unreadable);
  auto charset = database::cellText(row[0]);
  auto collation = database::cellText(row[1]);
  if (!charset || !collation) return fail(unreadable);
  // A live schema of another character set gives an empty clause, so the shadow gets the server's
  // own utf8mb4 default collation.
  if (*charset != "utf8mb4") return std::string();
  // Only "utf8mb4_" names of lowercase letters, digits and underscores, at most 64 characters,
  // pass. For example "utf8mb4_0900_ai_ci" yields " COLLATE utf8mb4_0900_ai_ci", and its leading
  // space lets the caller append it straight after "CHARACTER SET utf8mb4".
  bool plain = collation->starts_with("utf8mb4_") && collation->size() <= 64 &&
               std::all_of(collation->begin(), collation->end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
               });
  if (!plain) return fail(unreadable);
  return " COLLATE " + *collation;
}

// Both queries run before the handle is closed, and their results are checked only after close, so
// a bad account or collation never leaves the live handle open.
Result<LiveSchema> readLiveSchema(const Context& ctx, const BackendEnvironment& current,
                                  const Config& config) {
  database::DB live = ZORV_TRY(openStateDatabase(ctx, current, config));
  std::optional<std::string> user;
  // A failed query, a row that is not one column, or a non-text cell leaves user empty, which
  // backendAccount then refuses.
  if (auto row = database::queryRow(ctx, live, "SELECT CURRENT_USER()"); row && row->size() == 1) {
    if (auto text = database::cellText(row->front())) user = std::move(*text);
  }
  auto defaults = database::queryRow(ctx, live,
                                     "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME "
                                     "FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = DATABASE()");
  live.close();
  Account account = ZORV_TRY(backendAccount(user));
  if (!defaults) return fail("MySQL live schema collation unreadable");
  std::string collate = ZORV_TRY(shadowCollation(*defaults));
  return LiveSchema{.account = std::move(account), .collate = std::move(collate)};
}

// The cause is left out of the refusal: it may quote the administration URL.
Result<database::DB> openAdministration(const Context& ctx, std::string_view adminURL,
                                        const BackendEnvironment& current, std::string_view refusal) {
  // The administration URL is opened with the auth secret from the current backend environment. A
  // failed open, or a store without a DB, yields only the caller's fixed refusal.
  auto store = openStore(ctx, adminURL, setting(current, "ZORV_GO_AUTH_SECRET"));
  if (!store || !store->DB) return fail(std::string(refusal));
  return *store->DB;
}

// The statement's own error is replaced by the fixed refusal, so callers see only that text.
Status execOn(const Context& ctx, database::DB& db, const std::string& sql, std::string_view refusal) {
  if (!db.exec(ctx, sql)) return fail(std::string(refusal));
  return ok();
}

// A file that is already gone counts as removed, so a recovery pass that ran partway can repeat.
Status removeIfPresent(std::string_view path) {
  Status st = fs::removeFile(path);
  if (!st && !st.error().isNotFound()) return st;
  return ok();
}

// Migrate, import and prove the shadow schema through the restored
// environment; the handle is closed on every path.
Status fillShadow(const Context& ctx, const BackendEnvironment& restored, const Config& config,
                  const verifiedRestoreSource& source) {
  // The shadow is opened through the restored environment, whose database URL names the shadow
  // schema. The steps run in order: migrate creates the tables, then database.gz is imported, then
  // a fresh fingerprint is compared with the manifest's table digests.
  database::DB shadow = ZORV_TRY(openStateDatabase(ctx, restored, config));
  auto fill = [&]() -> Status {
    ZORV_TRY(database::Migrate(ctx, shadow));
    fs::File dump =
        ZORV_TRY(fs::openRegular(text::join(source.directory, "database.gz"), O_RDONLY | O_CLOEXEC));
    io::FdReader raw(dump.fd(), dump.name());
    ZORV_TRY(database::Import(ctx, shadow, raw));
    std::vector<database::TableDigest> digests = ZORV_TRY(database::Fingerprint(ctx, shadow));
    return database::Compare(source.tables, digests);
  };
  // Running the steps in a lambda lets every early ZORV_TRY return still reach the close below.
  // Any failure is reported as one message, with its cause dropped.
  Status filled = fill();
  shadow.close();
  if (!filled) {
    return fail(
        "MySQL shadow import/verification failed; active database unchanged, explicit recovery required");
  }
  return ok();
}

}  // namespace

Result<database::DB> openStateDatabase(const Context& ctx, const BackendEnvironment& environment,
                                       const Config& config) {
  // For MySQL, both the URL and the auth secret come from the given environment. Otherwise the
  // database is the SQLite archive at the path stateSQLitePath accepts.
  if (databaseProvider(environment) == "mysql") {
    auto store = openStore(ctx, setting(environment, "ZORV_GO_DATABASE_URL"),
                           setting(environment, "ZORV_GO_AUTH_SECRET"));
    if (!store || !store->DB) return fail("private MySQL state database unavailable");
    return *store->DB;
  }
  std::string path = ZORV_TRY(stateSQLitePath(environment, config));
  return database::OpenSQLite(path, false);
}

Result<std::string> stateSQLitePath(const BackendEnvironment& environment, const Config& config) {
  // The archive path is fixed as data/archive.sqlite under runtimeDataRoot. A ZORV_GO_SQLITE_FILE
  // setting is tolerated only when text::clean of it equals that path; an empty setting is
  // ignored.
  std::string path = text::join(config.runtimeDataRoot, "data/archive.sqlite");
  std::string_view named = setting(environment, "ZORV_GO_SQLITE_FILE");
  if (!named.empty() && text::clean(named) != path) {
    return fail("backend SQLite archive differs from the Runtime data root");
  }
  return path;
}

Result<database::DB> SQLiteState::openStateDatabase(const Context& ctx,
                                                    const BackendEnvironment& environment) {
  // Forwards to the free function with this object's config.
  return manager::openStateDatabase(ctx, environment, config());
}

Result<text::URL> parseStateMySQLURL(std::string_view text) {
  auto url = text::parseURL(text);
  if (!url || url->scheme != "mysql" || !url->opaque.empty() || url->host.empty() || !url->rawUserInfo ||
      url->user.empty() || url->path.empty() || url->path == "/" || url->hasFragment) {
    return fail("explicit private MySQL URL required");
  }
  ZORV_TRY(onlyVerifiedTLS(*url));
  return std::move(*url);
}

// Builds the endpoint used to compare URLs: the host is lowercased, the port defaults to 3306, and
// a host containing ':' is bracketed. For example "DB.local" with no port gives "db.local:3306",
// and "::1" with port 3307 gives "[::1]:3307".
std::string mysqlEndpoint(const text::URL& url) {
  std::string host = text::asciiLower(url.host);
  std::string port = url.port.empty() ? "3306" : url.port;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<StateMySQLURLs> mysqlURLs(const BackendEnvironment& environment, std::string_view adminURL) {
  text::URL backend = ZORV_TRY(parseStateMySQLURL(setting(environment, "ZORV_GO_DATABASE_URL")));
  auto admin = parseStateMySQLURL(adminURL);
  if (!admin) return fail("Manager-only MySQL administration credential required for shadow restore");
  // The admin account must differ from the backend user but share its endpoint and its raw query
  // text, so the two are on one server under the same TLS option; "?tls=true" and an empty query
  // count as different.
  if (backend.user == admin->user || mysqlEndpoint(backend) != mysqlEndpoint(*admin) ||
      backend.rawQuery != admin->rawQuery) {
    return fail("distinct backend/admin MySQL accounts on the same endpoint and TLS policy required");
  }
  return StateMySQLURLs{.backend = std::move(backend), .admin = std::move(*admin)};
}

namespace detail {
void setStateMySQLWrap(ConnectorWrap wrap) { connectorWrap() = std::move(wrap); }
}  // namespace detail

Result<std::optional<databaseProviderRecord>> readDatabaseProviderRecord(const Config& config) {
  Result<std::string> bytes =
      readBoundedFile(databaseProviderRecordPath(config), kDatabaseProviderRecordLimit);
  if (!bytes) {
    if (bytes.error().isNotFound()) return std::optional<databaseProviderRecord>();
    return fail(bytes.error());
  }
  databaseProviderRecord r;
  if (!strictJSON(*bytes, r) || r.formatVersion != 1 || r.projectId != config.identity.projectId ||
      r.profileId != config.identity.profileId || r.provider != "mysql") {
    return fail("invalid retained database provider feature record");
  }
  return std::optional<databaseProviderRecord>(std::move(r));
}

Result<std::optional<mysqlRestoreWorkspace>> loadMySQLWorkspace(const Config& config) {
  // A missing file means no interrupted restore. A present one must parse strictly with format 1,
  // this config's identity and a UUID id, or it is refused.
  Result<std::string> bytes = readBoundedFile(workspacePath(config), kMySQLWorkspaceLimit);
  if (!bytes) {
    if (bytes.error().isNotFound()) return std::optional<mysqlRestoreWorkspace>();
    return fail(bytes.error());
  }
  mysqlRestoreWorkspace w;
  if (!strictJSON(*bytes, w) || w.formatVersion != 1 || w.identity != config.identity ||
      !wirepatterns::validUUID(w.id)) {
    return fail(invalidWorkspace());
  }
  return std::optional<mysqlRestoreWorkspace>(std::move(w));
}

std::string mysqlShadowSchema(std::string_view restoreId, const Config& config) {
  // The name is "zorvs", then the first 4 bytes of the SHA-256 of "project:profile" as 8 hex
  // characters, then the restore id without dashes. A 36-character UUID gives 5 + 8 + 32 = 45
  // characters, within MySQL's 64-character identifier limit.
  crypto::Sha256Digest scope = crypto::sha256(config.identity.projectId + ":" + config.identity.profileId);
  std::string hex = encoding::hexEncode(std::span<const std::uint8_t>(scope.data(), 4));
  std::string id;
  for (char c : restoreId) {
    if (c != '-') id.push_back(c);
  }
  return "zorvs" + hex + id;
}

Result<BackendEnvironment> mysqlRestoreEnvironment(const restoreScope& scope, std::string_view restoreId) {
  std::string path =
      text::join(scope.config.stateRoot, "data/.restore-environment-" + std::string(restoreId) + ".json");
  std::string bytes = ZORV_TRY(readBoundedFile(path, kBackendEnvironmentLimit));
  BackendEnvironment environment;
  if (!strictJSON(bytes, environment) || !validateBackendEnvironment(environment)) {
    return fail("invalid staged MySQL environment");
  }
  StateMySQLURLs urls = ZORV_TRY(mysqlURLs(environment, scope.options.MySQLAdminURL));
  // The staged environment must point its backend URL at exactly this restore's shadow schema, so
  // a staged file cannot aim the restore at another schema.
  if (urls.backend.path != "/" + mysqlShadowSchema(restoreId, scope.config)) {
    return fail("staged MySQL restore points outside its shadow schema");
  }
  return environment;
}

Status completeMySQLWorkspace(const Config& config, std::string_view restoreId) {
  std::optional<mysqlRestoreWorkspace> w = ZORV_TRY(loadMySQLWorkspace(config));
  if (!w) return ok();
  // A workspace for another restore is left in place and refused. A matching one is removed, and
  // its directory is synced so the removal is durable.
  if (w->id != restoreId) return fail("MySQL restore workspace identity differs");
  ZORV_TRY(fs::removeFile(workspacePath(config)));
  return syncDirectory(text::dir(workspacePath(config)));
}

Status recoverMySQLWorkspace(const Context& ctx, const restoreScope& scope,
                             const std::optional<stateRestoreJournal>& journal) {
  std::optional<mysqlRestoreWorkspace> w = ZORV_TRY(loadMySQLWorkspace(scope.config));
  if (!w) return ok();
  // A journal showing this same restore complete on MySQL leaves only the workspace record to
  // clear; any other state goes through the locked cleanup below.
  if (journal && journal->id == w->id && journal->storageProvider == "mysql" &&
      journal->phase == kPhaseComplete) {
    return completeMySQLWorkspace(scope.config, w->id);
  }
  auto lock = openRestoreStateOwnerLock(scope.options, true, scope.config);
  if (!lock) return fail(lock.error());
  auto settle = [&]() -> Status {
    BackendEnvironment current =
        ZORV_TRY(loadBackendEnvironment(scope.options.PrivateEnvironment, scope.config));
    StateMySQLURLs urls = ZORV_TRY(mysqlURLs(current, scope.options.MySQLAdminURL));
    std::string shadow = mysqlShadowSchema(w->id, scope.config);
    // The current backend already using the shadow means that schema is now the selected database,
    // so it is never dropped.
    if (urls.backend.path == "/" + shadow) return fail("refusing to discard selected MySQL schema");
    // A workspace never rewritten with created set may come from a crash between the first write
    // and CREATE DATABASE returning, so whether the schema exists is unknown and recovery stops
    // instead of dropping.
    if (!w->created) {
      return fail(
          "MySQL shadow creation outcome is uncertain; inspect the recorded workspace before recovery");
    }
    database::DB admin = ZORV_TRY(openAdministration(ctx, scope.options.MySQLAdminURL, current,
                                                     "MySQL restore recovery administration unavailable"));
    Status dropped = execOn(ctx, admin, "DROP DATABASE IF EXISTS `" + shadow + "`",
                            "MySQL shadow cleanup failed; recovery remains pending");
    // The handle is closed before the drop's result is checked, so a failed drop still closes it.
    admin.close();
    ZORV_TRY(dropped);
    // The staged directory, then both environment files, then the workspace are removed, with the
    // workspace last. A crash partway leaves the workspace for another recovery pass.
    fs::File root = ZORV_TRY(fs::openDirectory(scope.config.runtimeDataRoot));
    ZORV_TRY(fs::removeTreeAt(root, ".restore-state-" + w->id));
    ZORV_TRY(root.sync());
    std::string data = text::join(scope.config.stateRoot, "data");
    ZORV_TRY(removeIfPresent(text::join(data, ".restore-environment-" + w->id + ".json")));
    ZORV_TRY(removeIfPresent(text::join(data, ".previous-environment-" + w->id + ".json")));
    return completeMySQLWorkspace(scope.config, w->id);
  };
  Status settled = settle();
  (**lock)();
  return settled;
}

Status restoreMySQL(const Context& ctx, const restoreScope& scope, const Snapshot& snapshot,
                    const BackendEnvironment& current, const verifiedRestoreSource& source) {
  const Config& config = scope.config;
  // The URLs and the live schema are checked before the administration connection opens; admin is
  // closed after run on every path.
  StateMySQLURLs urls = ZORV_TRY(mysqlURLs(current, scope.options.MySQLAdminURL));
  LiveSchema liveSchema = ZORV_TRY(readLiveSchema(ctx, current, config));
  const Account& account = liveSchema.account;
  database::DB admin = ZORV_TRY(openAdministration(ctx, scope.options.MySQLAdminURL, current,
                                                   "private MySQL restore administration unavailable"));
  auto run = [&]() -> Status {
    // Each restore gets a fresh UUID, and created starts false until CREATE DATABASE succeeds.
    mysqlRestoreWorkspace w{
        .formatVersion = 1, .identity = config.identity, .id = encoding::newUuid(), .created = false};
    std::string shadow = mysqlShadowSchema(w.id, config);
    std::string workspace = workspacePath(config);
    // The workspace is written before the shadow is created and rewritten right after, so recovery
    // always finds a record and can tell from created whether a drop is warranted.
    ZORV_TRY(scope.write(workspace, json::encode(w, true), 0600, kMySQLWorkspaceLimit));
    ZORV_TRY(execOn(ctx, admin, "CREATE DATABASE `" + shadow + "` CHARACTER SET utf8mb4" + liveSchema.collate,
                    "MySQL shadow creation failed; recover the recorded workspace"));
    w.created = true;
    ZORV_TRY(scope.write(workspace, json::encode(w, true), 0600, kMySQLWorkspaceLimit));
    // The grant goes to the account CURRENT_USER named on the live schema, so the restored URL,
    // which keeps the backend's credentials, can use the shadow.
    ZORV_TRY(
        execOn(ctx, admin,
               "GRANT ALL PRIVILEGES ON `" + shadow + "`.* TO '" + account.user + "'@'" + account.host + "'",
               "MySQL shadow grant failed; recover the recorded workspace"));
    // Only the path changes: credentials and the TLS option stay exactly as
    // written, never decoded and encoded again.
    std::string url = urls.backend.withPath("/" + shadow);
    auto archived =
        readBoundedFile(text::join(source.directory, "private-environment.json"), kBackendEnvironmentLimit);
    if (!archived) return fail(archived.error());
    BackendEnvironment restored;
    if (!strictJSON(*archived, restored)) return fail("invalid backup environment");
    // The archived environment keeps its own settings except the database URL, which now names the
    // shadow, and the SQLite file setting, which is removed.
    restored["ZORV_GO_DATABASE_URL"] = url;
    restored.erase("ZORV_GO_SQLITE_FILE");
    restored = restoredHostControlEnvironment(restored, config);
    ZORV_TRY(fillShadow(ctx, restored, config, source));

    // The staged data tree is made, owned, synced and its parent synced before the environment
    // files and journal name this restore id.
    fs::File root = ZORV_TRY(fs::openDirectory(config.runtimeDataRoot));
    fs::File staged = ZORV_TRY(fs::makeDirectoryAt(root, ".restore-state-" + w.id, kPrivateDirectory));
    ZORV_TRY(copyStateData(ctx, text::join(source.directory, "state/data"), staged));
    ZORV_TRY(setStateOwnership(staged, scope.options, config));
    ZORV_TRY(syncTreeAt(staged));
    ZORV_TRY(root.sync());
    std::string data = text::join(config.stateRoot, "data");
    // Both the restored and the current environment are written atomically under the restore id,
    // the names recovery later removes.
    ZORV_TRY(atomicJSON(text::join(data, ".restore-environment-" + w.id + ".json"), restored, 0600,
                        kBackendEnvironmentLimit));
    ZORV_TRY(atomicJSON(text::join(data, ".previous-environment-" + w.id + ".json"), current, 0600,
                        kBackendEnvironmentLimit));
    // storageProvider "mysql" and this id are what recoverMySQLWorkspace matches against, together
    // with the complete phase, before simply clearing the workspace.
    stateRestoreJournal journal{.formatVersion = 2,
                                .identity = config.identity,
                                .id = w.id,
                                .snapshot = snapshot,
                                .phase = std::string(kPhasePrepared),
                                .tables = source.tables,
                                .files = source.files,
                                .storageProvider = "mysql"};
    // The journal is saved in the prepared phase before finishRestore takes over the switch.
    ZORV_TRY(saveRestore(scope, journal, kPhasePrepared));
    return finishRestore(ctx, scope, journal);
  };
  Status result = run();
  admin.close();
  return result;
}

}  // namespace zorv::manager
