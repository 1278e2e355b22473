#pragma once

// The archive database of a backend environment, SQLite or MySQL, and the
// strict form of the two MySQL URLs: the backend's, in the environment, and
// the Manager-only administration URL, which must name another account on
// the same server under the same TLS policy.

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/text/url.hpp"
#include "core/database/sql.hpp"
#include "runtime/manager/supervision/host_control.hpp"

namespace zorv::manager {

struct Config;

// Opens the archive the environment designates. MySQL: any failure reads
// "private MySQL state database unavailable", the cause left out since it
// may quote the URL. SQLite: <runtimeDataRoot>/data/archive.sqlite, read and
// write, never created; a ZORV_GO_SQLITE_FILE naming another file is
// refused with "backend SQLite archive differs from the Runtime data root",
// since the backend would run on a database no backup or restore sees.
Result<database::DB> openStateDatabase(const Context& ctx, const BackendEnvironment& environment,
                                       const Config& config);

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

}  // namespace zorv::manager
