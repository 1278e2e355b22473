#pragma once

// The authorization store's handle on the Runtime's archive database, and
// the opening of a MySQL archive from the backend's database URL.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time/time.hpp"
#include "core/database/mysql.hpp"
#include "core/database/sql.hpp"
#include "core/managerwire/initialization.hpp"
#include "core/runtimecatalog/catalog.hpp"

namespace zorv::security {

// Despite its name it may hold an SQLite archive as well.
struct MySQL {
  // The archive database; whoever opened it closes it.
  std::optional<database::DB> DB;
  // The Runtime's signing secret, read from the backend environment at run
  // time and never stored by this system. Empty for a project replacement.
  std::vector<std::uint8_t> Secret;
  bool PersistShadows = false;

  // The first administrator, the device's panel with its activation code
  // and the compiled catalog, in one transaction.
  Result<managerwire::InitializationResult> InitializeRuntimeAuthorization(
      const Context& ctx, std::string_view panelId, std::string_view panelName,
      const managerwire::InitialAccount& administrator, const runtimecatalog::Catalog& catalog,
      time::Instant now) const;

  // Empties the previous project's tables, keeping accounts, the panel and
  // the history, and loads the new catalog, in one transaction.
  Status ReplaceRuntimeProject(const Context& ctx, std::string_view panelId, time::Instant now,
                               const runtimecatalog::Catalog& catalog) const;
};

// Opens, configures and pings a pool on a MySQL archive. Error texts never
// hold the URL or the secret.
Result<MySQL> OpenMySQL(const Context& ctx, std::string_view url, std::string_view secret);

namespace detail {

// The client settings of a database URL, or the refusal of OpenMySQL.
Result<database::MySQLOptions> mysqlClientOptions(std::string_view url, std::string_view secret);

// What tests put around the pool OpenMySQL builds: a connector wrapper and
// the pool's monotonic clock. Production passes none.
struct PoolHooks {
  std::function<std::unique_ptr<database::Connector>(std::unique_ptr<database::Connector>)> wrap;
  std::function<std::chrono::steady_clock::time_point()> monotonicNow;
};

Result<MySQL> openMySQL(const Context& ctx, std::string_view url, std::string_view secret,
                        const PoolHooks& hooks);

}  // namespace detail

}  // namespace zorv::security
