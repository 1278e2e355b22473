/*
 * Reads each automatic-key table's high-water mark from SQLite or MySQL and stores it as canonical
 * decimal text. It first checks that the set of tables with automatic keys matches the set that
 * the embedded schema definition declares. It then checks every mark against the largest key
 * present in its table. ArchiveSnapshot reserves a connection, adjusts the MySQL session, opens a
 * read-only transaction and reads the marks inside it. On MySQL it reads the marks again at
 * commit, because other sessions can move the counters. close() undoes all of this in reverse and
 * discards the connection when it cannot be restored.
 */
#include "core/database/sequences.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "base/text/numbers.hpp"
#include "core/database/schema.hpp"

namespace zorv::database {

namespace {

// 8 << 20 is 8,388,608 bytes (8 MiB). It is a lower bound only: a larger session sort buffer is
// kept unchanged.
constexpr std::uint64_t kSnapshotSortBuffer = 8 << 20;
// Session restore after a snapshot, also after a cancellation.
constexpr auto kRestoreLimit = std::chrono::seconds(2);

// Converts one byte at a time through unsigned char, because passing a negative char to toupper is
// undefined behaviour.
std::string upper(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// sqlite_sequence only has a row for a table after its first insert. Every inventory table
// therefore starts at "0" and is overwritten by its counter when a row exists.
Result<SequenceMap> sqliteSequences(const Context& ctx, Queryer& q, const std::map<std::string, std::string>& inv) {
  SequenceMap m;
  auto rows = ZORV_TRY(q.query(ctx, "SELECT name FROM sqlite_schema WHERE type='table' AND upper(sql) LIKE "
                                    "'%AUTOINCREMENT%'"));
  while (true) {
    auto more = rows->next();
    if (!more) return fail("incomplete SQLite automatic key inventory");
    if (!*more) break;
    auto name = cellText(rows->row()[0]);
    // A table whose SQL mentions AUTOINCREMENT but is not in the definition, or is listed twice,
    // makes the whole inventory fail.
    if (!name || !inv.contains(*name) || m.contains(*name)) return fail("unexpected SQLite automatic key inventory");
    m.emplace(*name, "0");
  }
  (void)rows->close();
  // Detects a defined automatic table that is missing from the database; for example, after one
  // table is dropped, six tables are found where seven are expected.
  if (m.size() != inv.size()) return fail("incomplete SQLite automatic key inventory");

  rows = ZORV_TRY(q.query(ctx, "SELECT name,seq FROM sqlite_sequence"));
  std::set<std::string> seen;
  while (true) {
    bool more = ZORV_TRY(rows->next());
    if (!more) break;
    const auto& row = rows->row();
    auto name = cellText(row[0]);
    if (!name || !inv.contains(*name) || !seen.insert(*name).second) return fail("invalid SQLite sequence inventory");
    const auto* seq = std::get_if<std::int64_t>(&row[1]);
    // A counter stored as text or a real number is not an int64 cell, so it fails here just as a
    // negative value does.
    if (seq == nullptr || *seq < 0) return fail("SQLite sequence must be a nonnegative integer");
    m[*name] = std::to_string(*seq);
  }
  ZORV_TRY(rows->close());
  return m;
}

Result<SequenceMap> mysqlSequences(const Context& ctx, Queryer& q, const std::map<std::string, std::string>& inv) {
  SequenceMap m;
  auto rows = ZORV_TRY(q.query(
      ctx,
      "SELECT c.TABLE_NAME,c.COLUMN_NAME,CAST(t.AUTO_INCREMENT AS CHAR) FROM information_schema.COLUMNS c JOIN "
      "information_schema.TABLES t ON t.TABLE_SCHEMA=c.TABLE_SCHEMA AND t.TABLE_NAME=c.TABLE_NAME WHERE "
      "c.TABLE_SCHEMA=DATABASE() AND c.EXTRA LIKE '%auto_increment%'"));
  while (true) {
    bool more = ZORV_TRY(rows->next());
    if (!more) break;
    const auto& row = rows->row();
    auto table = cellText(row[0]);
    auto column = cellText(row[1]);
    auto next = cellText(row[2]);
    if (!table || !column || !next || column->empty()) return fail("unexpected MySQL automatic key inventory");
    auto it = inv.find(*table);
    // The column must also be the one the definition names, so an automatic key moved to another
    // column is refused.
    if (it == inv.end() || it->second != *column || m.contains(*table)) {
      return fail("unexpected MySQL automatic key inventory");
    }
    auto n = text::parseUnsignedDecimal(*next);
    // information_schema reports the next ID to be issued, so it must be at least 1 for the
    // subtraction below to stay non-negative.
    if (!n || *n < 1 || *n > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(fmt::format("MySQL next ID outside portable SQLite range: {}", *table));
    }
    // Stores the last issued ID, as SQLite does. For example, a fresh table reporting 1 gives "0",
    // and one reporting 4 gives "3". This only holds because start() requires an increment and
    // offset of 1.
    m[*table] = std::to_string(*n - 1);
  }
  ZORV_TRY(rows->close());
  return m;
}

}  // namespace

// Scans each CREATE statement line by line, skipping the text before the first newline. A line
// that mentions AUTO_INCREMENT in any case gives its first word as the column name; for example, "
// id BIGINT NOT NULL AUTO_INCREMENT," gives "id".
Result<std::map<std::string, std::string>> automaticColumns() {
  auto def = ZORV_TRY(Definition());
  std::map<std::string, std::string> out;
  for (const auto& s : def.statements) {
    std::string_view sql = s.sql;
    std::size_t nl = sql.find('\n');
    bool found = false;
    while (nl != std::string_view::npos) {
      std::string_view rest = sql.substr(nl + 1);
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // Moves nl to the absolute position of the next newline, or to npos once the last line has
      // been taken.
      nl = end == std::string_view::npos ? end : nl + 1 + end;
      if (upper(line).find("AUTO_INCREMENT") == std::string::npos) continue;
      std::vector<std::string> words;
      for (std::size_t i = 0; i < line.size();) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) words.emplace_back(line.substr(start, i - start));
      }
      // Each statement may declare at most one automatic column, and that line needs a name plus
      // at least one more word.
      if (words.size() < 2 || found) return fail("invalid embedded automatic key inventory");
      found = true;
      out[s.table] = words[0];
    }
  }
  return out;
}

// The round trip through to_string rejects any spelling other than the plain one: "007", "+1" and
// "-0" all parse, but they print back as "7", "1" and "0".
Result<std::int64_t> sequenceNumber(std::string_view s) {
  auto n = text::parseSignedDecimal(s);
  if (!n || *n < 0 || std::to_string(*n) != s) return fail("canonical nonnegative signed-64 sequence required");
  return *n;
}

Status validateSequences(const SequenceMap& m) {
  auto inv = ZORV_TRY(automaticColumns());
  if (m.size() != inv.size()) return fail("complete automatic key inventory required");
  for (const auto& [table, column] : inv) {
    auto it = m.find(table);
    // A table absent from the map is checked as empty text, which is not canonical. A map of the
    // right size that holds a foreign name therefore fails under the missing table's name.
    auto n = sequenceNumber(it == m.end() ? std::string_view{} : std::string_view(it->second));
    if (!n) return fail(n.error().wrap(fmt::format("invalid sequence for {}", table)));
  }
  return ok();
}

Result<SequenceMap> sequences(const Context& ctx, Queryer& q, bool sqlite) {
  auto inv = ZORV_TRY(automaticColumns());
  SequenceMap m = ZORV_TRY(sqlite ? sqliteSequences(ctx, q, inv) : mysqlSequences(ctx, q, inv));
  // This step also catches the MySQL path returning fewer tables than the inventory, since
  // mysqlSequences does not count them.
  ZORV_TRY(validateSequences(m));
  for (const auto& [table, column] : inv) {
    std::vector<std::string> col = {column};
    std::vector<std::string> tbl = {table};
    // COALESCE turns an empty table's NULL maximum into 0, so a mark of "0" passes for an empty
    // table.
    auto row = queryRow(ctx, q, fmt::format("SELECT COALESCE(MAX({}),0) FROM {}", identifierList(col),
                                            identifierList(tbl)));
    if (!row && is(row.error(), ErrNoRows())) return fail("automatic key maximum missing");
    if (!row) return fail(row.error());
    auto max = cellInt64((*row)[0]);
    if (!max) return fail(max.error().wrap(fmt::format("automatic key outside portable range: {}", table)));
    // The dereference cannot fail, because validateSequences has already accepted every value. For
    // example, a row with id 5 and a counter of 4 is refused.
    if (*sequenceNumber(m[table]) < *max) return fail(fmt::format("sequence below existing IDs: {}", table));
  }
  return m;
}

Result<std::unique_ptr<ArchiveSnapshot>> beginArchiveSnapshot(const Context& ctx, DB& db) {
  bool sqlite = db.isSQLite();
  auto conn = ZORV_TRY(db.reserve(ctx));
  std::unique_ptr<ArchiveSnapshot> snap(new ArchiveSnapshot(std::move(conn), sqlite));
  // The constructor is private and reached only through the friend declaration, so every snapshot
  // is created by this function with its lease already held.
  ZORV_TRY(snap->start(ctx));  // a failure closes the snapshot through its destructor
  return snap;
}

Status ArchiveSnapshot::start(const Context& ctx) {
  Lease& conn = *conn_;
  if (sqlite_) {
    // Deferred and read-only: writers go on while the snapshot is open.
    tx_.emplace(ZORV_TRY(conn.begin(ctx, {.readOnly = true})));
  } else {
    auto saved = ZORV_TRY(
        queryRow(ctx, conn, "SELECT @@SESSION.information_schema_stats_expiry,@@SESSION.sort_buffer_size"));
    stats_ = ZORV_TRY(cellUint64(saved[0]));
    sortBuffer_ = ZORV_TRY(cellUint64(saved[1]));
    // Set before the SET statement, so that close() restores the saved values even if the change
    // fails partway.
    reset_ = true;
    // An expiry of 0 makes MySQL read the AUTO_INCREMENT values in information_schema live instead
    // of from cached statistics.
    ZORV_TRY(conn.exec(ctx, "SET SESSION information_schema_stats_expiry=0, sort_buffer_size=?",
                       std::vector<Value>{std::max(sortBuffer_, kSnapshotSortBuffer)}));
    auto inc = ZORV_TRY(
        queryRow(ctx, conn, "SELECT @@SESSION.auto_increment_increment,@@SESSION.auto_increment_offset"));
    auto step = cellInt64(inc[0]);
    auto offset = cellInt64(inc[1]);
    if (!step || !offset || *step != 1 || *offset != 1) {
      return fail("portable archive requires MySQL automatic key increment/offset 1");
    }
    tx_.emplace(ZORV_TRY(conn.begin(ctx, {.isolation = Isolation::repeatableRead, .readOnly = true})));
  }
  // The marks are read inside the transaction, so the SQLite values belong to the same snapshot as
  // the exported rows.
  sequences_ = ZORV_TRY(sequences(ctx, *tx_, sqlite_));
  return ok();
}

Status ArchiveSnapshot::commit(const Context& ctx) {
  if (!sqlite_) {
    // Re-reading in the same transaction and finding a different value means another session
    // issued or reset keys after start().
    auto again = ZORV_TRY(sequences(ctx, *tx_, false));
    if (again != sequences_) {
      return fail("MySQL automatic key history changed during snapshot; fence the source before retrying");
    }
  }
  return tx_->commit(ctx);
}

// Safe to call more than once: the first call empties conn_, and later calls, including the one
// from the destructor, return at once.
void ArchiveSnapshot::close() {
  if (!conn_) return;
  auto [cleanup, cancel] = cleanupContext(kRestoreLimit);
  if (tx_) {
    // Rollback does nothing once the transaction has been committed. A failed rollback leaves the
    // session's state unknown, so the connection is marked broken.
    if (!tx_->rollback(cleanup)) conn_->markBroken();
    tx_.reset();
  }
  if (reset_) {
    auto st = conn_->exec(cleanup, "SET SESSION information_schema_stats_expiry=?, sort_buffer_size=?",
                          std::vector<Value>{stats_, sortBuffer_});
    // Never hand out a session with the snapshot's settings.
    if (!st) conn_->markBroken();
  }
  cancel();
  // Release discards a connection that was marked broken instead of putting it back into the pool.
  conn_->release();
  conn_.reset();
}

}  // namespace zorv::database
