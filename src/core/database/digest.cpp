// Table digests over a snapshot, and the checks of stored digest lists.

#include "core/database/digest.hpp"

#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/json/writer.hpp"
#include "core/database/archive.hpp"
#include "core/database/sqlite.hpp"

namespace zorv::database {

namespace {

// Number of statements the definition must hold; ValidateDigests also accepts 28 or 29 entries,
// and withLegacyEmptyDigests pads shorter lists up to this count.
constexpr std::size_t kDefinitionTables = 30;

// First hashed line of every digest: for columns id and name it is ["id","name"] plus a newline,
// so a change of columns alters even an empty table's digest.
std::string columnLine(std::span<const std::string> names) {
  std::string line = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) line += ',';
    json::appendQuoted(line, names[i]);
  }
  return line + "]\n";
}

// A 32-byte sum gives 64 hex characters, the length ValidateDigests demands.
std::string hexDigest(crypto::Sha256& h) {
  auto sum = h.finish();
  return encoding::hexEncode(sum);
}

// Only the column line is hashed, with zero rows and no mark: the same result tableDigest gives
// for an existing empty table with those columns that is absent from the sequence map.
TableDigest legacyEmptyDigest(const Statement& s) {
  crypto::Sha256 h;
  h.update(columnLine(statementColumns(s.table, s.sql)));
  return {s.table, 0, hexDigest(h), ""};
}

// The cell's text in the row line; false for a value no digest covers.
bool appendCell(std::string& out, const Value& v) {
  // Written bare, so it never hashes like the quoted text "null".
  if (isNull(v)) {
    out += "null";
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    json::appendQuoted(out, *s);
  } else if (const auto* b = std::get_if<Blob>(&v)) {
    json::appendQuoted(out,
                       std::string_view(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size()));
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    // Quoted like text, so the integer 4 and the text "4" write the same cell.
    out += '"' + std::to_string(*i) + '"';
  } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    out += '"' + std::to_string(*u) + '"';
  } else if (const auto* t = std::get_if<time::Instant>(&v)) {
    // Through utcText, two stored texts of one instant write the same cell.
    out += '"' + utcText(*t) + '"';
  } else {
    return false;
  }
  return true;
}

Result<std::vector<std::string>> primaryKey(const Context& ctx, Queryer& q, const std::string& table,
                                            bool sqlite) {
  auto rows =
      ZORV_TRY(q.query(ctx,
                       sqlite ? "SELECT name FROM pragma_table_xinfo(?) WHERE pk>0 ORDER BY pk"
                              : "SELECT COLUMN_NAME FROM information_schema.statistics WHERE "
                                "table_schema=DATABASE() AND table_name=? AND index_name='PRIMARY' ORDER BY "
                                "SEQ_IN_INDEX",
                       std::vector<Value>{table}));
  std::vector<std::string> key;
  for (;;) {
    auto more = rows->next();
    if (!more) return fail("SQL verification requires a primary key: " + table);
    if (!*more) break;
    key.push_back(ZORV_TRY(cellText(rows->row()[0])));
  }
  ZORV_TRY(rows->close());
  if (key.empty()) return fail("SQL verification requires a primary key: " + table);
  return key;
}

Result<TableDigest> tableDigest(const Context& ctx, ArchiveSnapshot& snap, const Statement& s) {
  Tx& tx = snap.tx();
  bool sqlite = snap.sqlite();
  // Such tables get the column-line-only digest without being queried.
  if (ZORV_TRY(legacyEmptyArchiveTable(ctx, tx, s.table, sqlite))) return legacyEmptyDigest(s);
  auto cols = ZORV_TRY(columns(ctx, tx, s.table, sqlite));
  auto key = ZORV_TRY(primaryKey(ctx, tx, s.table, sqlite));
  // Each key column is cast to a binary type, so rows sort by key bytes rather than by collation
  // or number; in SQLite the integer keys 9 and 10 become "9" and "10", so 10 sorts first.
  std::string order;
  for (const auto& k : key) {
    if (!order.empty()) order += ',';
    order += fmt::format("CAST({} AS {})", identifierList(std::span(&k, 1)), sqlite ? "BLOB" : "BINARY");
  }
  auto rows = ZORV_TRY(
      tx.query(ctx, fmt::format("SELECT {} FROM `{}` ORDER BY {}", identifierList(cols), s.table, order)));
  crypto::Sha256 h;
  h.update(columnLine(cols));
  std::int64_t count = 0;
  std::string line;
  for (;;) {
    bool more = ZORV_TRY(rows->next());
    if (!more) break;
    // For example, a row of 9 and 'c' gives ["9","c"], and the newline separates rows in the hash
    // stream.
    line.clear();
    line += '[';
    const auto& row = rows->row();
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) line += ',';
      if (!appendCell(line, row[i])) {
        (void)rows->close();
        return fail(fmt::format("unsupported verification value in {}.{}: float64", s.table, cols[i]));
      }
    }
    line += "]\n";
    h.update(line);
    ++count;
  }
  ZORV_TRY(rows->close());
  // The mark is set only for tables in the snapshot's sequence map; others keep an empty one,
  // which the JSON form omits.
  TableDigest d{s.table, count, hexDigest(h), ""};
  if (auto it = snap.sequenceMap().find(s.table); it != snap.sequenceMap().end())
    d.sequenceHighWater = it->second;
  return d;
}

}  // namespace

Result<std::vector<TableDigest>> fingerprintSnapshot(const Context& ctx, ArchiveSnapshot& snap,
                                                     int /*formatVersion*/,
                                                     std::span<const Statement> statements) {
  std::vector<TableDigest> out;
  out.reserve(statements.size());
  for (const auto& s : statements) out.push_back(ZORV_TRY(tableDigest(ctx, snap, s)));
  return out;
}

// Schema and inventory are checked before the snapshot opens, and the snapshot is committed only
// after every table has been digested.
Result<std::vector<TableDigest>> Fingerprint(const Context& ctx, DB& db) {
  auto def = ZORV_TRY(checkArchiveSourceSchema(ctx, db, db.isSQLite()));
  ZORV_TRY(checkArchiveInventory(ctx, db));
  auto snap = ZORV_TRY(beginArchiveSnapshot(ctx, db));
  auto out = ZORV_TRY(fingerprintSnapshot(ctx, *snap, def.formatVersion, def.statements));
  ZORV_TRY(snap->commit(ctx));
  return out;
}

// Checks a stored list without any database: 28 to 30 entries, entry i naming definition table i,
// a row count that is not negative, 64 hex digits that re-encode to the same text, and a mark that
// is valid on automaticColumns tables and empty elsewhere.
Status ValidateDigests(std::span<const TableDigest> list) {
  auto def = ZORV_TRY(Definition());
  auto inv = ZORV_TRY(automaticColumns());
  if (list.size() < 28 || list.size() > kDefinitionTables || def.statements.size() != kDefinitionTables) {
    return fail("database verification table inventory mismatch");
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const TableDigest& d = list[i];
    // Because entries are matched by position, two swapped but well-formed entries fail here.
    if (d.table != def.statements[i].table || d.rows < 0 || d.sha256.size() != 64) {
      return fail("invalid database verification digest");
    }
    auto raw = encoding::hexDecode(d.sha256);
    if (!raw || encoding::hexEncode(*raw) != d.sha256) return fail("invalid database verification checksum");
    if (inv.contains(d.table)) {
      if (auto n = sequenceNumber(d.sequenceHighWater); !n) {
        return fail(n.error().wrap(fmt::format("lossless sequence evidence missing for {}", d.table)));
      }
    } else if (!d.sequenceHighWater.empty()) {
      return fail("unexpected database verification sequence");
    }
  }
  return ok();
}

// A 30-entry list, or any list when the definition fails to load, comes back unchanged; otherwise
// entries are appended from the list's length onward, so 28 entries gain statements 28 and 29.
std::vector<TableDigest> withLegacyEmptyDigests(std::vector<TableDigest> list) {
  if (list.size() == kDefinitionTables) return list;
  auto def = Definition();
  if (!def) return list;
  for (std::size_t i = list.size(); i < def->statements.size(); ++i) {
    list.push_back(legacyEmptyDigest(def->statements[i]));
  }
  return list;
}

Status Compare(std::span<const TableDigest> expected, std::span<const TableDigest> actual) {
  ZORV_TRY(ValidateDigests(expected));
  ZORV_TRY(ValidateDigests(actual));
  // Padding both sides lets a 28-entry list match a live one only while the two newest tables are
  // empty and carry no mark.
  auto want = withLegacyEmptyDigests({expected.begin(), expected.end()});
  auto have = withLegacyEmptyDigests({actual.begin(), actual.end()});
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (i >= have.size() || want[i] != have[i]) {
      return fail(fmt::format("database verification failed for table {}", want[i].table));
    }
  }
  return ok();
}

// Returns only visible columns whose declared type is exactly INTEGER, whatever its letter case;
// INT and BIGINT do not qualify.
Result<std::set<std::string>> sqliteIntegerColumns(const Context& ctx, Queryer& q, std::string_view table) {
  auto rows =
      ZORV_TRY(q.query(ctx, "SELECT name FROM pragma_table_xinfo(?) WHERE hidden=0 AND upper(type)='INTEGER'",
                       std::vector<Value>{std::string(table)}));
  std::set<std::string> out;
  for (;;) {
    bool more = ZORV_TRY(rows->next());
    if (!more) break;
    out.insert(ZORV_TRY(cellText(rows->row()[0])));
  }
  ZORV_TRY(rows->close());
  return out;
}

}  // namespace zorv::database
