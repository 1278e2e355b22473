#pragma once

// A MySQL connection wrapper for tests against MariaDB. MariaDB lacks two
// MySQL 8 session variables and answers NULL for CURRENT_ROLE(); the wrapper
// stands in for exactly those, logs every statement as the product sent it,
// can fail a chosen statement, and forwards everything else unchanged.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/database/sql.hpp"

namespace zorv::database::testing {

struct LoggedStatement {
  int conn = 0;  // which connection of the wrapper (1, 2, ...)
  std::string sql;
  std::vector<Value> args;
};

// Shared by every connection the wrapped connector opens.
class Script {
 public:
  // Initial values of new sessions.
  std::int64_t statsExpiry = 86400;  // @@SESSION.information_schema_stats_expiry
  std::int64_t partialRevokes = 0;   // @@GLOBAL.partial_revokes
  std::string currentRole = "NONE";  // CURRENT_ROLE()
  // CURRENT_USER(), when set: an account name the server would not hold.
  std::optional<std::string> currentUser;

  // Fails the statements whose text equals `sql` with `err`, without
  // sending them: the first `times` of them, or every one when negative.
  void failOn(std::string sql, Error err, int times = -1);
  // The same for every statement that starts with `prefix`, for texts that
  // hold a name drawn at run time.
  void failOnPrefix(std::string prefix, Error err, int times = -1);
  // Fails the `n`th fetch (1 for the first row) of the rows of every
  // statement whose text equals `sql` with `err`, without reading that row.
  void failFetchOn(std::string sql, int n, Error err);
  // Runs `callback` right before the `n`th fetch of the rows of every
  // statement whose text equals `sql`: what another party does while the
  // rows are read.
  void onFetch(std::string sql, int n, std::function<void()> callback);
  // Runs `callback` each time a statement whose text equals `sql` is sent,
  // right before it reaches the server: what another party does meanwhile.
  void onSend(std::string sql, std::function<void()> callback);
  void clearFailures();

  std::vector<LoggedStatement> log() const;
  std::vector<std::string> statements() const;  // texts only, in order
  void clearLog();
  // Statements sent so far, without copying the log.
  std::size_t sentCount() const;
  int closedConnections() const;

  // Used by the wrapper.
  std::optional<Error> failureFor(std::string_view sql);
  // The fetch number and error scripted for the rows of `sql`.
  std::optional<std::pair<int, Error>> fetchFailureFor(std::string_view sql);
  // The fetch number and callback scripted for the rows of `sql`.
  std::optional<std::pair<int, std::function<void()>>> fetchCallbackFor(std::string_view sql);
  void record(int conn, std::string_view sql, std::span<const Value> args);
  int nextConnId();
  void noteClosed();

 private:
  mutable std::mutex mu_;
  struct Failure {
    std::string sql;
    Error err;
    int times;
    bool prefix = false;
  };
  std::vector<Failure> failures_;
  std::vector<std::pair<std::string, std::pair<int, Error>>> fetchFailures_;
  std::vector<std::pair<std::string, std::pair<int, std::function<void()>>>> fetchCallbacks_;
  std::vector<std::pair<std::string, std::function<void()>>> callbacks_;
  std::vector<LoggedStatement> log_;
  int conns_ = 0;
  int closed_ = 0;
};

// Wraps a MySQL connector; every connection it opens is scripted by `script`.
std::unique_ptr<Connector> scriptedConnector(std::unique_ptr<Connector> inner,
                                             std::shared_ptr<Script> script);

// A pool on an existing SQLite archive whose connections go through the
// wrapper, with the busy timeout and foreign keys of the product's pools.
DB openScriptedSQLite(std::string_view path, std::shared_ptr<Script> script, PoolLimits limits = {4, 2});

}  // namespace zorv::database::testing
