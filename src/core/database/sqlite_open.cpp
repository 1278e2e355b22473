// Opening the SQLite archive with the settings every connection needs, and
// the wrapper that writes points in time as UTC text.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/fs/regular.hpp"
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

// What the engine's open refused on this thread since the last reset: ELOOP
// for a link, ENODEV for an entry that is no file or directory.
thread_local int engineRefusal = 0;

// "/proc/self" and "/proc/self/fd/<n>": names of this process and of a
// descriptor it holds.
bool ownDescriptor(std::string_view path) {
  constexpr std::string_view kSelf = "/proc/self";
  constexpr std::string_view kFd = "/proc/self/fd/";
  if (path == kSelf) return true;
  if (!path.starts_with(kFd) || path.size() == kFd.size()) return false;
  path.remove_prefix(kFd.size());
  return std::all_of(path.begin(), path.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The engine turns every link in a name into its target's name before it
// opens anything. A caller that names the archive through a directory it
// holds open (/proc/self/fd/<n>/name) must keep that form: spelled out, the
// directory is found by name again, and whoever owns a parent could swap in
// a link. So the process's own descriptor links look to the engine like the
// directories they are, and the kernel resolves them at each open.
using StatCall = int (*)(const char*, struct stat*);
StatCall engineStat = nullptr;
StatCall engineLstat = nullptr;

int guardedLstat(const char* path, struct stat* buf) {
  return ownDescriptor(path) ? engineStat(path, buf) : engineLstat(path, buf);
}

// The engine opens the archive, its journals and their directory again by
// name after the opener looked at the path. The archive's directory belongs
// to the backend account, which could put a link or a pipe there in between:
// every open of the engine follows no link and never waits, and keeps only
// a regular file or a directory.
int guardedOpen(const char* path, int flags, int mode) {
  // The engine's randomness source, the placeholder it opens when the
  // standard descriptors are closed, and a directory the opener holds,
  // opened again to flush it.
  bool system =
      std::strcmp(path, "/dev/urandom") == 0 || std::strcmp(path, "/dev/null") == 0 || ownDescriptor(path);
  Result<fs::File> f = system ? fs::open(path, flags, static_cast<mode_t>(mode))
                              : fs::openRegularOrDir(path, flags, static_cast<mode_t>(mode));
  if (!f) {
    int err = f.error().sysErrno();
    if (err == ELOOP) engineRefusal = ELOOP;
    // A socket fails its open with ENXIO; every other kind its check.
    if (err == 0 || err == ENXIO) engineRefusal = err = ENODEV;
    errno = err;
    return -1;
  }
  return f->release().release();
}

// The unix file system layer's system calls are one table for the process;
// replacing its open once covers every connection of every caller.
Status guardEngineOpen() {
  static std::once_flag once;
  static int rc = SQLITE_ERROR;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return;
    rc = vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&guardedOpen));
    engineStat = reinterpret_cast<StatCall>(vfs->xGetSystemCall(vfs, "stat"));
    engineLstat = reinterpret_cast<StatCall>(vfs->xGetSystemCall(vfs, "lstat"));
    if (rc == SQLITE_OK && (engineStat == nullptr || engineLstat == nullptr)) rc = SQLITE_ERROR;
    if (rc == SQLITE_OK) {
      rc = vfs->xSetSystemCall(vfs, "lstat", reinterpret_cast<sqlite3_syscall_ptr>(&guardedLstat));
    }
  });
  if (rc != SQLITE_OK) return fail("SQLite archive unavailable: guarded engine open not installed");
  return ok();
}

std::function<void(const std::string&)>& engineOpenHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

bool isLink(std::string_view path) {
  auto info = fs::lstat(path);
  return info && info->isSymlink();
}

// Whether a failed engine open met something other than the regular file
// the opener looked at: refused by the guard, or a link the engine's own
// no-follow rule refused before any open.
bool swappedKind(std::string_view path) {
  if (engineRefusal != 0) return true;
  auto info = fs::lstat(path);
  return info && !info->isRegular();
}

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
  const char* kNotRegular = "SQLite archive must be an existing regular file, not a symlink";
  auto info = fs::lstat(path);
  if (!info || !info->isRegular()) return fail(kNotRegular);
  std::vector<std::string> pragmas = {
      fmt::format("PRAGMA busy_timeout = {}", kBusyTimeoutMillis),
      "PRAGMA foreign_keys = ON",
      "PRAGMA journal_mode = WAL",
      "PRAGMA cache_size = -8192",
      "PRAGMA wal_autocheckpoint = 1000",
      "PRAGMA synchronous = FULL",
  };
  ZORV_TRY(guardEngineOpen());
  if (engineOpenHook()) engineOpenHook()(path);
  engineRefusal = 0;
  auto db =
      openPool(sqliteFileURI(path) + "?mode=rw", false, std::move(pragmas), {.maxOpen = 4, .maxIdle = 2});
  if (!db && swappedKind(path)) return fail(kNotRegular);
  if (!db) return fail(db.error().wrap("SQLite archive unavailable"));
  return db;
}

namespace {

// query: the URI's query, "mode=ro" and whatever else.
Result<DB> openReadOnly(std::string_view path, std::string_view query) {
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
  ZORV_TRY(guardEngineOpen());
  if (engineOpenHook()) engineOpenHook()(std::string(path));
  engineRefusal = 0;
  auto db = openPool(sqliteFileURI(path) + "?" + std::string(query), true, std::move(pragmas),
                     {.maxOpen = 1, .maxIdle = 1});
  if (!db && (engineRefusal == ELOOP || isLink(path)))
    return fail("read-only SQLite path cannot contain links");
  if (!db && swappedKind(path)) return fail("read-only SQLite path is not regular");
  return db;
}

}  // namespace

Result<DB> OpenSQLiteReadOnly(std::string_view path) { return openReadOnly(path, "mode=ro"); }

namespace {

// Whether the archive's header names WAL journaling: its write and read
// versions (bytes 18 and 19) both 2. Anything unreadable is not WAL.
bool walHeader(std::string_view path) {
  auto f = fs::openRegular(path, O_RDONLY | O_CLOEXEC);
  if (!f) return false;
  auto header = f->readAtMost(20);
  return header && header->size() == 20 && (*header)[18] == 2 && (*header)[19] == 2;
}

// Whether a "-wal" or "-journal" file lies beside the archive.
Result<bool> journalBeside(std::string_view path) {
  for (std::string_view suffix : {"-wal", "-journal"}) {
    auto seen = fs::lstat(std::string(path) + std::string(suffix));
    if (seen) return true;
    if (!seen.error().isNotFound()) return fail(seen.error());
  }
  return false;
}

}  // namespace

Result<DB> OpenSQLiteReadOnlyHeld(std::string_view path) {
  // A cleanly closed archive in WAL mode leaves no "-wal" file, and its
  // read-only open still wants to create the shared-memory file beside it.
  // With every writer held off, nothing can change the file meanwhile, which
  // is all that immutable asks. It also reads the file without a look at any
  // journal: a "-wal" holds committed pages the file lacks, and a hot
  // "-journal" of a writer that died in a rollback-journal transaction holds
  // the pages its uncommitted ones replaced. So only a WAL archive with
  // neither beside it opens immutable; the plain read-only open sees both.
  const bool journal = ZORV_TRY(journalBeside(path));
  if (!journal && walHeader(path)) return openReadOnly(path, "mode=ro&immutable=1");
  return openReadOnly(path, "mode=ro");
}

namespace detail {

void setEngineOpenHook(std::function<void(const std::string& path)> hook) {
  engineOpenHook() = std::move(hook);
}

}  // namespace detail

}  // namespace zorv::database
