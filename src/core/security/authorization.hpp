#pragma once

// The steps of the first initialization and of a project replacement, for
// tests that drive one of them alone. The operations are on MySQL.

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time/time.hpp"
#include "core/database/sql.hpp"
#include "core/runtimecatalog/catalog.hpp"
#include "core/security/mysql.hpp"

namespace zorv::security::detail {

// Runs inside the initialization's transaction, after the account tables
// were found empty.
using InitializationHook = std::function<Status(const Context&, database::Tx&)>;

// The first administrator and its group; the new user id and group id.
Result<std::pair<std::int64_t, std::int64_t>> initializeAuthorization(
    const MySQL* store, const Context& ctx, const InitializationHook& hook, std::string_view name,
    std::string_view username, std::string_view email, std::string_view password);

// Lines, the reserved connection and machines of the catalog, inside the
// caller's transaction; nothing is removed.
Status syncRuntimeCatalog(const Context& ctx, database::Tx& tx, time::Instant now,
                          const runtimecatalog::Catalog& catalog);

}  // namespace zorv::security::detail
