#include <errmsg.h>
#include <mysql.h>

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/database/mysql.hpp"
#include "core/database/sqlite.hpp"
#include "core/database/time_text.hpp"

namespace zorv::database {

namespace {

// Client-side error numbers start here; they mean the session is gone.
constexpr unsigned kFirstClientError = 2000;

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

std::string literalTime(const time::Instant& t) {
  // MySQL keeps microseconds; the UTC text may carry up to nine digits.
  std::string s = utcText(t);
  if (auto dot = s.find('.'); dot != std::string::npos && s.size() > dot + 7) s.resize(dot + 7);
  while (!s.empty() && s.back() == '0' && s.find('.') != std::string::npos) s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return "'" + s + "'";
}

Result<std::string> literal(const Value& v, std::string (*quote)(void*, std::string_view), void* qctx) {
  if (isNull(v)) return std::string("NULL");
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) return fail("sql: non-finite float argument");
    return fmt::format("{}", *d);
  }
  if (const auto* s = std::get_if<std::string>(&v)) return quote(qctx, *s);
  if (const auto* b = std::get_if<Blob>(&v)) {
    std::string out = "X'";
    for (auto c : b->bytes) out += fmt::format("{:02x}", c);
    return out + "'";
  }
  return literalTime(std::get<time::Instant>(v));
}

}  // namespace

Result<std::string> interpolateArguments(std::string_view sql, std::span<const Value> args,
                                         std::string (*quote)(void*, std::string_view), void* qctx) {
  std::string out;
  out.reserve(sql.size() + 16 * args.size());
  std::size_t next = 0;
  std::size_t i = 0;
  auto copyUntil = [&](std::string_view stop) {
    std::size_t end = sql.find(stop, i);
    end = end == std::string_view::npos ? sql.size() : end + stop.size();
    out.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted part ends at the next unescaped quote of the same kind.
      std::size_t j = i + 1;
      while (j < sql.size() && sql[j] != c) j += (sql[j] == '\\' && c != '`') ? 2 : 1;
      j = std::min(j + 1, sql.size());
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '#' || (c == '-' && sql.substr(i, 3) == "-- ")) {
      copyUntil("\n");
    } else if (c == '/' && sql.substr(i, 2) == "/*") {
      copyUntil("*/");
    } else if (c == '?') {
      if (next >= args.size()) break;
      out += ZORV_TRY(literal(args[next++], quote, qctx));
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  std::size_t wanted = next;
  for (std::size_t k = i; k < sql.size(); ++k) wanted += sql[k] == '?' ? 1 : 0;
  if (wanted != args.size() || i < sql.size()) {
    return fail(fmt::format("sql: expected {} arguments, got {}", wanted, args.size()));
  }
  return out;
}

namespace {

class MySQLConn;

class MySQLRows final : public Rows {
 public:
  MySQLRows(MySQLConn& conn, MYSQL_RES* res);
  ~MySQLRows() override { (void)close(); }
  const std::vector<std::string>& columns() const override { return columns_; }
  Result<bool> next() override;
  const std::vector<Value>& row() const override { return row_; }
  Status close() override;

 private:
  Value cell(unsigned i, const char* data, unsigned long len) const;

  MySQLConn& conn_;
  MYSQL_RES* res_;
  std::vector<std::string> columns_;
  std::vector<MYSQL_FIELD> fields_;
  std::vector<Value> row_;
};

class MySQLConn final : public Conn {
 public:
  explicit MySQLConn(MYSQL* m) : m_(m) {}
  ~MySQLConn() override { mysql_close(m_); }

  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                      std::span<const Value> args) override {
    ZORV_TRY(run(ctx, sql, args));
    MYSQL_RES* res = mysql_use_result(m_);
    if (res == nullptr) {
      if (mysql_errno(m_) != 0) return fail(lastError());
      return fail("sql: statement returned no result set");
    }
    return std::unique_ptr<Rows>(std::make_unique<MySQLRows>(*this, res));
  }

  Result<ExecResult> exec(const Context& ctx, std::string_view sql, std::span<const Value> args) override {
    ZORV_TRY(run(ctx, sql, args));
    if (mysql_field_count(m_) > 0) {
      MYSQL_RES* res = mysql_store_result(m_);
      if (res == nullptr) return fail(lastError());
      mysql_free_result(res);
    }
    return ExecResult{static_cast<std::int64_t>(mysql_affected_rows(m_)),
                      static_cast<std::int64_t>(mysql_insert_id(m_))};
  }

  Status ping(const Context& ctx) override {
    ZORV_TRY(ctx.err());
    if (mysql_ping(m_) != 0) return fail(lastError());
    return ok();
  }
  bool broken() const override { return broken_; }
  void markBroken() override { broken_ = true; }
  Driver driver() const override { return Driver::mysql; }

  std::optional<Error> pendingError() {
    if (mysql_errno(m_) == 0) return std::nullopt;
    return lastError();
  }

  // The server's (or the client's) last error with its number kept.
  Error lastError() {
    unsigned n = mysql_errno(m_);
    if (n >= kFirstClientError) broken_ = true;
    return mysqlError(n, fmt::format("Error {} ({}): {}", n, mysql_sqlstate(m_), mysql_error(m_)));
  }

 private:
  static std::string quote(void* self, std::string_view text) {
    auto* m = static_cast<MYSQL*>(self);
    std::string buf(text.size() * 2 + 1, '\0');
    unsigned long n =
        mysql_real_escape_string(m, buf.data(), text.data(), static_cast<unsigned long>(text.size()));
    buf.resize(n);
    return "'" + buf + "'";
  }

  Status run(const Context& ctx, std::string_view sql, std::span<const Value> args) {
    ZORV_TRY(ctx.err());
    if (broken_) return fail(mysqlError(CR_SERVER_LOST, "invalid connection"));
    std::string text = ZORV_TRY(interpolateArguments(sql, args, &MySQLConn::quote, m_));
    if (mysql_real_query(m_, text.data(), static_cast<unsigned long>(text.size())) != 0)
      return fail(lastError());
    return ok();
  }

  MYSQL* m_;
  bool broken_ = false;
};

MySQLRows::MySQLRows(MySQLConn& conn, MYSQL_RES* res) : conn_(conn), res_(res) {
  unsigned n = mysql_num_fields(res_);
  MYSQL_FIELD* f = mysql_fetch_fields(res_);
  for (unsigned i = 0; i < n; ++i) {
    fields_.push_back(f[i]);
    columns_.emplace_back(f[i].name, f[i].name_length);
  }
}

// By the result column's field type, never by the content: integers as
// integers, dates as instants (the session runs at +00:00), everything else
// as the bytes the server sent.
Value MySQLRows::cell(unsigned i, const char* data, unsigned long len) const {
  const MYSQL_FIELD& f = fields_[i];
  std::string_view text(data, len);
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: {
      if (f.flags & UNSIGNED_FLAG) {
        if (auto u = cellUint64(std::string(text))) return *u;
      } else if (auto s = cellInt64(std::string(text))) {
        return *s;
      }
      break;
    }
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      if (auto t = mysqlTimeText(text)) return *t;
      break;
    default:
      break;
  }
  return Blob{{data, data + len}};
}

Result<bool> MySQLRows::next() {
  if (res_ == nullptr) return false;
  MYSQL_ROW r = mysql_fetch_row(res_);
  if (r == nullptr) {
    Status st = ok();
    if (auto err = conn_.pendingError()) st = fail(*err);
    (void)close();
    ZORV_TRY(st);
    return false;
  }
  unsigned long* lengths = mysql_fetch_lengths(res_);
  row_.clear();
  for (unsigned i = 0; i < fields_.size(); ++i) {
    if (r[i] == nullptr) {
      row_.emplace_back(std::monostate{});
    } else {
      row_.push_back(cell(i, r[i], lengths[i]));
    }
  }
  return true;
}

Status MySQLRows::close() {
  if (res_ == nullptr) return ok();
  // Frees the result after reading what the server still sends.
  mysql_free_result(res_);
  res_ = nullptr;
  return ok();
}

class MySQLConnector final : public Connector {
 public:
  explicit MySQLConnector(MySQLOptions o) : o_(std::move(o)) {}
  Driver driver() const override { return Driver::mysql; }

  Result<std::unique_ptr<Conn>> connect(const Context& ctx) override {
    ZORV_TRY(ctx.err());
    initLibrary();
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return fail("mysql: out of memory");
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, o_.charset.c_str());
    if (auto d = ctx.deadline()) {
      auto left = std::chrono::ceil<std::chrono::seconds>(*d - std::chrono::steady_clock::now()).count();
      unsigned timeout = static_cast<unsigned>(std::max<long long>(1, left));
      mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    }
    auto conn = std::make_unique<MySQLConn>(m);
    if (mysql_real_connect(m, o_.host.c_str(), o_.user.c_str(), o_.password.c_str(),
                           o_.database.empty() ? nullptr : o_.database.c_str(), o_.port, nullptr,
                           0) == nullptr) {
      return fail(conn->lastError());
    }
    for (const auto& s : o_.initStatements) ZORV_TRY(conn->exec(ctx, s, {}));
    return std::unique_ptr<Conn>(std::move(conn));
  }

 private:
  MySQLOptions o_;
};

}  // namespace

std::unique_ptr<Connector> mysqlConnector(MySQLOptions options) {
  return std::make_unique<MySQLConnector>(std::move(options));
}

}  // namespace zorv::database
