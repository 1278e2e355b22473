#pragma once

// The MySQL client behind Conn (MariaDB Connector/C over TCP). Statements
// with arguments run as server-side prepared statements with bound
// parameters, so that no value is ever spliced into statement text and a
// value needs a packet of its own size only. Result rows are streamed from
// the server. A statement whose context ends is stopped on the server, and
// its connection is discarded instead of drained.

#include <chrono>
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
  // Queries without arguments run as prepared statements too (typed binary
  // rows) unless this is set; the text protocol stays as the baseline that
  // the export is measured against.
  bool textQueriesWithoutArguments = false;
  // TLS is required and the server's certificate must chain to OpenSSL's
  // default trust store (which honours SSL_CERT_FILE) and name the host;
  // there is never a plain fallback. No CA of our own is configured.
  bool verifiedTLS = false;
  // Zero leaves the client's default. The connect time-out also bounds the
  // wait for the server's greeting; a context deadline shortens it.
  std::chrono::seconds connectTimeout{0};
  std::chrono::seconds readTimeout{0};
  std::chrono::seconds writeTimeout{0};
  // Largest packet the client sends or accepts; zero leaves the default.
  unsigned long maxAllowedPacket = 0;
};

std::unique_ptr<Connector> mysqlConnector(MySQLOptions options);

}  // namespace zorv::database
