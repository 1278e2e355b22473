// Export, digests and strict reading of a generated SQLite database of about
// 1 GiB (ZORV_BENCH_ARCHIVE_MIB overrides the size), beside the gzip tool
// run on the same bytes in the same run: `gzip -6` on the archive's JSON
// lines for the export, `gzip -d` on the archive for the reader. The export
// is bound by compression, so of_gzip near 1 means nothing else costs much.
// Throughputs are of the JSON-lines text; db_bytes_per_second is of the
// database file. Each side is judged by its best run (the machine is shared).
//
// ZORV_BENCH_SQLITE names a database file to keep between runs: generated
// there when missing, reused when present.
//
// With the test MariaDB server configured (ZORV_TEST_MYSQL_PORT, as the
// tests use it), the same archive is also imported into a fresh MariaDB
// schema, beside the `mariadb` client loading the same rows from a SQL dump
// of that schema (of_client: the client's best time over ours), and the
// imported schema is exported with prepared statements and with the text
// protocol in the same run (of_text: the text export's best time over the
// prepared one's, 1 or above when prepared is no slower).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/archive/gzip.hpp"
#include "core/database/archive.hpp"
#include "core/database/digest.hpp"
#include "core/database/import.hpp"
#include "core/database/mysql.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "core/database/testing/mysql_testbed.hpp"

namespace zorv::database {
namespace {

constexpr std::string_view kMachine = "6f1c2a34-8b5e-4d7a-9c11-0e2f3a4b5c6d";
constexpr std::int64_t kBatchRows = 200000;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::uint64_t targetBytes() {
  const char* mib = std::getenv("ZORV_BENCH_ARCHIVE_MIB");
  std::uint64_t n = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 0;
  return (n == 0 ? 1024 : n) << 20;
}

class CountingSink final : public io::Writer {
 public:
  Status write(std::span<const std::uint8_t> d) override {
    bytes += d.size();
    return ok();
  }
  std::uint64_t bytes = 0;
};

Status mustExec(Queryer& q, std::string_view sql) {
  ZORV_TRY(q.exec(Context::background(), sql));
  return ok();
}

// Half history samples with integer keys, half telemetry with UUID keys:
// the tables that make a device database large.
Status fill(DB& db, std::uint64_t target) {
  std::string m(kMachine);
  ZORV_TRY(mustExec(db,
                    "INSERT INTO production_lines VALUES ('L1','Line 1','Press line','{}',"
                    "'2024-01-01 00:00:00.000','2024-01-01 00:00:00.000')"));
  ZORV_TRY(mustExec(db,
                    "INSERT INTO opcua_connections(id,name,endpoint_url,created_at,updated_at) VALUES "
                    "('C1','plc','opc.tcp://10.0.0.5:4840','2024-01-01 00:00:00','2024-01-01 00:00:00')"));
  ZORV_TRY(
      mustExec(db, fmt::format("INSERT INTO machines(id,line_id,connection_id,module_type,module_version,"
                               "name,position,revision,config_json,created_at,updated_at) VALUES "
                               "('{}','L1','C1','press','1.4.2','Press 1',1,1,'{{}}',"
                               "'2024-01-01 00:00:00','2024-01-01 00:00:00')",
                               m)));
  for (std::int64_t done = 0;; done += kBatchRows) {
    auto size = ZORV_TRY(queryRow(Context::background(), db,
                                  "SELECT page_count*page_size FROM pragma_page_count, pragma_page_size"));
    if (static_cast<std::uint64_t>(ZORV_TRY(cellInt64(size[0]))) >= target) return ok();
    std::string counter =
        fmt::format("WITH RECURSIVE c(x) AS (SELECT {} UNION ALL SELECT x+1 FROM c WHERE x<{}) ", done + 1,
                    done + kBatchRows);
    auto tx = ZORV_TRY(db.begin(Context::background()));
    ZORV_TRY(mustExec(
        tx,
        fmt::format(
            "INSERT INTO logger_samples(machine_id,logger_id,value_json,quality,recorded_at) {}"
            "SELECT '{}','logger-'||(x%40),'{{\"v\":'||(abs(random())%1000000)*0.125||',\"unit\":\"bar\"}}',"
            "CASE x%97 WHEN 0 THEN 'bad' ELSE 'good' END,"
            "strftime('%Y-%m-%d %H:%M:%f',1700000000+x*0.25,'unixepoch') FROM c",
            counter, m)));
    ZORV_TRY(mustExec(
        tx, fmt::format("INSERT INTO telemetry_history {}"
                        "SELECT printf('%08x-%04x-4%03x-8%03x-%012x',abs(random())%4294967296,x%65536,x%4096,"
                        "abs(random())%4096,x),'{}','signal/'||(x%64)||'/value',"
                        "'{{\"value\":'||(abs(random())%100000000)||',\"ts\":'||(1700000000+x)||'}}',"
                        "CASE x%31 WHEN 0 THEN 'uncertain' ELSE 'good' END,"
                        "strftime('%Y-%m-%dT%H:%M:%fZ',1700000000+x*0.5,'unixepoch') FROM c",
                        counter, m)));
    ZORV_TRY(tx.commit(Context::background()));
  }
}

struct Fixture {
  std::string path;
  bool keep = false;
  std::optional<DB> db;
  std::uint64_t dbBytes = 0;
  std::string archive;   // one export
  std::string textPath;  // its JSON lines, for the gzip tool
  std::string gzPath;    // the archive itself
  std::uint64_t textBytes = 0;
  std::string error;

  Fixture() {
    const char* keepAt = std::getenv("ZORV_BENCH_SQLITE");
    keep = keepAt != nullptr && *keepAt != '\0';
    path = keep ? keepAt : fmt::format("/dev/shm/zorv-archive-bench-{}.sqlite", ::getpid());
    textPath = fmt::format("/dev/shm/zorv-archive-bench-{}.jsonl", ::getpid());
    gzPath = textPath + ".gz";
    if (auto st = setUp(); !st) error = st.error().text();
  }
  ~Fixture() {
    if (db) db->close();
    if (!keep) {
      for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
    }
    ::unlink(textPath.c_str());
    ::unlink(gzPath.c_str());
  }

  Status setUp() {
    bool exists = ::access(path.c_str(), F_OK) == 0;
    db.emplace(ZORV_TRY(OpenSQLite(path, !exists)));
    if (!exists) {
      ZORV_TRY(Migrate(Context::background(), *db));
      ZORV_TRY(fill(*db, targetBytes()));
      ZORV_TRY(mustExec(*db, "PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    auto size = ZORV_TRY(queryRow(Context::background(), *db,
                                  "SELECT page_count*page_size FROM pragma_page_count, pragma_page_size"));
    dbBytes = static_cast<std::uint64_t>(ZORV_TRY(cellInt64(size[0])));
    io::StringWriter sink;
    ZORV_TRY(Export(Context::background(), *db, sink));
    archive = std::move(sink.out);
    io::BytesReader raw(archive);
    archive::GzipReader gz(raw);
    std::FILE* text = std::fopen(textPath.c_str(), "wb");
    if (text == nullptr) return fail("cannot create " + textPath);
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      auto n = gz.read(buf);
      if (!n) {
        std::fclose(text);
        return fail(n.error());
      }
      if (*n == 0) break;
      std::fwrite(buf.data(), 1, *n, text);
      textBytes += *n;
    }
    std::fclose(text);
    std::FILE* gzFile = std::fopen(gzPath.c_str(), "wb");
    if (gzFile == nullptr) return fail("cannot create " + gzPath);
    std::fwrite(archive.data(), 1, archive.size(), gzFile);
    std::fclose(gzFile);
    return ok();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

struct Limits {
  double gzip = 0;    // text bytes per second of `gzip -6`
  double gunzip = 0;  // text bytes per second of `gzip -d`
} limits;

// Seconds of one run of the command, its output discarded.
double timeCommand(const std::string& cmd) {
  auto start = std::chrono::steady_clock::now();
  int rc = std::system((cmd + " > /dev/null").c_str());
  double t = seconds(std::chrono::steady_clock::now() - start);
  return rc == 0 ? t : 0;
}

void BM_GzipToolLimit(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  bool decompress = state.range(0) == 1;
  std::string cmd = decompress ? "gzip -dc " + f.gzPath : "gzip -6 -c " + f.textPath;
  double best = 1e9;
  for (auto _ : state) {
    for (int run = 0; run < 3; ++run) {
      double t = timeCommand(cmd);
      if (t > 0) best = std::min(best, t);
    }
  }
  double bps = static_cast<double>(f.textBytes) / best;
  (decompress ? limits.gunzip : limits.gzip) = bps;
  state.counters["best_bytes_per_second"] = bps;
  state.counters["text_bytes"] = static_cast<double>(f.textBytes);
  state.counters["archive_bytes"] = static_cast<double>(f.archive.size());
  state.counters["db_bytes"] = static_cast<double>(f.dbBytes);
  state.SetLabel(decompress ? "gzip -d on the archive, best of 3" : "gzip -6 on the JSON lines, best of 3");
}
BENCHMARK(BM_GzipToolLimit)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void report(benchmark::State& state, double best, double limit, const char* name) {
  const auto& f = fixture();
  state.counters["best_bytes_per_second"] = static_cast<double>(f.textBytes) / best;
  state.counters["db_bytes_per_second"] = static_cast<double>(f.dbBytes) / best;
  if (limit > 0) state.counters[name] = static_cast<double>(f.textBytes) / best / limit;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.textBytes));
}

void BM_Export(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  double best = 1e9;
  for (auto _ : state) {
    CountingSink sink;
    auto start = std::chrono::steady_clock::now();
    auto st = Export(Context::background(), *f.db, sink);
    double t = seconds(std::chrono::steady_clock::now() - start);
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  report(state, best, limits.gzip, "of_gzip");
}
BENCHMARK(BM_Export)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

void BM_Fingerprint(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  double best = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto d = Fingerprint(Context::background(), *f.db);
    double t = seconds(std::chrono::steady_clock::now() - start);
    if (!d) {
      state.SkipWithError(d.error().text().c_str());
      return;
    }
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  report(state, best, 0, "");
}
BENCHMARK(BM_Fingerprint)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

// The strict reader over the whole archive, as verification and import read it.
void BM_Verify(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  double best = 1e9;
  for (auto _ : state) {
    io::BytesReader r(f.archive);
    ArchiveSummary summary;
    auto start = std::chrono::steady_clock::now();
    auto st = Verify(Context::background(), r, summary);
    double t = seconds(std::chrono::steady_clock::now() - start);
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    best = std::min(best, t);
    state.SetIterationTime(t);
    state.counters["rows"] = static_cast<double>(summary.rows);
  }
  report(state, best, limits.gunzip, "of_gunzip");
}
BENCHMARK(BM_Verify)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

// The server the tests use, or nothing when it is not configured.
std::optional<MySQLOptions> serverOptions(const std::string& schema) {
  const char* port = std::getenv("ZORV_TEST_MYSQL_PORT");
  if (port == nullptr || *port == '\0') return std::nullopt;
  const char* host = std::getenv("ZORV_TEST_MYSQL_HOST");
  const char* user = std::getenv("ZORV_TEST_MYSQL_USER");
  MySQLOptions o;
  o.host = host && *host ? host : "127.0.0.1";
  o.port = static_cast<unsigned>(std::strtoul(port, nullptr, 10));
  o.user = user && *user ? user : "root";
  o.database = schema;
  o.initStatements = {"SET time_zone='+00:00'"};
  return o;
}

std::string clientArgs(const MySQLOptions& o) {
  return fmt::format("--protocol=TCP --host={} --port={} --user={}", o.host, o.port, o.user);
}

// The last imported schema (kept for the exports) and its data as a SQL dump.
struct Imported {
  std::unique_ptr<testing::TestSchema> schema;
  std::string dumpPath = fmt::format("/dev/shm/zorv-archive-bench-{}.sql", ::getpid());
  double best = 0;  // seconds of our best import
  ~Imported() { ::unlink(dumpPath.c_str()); }
} imported;

Result<std::unique_ptr<testing::TestSchema>> migratedSchema() {
  auto schema = ZORV_TRY(testing::TestSchema::create());
  DB db = schema->admin();
  Status st = Migrate(Context::background(), db);
  db.close();
  ZORV_TRY(st);
  return schema;
}

void BM_MySQLImport(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty() || !serverOptions("")) {
    state.SkipWithError(f.error.empty() ? "ZORV_TEST_MYSQL_PORT is not set" : f.error.c_str());
    return;
  }
  double best = 1e9;
  for (auto _ : state) {
    auto schema = migratedSchema();
    if (!schema) {
      state.SkipWithError(schema.error().text().c_str());
      return;
    }
    // MariaDB lacks a MySQL 8 session variable that the import saves and
    // restores; the tests' wrapper stands in for it (and logs each statement,
    // a cost counted against the import).
    DB db = (*schema)->open(std::make_shared<testing::Script>(), {2, 2});
    io::BytesReader r(f.archive);
    auto start = std::chrono::steady_clock::now();
    Status st = Import(Context::background(), db, r);
    double t = seconds(std::chrono::steady_clock::now() - start);
    db.close();
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    best = std::min(best, t);
    state.SetIterationTime(t);
    imported.schema = std::move(*schema);
  }
  imported.best = best;
  report(state, best, 0, "");
}
BENCHMARK(BM_MySQLImport)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The `mariadb` client loading a dump of the rows just imported (extended
// inserts, as mariadb-dump writes them) into another migrated schema.
void BM_MariadbClientLoad(benchmark::State& state) {
  if (!imported.schema) {
    state.SkipWithError("no imported schema");
    return;
  }
  const MySQLOptions source = *serverOptions(imported.schema->name());
  // The archive's tables only: a migrated schema keeps rows of its own elsewhere.
  auto def = Definition();
  if (!def) {
    state.SkipWithError(def.error().text().c_str());
    return;
  }
  std::string tables;
  for (const auto& s : def->statements) tables += " " + s.table;
  std::string dump =
      fmt::format("mariadb-dump {} --no-create-info --skip-triggers --skip-add-locks {}{} > {}",
                  clientArgs(source), source.database, tables, imported.dumpPath);
  if (std::system(dump.c_str()) != 0) {
    state.SkipWithError("mariadb-dump failed");
    return;
  }
  double best = 1e9;
  for (auto _ : state) {
    auto schema = migratedSchema();
    if (!schema) {
      state.SkipWithError(schema.error().text().c_str());
      return;
    }
    std::string load =
        fmt::format("mariadb {} {} < {}", clientArgs(source), (*schema)->name(), imported.dumpPath);
    double t = timeCommand(load);
    if (t == 0) {
      state.SkipWithError("mariadb failed to load the dump");
      return;
    }
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  report(state, best, 0, "");
  if (imported.best > 0) state.counters["of_client"] = best / imported.best;
  state.SetLabel("mariadb < mariadb-dump of the imported rows");
}
BENCHMARK(BM_MariadbClientLoad)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

double textExportBest = 0;

// Arg 0: queries without arguments over the text protocol (the baseline);
// arg 1: as prepared statements, as the product runs them.
void BM_MySQLExport(benchmark::State& state) {
  if (!imported.schema) {
    state.SkipWithError("no imported schema");
    return;
  }
  MySQLOptions o = *serverOptions(imported.schema->name());
  const bool prepared = state.range(0) == 1;
  o.textQueriesWithoutArguments = !prepared;
  DB db =
      DB::open(testing::scriptedConnector(mysqlConnector(o), std::make_shared<testing::Script>()), {2, 2});
  double best = 1e9;
  for (auto _ : state) {
    CountingSink sink;
    auto start = std::chrono::steady_clock::now();
    Status st = Export(Context::background(), db, sink);
    double t = seconds(std::chrono::steady_clock::now() - start);
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  db.close();
  report(state, best, 0, "");
  if (!prepared) textExportBest = best;
  if (prepared && textExportBest > 0) state.counters["of_text"] = textExportBest / best;
  state.SetLabel(prepared ? "prepared statements" : "text protocol");
}
BENCHMARK(BM_MySQLExport)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::database
