/*
 * Builds the shared helpers on top of the client interface: a single-row query, conversions from
 * result cells, and engine error numbers kept on errors. A registry hands out one sentinel Error
 * per driver and number. mysqlError and sqliteError attach that sentinel as the cause of a new
 * error. The lookup functions then search the registry for a sentinel that the error matches
 * through is(). All registry access goes through one mutex.
 */
#include "core/database/sql.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/text/numbers.hpp"

namespace zorv::database {

namespace {

// Engine error numbers are kept as sentinel identities so that is() finds
// them through any wrapping; one sentinel per number ever seen.
class CodeRegistry {
 public:
  // Two calls with the same driver and number return the same sentinel, which is what lets an
  // error built by mysqlError match a later isMySQLError.
  Error sentinelFor(Driver d, int code) {
    std::lock_guard lock(mu_);
    auto key = std::pair{d, code};
    auto it = codes_.find(key);
    if (it == codes_.end()) {
      it = codes_.emplace(key, Error::sentinel(d == Driver::mysql ? "mysql error" : "sqlite error")).first;
    }
    return it->second;
  }

  // A linear scan over every registered code. Only numbers already registered through sentinelFor
  // can be found.
  std::optional<int> find(Driver d, const Error& err) {
    std::lock_guard lock(mu_);
    for (const auto& [key, sentinel] : codes_) {
      if (key.first == d && is(err, sentinel)) return key.second;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<Driver, int>, Error> codes_;
};

CodeRegistry& registry() {
  static CodeRegistry r;
  return r;
}

}  // namespace

const Error& ErrNoRows() {
  static const Error e = Error::sentinel("sql: no rows in result set");
  return e;
}

Result<std::vector<Value>> queryRow(const Context& ctx, Queryer& q, std::string_view sql,
                                    std::span<const Value> args) {
  auto rows = ZORV_TRY(q.query(ctx, sql, args));
  auto more = rows->next();
  if (!more) {
    (void)rows->close();
    return fail(more.error());
  }
  // No row at all is reported as ErrNoRows, which callers such as sequences() test with is().
  if (!*more) {
    ZORV_TRY(rows->close());
    return fail(ErrNoRows());
  }
  // The row is copied before close(), because row() returns a reference owned by the Rows object.
  std::vector<Value> row = rows->row();
  ZORV_TRY(rows->close());
  return row;
}

namespace {

Error convertError(const Value& v, std::string_view to) {
  if (isNull(v)) return Error::msg(fmt::format("converting NULL to {} is unsupported", to));
  return Error::msg(fmt::format("converting cell to {} is unsupported", to));
}

// A Blob is viewed as characters without a copy, so the view is valid only while v lives.
std::optional<std::string_view> textOf(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<Blob>(&v)) {
    return std::string_view(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size());
  }
  return std::nullopt;
}

}  // namespace

Result<std::int64_t> cellInt64(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return fail(fmt::format("converting {} to int64: value out of range", *u));
  }
  if (auto t = textOf(v)) {
    auto n = text::parseSignedDecimal(*t);
    // A leading '+' is refused even if the parser accepts it: "-5" converts, "+5" fails.
    if (n && !t->starts_with('+')) return *n;
    return fail(fmt::format("converting \"{}\" to int64: invalid syntax", *t));
  }
  return fail(convertError(v, "int64"));
}

Result<std::uint64_t> cellUint64(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    // A negative integer cell fails instead of wrapping around.
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return fail(fmt::format("converting {} to uint64: value out of range", *i));
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u;
  if (auto t = textOf(v)) {
    auto n = text::parseUnsignedDecimal(*t);
    if (n) return *n;
    return fail(fmt::format("converting \"{}\" to uint64: invalid syntax", *t));
  }
  return fail(convertError(v, "uint64"));
}

Result<std::string> cellText(const Value& v) {
  if (auto t = textOf(v)) return std::string(*t);
  // Integers are formatted as decimal text. Any other kind, including NULL, double and time cells,
  // fails.
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  return fail(convertError(v, "text"));
}

std::optional<unsigned> mysqlErrorNumber(const Error& err) {
  auto n = registry().find(Driver::mysql, err);
  if (!n) return std::nullopt;
  return static_cast<unsigned>(*n);
}

bool isMySQLError(const Error& err, unsigned number) {
  // Also registers the number when it has not been seen before, so a query for an unseen number
  // adds an entry to the registry.
  return is(err, registry().sentinelFor(Driver::mysql, static_cast<int>(number)));
}

Error mysqlError(unsigned number, std::string text) {
  return Error::withCause(std::move(text), registry().sentinelFor(Driver::mysql, static_cast<int>(number)));
}

std::optional<int> sqliteResultCode(const Error& err) { return registry().find(Driver::sqlite, err); }

bool isSQLiteError(const Error& err, int primaryCode) {
  return is(err, registry().sentinelFor(Driver::sqlite, primaryCode));
}

Error sqliteError(int primaryCode, std::string text) {
  return Error::withCause(std::move(text), registry().sentinelFor(Driver::sqlite, primaryCode));
}

}  // namespace zorv::database
