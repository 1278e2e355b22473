#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/database/sqlite.hpp"
#include "core/database/test_support.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/hot_journal.hpp"
#include "tests/support/private_mounts.hpp"

namespace zorv::database {
namespace {

std::string pragmaText(Queryer& q, std::string_view pragma) {
  auto row = queryRow(Context::background(), q, std::string("PRAGMA ") + std::string(pragma));
  EXPECT_TRUE(row) << (row ? "" : row.error().text());
  if (!row) return "";
  auto t = cellText((*row)[0]);
  return t ? *t : "";
}

TEST(SQLiteOpen, EveryPooledConnectionCarriesTheSettings) {
  TempDir dir;
  auto db = OpenSQLite(dir / "archive.sqlite", true);
  ASSERT_TRUE(db) << db.error().text();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "archive.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<Lease> leases;
  for (int i = 0; i < 4; ++i) {
    auto l = db->reserve(Context::background());
    ASSERT_TRUE(l) << l.error().text();
    leases.push_back(std::move(*l));
  }
  EXPECT_EQ(db->openCount(), 4);
  for (auto& l : leases) {
    EXPECT_EQ(pragmaText(l, "journal_mode"), "wal");
    EXPECT_EQ(pragmaText(l, "foreign_keys"), "1");
    // The engine's own busy timeout is replaced by the connection's wait
    // of the same length, which also ends with the operation's context.
    EXPECT_EQ(pragmaText(l, "busy_timeout"), "0");
    EXPECT_EQ(pragmaText(l, "synchronous"), "2");
    EXPECT_EQ(pragmaText(l, "cache_size"), "-8192");
    EXPECT_EQ(pragmaText(l, "wal_autocheckpoint"), "1000");
  }
  // A writer waits for the write lock until its context ends.
  ASSERT_TRUE(leases[0].exec(Context::background(), "BEGIN IMMEDIATE"));
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto waited = leases[1].exec(ctx, "BEGIN IMMEDIATE");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  ASSERT_TRUE(leases[0].exec(Context::background(), "ROLLBACK"));
  leases.clear();
  // Two of the four stay idle; the others are closed.
  EXPECT_EQ(db->openCount(), 2);

  auto ro = OpenSQLiteReadOnly(dir / "archive.sqlite");
  ASSERT_TRUE(ro) << ro.error().text();
  auto l = ro->reserve(Context::background());
  ASSERT_TRUE(l);
  EXPECT_EQ(pragmaText(*l, "query_only"), "1");
  EXPECT_EQ(pragmaText(*l, "busy_timeout"), "0");
  auto write = l->exec(Context::background(), "CREATE TABLE t (x)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "attempt to write a readonly database");
}

TEST(SQLiteOpen, ReadWritePathRules) {
  TempDir dir;
  std::string existing = dir / "a.sqlite";
  ASSERT_TRUE(OpenSQLite(existing, true));
  ASSERT_EQ(::symlink(existing.c_str(), (dir / "link.sqlite").c_str()), 0);
  {
    int fd = ::open((dir / "junk.sqlite").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::write(fd, std::string(4096, 'x').data(), 4096), 4096);
    ::close(fd);
  }
  struct Case {
    std::string path;
    bool create;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", false, "absolute local SQLite path required"},
      {"relative.sqlite", false, "absolute local SQLite path required"},
      {"//tmp/x.sqlite", false, "absolute local SQLite path required"},
      {std::string("/tmp/a\0b", 8), false, "absolute local SQLite path required"},
      {existing, true, "create empty SQLite archive: open " + existing + ": file exists"},
      {(dir / "link.sqlite"), false, "SQLite archive must be an existing regular file, not a symlink"},
      {(dir / "missing.sqlite"), false, "SQLite archive must be an existing regular file, not a symlink"},
      {(dir / "junk.sqlite"), false, "SQLite archive unavailable: file is not a database"},
  };
  for (const auto& c : cases) {
    auto db = OpenSQLite(c.path, c.create);
    ASSERT_FALSE(db) << c.path;
    EXPECT_EQ(db.error().text(), c.want) << c.path;
  }
  // The path is cleaned before use.
  auto db = OpenSQLite(dir / "./x/../a.sqlite", false);
  EXPECT_TRUE(db) << db.error().text();
}

TEST(SQLiteOpen, ReadOnlyPathRules) {
  TempDir dir;
  std::string file = dir / "a.sqlite";
  ASSERT_TRUE(OpenSQLite(file, true));
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "").c_str(), (dir / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), (dir / "filelink").c_str()), 0);
  struct Case {
    std::string path;
    std::string want;
  };
  std::vector<Case> cases = {
      {"relative", "canonical local SQLite path required"},
      {"//tmp/a", "canonical local SQLite path required"},
      {(dir / "sub/../a.sqlite"), "canonical local SQLite path required"},
      {(dir / "a.sqlite/"), "canonical local SQLite path required"},
      {(dir / "dirlink/a.sqlite"), "read-only SQLite path cannot contain links"},
      {(dir / "filelink"), "read-only SQLite path cannot contain links"},
      {(dir / "missing"), "read-only SQLite path cannot contain links"},
      {(dir / "sub"), "read-only SQLite path is not regular"},
  };
  for (const auto& c : cases) {
    auto db = OpenSQLiteReadOnly(c.path);
    ASSERT_FALSE(db) << c.path;
    EXPECT_EQ(db.error().text(), c.want) << c.path;
  }
}

TEST(SQLiteOpen, EngineRefusesALinkPresentAtOpenTime) {
  // The path checks run before the open; the engine itself must also refuse
  // a link that appears in between.
  TempDir dir;
  std::string file = dir / "a.sqlite";
  ASSERT_TRUE(OpenSQLite(file, true));
  ASSERT_EQ(::symlink(file.c_str(), (dir / "link.sqlite").c_str()), 0);
  auto connector = sqliteConnector({sqliteFileURI(dir / "link.sqlite") + "?mode=rw", false, {}});
  auto conn = connector->connect(Context::background());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(isSQLiteError(conn.error(), 14)) << conn.error().text();  // SQLITE_CANTOPEN
}

// What another account can put under the archive's name between the
// opener's look and the engine's open.
void swapIn(const std::string& path, const std::string& kind) {
  if (kind == "none") return;
  ::unlink(path.c_str());
  if (kind == "fifo") {
    ::mkfifo(path.c_str(), 0600);
  } else if (kind == "link") {
    std::string target = path + ".real";
    ::close(::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ::symlink(target.c_str(), path.c_str());
  } else if (kind == "device") {
    ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3));
  } else if (kind == "socket") {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
}

TEST(SQLiteOpen, TheEngineNeitherWaitsOnNorFollowsWhatIsSwappedIn) {
  const char* kNotRegular = "SQLite archive must be an existing regular file, not a symlink";
  struct Case {
    const char* kind;
    bool readOnly;
    std::string want;
  };
  const Case cases[] = {
      {"none", false, ""},
      {"fifo", false, kNotRegular},
      {"link", false, kNotRegular},
      {"device", false, kNotRegular},
      {"socket", false, kNotRegular},
      {"none", true, ""},
      {"fifo", true, "read-only SQLite path is not regular"},
      {"link", true, "read-only SQLite path cannot contain links"},
      {"socket", true, "read-only SQLite path is not regular"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Short: a socket's path has room for 107 bytes.
    std::string file = dir / "a.db";
    {
      auto made = OpenSQLite(file, true);
      ASSERT_TRUE(made);
      made->close();
    }
    // A blocked open would hold the child, not the test.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      detail::setEngineOpenHook([&](const std::string& path) {
        if (path == file) swapIn(path, c.kind);
      });
      auto db = c.readOnly ? OpenSQLiteReadOnly(file) : OpenSQLite(file, false);
      std::string got = db ? "" : db.error().text();
      if (got != c.want) std::fprintf(stderr, "got: %s\n", got.c_str());
      ::_exit(got == c.want ? 0 : 1);
    }
    EXPECT_EQ(zorv::testing::exitCodeWithin(pid, std::chrono::seconds(20)), 0)
        << c.kind << (c.readOnly ? " read-only" : " read-write");
  }
}

TEST(SQLiteOpen, AHeldArchiveNeedsNoWriteAndStillReadsItsWal) {
  TempDir dir;
  const std::string file = dir / "archive.sqlite";
  {
    auto made = OpenSQLite(file, true);
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(made->exec(bg(), "CREATE TABLE t (x)"));
    ASSERT_TRUE(made->exec(bg(), "INSERT INTO t VALUES (1)"));
    made->close();
  }
  // Closed cleanly: still in WAL mode, with neither "-wal" nor "-shm".
  ASSERT_FALSE(std::filesystem::exists(file + "-wal"));
  ASSERT_FALSE(std::filesystem::exists(file + "-shm"));

  // On a read-only mount the plain read-only open cannot make its
  // shared-memory file; the held one reads.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (Status mounted = zorv::testing::readOnlyInPrivateMounts(dir.path()); !mounted) {
      std::fprintf(stderr, "%s\n", mounted.error().text().c_str());
      ::_exit(2);
    }
    // The engine opens lazily: the first statement meets the refusal.
    auto plain = OpenSQLiteReadOnly(file);
    if (!plain) ::_exit(3);
    auto refused = queryRow(bg(), *plain, "SELECT count(*) FROM t");
    if (refused || refused.error().text().find("unable to open database file") == std::string::npos) {
      std::fprintf(stderr, "plain: %s\n", refused ? "read" : refused.error().text().c_str());
      ::_exit(3);
    }
    plain->close();
    auto held = OpenSQLiteReadOnlyHeld(file);
    if (!held) {
      std::fprintf(stderr, "%s\n", held.error().text().c_str());
      ::_exit(4);
    }
    ::_exit(scalar(*held, "SELECT count(*) FROM t") == "1" ? 0 : 5);
  }
  EXPECT_EQ(zorv::testing::exitCodeWithin(pid, std::chrono::seconds(20)), 0);

  // With a "-wal" file, what it holds is read too: an immutable open would
  // see the main file alone.
  auto writer = OpenSQLite(file, false);
  ASSERT_TRUE(writer) << writer.error().text();
  ASSERT_TRUE(writer->exec(bg(), "INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(std::filesystem::exists(file + "-wal"));
  auto held = OpenSQLiteReadOnlyHeld(file);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(scalar(*held, "SELECT count(*) FROM t"), "2");
}

// A writer of a rollback-journal archive that died inside a transaction
// left some of its pages in the file; only a rollback, which no read-only
// open may do, puts back the ones they replaced.
TEST(SQLiteOpen, AHeldArchiveNeverReadsAnUnfinishedRollbackJournalTransaction) {
  TempDir dir;
  const std::string file = dir / "archive.sqlite";
  Status hot = zorv::testing::leaveHotRollbackJournal(file);
  ASSERT_TRUE(hot) << hot.error().text();
  ASSERT_FALSE(std::filesystem::exists(file + "-wal"));

  // The engine opens lazily: the first statement meets what the file holds.
  auto count = [](Result<DB> db) -> std::string {
    if (!db) return "open: " + db.error().text();
    auto row = queryRow(bg(), *db, "SELECT count(*) FROM t");
    db->close();
    if (!row) return "refused: " + row.error().text();
    auto text = cellText((*row)[0]);
    return text ? *text : "?";
  };
  const std::string plain = count(OpenSQLiteReadOnly(file));
  EXPECT_EQ(plain, "refused: attempt to write a readonly database");
  EXPECT_EQ(count(OpenSQLiteReadOnlyHeld(file)), plain);
  // Nothing was rolled back meanwhile: the journal is still there.
  EXPECT_TRUE(std::filesystem::exists(file + "-journal"));
}

TEST(SQLiteOpen, FileURIEscapesThePath) {
  EXPECT_EQ(sqliteFileURI("/var/lib/a b/x?y#z%.sqlite"), "file:///var/lib/a%20b/x%3Fy%23z%25.sqlite");
}

TEST(SQLiteTime, ArgumentsReachTheEngineAsUTCText) {
  TempDir dir;
  auto db = OpenSQLite(dir / "a.sqlite", true);
  ASSERT_TRUE(db);
  struct Case {
    std::string rfc3339;
    std::string want;
  };
  std::vector<Case> cases = {
      {"2026-03-01T12:00:00.5+02:00", "2026-03-01 10:00:00.5"},
      {"2026-03-01T01:30:00+02:00", "2026-02-28 23:30:00"},
      {"2026-03-01T12:00:00.123456789Z", "2026-03-01 12:00:00.123456789"},
      {"2026-03-01T12:00:00.120-01:00", "2026-03-01 13:00:00.12"},
  };
  for (const auto& c : cases) {
    auto t = time::parseRfc3339(c.rfc3339);
    ASSERT_TRUE(t);
    std::vector<Value> args = {*t};
    auto row = queryRow(Context::background(), *db, "SELECT ?, typeof(?)", std::vector<Value>{*t, *t});
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(std::get<std::string>((*row)[0]), c.want) << c.rfc3339;
    EXPECT_EQ(std::get<std::string>((*row)[1]), "text");
  }
}

TEST(SQLiteTx, ReadWriteTransactionsTakeTheWriteLockAtOnce) {
  TempDir dir;
  auto db = OpenSQLite(dir / "a.sqlite", true);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(Context::background(), "CREATE TABLE t (x INTEGER)"));
  auto writer = db->begin(Context::background());
  ASSERT_TRUE(writer);
  // A reader still starts and reads while the writer holds its lock.
  auto reader = db->begin(Context::background(), {.readOnly = true});
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_TRUE(queryRow(Context::background(), *reader, "SELECT COUNT(*) FROM t"));
  // The writer holds the write lock before its first write: a bare engine
  // connection without a busy timeout cannot take it.
  auto bare = sqliteConnector({sqliteFileURI(dir / "a.sqlite") + "?mode=rw", false, {}});
  auto other = bare->connect(Context::background());
  ASSERT_TRUE(other);
  auto second = (*other)->exec(Context::background(), "BEGIN IMMEDIATE");
  ASSERT_FALSE(second);
  EXPECT_TRUE(isSQLiteError(second.error(), 5)) << second.error().text();  // SQLITE_BUSY
  ASSERT_TRUE(writer->commit(Context::background()));
  ASSERT_TRUE(reader->commit(Context::background()));
}

}  // namespace
}  // namespace zorv::database
