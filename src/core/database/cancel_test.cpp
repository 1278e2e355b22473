// A cancelled export, digest or import stops within a short bound, on SQLite
// and on MariaDB, instead of reading the rest of a large table.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/database/archive.hpp"
#include "core/database/archive_test_support.hpp"
#include "core/database/digest.hpp"
#include "core/database/import.hpp"
#include "core/database/schema.hpp"
#include "core/database/testing/mysql_testbed.hpp"
#include "tests/support/child_wait.hpp"

namespace zorv::database {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRows = 400000;
// From the cancellation to the operation's return, on an idle machine.
constexpr auto kStopBound = 200ms;

// The bound of a stop on this machine under its present load: a small share
// of a whole export of the same table, timed just before, or kStopBound when
// that is longer. An operation that read the rest of the table instead of
// stopping would take about as long as the whole export.
std::chrono::nanoseconds stopBound(Clock::duration wholeExport) {
  return std::max<std::chrono::nanoseconds>(kStopBound, wholeExport / 4);
}

// A whole export into sink, and how long it took.
Clock::duration timedExport(DB& db, io::StringWriter& sink) {
  const auto began = Clock::now();
  EXPECT_TRUE(Export(bg(), db, sink));
  return Clock::now() - began;
}

// Cancels once `after` bytes have passed through it, and remembers when and
// how much.
class CancellingSink final : public io::Writer {
 public:
  CancellingSink(CancelFunc cancel, std::size_t after) : cancel_(std::move(cancel)), after_(after) {}
  Status write(std::span<const std::uint8_t> data) override {
    written += data.size();
    if (!cancelledAt && written >= after_) {
      cancelledAt = Clock::now();
      writtenAtCancel = written;
      cancel_();
    }
    return ok();
  }
  std::size_t written = 0;
  std::size_t writtenAtCancel = 0;
  std::optional<Clock::time_point> cancelledAt;

 private:
  CancelFunc cancel_;
  std::size_t after_;
};

class CancellingReader final : public io::Reader {
 public:
  CancellingReader(std::string_view data, CancelFunc cancel, std::size_t after)
      : inner_(data), cancel_(std::move(cancel)), after_(after) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    auto n = ZORV_TRY(inner_.read(buf));
    read_ += n;
    if (!cancelledAt && read_ >= after_) {
      cancelledAt = Clock::now();
      cancel_();
    }
    return n;
  }
  std::optional<Clock::time_point> cancelledAt;

 private:
  io::BytesReader inner_;
  CancelFunc cancel_;
  std::size_t after_;
  std::size_t read_ = 0;
};

// The first statement sent through the script that holds `part`.
std::string statementWith(const testing::Script& script, std::string_view part) {
  for (auto& s : script.statements()) {
    if (s.find(part) != std::string::npos) return s;
  }
  return "";
}

void expectStoppedSoon(const Status& st, Clock::time_point cancelledAt, std::chrono::nanoseconds bound) {
  auto late = Clock::now() - cancelledAt;
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrCanceled())) << st.error().text();
  EXPECT_LT(late, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
                         << " ms, bound "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(bound).count() << " ms";
}

void expectExportStops(DB& db, std::chrono::nanoseconds bound) {
  auto [ctx, cancel] = Context::background().withCancel();
  CancellingSink sink(cancel, 256 << 10);
  auto st = Export(ctx, db, sink);
  ASSERT_TRUE(sink.cancelledAt) << "the export ended before its cancellation";
  expectStoppedSoon(st, *sink.cancelledAt, bound);
  // What follows the cancellation is the row in hand and the gzip trailer,
  // never the rest of the table.
  EXPECT_LT(sink.written - sink.writtenAtCancel, 64u << 10);
}

// Cancelled a few thousand rows into the archive.
void expectImportStops(DB& target, std::string_view archive, std::chrono::nanoseconds bound) {
  auto [ctx, cancel] = Context::background().withCancel();
  CancellingReader reader(archive, cancel, 64 << 10);
  auto st = Import(ctx, target, reader);
  ASSERT_TRUE(reader.cancelledAt);
  expectStoppedSoon(st, *reader.cancelledAt, bound);
}

TEST(Cancellation, SQLiteExportDigestImportAndBusyWait) {
  TempDir dir;
  DB db = migratedSQLite(dir);
  mustExec(db,
           fmt::format("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<{}) "
                       "INSERT INTO auth_permissions(id,code,name) SELECT x,'code-'||x,'permission name '||x "
                       "FROM n",
                       kRows));
  io::StringWriter sink;
  const std::chrono::nanoseconds bound = stopBound(timedExport(db, sink));
  {
    SCOPED_TRACE("export");
    expectExportStops(db, bound);
  }
  {
    SCOPED_TRACE("digest");
    // Cancelled a thousand rows into the ordered query of the large table:
    // the engine's in-memory sort before the first row is one step that
    // looks at the context only when it ends. The digest of an empty archive
    // of the same schema shows the query's text.
    auto script = std::make_shared<testing::Script>();
    migratedSQLite(dir, "empty.sqlite").close();
    DB empty = testing::openScriptedSQLite(dir / "empty.sqlite", script);
    auto none = Fingerprint(bg(), empty);
    ASSERT_TRUE(none) << none.error().text();
    empty.close();
    auto ordered = statementWith(*script, "FROM `auth_permissions` ORDER BY");
    ASSERT_FALSE(ordered.empty());
    DB scripted = testing::openScriptedSQLite(dir / "a.sqlite", script);
    auto [ctx, cancel] = Context::background().withCancel();
    std::optional<Clock::time_point> cancelledAt;
    script->onFetch(ordered, 1000, [&cancelledAt, cancel = cancel] {
      cancelledAt = Clock::now();
      cancel();
    });
    auto digests = Fingerprint(ctx, scripted);
    ASSERT_TRUE(cancelledAt) << "the digest never read the table's rows";
    expectStoppedSoon(digests ? ok() : fail(digests.error()), *cancelledAt, bound);
    scripted.close();
  }

  DB target = migratedSQLite(dir, "target.sqlite");
  {
    SCOPED_TRACE("import");
    expectImportStops(target, sink.out, bound);
  }
  EXPECT_EQ(scalar(target, "SELECT COUNT(*) FROM auth_permissions"), "0");

  // A writer holds the file: the import's wait for it ends with the context.
  auto holder = target.reserve(bg());
  ASSERT_TRUE(holder);
  mustExec(*holder, "BEGIN IMMEDIATE");
  {
    SCOPED_TRACE("busy wait");
    auto [ctx, cancel] = Context::background().withCancel();
    zorv::testing::CancelWhen when(cancel, [start = Clock::now()] { return Clock::now() - start > 50ms; });
    io::BytesReader r(sink.out);
    auto st = Import(ctx, target, r);
    expectStoppedSoon(st, when.at(), bound);
  }
  mustExec(*holder, "ROLLBACK");
}

class CancellationMySQL : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::TestSchema::create();
    ASSERT_TRUE(s) << s.error().text();
    schema = std::move(*s);
    script = std::make_shared<testing::Script>();
    db.emplace(schema->open(script));
    ASSERT_TRUE(Migrate(bg(), *db));
  }
  void TearDown() override {
    if (db) db->close();
  }

  std::unique_ptr<testing::TestSchema> schema;
  std::shared_ptr<testing::Script> script;
  std::optional<DB> db;
};

TEST_F(CancellationMySQL, ExportDigestAndImport) {
  mustExec(*db, fmt::format("INSERT INTO auth_permissions(id,code,name) SELECT seq,CONCAT('code-',seq),"
                            "CONCAT('permission name ',seq) FROM seq_1_to_{}",
                            kRows));
  io::StringWriter sink;
  const std::chrono::nanoseconds bound = stopBound(timedExport(*db, sink));
  expectExportStops(*db, bound);

  // Another session holds the table: the server keeps the digest's read of
  // it waiting, and is stopped while the client waits.
  {
    DB admin = schema->admin();
    auto holder = admin.reserve(bg());
    ASSERT_TRUE(holder) << holder.error().text();
    mustExec(*holder, "LOCK TABLES auth_permissions WRITE");
    auto [ctx, cancel] = Context::background().withCancel();
    zorv::testing::CancelWhen when(cancel, [&admin] {
      auto waiting = queryRow(bg(), admin,
                              "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB=DATABASE() AND "
                              "STATE='Waiting for table metadata lock'");
      return waiting && cellInt64((*waiting)[0]).value_or(0) > 0;
    });
    auto digests = Fingerprint(ctx, *db);
    expectStoppedSoon(digests ? ok() : fail(digests.error()), when.at(), bound);
    mustExec(*holder, "UNLOCK TABLES");
    holder->release();
    admin.close();
  }
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM auth_permissions"), std::to_string(kRows));

  auto fresh = testing::TestSchema::create();
  ASSERT_TRUE(fresh) << fresh.error().text();
  auto targetScript = std::make_shared<testing::Script>();
  DB target = (*fresh)->open(targetScript);
  ASSERT_TRUE(Migrate(bg(), target));
  // Cancelled while the archive is spooled, before the target is touched.
  expectImportStops(target, sink.out, bound);
  EXPECT_EQ(scalar(target, "SELECT COUNT(*) FROM auth_permissions"), "0");
  target.close();
}

}  // namespace
}  // namespace zorv::database
