#pragma once

// The archive database of a backend environment, SQLite or MySQL, and the
// strict form of the two MySQL URLs: the backend's, in the environment, and
// the Manager-only administration URL, which must name another account on
// the same server under the same TLS policy.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/text/url.hpp"
#include "core/database/sql.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/state/state_archive.hpp"
#include "runtime/manager/supervision/host_control.hpp"

namespace zorv::manager {

struct restoreScope;
struct stateRestoreJournal;
struct verifiedRestoreSource;
struct Snapshot;

// Opens the archive the environment designates. MySQL: any failure reads
// "private MySQL state database unavailable", the cause left out since it
// may quote the URL. SQLite: <runtimeDataRoot>/data/archive.sqlite, read and
// write, never created; a ZORV_GO_SQLITE_FILE naming another file is
// refused with "backend SQLite archive differs from the Runtime data root",
// since the backend would run on a database no backup or restore sees.
Result<database::DB> openStateDatabase(const Context& ctx, const BackendEnvironment& environment,
                                       const Config& config);

// <runtimeDataRoot>/data/archive.sqlite, the one SQLite archive backups and
// restores see; a ZORV_GO_SQLITE_FILE naming another file is refused with
// "backend SQLite archive differs from the Runtime data root".
Result<std::string> stateSQLitePath(const BackendEnvironment& environment, const Config& config);

// A "mysql" URL with a user, a host, a database path and no fragment; its
// query may ask for verified TLS ("tls=true") and nothing else.
Result<text::URL> parseStateMySQLURL(std::string_view text);

// "host:port" with the host in lower case, port 3306 when none is written,
// and an IPv6 host in brackets.
std::string mysqlEndpoint(const text::URL& url);

struct StateMySQLURLs {
  text::URL backend;
  text::URL admin;
};

// The backend URL of the environment and the administration URL: distinct
// users on one endpoint with byte-identical queries.
Result<StateMySQLURLs> mysqlURLs(const BackendEnvironment& environment, std::string_view adminURL);

// The retained provider record of the enrollment, or nothing when no MySQL
// backup was ever taken. A record of another format, enrollment or provider
// fails with "invalid retained database provider feature record": a Manager
// change must not pass over a dependency it cannot read.
Result<std::optional<databaseProviderRecord>> readDatabaseProviderRecord(const Config& config);

// The read bound of the workspace record, which its writer keeps too.
inline constexpr std::size_t kMySQLWorkspaceLimit = 4096;

// <stateRoot>/data/mysql-restore-workspace.json: a shadow schema may exist
// that the backend does not use yet. At most one at a time.
struct mysqlRestoreWorkspace {
  json::Int formatVersion = 0;
  Identity identity;
  // Canonical lower-case UUID; also the restore id.
  std::string id;
  // True once the shadow schema was created; until then its creation's
  // outcome is unknown.
  bool created = false;

  friend bool operator==(const mysqlRestoreWorkspace&, const mysqlRestoreWorkspace&) = default;
};

constexpr auto jsonFields(json::Tag<mysqlRestoreWorkspace>) {
  using json::field;
  using W = mysqlRestoreWorkspace;
  return json::record<W>("mysqlRestoreWorkspace", field("formatVersion", &W::formatVersion),
                         json::embed(&W::identity), field("id", &W::id),
                         field("created", &W::created, json::omitEmpty));
}

// The workspace of the enrollment, or nothing. Anything but a format-1
// record of this enrollment with a UUID fails with "invalid MySQL restore
// workspace".
Result<std::optional<mysqlRestoreWorkspace>> loadMySQLWorkspace(const Config& config);

// "zorvs", 8 hex digits of the enrollment's SHA-256, the restore id's 32
// hex digits: the same name for the same restore on the same device.
std::string mysqlShadowSchema(std::string_view restoreId, const Config& config);

// The staged environment of a restore, which must point the backend at
// exactly that restore's shadow schema.
Result<BackendEnvironment> mysqlRestoreEnvironment(const restoreScope& scope, std::string_view restoreId);

// Removes the workspace of restoreId; none is success.
Status completeMySQLWorkspace(const Config& config, std::string_view restoreId);

namespace detail {
// Test seam: wraps the connector of every MySQL pool the state controller
// opens, as MariaDB's stand-in for MySQL 8 needs; production sets none.
void setStateMySQLWrap(
    std::function<std::unique_ptr<database::Connector>(std::unique_ptr<database::Connector>)> wrap);
}  // namespace detail

// Settles a workspace left without a pending journal: removes it alone
// after a finished restore, else drops its shadow schema and staging. The
// schema the backend uses is never dropped, nor one whose creation is not
// known to have happened.
Status recoverMySQLWorkspace(const Context& ctx, const restoreScope& scope,
                             const std::optional<stateRestoreJournal>& journal);

// Restores a verified MySQL archive into a new shadow schema, stages the
// data tree and environments and hands over to the journaled swap. The live
// schema is only read, for the backend account. The caller holds the
// Runtime owner lock.
Status restoreMySQL(const Context& ctx, const restoreScope& scope, const Snapshot& snapshot,
                    const BackendEnvironment& current, const verifiedRestoreSource& source);

}  // namespace zorv::manager
