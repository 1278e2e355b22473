#include <errmsg.h>
#include <mysql.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/database/mysql.hpp"
#include "core/database/mysql_client.hpp"
#include "core/database/mysql_library.hpp"
#include "core/database/sqlite.hpp"
#include "core/database/time_text.hpp"

namespace zorv::database {

namespace {

using mysqlclient::library;
using mysqlclient::loadLibrary;
using mysqlclient::Watch;

// Values above this go to the server in chunks of this size before the
// statement runs (long data), never in the execute packet.
constexpr std::size_t kLongData = std::size_t{1} << 20;
// Prepared statements kept per connection for the statement texts run with
// arguments (the import's one INSERT per table, run once per row).
constexpr std::size_t kCachedStatements = 64;
// First buffer of a variable-length result column; it grows to the longest
// value met.
constexpr unsigned long kFirstCellBuffer = 256;

// MySQL keeps microseconds; the UTC text may carry up to nine digits.
std::string timeArgument(const time::Instant& t) {
  std::string s = utcText(t);
  if (auto dot = s.find('.'); dot != std::string::npos && s.size() > dot + 7) s.resize(dot + 7);
  while (!s.empty() && s.back() == '0' && s.find('.') != std::string::npos) s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool integerField(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool timeField(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME ||
         t == MYSQL_TYPE_TIMESTAMP;
}

// By the result column's field type, never by the content: integers as
// integers, dates as instants (the session runs at +00:00), everything else
// as the bytes the server sent.
Value textCell(const MYSQL_FIELD& f, const char* data, unsigned long len) {
  std::string_view text(data, len);
  if (integerField(f.type)) {
    if (f.flags & UNSIGNED_FLAG) {
      if (auto u = cellUint64(std::string(text))) return *u;
    } else if (auto s = cellInt64(std::string(text))) {
      return *s;
    }
  } else if (timeField(f.type)) {
    if (auto t = mysqlTimeText(text)) return *t;
  }
  return Blob{{data, data + len}};
}

// The same value the text protocol gives for the column's text.
Value timeCell(const MYSQL_FIELD& f, const MYSQL_TIME& t) {
  std::string text = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
  if (f.type != MYSQL_TYPE_DATE && f.type != MYSQL_TYPE_NEWDATE) {
    text += fmt::format(" {:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    if (t.second_part != 0) text += fmt::format(".{:06}", t.second_part);
  }
  if (auto i = mysqlTimeText(text)) return *i;
  return Blob{{text.begin(), text.end()}};
}

// The error of a client-library call that failed. A statement call's own
// record comes first; the library keeps some of their failures on the
// session only (a row read that the network cut short), so the session's
// record comes next; a failure that left a number on neither names the
// call, so that an operator never reads an empty "Error 0".
Error callError(const char* call, MYSQL* m, MYSQL_STMT* stmt) {
  const auto& lib = library();
  if (stmt != nullptr) {
    if (unsigned n = lib.mysql_stmt_errno(stmt); n != 0) {
      return mysqlclient::errorOf(n, lib.mysql_stmt_sqlstate(stmt), lib.mysql_stmt_error(stmt));
    }
  }
  if (unsigned n = lib.mysql_errno(m); n != 0)
    return mysqlclient::errorOf(n, lib.mysql_sqlstate(m), lib.mysql_error(m));
  return Error::msg(fmt::format("{} failed without an error number", call));
}

class MySQLConn;

// Rows of the text protocol, streamed.
class TextRows final : public Rows {
 public:
  TextRows(MySQLConn& conn, MYSQL_RES* res, Context ctx, Watch watch);
  ~TextRows() override { (void)close(); }
  const std::vector<std::string>& columns() const override { return columns_; }
  Result<bool> next() override;
  const std::vector<Value>& row() const override { return row_; }
  Status close() override;

 private:
  MySQLConn& conn_;
  MYSQL_RES* res_;
  Context ctx_;
  Watch watch_;
  std::vector<std::string> columns_;
  std::vector<MYSQL_FIELD> fields_;
  std::vector<Value> row_;
};

// Rows of a prepared statement (binary protocol), streamed. The statement
// is closed with them.
class StatementRows final : public Rows {
 public:
  StatementRows(MySQLConn& conn, MYSQL_STMT* stmt, MYSQL_RES* meta, Context ctx, Watch watch);
  ~StatementRows() override { (void)close(); }
  const std::vector<std::string>& columns() const override { return columns_; }
  Result<bool> next() override;
  const std::vector<Value>& row() const override { return row_; }
  Status close() override;

 private:
  enum class Kind { integer, time, real, bytes };
  struct Column {
    Kind kind = Kind::bytes;
    std::int64_t integer = 0;
    double real = 0;
    MYSQL_TIME time{};
    std::vector<char> bytes;
    unsigned long length = 0;
    my_bool null = 0;
    my_bool error = 0;
  };
  void bindColumn(std::size_t i);
  Status readTruncated();

  MySQLConn& conn_;
  MYSQL_STMT* stmt_;
  MYSQL_RES* meta_;
  Context ctx_;
  Watch watch_;
  std::vector<std::string> columns_;
  std::vector<MYSQL_FIELD> fields_;
  std::vector<Column> cells_;
  std::vector<MYSQL_BIND> binds_;
  bool rebind_ = true;
  std::vector<Value> row_;
};

// Parameter buffers of one execution; they must outlive it.
class Parameters {
 public:
  explicit Parameters(std::span<const Value> args)
      : binds_(args.size()),
        ints_(args.size()),
        reals_(args.size()),
        texts_(args.size()),
        lengths_(args.size()) {
    for (std::size_t i = 0; i < args.size(); ++i) bindOne(i, args[i]);
  }
  MYSQL_BIND* binds() { return binds_.data(); }

  // Sends the long values in chunks, after the parameters are bound.
  bool sendLongData(MYSQL_STMT* stmt) {
    for (auto [i, data] : long_) {
      for (std::size_t off = 0; off < data.size(); off += kLongData) {
        auto n = std::min(kLongData, data.size() - off);
        if (library().mysql_stmt_send_long_data(stmt, static_cast<unsigned>(i), data.data() + off, n) != 0)
          return false;
      }
    }
    return true;
  }

 private:
  void bytes(std::size_t i, enum_field_types type, std::string_view data) {
    static const char kEmpty = 0;
    MYSQL_BIND& b = binds_[i];
    b.buffer_type = type;
    if (data.size() > kLongData) {
      // Sent beforehand; the execute packet then carries no value for it.
      long_.emplace_back(i, data);
      return;
    }
    b.buffer = const_cast<char*>(data.empty() ? &kEmpty : data.data());
    b.buffer_length = data.size();
    lengths_[i] = data.size();
    b.length = &lengths_[i];
  }

  void bindOne(std::size_t i, const Value& v) {
    MYSQL_BIND& b = binds_[i];
    if (isNull(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* s = std::get_if<std::int64_t>(&v)) {
      ints_[i] = *s;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints_[i];
    } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      ints_[i] = static_cast<std::int64_t>(*u);
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints_[i];
      b.is_unsigned = 1;
    } else if (const auto* d = std::get_if<double>(&v)) {
      reals_[i] = *d;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &reals_[i];
    } else if (const auto* text = std::get_if<std::string>(&v)) {
      // A string parameter is text in the connection's character set
      // (utf8mb4), which the server accepts for JSON columns too.
      bytes(i, MYSQL_TYPE_STRING, *text);
    } else if (const auto* blob = std::get_if<Blob>(&v)) {
      // A blob parameter is a binary string.
      bytes(i, MYSQL_TYPE_BLOB, {reinterpret_cast<const char*>(blob->bytes.data()), blob->bytes.size()});
    } else {
      texts_[i] = timeArgument(std::get<time::Instant>(v));
      bytes(i, MYSQL_TYPE_STRING, texts_[i]);
    }
  }

  std::vector<MYSQL_BIND> binds_;
  std::vector<std::int64_t> ints_;
  std::vector<double> reals_;
  std::vector<std::string> texts_;
  std::vector<unsigned long> lengths_;
  std::vector<std::pair<std::size_t, std::string_view>> long_;
};

class MySQLConn final : public Conn {
 public:
  MySQLConn(MYSQL* m, std::shared_ptr<const MySQLOptions> o) : m_(m), o_(std::move(o)) {}
  ~MySQLConn() override {
    for (auto& [sql, stmt] : cache_) library().mysql_stmt_close(stmt);
    library().mysql_close(m_);
  }

  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                      std::span<const Value> args) override {
    ZORV_TRY(usable(ctx));
    Watch watch(ctx, o_, library().mysql_thread_id(m_));
    if (args.empty() && o_->textQueriesWithoutArguments) {
      if (library().mysql_real_query(m_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        return fail(failure(ctx, watch, failed("mysql_real_query")));
      }
      if (library().mysql_field_count(m_) == 0) return fail("sql: statement returned no result set");
      MYSQL_RES* res = library().mysql_use_result(m_);
      if (res == nullptr) return fail(failure(ctx, watch, failed("mysql_use_result")));
      return std::unique_ptr<Rows>(std::make_unique<TextRows>(*this, res, ctx, std::move(watch)));
    }
    MYSQL_STMT* stmt = ZORV_TRY(prepare(ctx, watch, sql, args.size()));
    if (auto st = execute(ctx, watch, stmt, args); !st) {
      library().mysql_stmt_close(stmt);
      return fail(st.error());
    }
    if (library().mysql_stmt_field_count(stmt) == 0) {
      library().mysql_stmt_close(stmt);
      return fail("sql: statement returned no result set");
    }
    MYSQL_RES* meta = library().mysql_stmt_result_metadata(stmt);
    if (meta == nullptr) {
      Error err = failure(ctx, watch, failed("mysql_stmt_result_metadata", stmt));
      library().mysql_stmt_close(stmt);
      return fail(err);
    }
    return std::unique_ptr<Rows>(std::make_unique<StatementRows>(*this, stmt, meta, ctx, std::move(watch)));
  }

  Result<ExecResult> exec(const Context& ctx, std::string_view sql, std::span<const Value> args) override {
    ZORV_TRY(usable(ctx));
    Watch watch(ctx, o_, library().mysql_thread_id(m_));
    if (args.empty()) {
      if (library().mysql_real_query(m_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        return fail(failure(ctx, watch, failed("mysql_real_query")));
      }
      if (library().mysql_field_count(m_) > 0) {
        MYSQL_RES* res = library().mysql_store_result(m_);
        if (res == nullptr) return fail(failure(ctx, watch, failed("mysql_store_result")));
        library().mysql_free_result(res);
      }
      ExecResult r{static_cast<std::int64_t>(library().mysql_affected_rows(m_)),
                   static_cast<std::int64_t>(library().mysql_insert_id(m_))};
      ZORV_TRY(finished(ctx, watch));
      return r;
    }
    MYSQL_STMT* stmt = ZORV_TRY(cached(ctx, watch, sql, args.size()));
    ZORV_TRY(execute(ctx, watch, stmt, args));
    if (library().mysql_stmt_field_count(stmt) > 0) {
      if (library().mysql_stmt_store_result(stmt) != 0)
        return fail(failure(ctx, watch, failed("mysql_stmt_store_result", stmt)));
      library().mysql_stmt_free_result(stmt);
    }
    ExecResult r{static_cast<std::int64_t>(library().mysql_stmt_affected_rows(stmt)),
                 static_cast<std::int64_t>(library().mysql_stmt_insert_id(stmt))};
    ZORV_TRY(finished(ctx, watch));
    return r;
  }

  Status ping(const Context& ctx) override {
    ZORV_TRY(ctx.err());
    if (library().mysql_ping(m_) != 0) return fail(failed("mysql_ping"));
    return ok();
  }
  bool broken() const override { return broken_; }
  void markBroken() override { broken_ = true; }
  Driver driver() const override { return Driver::mysql; }

  // An idle session has nothing to read: anything there (the server's
  // goodbye after a KILL or a restart, or its end of stream) means it is gone.
  bool alive() override {
    if (broken_) return false;
    int fd = static_cast<int>(library().mysql_get_socket(m_));
    if (fd < 0) return false;
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  bool hasError() { return library().mysql_errno(m_) != 0; }

  // Every failed call of the session or of one of its statements becomes
  // its error here. A client-side error ends the session; so does a failure
  // without a number, after which nobody knows the state of the session.
  Error failed(const char* call, MYSQL_STMT* stmt = nullptr) {
    Error err = callError(call, m_, stmt);
    if (auto n = mysqlErrorNumber(err); !n || *n >= mysqlclient::kFirstClientError) broken_ = true;
    return err;
  }

  // A failure while the operation's context has ended is the context's own
  // error; the session (stopped on the server, or cut off mid-result) is
  // never used again.
  Error failure(const Context& ctx, Watch& watch, Error err) {
    bool stopped = watch.end();
    if (auto st = ctx.err(); !st) {
      broken_ = true;
      return st.error();
    }
    if (stopped) broken_ = true;
    return err;
  }

  // After a statement that succeeded: a stop sent meanwhile may still hit
  // the session, so it is discarded, though the statement's result stands.
  Status finished(const Context& ctx, Watch& watch) {
    if (watch.end()) broken_ = true;
    (void)ctx;
    return ok();
  }

  // Gives up a result in flight without reading the rest of it: the socket
  // is shut, every later read fails at once, and the pool discards the
  // connection.
  void abandon() {
    broken_ = true;
    // Closed with a reset, not a FIN: the server would otherwise go on
    // writing rows into a window nobody reads until its write timeout.
    linger off{1, 0};
    (void)setsockopt(static_cast<int>(library().mysql_get_socket(m_)), SOL_SOCKET, SO_LINGER, &off,
                     sizeof off);
    library().mariadb_cancel(m_);
  }

 private:
  Status usable(const Context& ctx) {
    ZORV_TRY(ctx.err());
    if (broken_) return fail(mysqlError(CR_SERVER_LOST, "invalid connection"));
    return ok();
  }

  Result<MYSQL_STMT*> prepare(const Context& ctx, Watch& watch, std::string_view sql, std::size_t args) {
    MYSQL_STMT* stmt = library().mysql_stmt_init(m_);
    if (stmt == nullptr) return fail(failure(ctx, watch, failed("mysql_stmt_init")));
    if (library().mysql_stmt_prepare(stmt, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
      Error err = failure(ctx, watch, failed("mysql_stmt_prepare", stmt));
      library().mysql_stmt_close(stmt);
      return fail(err);
    }
    if (unsigned wanted = library().mysql_stmt_param_count(stmt); wanted != args) {
      library().mysql_stmt_close(stmt);
      watch.end();
      return fail(fmt::format("sql: expected {} arguments, got {}", wanted, args));
    }
    return stmt;
  }

  Result<MYSQL_STMT*> cached(const Context& ctx, Watch& watch, std::string_view sql, std::size_t args) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
      if (unsigned wanted = library().mysql_stmt_param_count(it->second); wanted != args) {
        watch.end();
        return fail(fmt::format("sql: expected {} arguments, got {}", wanted, args));
      }
      return it->second;
    }
    MYSQL_STMT* stmt = ZORV_TRY(prepare(ctx, watch, sql, args));
    if (cache_.size() >= kCachedStatements) {
      for (auto& [text, old] : cache_) library().mysql_stmt_close(old);
      cache_.clear();
    }
    cache_.emplace(std::string(sql), stmt);
    return stmt;
  }

  Status execute(const Context& ctx, Watch& watch, MYSQL_STMT* stmt, std::span<const Value> args) {
    for (const auto& a : args) {
      if (const auto* d = std::get_if<double>(&a); d && !std::isfinite(*d)) {
        watch.end();
        return fail("sql: non-finite float argument");
      }
    }
    Parameters params(args);
    if (!args.empty() && library().mysql_stmt_bind_param(stmt, params.binds()) != 0) {
      return fail(failure(ctx, watch, failed("mysql_stmt_bind_param", stmt)));
    }
    if (!params.sendLongData(stmt))
      return fail(failure(ctx, watch, failed("mysql_stmt_send_long_data", stmt)));
    if (library().mysql_stmt_execute(stmt) != 0)
      return fail(failure(ctx, watch, failed("mysql_stmt_execute", stmt)));
    return ok();
  }

  MYSQL* m_;
  std::shared_ptr<const MySQLOptions> o_;
  bool broken_ = false;
  std::map<std::string, MYSQL_STMT*, std::less<>> cache_;
};

TextRows::TextRows(MySQLConn& conn, MYSQL_RES* res, Context ctx, Watch watch)
    : conn_(conn), res_(res), ctx_(std::move(ctx)), watch_(std::move(watch)) {
  unsigned n = library().mysql_num_fields(res_);
  MYSQL_FIELD* f = library().mysql_fetch_fields(res_);
  for (unsigned i = 0; i < n; ++i) {
    fields_.push_back(f[i]);
    columns_.emplace_back(f[i].name, f[i].name_length);
  }
}

Result<bool> TextRows::next() {
  if (res_ == nullptr) return false;
  if (auto st = ctx_.err(); !st) {
    conn_.abandon();
    (void)close();
    return fail(st.error());
  }
  MYSQL_ROW r = library().mysql_fetch_row(res_);
  if (r == nullptr) {
    Status st = ok();
    if (conn_.hasError()) st = fail(conn_.failure(ctx_, watch_, conn_.failed("mysql_fetch_row")));
    (void)close();
    ZORV_TRY(st);
    return false;
  }
  unsigned long* lengths = library().mysql_fetch_lengths(res_);
  row_.clear();
  for (unsigned i = 0; i < fields_.size(); ++i) {
    if (r[i] == nullptr) {
      row_.emplace_back(std::monostate{});
    } else {
      row_.push_back(textCell(fields_[i], r[i], lengths[i]));
    }
  }
  return true;
}

Status TextRows::close() {
  if (res_ == nullptr) return ok();
  // Reads what the server still sends, unless the result was abandoned.
  library().mysql_free_result(res_);
  res_ = nullptr;
  (void)conn_.finished(ctx_, watch_);
  return ok();
}

StatementRows::StatementRows(MySQLConn& conn, MYSQL_STMT* stmt, MYSQL_RES* meta, Context ctx, Watch watch)
    : conn_(conn), stmt_(stmt), meta_(meta), ctx_(std::move(ctx)), watch_(std::move(watch)) {
  unsigned n = library().mysql_num_fields(meta_);
  MYSQL_FIELD* f = library().mysql_fetch_fields(meta_);
  cells_.resize(n);
  binds_.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    fields_.push_back(f[i]);
    columns_.emplace_back(f[i].name, f[i].name_length);
    Column& c = cells_[i];
    if (integerField(f[i].type)) {
      c.kind = Kind::integer;
    } else if (timeField(f[i].type)) {
      c.kind = Kind::time;
    } else if (f[i].type == MYSQL_TYPE_DOUBLE || f[i].type == MYSQL_TYPE_FLOAT) {
      c.kind = Kind::real;
    } else {
      c.bytes.resize(kFirstCellBuffer);
    }
    bindColumn(i);
  }
}

void StatementRows::bindColumn(std::size_t i) {
  Column& c = cells_[i];
  MYSQL_BIND& b = binds_[i];
  b = MYSQL_BIND{};
  b.is_null = &c.null;
  b.error = &c.error;
  b.length = &c.length;
  switch (c.kind) {
    case Kind::integer:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.integer;
      b.is_unsigned = (fields_[i].flags & UNSIGNED_FLAG) != 0;
      break;
    case Kind::time:
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &c.time;
      break;
    case Kind::real:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.real;
      break;
    case Kind::bytes:
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = c.bytes.data();
      b.buffer_length = c.bytes.size();
      break;
  }
}

// Values longer than their buffers: the buffer grows to the value, the rest
// is read from the row already received, and the next row is bound to the
// larger buffer.
Status StatementRows::readTruncated() {
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    Column& c = cells_[i];
    if (!c.error || c.kind != Kind::bytes || c.length <= c.bytes.size()) continue;
    c.bytes.resize(c.length);
    bindColumn(i);
    if (library().mysql_stmt_fetch_column(stmt_, &binds_[i], static_cast<unsigned>(i), 0) != 0) {
      return fail(conn_.failure(ctx_, watch_, conn_.failed("mysql_stmt_fetch_column", stmt_)));
    }
    rebind_ = true;
  }
  return ok();
}

Result<bool> StatementRows::next() {
  if (stmt_ == nullptr) return false;
  if (auto st = ctx_.err(); !st) {
    conn_.abandon();
    (void)close();
    return fail(st.error());
  }
  if (rebind_) {
    if (library().mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
      Error err = conn_.failure(ctx_, watch_, conn_.failed("mysql_stmt_bind_result", stmt_));
      (void)close();
      return fail(err);
    }
    rebind_ = false;
  }
  int rc = library().mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) {
    (void)close();
    return false;
  }
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
    Error err = conn_.failure(ctx_, watch_, conn_.failed("mysql_stmt_fetch", stmt_));
    (void)close();
    return fail(err);
  }
  if (rc == MYSQL_DATA_TRUNCATED) {
    if (auto st = readTruncated(); !st) {
      (void)close();
      return fail(st.error());
    }
  }
  row_.clear();
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const Column& c = cells_[i];
    if (c.null) {
      row_.emplace_back(std::monostate{});
      continue;
    }
    switch (c.kind) {
      case Kind::integer:
        if (binds_[i].is_unsigned) {
          row_.emplace_back(static_cast<std::uint64_t>(c.integer));
        } else {
          row_.emplace_back(c.integer);
        }
        break;
      case Kind::time:
        row_.push_back(timeCell(fields_[i], c.time));
        break;
      case Kind::real:
        row_.emplace_back(c.real);
        break;
      case Kind::bytes:
        row_.emplace_back(Blob{{c.bytes.data(), c.bytes.data() + c.length}});
        break;
    }
  }
  return true;
}

Status StatementRows::close() {
  if (stmt_ == nullptr) return ok();
  // Reads what the server still sends, unless the result was abandoned.
  library().mysql_stmt_close(stmt_);
  stmt_ = nullptr;
  library().mysql_free_result(meta_);
  meta_ = nullptr;
  (void)conn_.finished(ctx_, watch_);
  return ok();
}

class MySQLConnector final : public Connector {
 public:
  explicit MySQLConnector(MySQLOptions o) : o_(std::make_shared<const MySQLOptions>(std::move(o))) {}
  Driver driver() const override { return Driver::mysql; }

  Result<std::unique_ptr<Conn>> connect(const Context& ctx) override {
    ZORV_TRY(ctx.err());
    ZORV_TRY(loadLibrary());
    MYSQL* m = library().mysql_init(nullptr);
    if (m == nullptr) return fail("mysql: out of memory");
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    library().mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    library().mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, o_->charset.c_str());
    long long connectTimeout = o_->connectTimeout.count();
    if (auto d = ctx.deadline()) {
      long long left = std::chrono::ceil<std::chrono::seconds>(*d - std::chrono::steady_clock::now()).count();
      left = std::max<long long>(1, left);
      connectTimeout = connectTimeout > 0 ? std::min(connectTimeout, left) : left;
    }
    if (connectTimeout > 0) {
      unsigned timeout = static_cast<unsigned>(connectTimeout);
      library().mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    }
    if (o_->readTimeout.count() > 0) {
      unsigned timeout = static_cast<unsigned>(o_->readTimeout.count());
      library().mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
    }
    if (o_->writeTimeout.count() > 0) {
      unsigned timeout = static_cast<unsigned>(o_->writeTimeout.count());
      library().mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    }
    if (o_->maxAllowedPacket > 0) {
      std::size_t packet = o_->maxAllowedPacket;
      library().mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
    }
    if (o_->verifiedTLS) {
      my_bool on = 1;
      library().mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      library().mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    }
    auto conn = std::make_unique<MySQLConn>(m, o_);
    if (library().mysql_real_connect(m, o_->host.c_str(), o_->user.c_str(), o_->password.c_str(),
                                     o_->database.empty() ? nullptr : o_->database.c_str(), o_->port, nullptr,
                                     0) == nullptr) {
      return fail(conn->failed("mysql_real_connect"));
    }
    for (const auto& s : o_->initStatements) ZORV_TRY(conn->exec(ctx, s, {}));
    return std::unique_ptr<Conn>(std::move(conn));
  }

 private:
  std::shared_ptr<const MySQLOptions> o_;
};

}  // namespace

std::unique_ptr<Connector> mysqlConnector(MySQLOptions options) {
  return std::make_unique<MySQLConnector>(std::move(options));
}

}  // namespace zorv::database
