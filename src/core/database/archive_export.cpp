// The SQL archive exporter: one snapshot, one gzip member of JSON lines.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/archive/gzip.hpp"
#include "base/encoding/encoding.hpp"
#include "base/json/writer.hpp"
#include "core/database/archive_json.hpp"
#include "core/database/digest.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"

namespace zorv::database {

namespace {

// Lines are gathered and handed to the compressor in blocks of this size.
constexpr std::size_t kFlushAt = 256 * 1024;

// Writes one cell as a JSON object whose kind is "null", "bytes" or "text". These are the only
// three kinds that rowRecord accepts when the archive is read back.
void appendCell(std::string& out, const Value& v) {
  if (isNull(v)) {
    out += R"({"kind":"null"})";
    return;
  }
  // Blob bytes go through base64, so arbitrary binary survives inside a JSON string; an empty blob
  // leaves out "value" entirely.
  if (const auto* b = std::get_if<Blob>(&v)) {
    if (b->bytes.empty()) {
      out += R"({"kind":"bytes"})";
      return;
    }
    out += R"({"kind":"bytes","value":")";
    out += encoding::base64Encode(b->bytes);
    out += "\"}";
    return;
  }
  // Every other alternative becomes plain text, so the cell does not record whether it was a
  // number, a string or an instant. For example, the int64 -5 is written as
  // {"kind":"text","value":"-5"}.
  std::string text;
  if (const auto* s = std::get_if<std::string>(&v)) {
    text = *s;
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    text = std::to_string(*i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    text = std::to_string(*u);
  } else if (const auto* d = std::get_if<double>(&v)) {
    text = json::formatFloat(*d);
  } else {
    text = utcText(std::get<time::Instant>(v));
  }
  // An empty string omits "value", the same shape that omitEmpty gives in the ArchiveCell field
  // table, so both sides agree on how an empty text cell looks.
  if (text.empty()) {
    out += R"({"kind":"text"})";
    return;
  }
  out += R"({"kind":"text","value":)";
  json::appendQuoted(out, text);
  out += '}';
}

// Deflate costs about as much as producing the rows, so each gathered block
// is compressed on a second thread while the next one is gathered: the
// export then runs at the pace of the slower side instead of their sum.
// Without a thread (none could be started) the blocks are compressed in
// line.
class LineSink {
 public:
  // If the thread cannot be created, worker_ stays non-joinable, and handOff then writes each
  // block to gz_ on the calling thread.
  explicit LineSink(archive::GzipWriter& gz) : gz_(gz) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (...) {
      // compressed in line
    }
  }
  // Closing here joins the worker even when a caller returns early on an error, so the thread
  // never outlives gz_. The status is discarded because callers that care call close themselves.
  ~LineSink() { (void)close(); }
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  // Callers may append a line's text straight into this buffer, but must then call endLine;
  // exportTable does this for rows to avoid building a record per row.
  std::string& buffer() { return buf_; }
  Status endLine() {
    buf_ += '\n';
    // Blocks are handed off only once they are at least kFlushAt bytes. A 100-byte buffer just
    // returns, while one of 262144 bytes or more is passed to the compressor.
    if (buf_.size() < kFlushAt) return ok();
    return handOff();
  }
  Status record(const ArchiveRecord& r) {
    json::Writer w;
    json::write(w, r);
    buf_ += w.str();
    return endLine();
  }
  // Hands over what is gathered and waits until all of it is compressed.
  Status flush() {
    ZORV_TRY(handOff());
    std::unique_lock lock(mu_);
    // Waiting for the worker to go idle ensures the last block has reached gz_ before status_ is
    // read.
    idle_.wait(lock, [&] { return !busy_; });
    return status_;
  }
  // Waits for the block in progress and stops the thread; the first error of
  // the compression, if any. The gzip writer is free for its caller after.
  Status close() {
    // Only a block already handed off is compressed before the thread stops; lines still in buf_
    // are not written, so flush must run first for a complete stream.
    if (worker_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stopping_ = true;
      }
      work_.notify_one();
      worker_.join();
    }
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  // On the threaded path this waits for the previous block to finish. It refuses to hand over more
  // once a compression error is stored, so that error is returned to every later caller.
  Status handOff() {
    if (!worker_.joinable()) {
      Status st = gz_.write(buf_);
      buf_.clear();
      return st;
    }
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !busy_; });
    ZORV_TRY(status_);
    // The swap gives the worker the gathered lines and reuses the finished block's allocation for
    // the next gathering, so neither string is reallocated per block.
    std::swap(buf_, block_);
    buf_.clear();
    busy_ = true;
    lock.unlock();
    work_.notify_one();
    return ok();
  }

  // Holds the mutex except while writing. The loop exits only when stopping_ is set and no block
  // is pending, so a block handed over before close is still written.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return busy_ || stopping_; });
      if (!busy_) return;
      lock.unlock();
      // Writing outside the lock lets the producer keep filling buf_ meanwhile; block_ is touched
      // only by this thread while busy_ is true.
      Status st = gz_.write(block_);
      lock.lock();
      // Only the first compression error is kept, because status_ is replaced only while it is
      // still ok.
      if (!st && status_) status_ = st;
      busy_ = false;
      idle_.notify_one();
    }
  }

  archive::GzipWriter& gz_;
  std::string buf_;    // being gathered
  std::string block_;  // being compressed while busy_
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  bool busy_ = false;
  bool stopping_ = false;
  Status status_;
  std::thread worker_;
};

// Emits a record naming the table and its columns, then one {"row":[...]} line per row, with cells
// in that column order. A legacy table gets only the header record.
Status exportTable(const Context& ctx, Tx& tx, const Statement& s, bool sqlite, LineSink& out) {
  bool legacy = ZORV_TRY(legacyEmptyArchiveTable(ctx, tx, s.table, sqlite));
  ArchiveRecord rec;
  rec.table = s.table;
  // For a legacy table, the column list comes from the statement's SQL instead of the live table,
  // and no rows are read.
  rec.columns = legacy ? statementColumns(s.table, s.sql) : ZORV_TRY(columns(ctx, tx, s.table, sqlite));
  ZORV_TRY(out.record(rec));
  if (legacy) return ok();
  auto rows =
      ZORV_TRY(tx.query(ctx, fmt::format("SELECT {} FROM `{}`", identifierList(*rec.columns), s.table)));
  for (;;) {
    bool more = ZORV_TRY(rows->next());
    if (!more) break;
    std::string& b = out.buffer();
    b += R"({"row":[)";
    bool first = true;
    for (const auto& v : rows->row()) {
      if (!first) b += ',';
      first = false;
      appendCell(b, v);
    }
    b += "]}";
    ZORV_TRY(out.endLine());
  }
  // The cursor's close status becomes the table's result, so an error that only surfaces at close
  // still fails the export.
  return rows->close();
}

// Writes the header, then every statement's table in definition order, then the end record, and
// flushes. The reader checks tables against that same order and accepts the end record only after
// all of them.
Status writeArchive(const Context& ctx, ArchiveSnapshot& snap, const SchemaDefinition& def, LineSink& out) {
  Tx& tx = snap.tx();
  bool sqlite = snap.sqlite();
  // When the internal-values table is a legacy empty one, version 1 is written without querying
  // its data version.
  std::int64_t internalVersion = 1;
  bool legacyInternal = ZORV_TRY(legacyEmptyArchiveTable(ctx, tx, "runtime_internal_values_v1", sqlite));
  if (!legacyInternal) internalVersion = ZORV_TRY(internalVariableDataVersion(ctx, tx));
  ArchiveRecord header;
  header.recipeCombinationsVersion = 1;
  header.internalVariablesVersion = internalVersion;
  header.historyMappingsVersion = 1;
  header.format = kArchiveFormat;
  header.sequences = snap.sequenceMap();
  ZORV_TRY(out.record(header));
  for (const auto& s : def.statements) ZORV_TRY(exportTable(ctx, tx, s, sqlite, out));
  ArchiveRecord end;
  end.end = true;
  ZORV_TRY(out.record(end));
  // Flushing here makes any compression error part of the archive's status before the snapshot is
  // committed.
  return out.flush();
}

// Checks the source schema and inventory, opens a snapshot and writes the archive from it. In
// verified mode it also rechecks inside the snapshot and fingerprints it, and otherwise returns no
// digests.
Result<std::vector<TableDigest>> exportSnapshot(const Context& ctx, DB& db, io::Writer& dest, bool verified) {
  bool sqlite = db.isSQLite();
  auto def = ZORV_TRY(checkArchiveSourceSchema(ctx, db, sqlite));
  ZORV_TRY(checkArchiveInventory(ctx, db));
  auto snap = ZORV_TRY(beginArchiveSnapshot(ctx, db));
  if (verified) {
    // These checks run inside the snapshot's transaction, so they describe exactly the state that
    // gets exported.
    ZORV_TRY(checkArchiveSourceSchema(ctx, snap->tx(), sqlite));
    ZORV_TRY(checkArchiveObjects(ctx, snap->tx(), sqlite));
  }
  std::vector<TableDigest> digests;
  archive::GzipWriter gz(dest);
  LineSink out(gz);
  Status st = writeArchive(ctx, *snap, def, out);
  if (st && verified) {
    auto d = fingerprintSnapshot(ctx, *snap, def.formatVersion, def.statements);
    if (d) {
      digests = std::move(*d);
    } else {
      st = fail(d.error());
    }
  }
  // The snapshot is committed only when writing and fingerprinting succeeded.
  if (st) st = snap->commit(ctx);
  // The stream is finished whatever happened; its error counts only when
  // nothing failed before.
  Status drained = out.close();
  if (st) st = drained;
  Status closed = gz.close();
  if (st) st = closed;
  // The first failure, taken in the order write, fingerprint, commit, drain, gzip close, is the
  // one reported.
  ZORV_TRY(st);
  return digests;
}

}  // namespace

Status Export(const Context& ctx, DB& db, io::Writer& dest) {
  ZORV_TRY(exportSnapshot(ctx, db, dest, false));
  return ok();
}

Result<std::vector<TableDigest>> ExportVerified(const Context& ctx, DB& db, io::Writer& dest) {
  return exportSnapshot(ctx, db, dest, true);
}

// Returns a table's ordinary column names, leaving out generated ones, for both SQLite and the
// SHOW COLUMNS dialect.
Result<std::vector<std::string>> columns(const Context& ctx, Queryer& q, std::string_view table,
                                         bool sqlite) {
  std::vector<std::string> out;
  if (sqlite) {
    auto rows = ZORV_TRY(q.query(ctx, "SELECT name FROM pragma_table_xinfo(?) WHERE hidden=0 ORDER BY cid",
                                 std::vector<Value>{std::string(table)}));
    for (;;) {
      bool more = ZORV_TRY(rows->next());
      if (!more) break;
      out.push_back(ZORV_TRY(cellText(rows->row()[0])));
    }
    ZORV_TRY(rows->close());
    return out;
  }
  auto rows = ZORV_TRY(q.query(ctx, fmt::format("SHOW COLUMNS FROM `{}`", table)));
  for (;;) {
    bool more = ZORV_TRY(rows->next());
    if (!more) break;
    const auto& row = rows->row();
    // SHOW COLUMNS yields Field, Type, Null, Key, Default, Extra, so Extra at index 5 is where
    // generated columns are marked.
    if (row.size() < 6) return fail("unexpected SHOW COLUMNS result");
    std::string extra = isNull(row[5]) ? std::string() : ZORV_TRY(cellText(row[5]));
    if (extra.find("VIRTUAL GENERATED") != std::string::npos ||
        extra.find("STORED GENERATED") != std::string::npos) {
      continue;
    }
    out.push_back(ZORV_TRY(cellText(row[0])));
  }
  ZORV_TRY(rows->close());
  return out;
}

}  // namespace zorv::database
