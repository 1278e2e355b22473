#pragma once

// The MySQL client behind Conn (MariaDB Connector/C over TCP). Arguments are
// bound into the statement text on the client, escaped for the connection's
// character set; result rows are streamed from the server.

#include <memory>
#include <string>
#include <vector>

#include "core/database/sql.hpp"

namespace zorv::database {

struct MySQLOptions {
  std::string host;
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
  std::string charset = "utf8mb4";
  // Run on every new connection before it is handed out (session time zone).
  std::vector<std::string> initStatements;
};

std::unique_ptr<Connector> mysqlConnector(MySQLOptions options);

// The statement text with every "?" outside quotes, identifiers and comments
// replaced by its argument as a literal; `quote` escapes a text for the
// connection. Exposed for tests.
Result<std::string> interpolateArguments(std::string_view sql, std::span<const Value> args,
                                         std::string (*quote)(void* ctx, std::string_view text),
                                         void* quoteCtx);

}  // namespace zorv::database
