#include "runtime/manager/state/state_mysql.hpp"

#include "base/text/paths.hpp"
#include "base/text/unicode.hpp"
#include "core/database/sqlite.hpp"
#include "core/security/mysql.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/state/state_sqlite.hpp"

namespace zorv::manager {

namespace {

std::string_view setting(const BackendEnvironment& environment, const std::string& name) {
  auto it = environment.find(name);
  return it == environment.end() ? std::string_view() : std::string_view(it->second);
}

Status onlyVerifiedTLS(const text::URL& url) {
  auto query = text::parseQuery(url.rawQuery);
  if (!query) return fail("only verified MySQL TLS option is supported");
  if (query->empty()) return ok();
  if (query->size() != 1 || query->front().first != "tls" || query->front().second != "true") {
    return fail("only verified MySQL TLS option is supported");
  }
  return ok();
}

}  // namespace

Result<database::DB> openStateDatabase(const Context& ctx, const BackendEnvironment& environment,
                                       const Config& config) {
  if (databaseProvider(environment) == "mysql") {
    auto store = security::OpenMySQL(ctx, setting(environment, "ZORV_GO_DATABASE_URL"),
                                     setting(environment, "ZORV_GO_AUTH_SECRET"));
    if (!store || !store->DB) return fail("private MySQL state database unavailable");
    return *store->DB;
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

Result<text::URL> parseStateMySQLURL(std::string_view text) {
  auto url = text::parseURL(text);
  if (!url || url->scheme != "mysql" || !url->opaque.empty() || url->host.empty() || !url->rawUserInfo ||
      url->user.empty() || url->path.empty() || url->path == "/" || url->hasFragment) {
    return fail("explicit private MySQL URL required");
  }
  ZORV_TRY(onlyVerifiedTLS(*url));
  return std::move(*url);
}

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
  if (backend.user == admin->user || mysqlEndpoint(backend) != mysqlEndpoint(*admin) ||
      backend.rawQuery != admin->rawQuery) {
    return fail("distinct backend/admin MySQL accounts on the same endpoint and TLS policy required");
  }
  return StateMySQLURLs{.backend = std::move(backend), .admin = std::move(*admin)};
}

}  // namespace zorv::manager
