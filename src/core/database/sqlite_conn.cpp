// The SQLite engine behind Conn: one sqlite3 handle per connection,
// statements prepared per call, rows streamed by stepping.

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/database/sqlite.hpp"
#include "core/database/time_text.hpp"

namespace zorv::database {

namespace {

// Engine steps between two looks at the operation's context.
constexpr int kProgressSteps = 1000;
// Longest sleep of one busy wait step; a cancelled context wakes it.
constexpr auto kBusyStep = std::chrono::milliseconds(10);

class SQLiteConn;

class SQLiteRows final : public Rows {
 public:
  // Takes its own copy of the query's context, so every later next() is checked against and can be
  // cut short by that context; the statement is owned here and finalized by close(), which the
  // destructor also calls.
  SQLiteRows(SQLiteConn& conn, sqlite3_stmt* stmt, Context ctx);
  ~SQLiteRows() override { (void)close(); }
  const std::vector<std::string>& columns() const override { return columns_; }
  Result<bool> next() override;
  const std::vector<Value>& row() const override { return row_; }
  Status close() override;

 private:
  SQLiteConn& conn_;
  sqlite3_stmt* stmt_;
  Context ctx_;
  std::vector<std::string> columns_;
  // Columns declared DATE, DATETIME or TIMESTAMP: their texts that read as
  // points in time are delivered as instants.
  std::vector<bool> timeColumns_;
  std::vector<Value> row_;
  // Set once stepping reports done or fails; after that next() keeps returning false without
  // touching the statement again.
  bool ended_ = false;
};

class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {
    // Every 1000 engine steps the progress callback looks at whichever context Active has marked;
    // a nonzero answer interrupts the running statement.
    sqlite3_progress_handler(db_, kProgressSteps, &SQLiteConn::progress, this);
  }
  ~SQLiteConn() override { sqlite3_close_v2(db_); }

  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                      std::span<const Value> args) override {
    ZORV_TRY(ctx.err());
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // Only the first statement of sql is prepared and run; whatever follows it is not looked at.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return fail(engineError(rc, ctx));
    if (stmt == nullptr) return fail("sql: empty query");
    std::size_t used = 0;
    if (auto st = bind(stmt, args, used); !st) {
      sqlite3_finalize(stmt);
      return fail(st.error());
    }
    // A statement with fewer parameters than arguments is refused too: "SELECT ?" with two
    // arguments gives "expected 1 arguments, got 2".
    if (used != args.size()) {
      sqlite3_finalize(stmt);
      return fail(fmt::format("sql: expected {} arguments, got {}", used, args.size()));
    }
    return std::unique_ptr<Rows>(std::make_unique<SQLiteRows>(*this, stmt, ctx));
  }

  Result<ExecResult> exec(const Context& ctx, std::string_view sql, std::span<const Value> args) override {
    ZORV_TRY(ctx.err());
    // The context stays marked for the whole loop, so both the progress callback and the busy wait
    // can end any of the statements early.
    Active active(*this, ctx);
    std::size_t used = 0;
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    while (p < end) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
      if (rc != SQLITE_OK) return fail(engineError(rc, ctx));
      p = tail;
      if (stmt == nullptr) continue;  // white space or a comment
      // Each statement takes its parameters from the arguments left after the earlier ones: for
      // "INSERT … (?); UPDATE … ?" with two arguments, the INSERT binds args[0], used becomes 1,
      // and the UPDATE gets args[1].
      auto st = bind(stmt, args.subspan(used), used);
      while (st && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      if (st && rc != SQLITE_DONE) st = fail(engineError(rc, ctx));
      // The statement is finalized before a bind or step failure is returned, so no error path
      // leaves a prepared statement behind.
      sqlite3_finalize(stmt);
      ZORV_TRY(st);
    }
    if (used != args.size())
      return fail(fmt::format("sql: expected {} arguments, got {}", used, args.size()));
    // The change count and rowid are the engine's, so they reflect the last statement that changed
    // rows, not a sum over the script.
    return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  }

  // Replaces the engine's own busy timeout (set by the connection's
  // pragmas) by a wait of the same length that ends with the operation's
  // context.
  Status watchBusyWait() {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, "PRAGMA busy_timeout", -1, &stmt, nullptr);
    if (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      busyTimeout_ = std::chrono::milliseconds(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) return fail(sqliteError(rc & 0xff, sqlite3_errmsg(db_)));
    // With a timeout of 0 no handler is installed, and a locked database fails with SQLITE_BUSY at
    // once.
    if (busyTimeout_.count() > 0) sqlite3_busy_handler(db_, &SQLiteConn::busy, this);
    return ok();
  }

  Status ping(const Context& ctx) override { return ctx.err(); }
  bool broken() const override { return broken_; }
  void markBroken() override { broken_ = true; }
  Driver driver() const override { return Driver::sqlite; }

  // An engine failure; an interruption by the context reads as the
  // context's error.
  Error engineError(int rc, const Context& ctx) const {
    // A progress interrupt arrives as SQLITE_INTERRUPT, and a busy wait cut off by the context as
    // SQLITE_BUSY. Only when the context has really ended are these reported as its error;
    // otherwise they stay engine errors. The & 0xff keeps the primary code of an extended one.
    if (rc == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY) {
      if (auto st = ctx.err(); !st) return st.error();
    }
    return sqliteError(rc & 0xff, sqlite3_errmsg(db_));
  }

  // Marks the context that the engine's progress handler watches.
  class Active {
   public:
    // Remembers the previously marked context and restores it on destruction, so nested markings
    // unwind in order; copying would restore twice.
    Active(SQLiteConn& c, const Context& ctx) : c_(c), prev_(c.active_) { c_.active_ = &ctx; }
    ~Active() { c_.active_ = prev_; }
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;

   private:
    SQLiteConn& c_;
    const Context* prev_;
  };

 private:
  static int progress(void* self) {
    const Context* ctx = static_cast<SQLiteConn*>(self)->active_;
    return ctx != nullptr && ctx->done() ? 1 : 0;
  }

  static int busy(void* self, int count) {
    auto* c = static_cast<SQLiteConn*>(self);
    auto now = std::chrono::steady_clock::now();
    // The engine passes 0 on the first call of each wait, which starts the clock. Example: with a
    // 5000 ms timeout, a call 4995 ms in sleeps 5 ms instead of 10, and the next call returns 0,
    // so the engine gives up with SQLITE_BUSY.
    if (count == 0) c->busySince_ = now;
    auto left = c->busyTimeout_ - (now - c->busySince_);
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    auto step = std::min<std::chrono::steady_clock::duration>(left, kBusyStep);
    if (c->active_ == nullptr) {
      std::this_thread::sleep_for(step);
      return 1;
    }
    // A false result from sleepFor ends the wait with SQLITE_BUSY, which engineError then reports
    // as the context's error.
    return c->active_->sleepFor(step) ? 1 : 0;
  }

  // Binds the statement's parameters from the front of args; `used` grows
  // by the number of parameters the statement has.
  static Status bind(sqlite3_stmt* stmt, std::span<const Value> args, std::size_t& used) {
    int n = sqlite3_bind_parameter_count(stmt);
    if (static_cast<std::size_t>(n) > args.size()) {
      // Counts are reported over the whole argument list: with 1 already used, a statement needing
      // 2 and none left reads "expected 3 arguments, got 1".
      return fail(fmt::format("sql: expected {} arguments, got {}", used + static_cast<std::size_t>(n),
                              used + args.size()));
    }
    for (int i = 0; i < n; ++i) {
      int rc = bindOne(stmt, i + 1, args[static_cast<std::size_t>(i)]);
      if (rc == SQLITE_MISUSE) return fail("sql: unsupported argument type");
      if (rc != SQLITE_OK) return fail(sqliteError(rc & 0xff, sqlite3_errstr(rc)));
    }
    used += static_cast<std::size_t>(n);
    return ok();
  }

  static int bindOne(sqlite3_stmt* stmt, int i, const Value& v) {
    if (isNull(v)) return sqlite3_bind_null(stmt, i);
    if (const auto* x = std::get_if<std::int64_t>(&v)) return sqlite3_bind_int64(stmt, i, *x);
    if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      // SQLITE_MISUSE serves as the marker for a value the engine cannot take, reported by bind as
      // an unsupported argument type; a uint64 above INT64_MAX would not fit the engine's signed
      // integer.
      if (*u > static_cast<std::uint64_t>(INT64_MAX)) return SQLITE_MISUSE;
      return sqlite3_bind_int64(stmt, i, static_cast<sqlite3_int64>(*u));
    }
    if (const auto* d = std::get_if<double>(&v)) return sqlite3_bind_double(stmt, i, *d);
    if (const auto* s = std::get_if<std::string>(&v)) {
      return sqlite3_bind_text64(stmt, i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (const auto* b = std::get_if<Blob>(&v)) {
      // An empty vector may hand over a null pointer, which the engine would bind as NULL;
      // zeroblob keeps it a zero-length blob.
      if (b->bytes.empty()) return sqlite3_bind_zeroblob(stmt, i, 0);
      // SQLITE_TRANSIENT makes the engine copy the bytes, so args need not outlive the statement.
      return sqlite3_bind_blob64(stmt, i, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    }
    // Points in time are the UTC wrapper's business.
    return SQLITE_MISUSE;
  }

  sqlite3* db_;
  const Context* active_ = nullptr;
  std::chrono::milliseconds busyTimeout_{0};
  // Start of the current busy wait, reset whenever the engine begins a new one.
  std::chrono::steady_clock::time_point busySince_;
  bool broken_ = false;
  friend class SQLiteRows;
};

SQLiteRows::SQLiteRows(SQLiteConn& conn, sqlite3_stmt* stmt, Context ctx)
    : conn_(conn), stmt_(stmt), ctx_(std::move(ctx)) {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    columns_.emplace_back(name ? name : "");
    // An expression column has no declared type, so its text is never turned into an instant.
    const char* decl = sqlite3_column_decltype(stmt_, i);
    timeColumns_.push_back(decl != nullptr && sqliteTimeColumn(decl));
  }
}

Result<bool> SQLiteRows::next() {
  if (ended_) return false;
  ZORV_TRY(ctx_.err());
  SQLiteConn::Active active(conn_, ctx_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) {
    ended_ = true;
    return false;
  }
  if (rc != SQLITE_ROW) {
    ended_ = true;
    return fail(conn_.engineError(rc, ctx_));
  }
  // The previous row's values are dropped here; a caller must copy what it needs before calling
  // next() again.
  row_.clear();
  for (int i = 0; i < static_cast<int>(columns_.size()); ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        row_.emplace_back(std::int64_t{sqlite3_column_int64(stmt_, i)});
        break;
      case SQLITE_FLOAT:
        row_.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
        if (timeColumns_[static_cast<std::size_t>(i)]) {
          // Text in a time column that does not read as a point in time is delivered unchanged as
          // a string.
          if (auto t = sqliteTimeText(text)) {
            row_.emplace_back(*t);
            break;
          }
        }
        row_.emplace_back(std::string(text));
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
        auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
        row_.emplace_back(Blob{std::vector<std::uint8_t>(p, p + n)});
        break;
      }
      // SQLITE_NULL lands here and becomes an empty value.
      default:
        row_.emplace_back(std::monostate{});
        break;
    }
  }
  return true;
}

Status SQLiteRows::close() {
  // Safe to call more than once: the second call finds no statement and does nothing.
  if (stmt_ == nullptr) return ok();
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  return ok();
}

class SQLiteConnector final : public Connector {
 public:
  explicit SQLiteConnector(SQLiteSettings s) : s_(std::move(s)) {}
  Driver driver() const override { return Driver::sqlite; }

  Result<std::unique_ptr<Conn>> connect(const Context& ctx) override {
    ZORV_TRY(ctx.err());
    // NOFOLLOW: the archive's directory is writable by the backend account,
    // which must not be able to point the privileged manager elsewhere.
    int flags =
        (s_.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(s_.uri.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      // A failed open can still return a handle, which carries the detailed message and must be
      // closed; without one, only the code's generic text is available.
      Error err = sqliteError(rc & 0xff, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      sqlite3_close_v2(db);
      return fail(err);
    }
    auto conn = std::make_unique<SQLiteConn>(db);
    for (const auto& pragma : s_.connectionPragmas) ZORV_TRY(conn->exec(ctx, pragma, {}));
    ZORV_TRY(conn->watchBusyWait());
    return std::unique_ptr<Conn>(std::move(conn));
  }

 private:
  SQLiteSettings s_;
};

}  // namespace

std::unique_ptr<Connector> sqliteConnector(SQLiteSettings settings) {
  return std::make_unique<SQLiteConnector>(std::move(settings));
}

}  // namespace zorv::database
