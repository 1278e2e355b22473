#pragma once

// Opening the SQLite archive. Every connection of a pool gets the same
// settings when it is opened, and every point in time bound to a statement
// reaches the engine as UTC text.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time/time.hpp"
#include "core/database/sql.hpp"

namespace zorv::database {

// Read-write: the file must exist (or, with `create`, must not exist and is
// created empty with mode 0600). At most 4 open and 2 idle connections.
Result<DB> OpenSQLite(std::string_view path, bool create);
// Read-only and query-only, one connection; no link anywhere on the path.
Result<DB> OpenSQLiteReadOnly(std::string_view path);
// The same for a caller that keeps every writer of the archive stopped
// while it reads: the open then needs no write either, so that a file system
// mounted read-only serves. Without a "-wal" file the archive is opened as
// immutable (no lock, no shared-memory file); with one, as OpenSQLiteReadOnly.
Result<DB> OpenSQLiteReadOnlyHeld(std::string_view path);

// The engine's connector for one file URI, with the statements every new
// connection runs first.
struct SQLiteSettings {
  std::string uri;
  bool readOnly = false;
  std::vector<std::string> connectionPragmas;
};
std::unique_ptr<Connector> sqliteConnector(SQLiteSettings settings);

// Wraps an SQLite connector so that every time argument is bound as UTC text.
std::unique_ptr<Connector> utcConnector(std::unique_ptr<Connector> inner);

// "YYYY-MM-DD hh:mm:ss" of the instant in UTC, with ".f" (up to nine digits,
// no trailing zeros) only when the fraction is not zero.
std::string utcText(const time::Instant& t);

// "file://" and the percent-encoded absolute path.
std::string sqliteFileURI(std::string_view absPath);

namespace detail {
// Test seam: called with the archive's path between the opener's look at it
// and the engine's open; where another account's swap would land.
void setEngineOpenHook(std::function<void(const std::string& path)> hook);
}  // namespace detail

}  // namespace zorv::database
