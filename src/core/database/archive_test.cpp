/*
 * Tests the database archive, a gzip stream of JSON lines: a header line (format, sequence marks,
 * contract versions), then per table a line naming it and its columns followed by its row lines of
 * typed cells, and a final end line. Export writes it from a migrated SQLite database, and Verify
 * reads it back into an ArchiveSummary of format, table and row counts and sequences. Most refusal
 * tests start from the 32 lines of an empty database's archive, change one thing, recompress, and
 * expect one exact error text. Further tests cover gzip member framing, size windows, cancellation
 * and the per-line JSON token check.
 */
#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "core/database/archive_json.hpp"
#include "core/database/archive_test_support.hpp"
#include "core/database/digest.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::database {
namespace {

using fs::testing::slurp;

// Exports into memory and returns the decompressed text; any failure is recorded as a test failure
// and yields "", so the caller's comparisons then fail instead of dereferencing an error.
std::string exportText(DB& db) {
  io::StringWriter sink;
  auto st = Export(bg(), db, sink);
  EXPECT_TRUE(st) << st.error().text();
  auto text = gunzip(sink.out);
  EXPECT_TRUE(text) << text.error().text();
  return text ? *text : "";
}

TEST(ArchiveExport, SQLiteArchiveEqualsTheGoldenText) {
  TempDir dir;
  DB db = migratedSQLite(dir);
  // The angle brackets, ampersand and quotes in these values put the writer's JSON escaping into
  // the golden text.
  mustExec(db, "INSERT INTO runtime_maintenance(project_id,state_json) VALUES ('p<1>','{\"a\":\"&\"}')");
  mustExec(db, "INSERT INTO auth_groups(name) VALUES ('g')");
  for (int i = 0; i < 3; ++i) {
    mustExec(db, "INSERT INTO auth_users(name,username,email,password,group_id) VALUES (?,?,?,'x',1)",
             {fmt::format("n{}", i), fmt::format("u{}", i), fmt::format("e{}", i)});
  }
  // The rows inserted above are deleted again, so no row of either table is exported; the golden
  // text fixes how the auth_users sequence left behind, and the auth_groups sequence removed here,
  // appear in the header.
  mustExec(db, "DELETE FROM auth_users");
  mustExec(db, "DELETE FROM auth_groups");
  mustExec(db, "DELETE FROM sqlite_sequence WHERE name='auth_groups'");
  std::string text = exportText(db);
  // 33 lines are the 32 lines of an empty database's archive plus the one runtime_maintenance row.
  EXPECT_EQ(splitLines(text).size(), 33u);
  EXPECT_EQ(text, slurp(std::string(ZORV_DATABASE_TESTDATA) + "/archive_golden.jsonl"));
  // One gzip member with the fixed header: no name, mtime 0, OS byte 255.
  io::StringWriter sink;
  // A second export of the same database is read raw, without gunzip, to check its first 10 bytes.
  ASSERT_TRUE(Export(bg(), db, sink));
  ASSERT_GE(sink.out.size(), 10u);
  EXPECT_EQ(sink.out.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
}

TEST(ArchiveExport, ValueKindsOfSQLite) {
  TempDir dir;
  DB db = migratedSQLite(dir);
  // INTEGER affinity keeps a value that is not integral as REAL.
  const std::vector<std::pair<std::string, std::string>> reals = {
      {"0.0001", "0.0001"}, {"0.00001", "1e-05"}, {"1234567.5", "1.2345675e+06"}, {"9e999", "+Inf"}};
  // Each row gets its index as a distinct key and one of the real literals as its value column.
  for (std::size_t i = 0; i < reals.size(); ++i) {
    mustExec(db, fmt::format("INSERT INTO recipe_combinations VALUES ('p','l','r','{}','n',{},'[]')", i,
                             reals[i].first));
  }
  mustExec(db, "INSERT INTO history_mappings_v1 VALUES ('m','p','x','signal','s','{}')");
  // Row a's timestamp carries a +02:00 offset and is expected back as 2024-05-01 10:00:00, the
  // same instant at UTC; its blob x'00ff' is expected as the bytes cell AP8=, its base64.
  mustExec(db,
           "INSERT INTO telemetry_history_v2 VALUES "
           "('a','p','x','s','m',x'00ff','\"\"','good','2024-05-01T12:00:00+02:00')");
  // Row b's empty fourth and sixth columns are the empty texts of the check below, and its .000
  // fraction is dropped from the exported time.
  mustExec(
      db,
      "INSERT INTO telemetry_history_v2 VALUES ('b','p','x','','m','','1','good','2024-05-01 10:00:00.000')");
  mustExec(
      db,
      "INSERT INTO telemetry_history_v2 VALUES ('c','p','x','s','m','','1','good','2024-02-30 10:00:00')");
  std::string text = exportText(db);
  for (const auto& [in, want] : reals) {
    EXPECT_NE(text.find(fmt::format(R"({{"kind":"text","value":"{}"}})", want)), std::string::npos) << in;
  }
  EXPECT_NE(
      text.find(
          R"({"row":[{"kind":"text","value":"a"},{"kind":"text","value":"p"},{"kind":"text","value":"x"},)"
          R"({"kind":"text","value":"s"},{"kind":"text","value":"m"},{"kind":"bytes","value":"AP8="},)"
          R"({"kind":"text","value":"\"\""},{"kind":"text","value":"good"},)"
          R"({"kind":"text","value":"2024-05-01 10:00:00"}]})"),
      std::string::npos);
  // An empty text has no value; a whole second no fraction; an impossible
  // date stays text.
  EXPECT_NE(
      text.find(
          R"({"kind":"text","value":"x"},{"kind":"text"},{"kind":"text","value":"m"},{"kind":"text"},)"),
      std::string::npos);
  EXPECT_NE(text.find(R"("2024-02-30 10:00:00")"), std::string::npos);
  // The text is recompressed and verified: 8 rows are the 4 recipe rows, the 1 mapping row and the
  // 3 telemetry rows.
  ArchiveSummary sum;
  std::string compressed = gzipText(text);
  io::BytesReader again(compressed);
  auto st = Verify(bg(), again, sum);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(sum.tables, 30);
  EXPECT_EQ(sum.rows, 8);
}

// Takes `limit` bytes, then refuses.
class FullSink final : public io::Writer {
 public:
  explicit FullSink(std::size_t limit) : limit_(limit) {}
  // Refuses a whole write once it would pass the limit, taking none of it; a limit of 0 refuses
  // the first nonempty write.
  Status write(std::span<const std::uint8_t> data) override {
    if (taken_ + data.size() > limit_) return fail("no space left on device");
    taken_ += data.size();
    return ok();
  }

 private:
  std::size_t limit_;
  std::size_t taken_ = 0;
};

// Several compressed blocks: the stream stays whole and in order, and a
// destination that fails at its first write, mid-stream or at the trailer
// fails the export with its error.
TEST(ArchiveExport, ManyBlocksAndFailingDestinations) {
  TempDir dir;
  DB db = migratedSQLite(dir);
  // Each row carries 256 hex characters of hash output, which compress poorly, so the stream spans
  // several compressed blocks.
  constexpr int kRows = 4000;
  auto tx = db.begin(bg());
  ASSERT_TRUE(tx);
  for (int i = 0; i < kRows; ++i) {
    std::string noise;
    for (int j = 0; j < 4; ++j) noise += encoding::hexEncode(crypto::sha256(fmt::format("{}/{}", i, j)));
    mustExec(*tx, "INSERT INTO runtime_maintenance(project_id,state_json) VALUES (?,?)",
             {fmt::format("p{:05}", i), "\"" + noise + "\""});
  }
  ASSERT_TRUE(tx->commit(bg()));
  io::StringWriter sink;
  ASSERT_TRUE(Export(bg(), db, sink));
  auto text = gunzip(sink.out);
  ASSERT_TRUE(text) << text.error().text();
  // The noise alone is 4000 × 256 = 1,024,000 bytes; with the cell framing the text exceeds 4 ×
  // 256 KiB.
  ASSERT_GT(text->size(), 4u * 256 * 1024);
  auto lines = splitLines(*text);
  // From the first row on, each following line must hold the next key, so the rows come out
  // contiguous and in key order.
  auto first = std::ranges::find_if(
      lines, [](const std::string& l) { return l.find("\"p00000\"") != std::string::npos; });
  ASSERT_NE(first, lines.end());
  for (int i = 0; i < kRows; ++i, ++first) {
    ASSERT_NE(first->find(fmt::format("\"p{:05}\"", i)), std::string::npos) << i;
  }
  io::BytesReader again(sink.out);
  ArchiveSummary sum;
  ASSERT_TRUE(Verify(bg(), again, sum));
  EXPECT_EQ(sum.rows, kRows);

  // Limit 0 fails the first write, half the size fails mid-stream, and size − 1 fails only on the
  // last bytes, the gzip trailer; each time the sink's own error text must come back.
  for (std::size_t limit : {std::size_t{0}, sink.out.size() / 2, sink.out.size() - 1}) {
    FullSink full(limit);
    auto st = Export(bg(), db, full);
    ASSERT_FALSE(st) << limit;
    EXPECT_EQ(st.error().text(), "no space left on device") << limit;
  }
}

TEST(ArchiveVerify, EmptyDatabase) {
  TempDir dir;
  // An empty migrated database still exports every table and 7 sequence marks, each at "0".
  DB db = migratedSQLite(dir);
  io::StringWriter sink;
  ASSERT_TRUE(Export(bg(), db, sink));
  io::BytesReader r(sink.out);
  ArchiveSummary sum;
  auto st = Verify(bg(), r, sum);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(sum.tables, 30);
  EXPECT_EQ(sum.rows, 0);
  EXPECT_EQ(sum.format, 2);
  EXPECT_EQ(sum.sequences.at("auth_users"), "0");
  EXPECT_EQ(sum.sequences.size(), 7u);
}

// The lines of a valid archive of an empty database, to be altered.
std::vector<std::string> baseLines() {
  TempDir dir;
  DB db = migratedSQLite(dir);
  // The text is split on line feeds and the database closed before its directory is removed.
  auto lines = splitLines(exportText(db));
  db.close();
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Returns the index of the first line naming the table; when none does, it records a test failure
// and returns 0.
std::size_t tableLine(const std::vector<std::string>& lines, std::string_view table) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(fmt::format(R"("table":"{}")", table)) != std::string::npos) return i;
  }
  ADD_FAILURE() << table;
  return 0;
}

// Verifies a compressed archive and keeps only the status, discarding the summary.
Status verifyText(std::string_view compressed) {
  io::BytesReader r(compressed);
  ArchiveSummary sum;
  return Verify(bg(), r, sum);
}

TEST(ArchiveVerify, RefusesEveryDeviation) {
  const auto base = baseLines();
  // 32 lines of an empty database are the header, 30 table lines and the end line.
  ASSERT_EQ(base.size(), 32u);
  ASSERT_TRUE(verifyText(gzipText(join(base))));
  const std::string header = base[0];
  auto withHeader = [&](std::string h) {
    auto l = base;
    l[0] = std::move(h);
    return l;
  };
  // Inserts lines directly after a table's line, so they are read as that table's first rows.
  auto afterTable = [&](std::string_view table, std::vector<std::string> extra) {
    auto l = base;
    l.insert(l.begin() + static_cast<long>(tableLine(l, table)) + 1, extra.begin(), extra.end());
    return l;
  };
  auto replaceTable = [&](std::string_view table, std::string line) {
    auto l = base;
    l[tableLine(l, table)] = std::move(line);
    return l;
  };
  // Replaces the first occurrence of from in the header; from must occur there, as
  // std::string::replace throws on the npos position otherwise.
  auto seq = [&](std::string_view from, std::string_view to) {
    std::string h = header;
    h.replace(h.find(from), from.size(), to);
    return h;
  };
  std::string internalCols = base[tableLine(base, "runtime_internal_values_v1")];
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string want;
  };
  // Three cells, as in an auth_permissions row; its key 1 exceeds that table's mark "0" in the
  // empty base.
  const std::string row2 =
      R"({"row":[{"kind":"text","value":"1"},{"kind":"text","value":"c"},{"kind":"text","value":"n"}]})";
  // Each case alters the base in one way, and each error text must match exactly.
  std::vector<Case> cases = {
      {"blank line before the end",
       [&] {
         auto l = base;
         l.insert(l.end() - 1, "");
         return l;
       }(),
       "unexpected EOF"},
      {"missing end", std::vector<std::string>(base.begin(), base.end() - 1), "unexpected EOF"},
      {"line after the end",
       [&] {
         auto l = base;
         l.push_back("");
         return l;
       }(),
       "trailing database backup records"},
      {"format 1", withHeader(seq(R"("format":2)", R"("format":1)")),
       "lossless database backup format 2 required; format 1 omits automatic ID history"},
      {"last failing contract",
       withHeader(
           seq(R"("recipeCombinationsVersion":1,)", R"("recipeCombinationsVersion":3,)").replace(0, 0, "")),
       "unsupported line recipe combination backup contract"},
      {"history 0 with its tables", withHeader(seq(R"("historyMappingsVersion":1,)", "")),
       "invalid database backup table"},
      {"unknown sequence table", withHeader(seq(R"("auth_users":"0")", R"("users":"0")")),
       "invalid sequence for auth_users: canonical nonnegative signed-64 sequence required"},
      {"repeated key in a cell",
       afterTable("auth_permissions", {R"({"row":[{"kind":"text","kind":"text"}]})"}),
       "duplicate database backup field"},
      {"key missing after a comma", afterTable("auth_permissions", {R"({"row":[],)"}),
       "duplicate database backup field"},
      {"key not a string", afterTable("auth_permissions", {R"({1:2})"}), "duplicate database backup field"},
      {"unknown key", afterTable("auth_permissions", {R"({"rows":[]})"}), "json: unknown field \"rows\""},
      {"nesting", afterTable("auth_permissions", {R"({"row":[[[[[[[[[1]]]]]]]]]})"}),
       "database backup JSON nesting limit exceeded"},
      {"closing delimiter as a value", afterTable("auth_permissions", {R"({"row":]})"}),
       "invalid database backup JSON delimiter"},
      {"value cut off", afterTable("auth_permissions", {R"({"row":[{"kind":"te)"}), "unexpected EOF"},
      {"line ends where a value is due", afterTable("auth_permissions", {R"({"row":)"}), "unexpected EOF"},
      {"content after the value", afterTable("auth_permissions", {R"({"row":[]} {})"}),
       "trailing database backup JSON"},
      {"metadata later", afterTable("auth_permissions", {R"({"sequences":{}})"}),
       "unexpected database backup metadata"},
      {"end too early", afterTable("auth_permissions", {R"({"end":true})"}), "incomplete database backup"},
      {"end with a table",
       [&] {
         auto l = base;
         l.back() = R"({"table":"x","end":true})";
         return l;
       }(),
       "incomplete database backup"},
      {"table out of order", replaceTable("users", R"({"table":"machines","columns":["id"]})"),
       "invalid database backup table"},
      {"table without columns", replaceTable("users", R"({"table":"users","columns":[]})"),
       "invalid database backup table"},
      {"repeated column", replaceTable("users", R"({"table":"users","columns":["id","id"]})"),
       "invalid database backup columns"},
      {"empty column", replaceTable("users", R"({"table":"users","columns":["id",""]})"),
       "invalid database backup columns"},
      {"internal table without data_type",
       replaceTable("runtime_internal_values_v1",
                    R"({"table":"runtime_internal_values_v1","columns":["variable_id"]})"),
       "Internal backup identity and type columns required"},
      {"automatic key column missing",
       replaceTable("auth_permissions", R"({"table":"auth_permissions","columns":["code"]})"),
       "database backup automatic key column missing"},
      {"row before any table",
       [&] {
         auto l = base;
         l.insert(l.begin() + 1, row2);
         return l;
       }(),
       "invalid database backup row"},
      {"wrong cell count", afterTable("auth_permissions", {R"({"row":[{"kind":"null"}]})"}),
       "invalid database backup row"},
      {"row with columns",
       afterTable("auth_permissions",
                  {R"({"row":[{"kind":"null"},{"kind":"null"},{"kind":"null"}],"columns":["a"]})"}),
       "invalid database backup row"},
      {"null with a value",
       afterTable(
           "users",
           {R"({"row":[{"kind":"null","value":"x"},{"kind":"null"},{"kind":"null"},{"kind":"null"},{"kind":"null"},{"kind":"null"},{"kind":"null"},{"kind":"null"}]})"}),
       "invalid null backup cell"},
      {"unknown cell kind",
       afterTable(
           "users",
           {R"({"row":[{"kind":"int","value":"x"},{"kind":"null"},{"kind":"null"},{"kind":"null"},{"kind":"null"},{"kind":"null"},{"kind":"null"},{"kind":"null"}]})"}),
       "invalid database backup cell"},
      {"key above its mark", afterTable("auth_permissions", {row2}),
       "database backup ID exceeds its sequence history"},
      {"null key",
       afterTable("auth_permissions", {R"({"row":[{"kind":"null"},{"kind":"null"},{"kind":"null"}]})"}),
       "database backup ID exceeds its sequence history"},
      {"composite row under version 1",
       afterTable(
           "runtime_internal_values_v1",
           {R"({"row":[{"kind":"text","value":"p"},{"kind":"text","value":"m"},{"kind":"text","value":"internal-leaf-1"},{"kind":"text","value":"Bool"},{"kind":"text","value":"1"}]})"}),
       "Internal composite rows require logical backup data version 2"},
  };
  // Each case is compressed as a whole, so the error comes from the lines and not from gzip
  // framing.
  for (const auto& c : cases) {
    auto st = verifyText(gzipText(join(c.lines)));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
  }
  // The premature end is one error, never a clean end.
  auto blank = base;
  blank.insert(blank.end() - 1, "");
  auto st = verifyText(gzipText(join(blank)));
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), io::ErrUnexpectedEOF()));
  (void)internalCols;
}

TEST(ArchiveVerify, AcceptsWhatTheWriterMayWrite) {
  auto base = baseLines();
  auto withMark = base;
  // 22 is the length of "auth_permissions":"0"; the mark becomes "3", so the key 3 below equals
  // it.
  withMark[0].replace(withMark[0].find(R"("auth_permissions":"0")"), 22, R"("auth_permissions":"3")");
  auto at = tableLine(withMark, "auth_permissions") + 1;
  // A key equal to its mark, a signed key, a "null" cell with an empty value,
  // bytes cells, and CRLF line ends.
  withMark.insert(
      withMark.begin() + static_cast<long>(at),
      {R"({"row":[{"kind":"text","value":"3"},{"kind":"null","value":""},{"kind":"bytes","value":"AP8="}]})"
       "\r",
       R"({"row":[{"kind":"bytes","value":"KzI="},{"kind":"text"},{"kind":"bytes"}]})"});
  // The two rows inserted after auth_permissions' line make rows equal 2, and the raised mark is
  // reported back as "3".
  std::string compressed = gzipText(join(withMark));
  io::BytesReader r(compressed);
  ArchiveSummary sum;
  auto st = Verify(bg(), r, sum);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(sum.rows, 2);
  EXPECT_EQ(sum.sequences.at("auth_permissions"), "3");

  // Reduced table sets under contract version 0; the last line may lack its
  // line feed.
  auto reduced = base;
  // 12 is the length of "sequences":, so the header keeps only its format and sequences and loses
  // every contract version field.
  reduced[0] = R"({"format":2,"sequences":)" + base[0].substr(base[0].find(R"("sequences":)") + 12);
  std::erase_if(reduced, [](const std::string& l) {
    for (auto t : {"history_mappings_v1", "telemetry_history_v2", "logger_samples_v2",
                   "runtime_internal_values_v1", "recipe_combinations"}) {
      if (l.find(fmt::format(R"("table":"{}")", t)) != std::string::npos) return true;
    }
    return false;
  });
  std::string text = join(reduced);
  // Drops the final line feed of the end line.
  text.pop_back();
  compressed = gzipText(text);
  io::BytesReader r2(compressed);
  st = Verify(bg(), r2, sum);
  ASSERT_TRUE(st) << st.error().text();
  // 30 tables less the 5 removed give 25.
  EXPECT_EQ(sum.tables, 25);
}

TEST(ArchiveVerify, OneGzipMemberAndNothingAfterIt) {
  auto text = join(baseLines());
  std::string gz = gzipText(text);
  // A second gzip member, even an empty one, or a single zero byte after the member is refused as
  // trailing stream.
  EXPECT_EQ(verifyText(gz + gzipText("")).error().text(), "trailing database backup stream");
  EXPECT_EQ(verifyText(gz + std::string(1, '\0')).error().text(), "trailing database backup stream");
  // Cutting the last 4 bytes removes the gzip size field, so the member ends early.
  auto truncated = verifyText(gz.substr(0, gz.size() - 4));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().text(), "unexpected EOF");
  EXPECT_EQ(verifyText("not gzip at all").error().text(), "gzip: invalid header");
  // An empty input yields plain "EOF", distinct from a stream cut mid-member.
  EXPECT_EQ(verifyText("").error().text(), "EOF");
  std::string corrupt = gz;
  corrupt[corrupt.size() - 6] ^= 0x55;  // inside the CRC
  EXPECT_EQ(verifyText(corrupt).error().text(), "gzip: invalid checksum");
}

TEST(ArchiveVerify, WindowsAndCancellation) {
  auto text = join(baseLines());
  std::string gz = gzipText(text);
  // A text past its window, and a member that fills the compressed window
  // exactly; a member cut by the window is an early end.
  for (std::uint64_t limit : {std::uint64_t{100}, text.size() - 1, gz.size() - 1}) {
    io::BytesReader r(gz);
    // Limit 100 cuts the compressed member early and reads as unexpected EOF; text size − 1 and gz
    // size − 1 both end in the size limit error.
    auto reader = detail::newArchiveReaderWithLimit(bg(), r, limit);
    Status st = ok();
    if (!reader) {
      st = fail(reader.error());
    } else {
      // Records are read until next returns a null record, the clean end, or an error.
      for (;;) {
        auto rec = (*reader)->next();
        if (!rec) {
          st = fail(rec.error());
          break;
        }
        if (*rec == nullptr) break;
      }
    }
    ASSERT_FALSE(st) << limit;
    EXPECT_EQ(st.error().text(), limit == 100 ? "unexpected EOF" : "database backup size limit exceeded")
        << limit;
  }
  // Cancelling after the reader is built but before the first record makes that first next fail
  // with ErrCanceled.
  auto [ctx, cancel] = bg().withCancel();
  io::BytesReader r(gz);
  auto reader = newArchiveReader(ctx, r);
  ASSERT_TRUE(reader);
  cancel();
  auto rec = (*reader)->next();
  ASSERT_FALSE(rec);
  EXPECT_TRUE(is(rec.error(), ErrCanceled()));
}

TEST(ArchiveLine, TokenWalk) {
  struct Case {
    std::string line;
    std::string want;  // "" for accepted
  };
  std::vector<Case> cases = {
      {R"({"a":[1,{"b":null}]})", ""},
      {"", "unexpected EOF"},
      {"   ", "unexpected EOF"},
      {"{", "duplicate database backup field"},
      {R"({"a":1,"a":2})", "duplicate database backup field"},
      {R"({"a":1,"\u0061":2})", "duplicate database backup field"},
      {R"({"a":{"a":1}})", ""},
      {R"({"a)", "duplicate database backup field"},
      {R"({"a":1)", "unexpected EOF"},
      {R"({"a":[1,)", "unexpected EOF"},
      {R"({"a":tru)", "unexpected EOF"},
      {R"({"a":[1,]})", "invalid database backup JSON delimiter"},
      {R"({"a":})", "invalid database backup JSON delimiter"},
      {R"([[[[[[[[1]]]]]]]])", ""},
      {R"([[[[[[[[[1]]]]]]]]])", "database backup JSON nesting limit exceeded"},
      {R"({"a" 1})", "invalid character '1' after object key"},
  };
  // An empty want means the line must be accepted; otherwise the exact error text is checked.
  for (const auto& c : cases) {
    auto st = detail::checkArchiveLine(c.line);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.line << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.line;
      EXPECT_EQ(st.error().text(), c.want) << c.line;
    }
  }
}

}  // namespace
}  // namespace zorv::database
