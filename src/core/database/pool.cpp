/*
 * Keeps a pool of database connections behind DB, handing each caller a Lease that gives its
 * connection back to the shared State when it is released or destroyed. reserve takes the newest
 * idle connection that is still usable, or opens a new one while fewer than maxOpen are counted;
 * otherwise it waits on the condition variable. Query results hold their lease until closed, and a
 * Tx either owns a lease (from DB::begin) or borrows a connection (from Lease::begin). A Tx that
 * ends without a clean COMMIT or ROLLBACK marks its connection broken, so giveBack discards it
 * instead of making it idle again.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/database/sql.hpp"

namespace zorv::database {

// Shared through shared_ptr by the DB and every Lease, so a lease still outstanding after
// DB::close can still return its connection.
struct DB::State {
  using TimePoint = std::chrono::steady_clock::time_point;

  // Opens each new connection; reserve calls it without holding mu.
  std::unique_ptr<Connector> connector;
  // maxLifetime of zero or less turns expiry off; maxIdle caps the idle list on return; maxOpen
  // caps open.
  PoolLimits limits;
  std::mutex mu;
  std::condition_variable cv;
  // Used as a stack: giveBack pushes and reserve pops from the back, so the most recently returned
  // connection is reused first.
  std::vector<std::unique_ptr<Conn>> idle;
  // When each open connection was opened, for its lifetime.
  std::unordered_map<const Conn*, TimePoint> born;
  // Counts connections idle, leased, and still being connected; reserve counts a slot before
  // connect runs, so concurrent callers cannot exceed maxOpen.
  int open = 0;
  bool closed = false;

  TimePoint now() const {
    // The optional monotonicNow hook replaces the steady clock, so expiry can be driven by a
    // substituted clock.
    return limits.monotonicNow ? limits.monotonicNow() : std::chrono::steady_clock::now();
  }

  // Under mu.
  bool expired(const Conn* conn) const {
    if (limits.maxLifetime <= std::chrono::nanoseconds::zero()) return false;
    auto it = born.find(conn);
    // With maxLifetime at 30 minutes, a connection born at t and checked at t+30m is already
    // expired, since the comparison is >=; a connection with no birth entry never expires.
    return it != born.end() && now() - it->second >= limits.maxLifetime;
  }

  // Under mu: the connection no longer counts as open.
  void forget(const Conn* conn) {
    born.erase(conn);
    --open;
  }

  void giveBack(std::unique_ptr<Conn> conn, bool broken) {
    std::unique_ptr<Conn> discard;
    {
      std::lock_guard lock(mu);
      // With maxIdle at 2 and two connections already idle, a third healthy connection is
      // discarded and open drops by one.
      if (broken || closed || conn->broken() || static_cast<int>(idle.size()) >= limits.maxIdle ||
          expired(conn.get())) {
        forget(conn.get());
        discard = std::move(conn);
      } else {
        idle.push_back(std::move(conn));
      }
    }
    // Wakes one waiter in reserve, which either finds this idle connection or now has a free slot
    // under maxOpen.
    cv.notify_one();
    // The connection closes here, outside the lock.
  }
};

namespace {

// How often a waiting reservation looks at its context.
constexpr auto kReserveWaitPoll = std::chrono::milliseconds(20);

// Rows of a pool query keep their connection until they are closed.
class LeasedRows final : public Rows {
 public:
  LeasedRows(std::unique_ptr<Rows> rows, Lease lease) : rows_(std::move(rows)), lease_(std::move(lease)) {}
  ~LeasedRows() override { (void)close(); }
  const std::vector<std::string>& columns() const override { return rows_->columns(); }
  Result<bool> next() override { return rows_->next(); }
  const std::vector<Value>& row() const override { return rows_->row(); }
  // Idempotent through closed_; the lease is released only after the inner rows close, so the
  // connection is not shared while its result set is open.
  Status close() override {
    if (closed_) return ok();
    closed_ = true;
    auto st = rows_->close();
    lease_.release();
    return st;
  }

 private:
  std::unique_ptr<Rows> rows_;
  Lease lease_;
  bool closed_ = false;
};

}  // namespace

DB DB::open(std::unique_ptr<Connector> connector, PoolLimits limits) {
  auto s = std::make_shared<State>();
  s->connector = std::move(connector);
  s->limits = limits;
  return DB(std::move(s));
}

Driver DB::driver() const { return s_->connector->driver(); }

int DB::openCount() const {
  std::lock_guard lock(s_->mu);
  return s_->open;
}

Result<Lease> DB::reserve(const Context& ctx) {
  // Declared before the lock, so that they close after it is released.
  std::vector<std::unique_ptr<Conn>> discarded;
  std::unique_lock lock(s_->mu);
  while (true) {
    if (s_->closed) return fail("sql: database is closed");
    ZORV_TRY(ctx.err());
    // Expired or dead idle connections are dropped and the loop tries the next one, so one call
    // can discard several before returning.
    if (!s_->idle.empty()) {
      auto conn = std::move(s_->idle.back());
      s_->idle.pop_back();
      if (s_->expired(conn.get()) || !conn->alive()) {
        s_->forget(conn.get());
        discarded.push_back(std::move(conn));
        continue;
      }
      return Lease(s_, std::move(conn));
    }
    if (s_->open < s_->limits.maxOpen) break;
    // The timed wait brings the loop back to check closed and ctx.err() at least every 20 ms.
    s_->cv.wait_for(lock, kReserveWaitPoll);
  }
  ++s_->open;
  lock.unlock();
  auto conn = s_->connector->connect(ctx);
  // The slot counted before connecting is given back, and one waiter is woken to take it.
  if (!conn) {
    lock.lock();
    --s_->open;
    lock.unlock();
    s_->cv.notify_one();
    return fail(conn.error());
  }
  lock.lock();
  s_->born[conn->get()] = s_->now();
  lock.unlock();
  return Lease(s_, std::move(*conn));
}

Result<Tx> DB::begin(const Context& ctx, TxOptions opts) {
  auto lease = ZORV_TRY(reserve(ctx));
  // The reference stays valid after the lease is moved into the Tx, because the Conn lives on the
  // heap and moving the unique_ptr does not move it.
  Conn& conn = lease.conn();
  return Tx::beginOn(ctx, conn, std::move(lease), opts);
}

Status DB::ping(const Context& ctx) {
  auto lease = ZORV_TRY(reserve(ctx));
  return lease.ping(ctx);
}

// Leased connections are not touched here; they are discarded when their leases end, because
// giveBack sees closed.
void DB::close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    idle.swap(s_->idle);
    // The swapped-out connections are destroyed when this function returns, after the lock is
    // dropped.
    for (const auto& c : idle) s_->forget(c.get());
  }
  // Every waiter in reserve wakes and returns the closed error.
  s_->cv.notify_all();
}

Result<std::unique_ptr<Rows>> DB::query(const Context& ctx, std::string_view sql,
                                        std::span<const Value> args) {
  auto lease = ZORV_TRY(reserve(ctx));
  // If the query fails, the lease goes out of scope here and the connection returns to the pool at
  // once.
  auto rows = ZORV_TRY(lease.query(ctx, sql, args));
  return std::unique_ptr<Rows>(std::make_unique<LeasedRows>(std::move(rows), std::move(lease)));
}

Result<ExecResult> DB::exec(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  auto lease = ZORV_TRY(reserve(ctx));
  return lease.exec(ctx, sql, args);
}

Lease::Lease(std::shared_ptr<DB::State> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

// Leaves the source with null pool and connection, so its release and destructor do nothing.
Lease::Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), broken_(o.broken_) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The connection this lease already holds is returned before it takes over the other one.
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    broken_ = o.broken_;
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  // The resets leave the lease empty, so a second release, such as the one in the destructor, does
  // nothing.
  if (conn_ && pool_) pool_->giveBack(std::move(conn_), broken_);
  conn_.reset();
  pool_.reset();
}

Result<Tx> Lease::begin(const Context& ctx, TxOptions opts) {
  // No lease is passed, so the transaction borrows the connection and this Lease keeps ownership.
  return Tx::beginOn(ctx, *conn_, std::nullopt, opts);
}

Result<std::unique_ptr<Rows>> Lease::query(const Context& ctx, std::string_view sql,
                                           std::span<const Value> args) {
  return conn_->query(ctx, sql, args);
}

Result<ExecResult> Lease::exec(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  return conn_->exec(ctx, sql, args);
}

Tx::Tx(Conn& conn, std::optional<Lease> owned) : conn_(&conn), owned_(std::move(owned)) {}

// The source is marked done so its destructor does not roll back the transaction now owned here.
Tx::Tx(Tx&& o) noexcept : conn_(o.conn_), owned_(std::move(o.owned_)), done_(std::exchange(o.done_, true)) {}

Tx::~Tx() {
  if (!done_) {
    // Rollback gets its own context, bounded at two seconds, rather than a caller's context that
    // may already be cancelled.
    auto [ctx, cancel] = cleanupContext(std::chrono::seconds(2));
    (void)rollback(ctx);
    cancel();
  }
}

Result<Tx> Tx::beginOn(const Context& ctx, Conn& conn, std::optional<Lease> owned, TxOptions opts) {
  if (conn.driver() == Driver::sqlite) {
    // Writers take the write lock at the start so that two writers never
    // deadlock upgrading; readers stay deferred and hold writers off never.
    ZORV_TRY(conn.exec(ctx, opts.readOnly ? "BEGIN" : "BEGIN IMMEDIATE"));
  } else {
    bool isolationSet = false;
    if (opts.isolation != Isolation::defaultLevel) {
      ZORV_TRY(conn.exec(ctx, opts.isolation == Isolation::repeatableRead
                                  ? "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"
                                  : "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"));
      isolationSet = true;
    }
    // SET TRANSACTION applies only to the next transaction started, so it must run before this
    // statement.
    auto st = conn.exec(ctx, opts.readOnly ? "START TRANSACTION READ ONLY" : "START TRANSACTION");
    if (!st) {
      // The isolation level would otherwise carry over to the connection's
      // next transaction.
      if (isolationSet) conn.markBroken();
      return fail(st.error());
    }
  }
  return Tx(conn, std::move(owned));
}

Status Tx::commit(const Context& ctx) {
  if (done_) return fail("sql: transaction has already been committed or rolled back");
  // Set before COMMIT runs, so a failed commit is not followed by a rollback from the destructor
  // or by a second commit.
  done_ = true;
  auto st = conn_->exec(ctx, "COMMIT");
  // The transaction may or may not have ended on the server: the session
  // must never serve anyone again, whether this transaction owns its lease
  // or borrowed the connection of someone else's.
  if (!st) conn_->markBroken();
  // An owned lease returns the connection now; a borrowed connection stays with its caller's
  // lease.
  if (owned_) owned_->release();
  if (!st) return fail(st.error());
  return ok();
}

Status Tx::rollback(const Context& ctx) {
  // Returns success when already finished, so the destructor and an explicit rollback after commit
  // are harmless.
  if (done_) return ok();
  done_ = true;
  auto st = conn_->exec(ctx, "ROLLBACK");
  if (!st) conn_->markBroken();
  if (owned_) owned_->release();
  if (!st) return fail(st.error());
  return ok();
}

Result<std::unique_ptr<Rows>> Tx::query(const Context& ctx, std::string_view sql,
                                        std::span<const Value> args) {
  if (done_) return fail("sql: transaction has already been committed or rolled back");
  return conn_->query(ctx, sql, args);
}

Result<ExecResult> Tx::exec(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  if (done_) return fail("sql: transaction has already been committed or rolled back");
  return conn_->exec(ctx, sql, args);
}

}  // namespace zorv::database
