// SQL archive import: SQLite in one transaction; MySQL through a verified
// spool file, a server-side restore lock and counters set before the rows.

#include "core/database/import.hpp"

#include <set>

#include <fmt/format.h>

#include "base/encoding/encoding.hpp"
#include "base/text/numbers.hpp"
#include "base/text/unicode.hpp"
#include "core/database/digest.hpp"
#include "core/database/schema.hpp"

namespace zorv::database {

namespace {

// The argument of one archived cell for the target.
Result<Value> argument(const ArchiveCell& c, std::string_view table, std::string_view column, bool sqlite,
                       bool integerColumn) {
  // A null cell must carry no value at all; a null with text beside it refuses the whole import
  // instead of choosing one reading.
  if (c.kind == "null") {
    if (!c.value.empty()) return fail("invalid null backup cell");
    return Value{};
  }
  std::string text;
  // Bytes cells are base64: MySQL binds the decoded bytes unchanged as a blob, while SQLite takes
  // them only as text, and only when they form valid UTF-8, so a column never switches storage
  // class between engines.
  if (c.kind == "bytes") {
    auto bytes = encoding::base64Decode(c.value);
    if (!bytes) return fail("illegal base64 data in database backup cell");
    if (!sqlite) return Value{Blob{std::move(*bytes)}};
    text.assign(bytes->begin(), bytes->end());
    if (!text::validUtf8(text)) {
      return fail(fmt::format("non-text SQL value in {}.{}; conversion refused", table, column));
    }
  } else if (c.kind == "text") {
    text = c.value;
  } else {
    return fail("invalid backup cell type");
  }
  // SQLite INTEGER columns get a parsed integer rather than text, so the stored type matches what
  // the column declares; a value such as "1.5" refuses the import, and "+1" is stored as integer
  // 1.
  if (sqlite && integerColumn) {
    auto n = text::parseSignedDecimal(text);
    if (!n)
      return fail(fmt::format("integer outside SQLite range in {}.{}; conversion refused", table, column));
    return Value{*n};
  }
  return Value{std::move(text)};
}

// The table whose rows currently follow in the archive: its target column order, the subset that
// SQLite declares INTEGER, and the prepared INSERT with one placeholder per column.
struct CurrentTable {
  std::string name;
  std::vector<std::string> columns;
  std::set<std::string> integers;
  std::string insert;
};

// Probes every schema table for a single row; ErrNoRows means empty, a found row refuses, and any
// other error is passed on. On MySQL the probe is a locking read inside the import transaction.
Status requireEmpty(const Context& ctx, Queryer& q, bool sqlite) {
  auto def = ZORV_TRY(Definition());
  for (const auto& s : def.statements) {
    std::string sql = fmt::format("SELECT 1 FROM `{}` LIMIT 1{}", s.table, sqlite ? "" : " FOR UPDATE");
    auto row = queryRow(ctx, q, sql);
    if (row) return fail(fmt::format("restore target is not empty: {}", s.table));
    if (!is(row.error(), ErrNoRows())) return fail(row.error());
  }
  return ok();
}

Status insertRow(const Context& ctx, Queryer& q, const CurrentTable& t, const ArchiveRecord& rec,
                 bool sqlite) {
  // A row is accepted only after a table header has set t.name, with exactly one cell per column,
  // format 0 and no column list of its own.
  if (t.name.empty() || !rec.row || rec.row->size() != t.columns.size() || rec.format != 0 || rec.columns) {
    return fail("invalid database backup row");
  }
  std::vector<Value> args;
  args.reserve(t.columns.size());
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const auto& col = t.columns[i];
    args.push_back(ZORV_TRY(argument((*rec.row)[i], t.name, col, sqlite, t.integers.contains(col))));
  }
  auto r = q.exec(ctx, t.insert, args);
  // The table name is prefixed to the engine's error, e.g. "restore table panel_profiles: CHECK
  // constraint failed: ...".
  if (!r) return fail(r.error().wrap(fmt::format("restore table {}", t.name)));
  return ok();
}

}  // namespace

// Marks arrive as decimal text per table; anything but "0" means the counter was used, even when
// the rows have since been deleted.
Status requireUnusedSequences(const Context& ctx, Queryer& q, bool sqlite) {
  auto marks = ZORV_TRY(sequences(ctx, q, sqlite));
  for (const auto& [table, mark] : marks) {
    if (mark != "0") return fail(fmt::format("restore target already owns automatic ID history: {}", table));
  }
  return ok();
}

// Inserting explicit ids may already have raised SQLite's counters, so an archived mark below the
// current one is refused. E.g. auth_users rows up to 12 with mark 57: current 12, 57 is kept. The
// final reread must equal the archive exactly, so a counter the archive lacks also fails.
Status restoreSQLiteSequences(const Context& ctx, Queryer& tx, const SequenceMap& archived) {
  auto current = ZORV_TRY(sequences(ctx, tx, true));
  for (const auto& [table, mark] : archived) {
    std::int64_t want = ZORV_TRY(sequenceNumber(mark));
    auto it = current.find(table);
    if (it != current.end() && want < ZORV_TRY(sequenceNumber(it->second))) {
      return fail(fmt::format("backup sequence below imported IDs: {}", table));
    }
    // Delete-then-insert works whether or not the table already has an entry.
    ZORV_TRY(tx.exec(ctx, "DELETE FROM sqlite_sequence WHERE name=?", std::vector<Value>{table}));
    ZORV_TRY(
        tx.exec(ctx, "INSERT INTO sqlite_sequence(name,seq) VALUES (?,?)", std::vector<Value>{table, want}));
  }
  auto again = ZORV_TRY(sequences(ctx, tx, true));
  if (again != archived) return fail("SQLite restored automatic ID history mismatch");
  return ok();
}

// The archive is a stream of table headers, each with its column list, followed by rows whose
// table name is empty; end markers are skipped. Counters are written here only for SQLite; MySQL's
// were set before the rows and are only compared at the end.
Status importRows(const Context& ctx, Queryer& tx, ArchiveReader& reader, bool sqlite) {
  ZORV_TRY(requireEmpty(ctx, tx, sqlite));
  CurrentTable t;
  for (;;) {
    const ArchiveRecord* rec = ZORV_TRY(reader.next());
    if (rec == nullptr) break;
    if (rec->end) continue;
    if (rec->table.empty()) {
      ZORV_TRY(insertRow(ctx, tx, t, *rec, sqlite));
      continue;
    }
    auto have = ZORV_TRY(columns(ctx, tx, rec->table, sqlite));
    // The archived columns must equal the target's in the same order, since row cells are bound by
    // position.
    if (!rec->columns || have != *rec->columns) {
      return fail(fmt::format("database backup schema mismatch: {}", rec->table));
    }
    t.name = rec->table;
    t.columns = std::move(have);
    t.integers = sqlite ? ZORV_TRY(sqliteIntegerColumns(ctx, tx, t.name)) : std::set<std::string>{};
    std::string marks;
    // Three columns give "?,?,?".
    for (std::size_t i = 0; i < t.columns.size(); ++i) marks += i ? ",?" : "?";
    t.insert = fmt::format("INSERT INTO `{}` ({}) VALUES ({})", t.name, identifierList(t.columns), marks);
  }
  // A header without counters is treated as an empty map, which then requires the target to report
  // none either.
  const SequenceMap archived = reader.header().sequences.value_or(SequenceMap{});
  if (sqlite) return restoreSQLiteSequences(ctx, tx, archived);
  auto now = ZORV_TRY(sequences(ctx, tx, false));
  if (now != archived) return fail("MySQL restored automatic ID history mismatch");
  return ok();
}

namespace {

Status importSQLite(const Context& ctx, DB& db, io::Reader& source) {
  auto reader = ZORV_TRY(newArchiveReader(ctx, source));
  auto tx = ZORV_TRY(db.begin(ctx));
  // Any failure rolls the transaction back as it goes out of scope.
  ZORV_TRY(requireUnusedSequences(ctx, tx, true));
  ZORV_TRY(importRows(ctx, tx, *reader, true));
  return tx.commit(ctx);
}

}  // namespace

Status importMySQL(const Context& ctx, DB& db, io::Reader& source);

Status Import(const Context& ctx, DB& db, io::Reader& source) {
  ZORV_TRY(Check(ctx, db));
  if (!db.isSQLite()) return importMySQL(ctx, db, source);
  return importSQLite(ctx, db, source);
}

}  // namespace zorv::database
