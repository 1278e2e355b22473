#include "runtime/manager/state/state_mysql.hpp"

#include "base/text/paths.hpp"
#include "core/database/sqlite.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/state/state_sqlite.hpp"

namespace zorv::manager {

namespace {

std::string_view setting(const BackendEnvironment& environment, const std::string& name) {
  auto it = environment.find(name);
  return it == environment.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

Result<database::DB> openStateDatabase(const Context&, const BackendEnvironment& environment,
                                       const Config& config) {
  if (databaseProvider(environment) == "mysql") {
    return fail("private MySQL state database unavailable");
  }
  std::string path = text::join(config.runtimeDataRoot, "data/archive.sqlite");
  std::string_view named = setting(environment, "ZORV_GO_SQLITE_FILE");
  if (!named.empty() && text::clean(named) != path) {
    return fail("backend SQLite archive differs from the Runtime data root");
  }
  return database::OpenSQLite(path, false);
}

Result<database::DB> SQLiteState::openStateDatabase(const Context& ctx,
                                                    const BackendEnvironment& environment) {
  return manager::openStateDatabase(ctx, environment, config());
}

}  // namespace zorv::manager
