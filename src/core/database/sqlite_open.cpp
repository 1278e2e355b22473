// Opening the SQLite archive with the settings every connection needs, and
// the wrapper that writes points in time as UTC text.

#include <fcntl.h>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "core/database/sqlite.hpp"

namespace zorv::database {

namespace {

class UtcConn final : public Conn {
 public:
  explicit UtcConn(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}

  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                      std::span<const Value> args) override {
    auto converted = convert(args);
    return inner_->query(ctx, sql, converted);
  }
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, std::span<const Value> args) override {
    auto converted = convert(args);
    return inner_->exec(ctx, sql, converted);
  }
  Status ping(const Context& ctx) override { return inner_->ping(ctx); }
  bool broken() const override { return inner_->broken(); }
  void markBroken() override { inner_->markBroken(); }
  Driver driver() const override { return inner_->driver(); }

 private:
  static std::vector<Value> convert(std::span<const Value> args) {
    std::vector<Value> out(args.begin(), args.end());
    for (auto& v : out) {
      if (const auto* t = std::get_if<time::Instant>(&v)) v = utcText(*t);
    }
    return out;
  }

  std::unique_ptr<Conn> inner_;
};

class UtcConnector final : public Connector {
 public:
  explicit UtcConnector(std::unique_ptr<Connector> inner) : inner_(std::move(inner)) {}
  Driver driver() const override { return inner_->driver(); }
  Result<std::unique_ptr<Conn>> connect(const Context& ctx) override {
    auto conn = ZORV_TRY(inner_->connect(ctx));
    return std::unique_ptr<Conn>(std::make_unique<UtcConn>(std::move(conn)));
  }

 private:
  std::unique_ptr<Connector> inner_;
};

constexpr int kBusyTimeoutMillis = 5000;

bool hasNul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

Result<DB> openPool(std::string uri, bool readOnly, std::vector<std::string> pragmas, PoolLimits limits) {
  auto connector = utcConnector(sqliteConnector({std::move(uri), readOnly, std::move(pragmas)}));
  DB db = DB::open(std::move(connector), limits);
  if (auto st = db.ping(Context::background()); !st) {
    db.close();
    return fail(st.error());
  }
  return db;
}

}  // namespace

std::unique_ptr<Connector> utcConnector(std::unique_ptr<Connector> inner) {
  return std::make_unique<UtcConnector>(std::move(inner));
}

std::string utcText(const time::Instant& t) {
  // The RFC 3339 form in UTC already drops a zero fraction and trailing
  // zeros; only the separators differ.
  std::string s = time::formatRfc3339(t.toUtc());
  if (auto pos = s.find('T'); pos != std::string::npos) s[pos] = ' ';
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  return s;
}

std::string sqliteFileURI(std::string_view absPath) {
  std::string out = "file://";
  for (unsigned char c : absPath) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<DB> OpenSQLite(std::string_view rawPath, bool create) {
  if (rawPath.empty() || !rawPath.starts_with('/') || rawPath.starts_with("//") || hasNul(rawPath)) {
    return fail("absolute local SQLite path required");
  }
  std::string path = text::clean(rawPath);
  if (create) {
    auto f = fs::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!f) return fail(f.error().wrap("create empty SQLite archive"));
    if (auto st = f->close(); !st) return fail(st.error().wrap("create empty SQLite archive"));
  }
  auto info = fs::lstat(path);
  if (!info || !info->isRegular())
    return fail("SQLite archive must be an existing regular file, not a symlink");
  std::vector<std::string> pragmas = {
      fmt::format("PRAGMA busy_timeout = {}", kBusyTimeoutMillis),
      "PRAGMA foreign_keys = ON",
      "PRAGMA journal_mode = WAL",
      "PRAGMA cache_size = -8192",
      "PRAGMA wal_autocheckpoint = 1000",
      "PRAGMA synchronous = FULL",
  };
  auto db =
      openPool(sqliteFileURI(path) + "?mode=rw", false, std::move(pragmas), {.maxOpen = 4, .maxIdle = 2});
  if (!db) return fail(db.error().wrap("SQLite archive unavailable"));
  return db;
}

Result<DB> OpenSQLiteReadOnly(std::string_view path) {
  if (!path.starts_with('/') || path.starts_with("//") || hasNul(path) || text::clean(path) != path) {
    return fail("canonical local SQLite path required");
  }
  for (std::string p(path);; p = text::dir(p)) {
    auto info = fs::lstat(p);
    if (!info || info->isSymlink()) return fail("read-only SQLite path cannot contain links");
    bool wanted = p == path ? info->isRegular() : info->isDir();
    if (!wanted) return fail("read-only SQLite path is not regular");
    if (p == "/") break;
  }
  std::vector<std::string> pragmas = {
      "PRAGMA query_only = ON",
      fmt::format("PRAGMA busy_timeout = {}", kBusyTimeoutMillis),
  };
  return openPool(sqliteFileURI(path) + "?mode=ro", true, std::move(pragmas), {.maxOpen = 1, .maxIdle = 1});
}

}  // namespace zorv::database
