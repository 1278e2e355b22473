#pragma once

// The held-command catalog read from the legacy installation's MySQL
// database in one read-only transaction.

#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/handover/catalog.hpp"

namespace zorv::database {
class DB;
}

namespace zorv::handover {

inline constexpr std::string_view kMachinesQuery =
    "SELECT id,connection_id,config_json FROM machines WHERE enabled <> 0 ORDER BY id";
inline constexpr std::string_view kConnectionQuery =
    "SELECT endpoint_url,security_mode,security_policy,username,password FROM opcua_connections WHERE id = ?";

// The caller opens and closes `db`; the transaction is rolled back on every
// failure, and a partial catalog is never returned. The key bytes are wiped
// whatever the outcome.
Result<Catalog> ReadCatalog(const Context& ctx, database::DB* db, std::string_view credentialsKey);

}  // namespace zorv::handover
