#pragma once

// The narrow client interface under every archive operation. A connection
// (Conn) runs statements with arguments and streams result rows; a pool (DB)
// hands out one reserved connection at a time (Lease) and takes it back, or
// discards it when it was marked broken; transactions (Tx) run on one
// connection. SQLite and MySQL connections both sit behind Conn, so that
// tests can wrap a real connection and see every statement the product sends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time/time.hpp"

namespace zorv::database {

enum class Driver { sqlite, mysql };

struct Blob {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// One argument or result cell. Text and byte strings are told apart because
// the engines tell them apart.
using Value =
    std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, Blob, time::Instant>;

inline bool isNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// Result rows, streamed. next() gives true with a row, false at the end, or
// the error met while reading; close() releases the statement (and, for rows
// of a pool query, the connection).
class Rows {
 public:
  virtual ~Rows() = default;
  [[nodiscard]] virtual const std::vector<std::string>& columns() const = 0;
  virtual Result<bool> next() = 0;
  [[nodiscard]] virtual const std::vector<Value>& row() const = 0;
  virtual Status close() = 0;
};

struct ExecResult {
  std::int64_t rowsAffected = 0;
  std::int64_t lastInsertId = 0;
};

// A statement runner: a pool, a reserved connection or a transaction.
class Queryer {
 public:
  virtual ~Queryer() = default;
  virtual Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                              std::span<const Value> args = {}) = 0;
  virtual Result<ExecResult> exec(const Context& ctx, std::string_view sql,
                                  std::span<const Value> args = {}) = 0;
  [[nodiscard]] virtual Driver driver() const = 0;
  [[nodiscard]] bool isSQLite() const { return driver() == Driver::sqlite; }
};

// One open session with the engine. Statement texts may hold several
// statements only where the engine allows it (SQLite batches without
// arguments).
class Conn : public Queryer {
 public:
  virtual Status ping(const Context& ctx) = 0;
  // True once the session is known unusable (lost server connection, or a
  // transaction end whose outcome is unknown); the pool then discards it.
  [[nodiscard]] virtual bool broken() const = 0;
  virtual void markBroken() = 0;
  // Asked before an idle session is handed out again; without a round trip.
  virtual bool alive() { return !broken(); }
};

class Connector {
 public:
  virtual ~Connector() = default;
  [[nodiscard]] virtual Driver driver() const = 0;
  virtual Result<std::unique_ptr<Conn>> connect(const Context& ctx) = 0;
};

// Transaction isolation; `defaultLevel` leaves the session's own.
enum class Isolation { defaultLevel, repeatableRead, serializable };

struct TxOptions {
  Isolation isolation = Isolation::defaultLevel;
  bool readOnly = false;
};

class Lease;
class Tx;

struct PoolLimits {
  int maxOpen = 1;
  int maxIdle = 1;
  // A connection older than this is closed instead of being handed out or
  // kept idle; zero keeps connections for good.
  std::chrono::nanoseconds maxLifetime{0};
  // The monotonic clock the lifetime is measured on (steady_clock when
  // empty); tests move it.
  std::function<std::chrono::steady_clock::time_point()> monotonicNow{};
};

// A pool of connections. Copies share the pool; close() closes the idle
// connections and makes later reservations fail, while leased connections
// are closed as they come back. An idle connection that is past its
// lifetime or no longer alive is closed and another one taken or opened.
class DB final : public Queryer {
 public:
  struct State;

  static DB open(std::unique_ptr<Connector> connector, PoolLimits limits);

  // Waits for a free connection (or a free slot to open one) until the
  // context ends.
  Result<Lease> reserve(const Context& ctx);
  Result<Tx> begin(const Context& ctx, TxOptions opts = {});
  Status ping(const Context& ctx);
  void close();

  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                      std::span<const Value> args = {}) override;
  Result<ExecResult> exec(const Context& ctx, std::string_view sql,
                          std::span<const Value> args = {}) override;
  [[nodiscard]] Driver driver() const override;

  // Connections currently open (idle and leased); for tests of the pool.
  [[nodiscard]] int openCount() const;

 private:
  explicit DB(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// One connection reserved from a pool. Given back when released or
// destroyed, unless marked broken: then it is closed and never handed out
// again.
class Lease final : public Queryer {
 public:
  Lease(std::shared_ptr<DB::State> pool, std::unique_ptr<Conn> conn);
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() override;

  void markBroken() { broken_ = true; }
  void release();
  Result<Tx> begin(const Context& ctx, TxOptions opts = {});
  Status ping(const Context& ctx) { return conn_->ping(ctx); }

  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                      std::span<const Value> args = {}) override;
  Result<ExecResult> exec(const Context& ctx, std::string_view sql,
                          std::span<const Value> args = {}) override;
  [[nodiscard]] Driver driver() const override { return conn_->driver(); }
  [[nodiscard]] Conn& conn() { return *conn_; }

 private:
  std::shared_ptr<DB::State> pool_;
  std::unique_ptr<Conn> conn_;
  bool broken_ = false;
};

// A transaction on one connection. Rolled back when destroyed before commit
// or rollback. A transaction begun on a pool owns its lease; one begun on a
// lease borrows the lease's connection.
class Tx final : public Queryer {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx() override;

  Status commit(const Context& ctx);
  // Does nothing once the transaction has ended.
  Status rollback(const Context& ctx);
  [[nodiscard]] bool done() const { return done_; }

  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                      std::span<const Value> args = {}) override;
  Result<ExecResult> exec(const Context& ctx, std::string_view sql,
                          std::span<const Value> args = {}) override;
  [[nodiscard]] Driver driver() const override { return conn_->driver(); }

  static Result<Tx> beginOn(const Context& ctx, Conn& conn, std::optional<Lease> owned, TxOptions opts);

 private:
  Tx(Conn& conn, std::optional<Lease> owned);
  Conn* conn_;
  std::optional<Lease> owned_;
  bool done_ = false;
};

// The error of a query that should have returned a row and returned none.
const Error& ErrNoRows();  // "sql: no rows in result set"

// Runs the query and reads its first row (the others are left unread).
Result<std::vector<Value>> queryRow(const Context& ctx, Queryer& q, std::string_view sql,
                                    std::span<const Value> args = {});

// Conversions of result cells, as the scanning of a column into a typed
// variable does it: integers from integer cells or their decimal text,
// text from text or bytes. A NULL cell fails.
Result<std::int64_t> cellInt64(const Value& v);
Result<std::uint64_t> cellUint64(const Value& v);
Result<std::string> cellText(const Value& v);

// The server's error number kept on every error a MySQL connection reports,
// found through any wrapping.
std::optional<unsigned> mysqlErrorNumber(const Error& err);
bool isMySQLError(const Error& err, unsigned number);
// A MySQL server or client error with its number kept.
Error mysqlError(unsigned number, std::string text);

// The SQLite primary result code kept on every engine error.
std::optional<int> sqliteResultCode(const Error& err);
bool isSQLiteError(const Error& err, int primaryCode);
Error sqliteError(int primaryCode, std::string text);

}  // namespace zorv::database
