/*
 * Turns a MySQL URL and a signing secret into client options, then opens a small, pinged
 * connection pool for the authentication store. mysqlClientOptions refuses a malformed URL or a
 * short secret and accepts only verified TLS or none. It fixes the port, the charset, the session
 * time zone and the timeouts. openMySQL lets test hooks wrap the connector and supply a clock, and
 * returns the store only after a successful ping. OpenMySQL is the same path with no hooks.
 */
#include "core/security/mysql.hpp"

#include "base/text/url.hpp"

namespace zorv::security {

namespace {

constexpr std::size_t kMinSecretBytes = 32;
// 64 shifted left by 20 is 64 MiB.
constexpr unsigned long kMaxPacket = 64UL << 20;
constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr auto kReadWriteTimeout = std::chrono::seconds(8);
constexpr auto kConnectionLifetime = std::chrono::seconds(180);
constexpr int kMaxOpen = 5;
constexpr int kMaxIdle = 2;

Error invalidURL() { return Error::msg("valid MySQL URL and signing secret of at least 32 bytes required"); }

}  // namespace

namespace detail {

Result<database::MySQLOptions> mysqlClientOptions(std::string_view url, std::string_view secret) {
  auto u = text::parseURL(url);
  // Needs the mysql scheme, a host, a user-info part and a path of at least "/x" so that a
  // database name exists, plus a secret of at least 32 bytes.
  if (!u || u->scheme != "mysql" || u->host.empty() || !u->rawUserInfo || u->path.size() < 2 ||
      secret.size() < kMinSecretBytes) {
    return fail(invalidURL());
  }
  // A query that does not read as one could hide a TLS demand: refused
  // rather than taken as plain.
  auto query = text::parseQuery(u->rawQuery);
  if (!query) return fail(invalidURL());
  database::MySQLOptions o;
  for (const auto& [key, value] : *query) {
    // Only the first "tls" key counts. "true" turns on verified TLS, an empty value leaves it off,
    // and any other value is refused.
    if (key != "tls") continue;
    if (!value.empty() && value != "true") return fail("only verified MySQL TLS is permitted");
    o.verifiedTLS = value == "true";
    break;
  }
  o.user = u->user;
  o.password = u->password.value_or("");
  o.host = u->host;
  o.port = 3306;
  if (!u->port.empty()) {
    // The reader admits digits only; a port beyond 65535 is refused here.
    unsigned long port = 0;
    for (char c : u->port) {
      // The bound is checked after each digit, so "65536" is refused on its last digit before the
      // value can grow further.
      port = port * 10 + static_cast<unsigned long>(c - '0');
      if (port > 65535) return fail(invalidURL());
    }
    o.port = static_cast<unsigned>(port);
  }
  // Drops the leading slash, so "/auth" names the database "auth".
  o.database = u->path.substr(1);
  o.charset = "utf8mb4";
  // Each session runs in UTC, whatever the server's default zone is.
  o.initStatements = {"SET time_zone='+00:00'"};
  o.connectTimeout = kDialTimeout;
  o.readTimeout = kReadWriteTimeout;
  o.writeTimeout = kReadWriteTimeout;
  o.maxAllowedPacket = kMaxPacket;
  return o;
}

Result<MySQL> openMySQL(const Context& ctx, std::string_view url, std::string_view secret,
                        const PoolHooks& hooks) {
  auto options = ZORV_TRY(mysqlClientOptions(url, secret));
  auto connector = database::mysqlConnector(std::move(options));
  // A hook may replace the connector before the pool is built, and the pool clock comes from the
  // same hooks.
  if (hooks.wrap) connector = hooks.wrap(std::move(connector));
  database::PoolLimits limits{.maxOpen = kMaxOpen,
                              .maxIdle = kMaxIdle,
                              .maxLifetime = kConnectionLifetime,
                              .monotonicNow = hooks.monotonicNow};
  auto db = database::DB::open(std::move(connector), std::move(limits));
  // The pool is closed before the error is returned, so a failed open leaves no connections
  // behind.
  if (auto st = db.ping(ctx); !st) {
    db.close();
    return fail(st.error().wrap("MySQL authentication store unavailable"));
  }
  MySQL store;
  store.DB = std::move(db);
  store.Secret.assign(secret.begin(), secret.end());
  store.PersistShadows = true;
  return store;
}

}  // namespace detail

Result<MySQL> OpenMySQL(const Context& ctx, std::string_view url, std::string_view secret) {
  // Empty hooks: no connector wrapping and no supplied clock.
  return detail::openMySQL(ctx, url, secret, {});
}

}  // namespace zorv::security
