// The strict reader of the SQL archive.

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/archive/gzip.hpp"
#include "base/encoding/encoding.hpp"
#include "base/json/text.hpp"
#include "base/text/numbers.hpp"
#include "core/database/archive_json.hpp"
#include "core/database/schema.hpp"

namespace zorv::database {

namespace {

// The line buffer starts at kLineBuffer and may grow up to kMaxLine. kMaxLevel bounds JSON nesting
// in checkArchiveLine.
constexpr std::size_t kLineBuffer = 64 * 1024;
constexpr std::size_t kMaxLine = 64 * 1024 * 1024;
constexpr std::size_t kMaxLevel = 8;
constexpr std::string_view kInternalValues = "runtime_internal_values_v1";

// Lines ended by a line feed (a carriage return before it dropped); the last
// line may lack its line feed.
class LineScanner {
 public:
  explicit LineScanner(io::Reader& r) : r_(r), buf_(kLineBuffer) {}

  // true with a line, false at the end of the text.
  Result<bool> scan(std::string_view& line) {
    // The returned line points into buf_ and stays valid only until the next scan, because fill
    // moves and resizes the buffer.
    for (;;) {
      const char* base = buf_.data();
      const void* nl = std::memchr(base + start_, '\n', end_ - start_);
      if (nl != nullptr) {
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
        line = trimCR(std::string_view(base + start_, at - start_));
        start_ = at + 1;
        return true;
      }
      if (eof_) {
        // For the text "a\nb" this yields "a", then "b" at end of input, then false. For "a\n" it
        // yields "a" and then false, with no empty final line.
        if (start_ == end_) return false;
        line = trimCR(std::string_view(base + start_, end_ - start_));
        start_ = end_;
        return true;
      }
      ZORV_TRY(fill());
    }
  }

 private:
  static std::string_view trimCR(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }

  // Moves unread bytes to the front, doubles the buffer when it is full (64 KiB, 128 KiB, … up to
  // kMaxLine), and reads more. A line longer than kMaxLine fails.
  Status fill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxLine) return fail("bufio.Scanner: token too long");
      buf_.resize(std::min(buf_.size() * 2, kMaxLine));
    }
    auto n =
        ZORV_TRY(r_.read(std::span(reinterpret_cast<std::uint8_t*>(buf_.data()) + end_, buf_.size() - end_)));
    // A read of zero bytes is taken as the end of input.
    if (n == 0) eof_ = true;
    end_ += n;
    return ok();
  }

  io::Reader& r_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

Error fieldError() { return Error::msg("duplicate database backup field"); }

// Where the walk stands when the tokenizer stops: a key is due right after
// "{" and after a "," that follows a member.
bool keyDue(std::string_view line, const json::Token& last, bool haveLast, const std::vector<bool>& stack) {
  if (!haveLast || stack.empty() || !stack.back()) return false;
  if (last.kind == json::TokenKind::objectBegin) return true;
  if (last.key) return false;
  std::size_t i = last.end;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
  return i < line.size() && line[i] == ',';
}

// Maps the tokenizer's stop, going by its message text, to archive errors. Input that ends where a
// key is due, or a missing key, is reported as the field error. Other early ends are reported as
// unexpected EOF, and a closing bracket where a value was due as a delimiter error.
Error walkFailure(const json::Tokenizer& tok, std::string_view line, const json::Token& last, bool haveLast,
                  const std::vector<bool>& stack) {
  Error err = tok.err();
  if (tok.ended()) {
    if (keyDue(line, last, haveLast, stack)) return fieldError();
    return io::ErrUnexpectedEOF();
  }
  if (err.text().ends_with("looking for beginning of object key string")) return fieldError();
  if (err.text().ends_with("looking for beginning of value") && tok.offset() < line.size() &&
      (line[tok.offset()] == '}' || line[tok.offset()] == ']')) {
    return Error::msg("invalid database backup JSON delimiter");
  }
  return err;
}

}  // namespace

namespace detail {

// Walks tokens until the outermost value closes and returns at that point. Text after it is left
// for decodePlain's onlySpaceAfter check, and a scalar top-level value also returns at once.
Status checkArchiveLine(std::string_view line) {
  json::Tokenizer tok(line);
  json::Token t;
  json::Token last;
  bool haveLast = false;
  std::vector<bool> stack;  // true for an object
  // The keys of every open object in one list, each level's from its start
  // on: one allocation per line instead of one per cell.
  std::vector<std::string> keys;
  std::vector<std::size_t> levelStart;
  for (;;) {
    if (!tok.next(t)) return fail(walkFailure(tok, line, last, haveLast, stack));
    last = t;
    haveLast = true;
    if (t.key) {
      // Simple keys are sliced between their quotes, while others are unquoted, so escaped
      // spellings of the same name still count as duplicates.
      std::string name = t.simple ? std::string(tok.raw(t).substr(1, t.end - t.begin - 2))
                                  : json::detail::unquote(tok.raw(t));
      // Only keys from the innermost level's start onward are searched, so the same key in sibling
      // or nested objects is allowed.
      auto level = keys.begin() + static_cast<std::ptrdiff_t>(levelStart.back());
      if (std::find(level, keys.end(), name) != keys.end()) return fail(fieldError());
      keys.push_back(std::move(name));
      continue;
    }
    if (t.kind == json::TokenKind::objectEnd || t.kind == json::TokenKind::arrayEnd) {
      stack.pop_back();
      // Closing a level drops its keys, so the list only ever holds keys of currently open
      // objects.
      keys.resize(levelStart.back());
      levelStart.pop_back();
    } else {
      // The check runs before pushing, so with eight levels open a ninth may still open, but any
      // value placed inside it is refused.
      if (stack.size() > kMaxLevel) return fail("database backup JSON nesting limit exceeded");
      if (t.kind == json::TokenKind::objectBegin || t.kind == json::TokenKind::arrayBegin) {
        stack.push_back(t.kind == json::TokenKind::objectBegin);
        levelStart.push_back(keys.size());
      }
    }
    if (stack.empty()) return ok();
  }
}

}  // namespace detail

// Owns the reading pipeline (limited compressed input, gzip, limited text, lines) and the position
// in the expected table sequence. rec is reused for every line.
struct ArchiveReader::State {
  Context ctx = Context::background();
  // Both limit readers allow limit+1 bytes, so reaching zero remaining means the limit was
  // exceeded.
  std::unique_ptr<io::LimitReader> compressed;
  std::unique_ptr<archive::GzipReader> gz;
  std::unique_ptr<io::LimitReader> text;
  std::unique_ptr<LineScanner> scanner;
  ArchiveRecord header;
  std::vector<Statement> expected;
  // Index into expected of the next table record that must appear.
  std::size_t tablesRead = 0;
  // Zero until the first table record, so a row seen before any table is refused.
  std::size_t columnCount = 0;
  bool ended = false;
  bool finished = false;
  std::map<std::string, std::string> autoColumns;
  // The column index of the table's automatic key, or -1 when the table has none; autoMark is the
  // highest ID allowed there.
  int autoPos = -1;
  std::int64_t autoMark = 0;
  std::string table;
  // These positions are set only for the internal-values table and are -1 elsewhere.
  int dataTypePos = -1;
  int variableIdPos = -1;
  ArchiveRecord rec;

  Status read(ArchiveRecord& out);
  Status applyHeader();
  Status tableRecord();
  Status rowRecord();
  Result<const ArchiveRecord*> finish();
};

ArchiveReader::ArchiveReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
ArchiveReader::~ArchiveReader() { close(); }
// Closes only the gzip reader; the source stays with the caller.
void ArchiveReader::close() { s_->gz->close(); }
const ArchiveRecord& ArchiveReader::header() const { return s_->header; }

// Every call expects a record, so running out of lines is reported as unexpected EOF rather than
// as a normal end.
Status ArchiveReader::State::read(ArchiveRecord& out) {
  ZORV_TRY(ctx.err());
  std::string_view line;
  bool got = ZORV_TRY(scanner->scan(line));
  if (!got) return fail(io::ErrUnexpectedEOF());
  // Zero remaining means more than the limit was decompressed, even though the scanner may have
  // read past this line.
  if (text->remaining() == 0) return fail("database backup size limit exceeded");
  ZORV_TRY(detail::checkArchiveLine(line));
  // The record is reset first so that fields missing from this line do not keep values from the
  // previous line.
  out = ArchiveRecord{};
  return json::decodePlain(
      line, out, json::PlainOptions().refuseUnknown().onlySpaceAfter("trailing database backup JSON"));
}

// Requires format 2 and no table, column, row or end fields. A contract version of 0 removes that
// contract's tables from expected, and version 0 for recipe combinations removes the last expected
// statement.
Status ArchiveReader::State::applyHeader() {
  const ArchiveRecord& h = header;
  if (h.format != kArchiveFormat || !h.table.empty() || h.columns || h.row || h.end) {
    return fail("lossless database backup format 2 required; format 1 omits automatic ID history");
  }
  std::optional<Error> err;
  auto drop = [&](std::string_view name) {
    std::erase_if(expected, [&](const Statement& s) { return s.table == name; });
  };
  if (h.recipeCombinationsVersion == 0) {
    expected.pop_back();
  } else if (h.recipeCombinationsVersion != 1) {
    err = Error::msg("unsupported line recipe combination backup contract");
  }
  if (h.internalVariablesVersion == 0) {
    drop(kInternalValues);
  } else if (h.internalVariablesVersion != 1 && h.internalVariablesVersion != 2) {
    err = Error::msg("unsupported internal variable backup contract");
  }
  if (h.historyMappingsVersion == 0) {
    for (auto t : {"history_mappings_v1", "telemetry_history_v2", "logger_samples_v2"}) drop(t);
  } else if (h.historyMappingsVersion != 1) {
    err = Error::msg("unsupported history mapping backup contract");
  }
  // All three contracts are checked before returning, and a later bad one overwrites an earlier
  // message. For example, internal version 3 together with history version 2 reports the history
  // error.
  if (err) return fail(*err);
  return validateSequences(h.sequences.value_or(SequenceMap{}));
}

Result<std::unique_ptr<ArchiveReader>> detail::newArchiveReaderWithLimit(const Context& ctx,
                                                                         io::Reader& source,
                                                                         std::uint64_t limit) {
  auto s = std::make_unique<ArchiveReader::State>();
  s->ctx = ctx;
  auto def = ZORV_TRY(Definition());
  s->expected = std::move(def.statements);
  s->autoColumns = ZORV_TRY(automaticColumns());
  // limit+1 on both the compressed and the decompressed side makes an archive exactly one byte
  // over the limit detectable.
  s->compressed = std::make_unique<io::LimitReader>(source, limit + 1);
  s->gz = std::make_unique<archive::GzipReader>(*s->compressed);
  s->text = std::make_unique<io::LimitReader>(*s->gz, limit + 1);
  s->scanner = std::make_unique<LineScanner>(*s->text);
  std::unique_ptr<ArchiveReader> r(new ArchiveReader(std::move(s)));
  // A failure closes the gzip reader through the reader's destructor.
  ZORV_TRY(r->s_->read(r->s_->header));
  // The header is read and applied here, so a returned reader is already positioned at the first
  // table record.
  ZORV_TRY(r->s_->applyHeader());
  return r;
}

Result<std::unique_ptr<ArchiveReader>> newArchiveReader(const Context& ctx, io::Reader& source) {
  return detail::newArchiveReaderWithLimit(ctx, source, kArchiveLimit);
}

// Runs after the end record. Any further line, even a blank one, counts as trailing; reaching
// either size limit, gzip input left after the member, or a cancelled context also fails.
Result<const ArchiveRecord*> ArchiveReader::State::finish() {
  std::string_view line;
  bool got = ZORV_TRY(scanner->scan(line));
  if (got) return fail("trailing database backup records");
  if (compressed->remaining() == 0 || text->remaining() == 0)
    return fail("database backup size limit exceeded");
  if (gz->trailingInput()) return fail("trailing database backup stream");
  ZORV_TRY(ctx.err());
  finished = true;
  return nullptr;
}

// The table must be the next one in expected order, with a non-empty list of distinct, non-empty
// column names and no row.
Status ArchiveReader::State::tableRecord() {
  const auto& cols = rec.columns;
  if (tablesRead >= expected.size() || rec.table != expected[tablesRead].table || !cols || cols->empty() ||
      rec.row) {
    return fail("invalid database backup table");
  }
  std::set<std::string_view> seen;
  for (const auto& c : *cols) {
    if (c.empty() || !seen.insert(c).second) return fail("invalid database backup columns");
  }
  ++tablesRead;
  table = rec.table;
  columnCount = cols->size();
  autoPos = dataTypePos = variableIdPos = -1;
  auto position = [&](std::string_view name) {
    auto it = std::ranges::find(*cols, name);
    return it == cols->end() ? -1 : static_cast<int>(it - cols->begin());
  };
  if (table == kInternalValues) {
    dataTypePos = position("data_type");
    variableIdPos = position("variable_id");
    if (dataTypePos < 0 || variableIdPos < 0)
      return fail("Internal backup identity and type columns required");
  }
  if (auto it = autoColumns.find(table); it != autoColumns.end()) {
    autoPos = position(it->second);
    if (autoPos < 0) return fail("database backup automatic key column missing");
    // The header's sequence number for this table becomes the highest ID that a row's automatic
    // key may carry.
    autoMark = ZORV_TRY(sequenceNumber(header.sequences->at(table)));
  }
  return ok();
}

namespace {

// The cell's text, base64-decoded for "bytes" (already checked).
std::string cellContent(const ArchiveCell& c) {
  // Null and text cells return their value as is; a bytes cell that fails to decode yields an
  // empty string, but rowRecord has already refused those.
  if (c.kind != "bytes") return c.value;
  auto b = encoding::base64Decode(c.value);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

}  // namespace

// A row needs a preceding table record (nonzero columnCount), exactly one cell per column, and no
// columns field.
Status ArchiveReader::State::rowRecord() {
  if (columnCount == 0 || !rec.row || rec.row->size() != columnCount || rec.columns) {
    return fail("invalid database backup row");
  }
  for (const auto& c : *rec.row) {
    if (c.kind == "null") {
      if (!c.value.empty()) return fail("invalid null backup cell");
    } else if (c.kind == "bytes") {
      if (!encoding::base64Decode(c.value)) return fail("illegal base64 data in database backup cell");
    } else if (c.kind != "text") {
      return fail("invalid database backup cell");
    }
  }
  if (autoPos >= 0) {
    const ArchiveCell& key = (*rec.row)[static_cast<std::size_t>(autoPos)];
    auto id = key.kind == "null" ? std::nullopt : std::optional(text::parseSignedDecimal(cellContent(key)));
    // A null key, text that does not parse as a signed decimal, or a value above autoMark fails.
    // With autoMark 10, the ID "10" passes and "11" fails.
    if (!id || !*id || **id > autoMark) return fail("database backup ID exceeds its sequence history");
  }
  // Internal data of version 1 or below must not contain composite rows, which are recognised by
  // the ShapeV1 data type or an ID starting with "internal-leaf-".
  if (dataTypePos >= 0 && header.internalVariablesVersion <= 1) {
    const auto& row = *rec.row;
    if (cellContent(row[static_cast<std::size_t>(dataTypePos)]) == "ShapeV1" ||
        cellContent(row[static_cast<std::size_t>(variableIdPos)]).starts_with("internal-leaf-")) {
      return fail("Internal composite rows require logical backup data version 2");
    }
  }
  return ok();
}

// Returns a pointer to the reused rec, so it is overwritten by the next call. The call after the
// end record runs the finish checks, and every call after that returns nullptr.
Result<const ArchiveRecord*> ArchiveReader::next() {
  State& s = *s_;
  if (s.finished) return nullptr;
  if (s.ended) return s.finish();
  ZORV_TRY(s.read(s.rec));
  const ArchiveRecord& r = s.rec;
  if (r.format != 0 || r.sequences || r.historyMappingsVersion != 0 || r.internalVariablesVersion != 0 ||
      r.recipeCombinationsVersion != 0) {
    return fail("unexpected database backup metadata");
  }
  if (r.end) {
    // The end record is accepted only after every expected table has appeared and only if it
    // carries nothing else.
    if (s.tablesRead != s.expected.size() || !r.table.empty() || r.row || r.columns) {
      return fail("incomplete database backup");
    }
    s.ended = true;
  } else if (!r.table.empty()) {
    ZORV_TRY(s.tableRecord());
  } else {
    ZORV_TRY(s.rowRecord());
  }
  return &s.rec;
}

// Counts table and row records but not the end record. out is reset first, so a failure leaves the
// counts reached so far.
Status Verify(const Context& ctx, io::Reader& source, ArchiveSummary& out) {
  out = ArchiveSummary{};
  auto r = ZORV_TRY(newArchiveReader(ctx, source));
  out.format = r->header().format;
  out.sequences = r->header().sequences.value_or(SequenceMap{});
  for (;;) {
    const ArchiveRecord* rec = ZORV_TRY(r->next());
    if (rec == nullptr) return ok();
    if (!rec->table.empty()) {
      ++out.tables;
    } else if (!rec->end) {
      ++out.rows;
    }
  }
}

}  // namespace zorv::database
