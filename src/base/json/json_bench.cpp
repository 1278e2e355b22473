/*
 * Benchmarks the JSON tokenizer, the duplicate-key walk, strict decoding into records and encoding
 * from them, all over generated account rows. The JSON-lines text feeds the two token-level
 * benchmarks and a single table document feeds decoding. Encoding reuses a table decoded from that
 * document before timing starts.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/json/tokenizer.hpp"

namespace zorv::json {
namespace {

struct Row {
  std::int64_t id = 0;
  std::string name;
  std::string email;
  bool active = false;
  double score = 0;
  std::vector<std::string> tags;
};
constexpr auto jsonFields(Tag<Row>) {
  return record<Row>("Row", field("id", &Row::id), field("name", &Row::name), field("email", &Row::email),
                     field("active", &Row::active), field("score", &Row::score), field("tags", &Row::tags));
}

struct Table {
  std::string table;
  std::vector<Row> rows;
};
constexpr auto jsonFields(Tag<Table>) {
  return record<Table>("Table", field("table", &Table::table), field("rows", &Table::rows));
}

// Braces are doubled for fmt. Row 3, for example, gets score 3.5, active false and the tag line
// \"3\", so every row carries a string with an escape in it and a fraction, and the rows alternate
// between both booleans.
std::string row(int i) {
  return fmt::format(R"({{"id":{},"name":"user {}","email":"u{}@example.com","active":{},"score":{}.5,)"
                     R"("tags":["operator","line \"{}\""]}})",
                     i, i, i, i % 2 == 0 ? "true" : "false", i % 100, i % 7);
}

// A database export: one row per line, as backups and imports carry them.
std::string jsonLines(std::size_t bytes) {
  std::string out;
  // Appends whole lines until the size reaches bytes, so the text ends up to one line longer than
  // asked.
  for (int i = 0; out.size() < bytes; ++i) {
    out += fmt::format(R"({{"table":"accounts","row":{}}})", row(i));
    out += '\n';
  }
  return out;
}

std::string tableDocument(std::size_t bytes) {
  std::string out = R"({"table":"accounts","rows":[)";
  // A comma goes before every row but the first, and the closing brackets are added only after the
  // size is reached.
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += row(i);
  }
  return out + "]}";
}

void BM_TokenizeJsonLines(benchmark::State& state) {
  const std::string lines = jsonLines(16 << 20);
  std::size_t tokens = 0;
  // tokens keeps counting across iterations and goes to DoNotOptimize so the loop cannot be
  // dropped. A false from next that is not at the end of the input marks a tokenizer error.
  for (auto _ : state) {
    Tokenizer tok(lines);
    Token t;
    while (tok.next(t)) ++tokens;
    if (!tok.atEnd()) state.SkipWithError("tokenizer error");
  }
  benchmark::DoNotOptimize(tokens);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  state.SetLabel("aim: 200 MB/s on one core");
}
BENCHMARK(BM_TokenizeJsonLines)->Unit(benchmark::kMillisecond);

void BM_DuplicateWalkJsonLines(benchmark::State& state) {
  const std::string lines = jsonLines(16 << 20);
  for (auto _ : state) {
    Tokenizer tok(lines);
    // Called again on the same tokenizer until it returns a failed status; only the time is
    // measured, not the outcome.
    while (rejectDuplicateKeys(tok)) {
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_DuplicateWalkJsonLines)->Unit(benchmark::kMillisecond);

void BM_StrictDecode1MiB(benchmark::State& state) {
  const std::string doc = tableDocument(1 << 20);
  for (auto _ : state) {
    // A fresh Table each iteration, so every decode fills the rows from empty.
    Table t;
    if (!decodeStrict(doc, t)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StrictDecode1MiB)->Unit(benchmark::kMillisecond);

void BM_Encode1MiB(benchmark::State& state) {
  Table t;
  if (!decodeStrict(tableDocument(1 << 20), t)) state.SkipWithError("decode failed");
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = encode(t);
    // Throughput counts the bytes each pass actually encoded, not the size of the input document.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Encode1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::json
