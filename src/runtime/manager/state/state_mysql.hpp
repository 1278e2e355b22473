#pragma once

// The archive database of a backend environment: the SQLite file under the
// Runtime data root, or the MySQL schema the environment's
// ZORV_GO_DATABASE_URL names.

#include "base/context.hpp"
#include "base/error.hpp"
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

}  // namespace zorv::manager
