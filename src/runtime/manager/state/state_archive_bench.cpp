// An offline state backup of a full state on tmpfs: a SQLite archive of
// about 1 GiB and 1 GiB in 4,094 data files. Each stage's time is reported
// from the backup's own steps, and the whole beside the 1,800 s the daily
// backup is given. The member copy (read, SHA-256, tar, seal) is judged
// against the machine's limit for hashing and sealing the same bytes one
// after the other, 1/(1/SHA-256 + 1/AES-256-GCM) from openssl speed in the
// same run: it must keep at least 70% of it. Nothing of the verification is
// skipped or cached: every run verifies its archive in full.

#include <fcntl.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/fs/dir.hpp"
#include "base/fs/tree.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "runtime/manager/state/state_archive.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/openssl_speed.hpp"
#include "tests/support/state_doubles.hpp"

namespace zorv::manager {
namespace {

constexpr std::size_t kFiles = 4094;
constexpr std::size_t kDataBytes = std::size_t{1} << 30;
constexpr std::size_t kDatabaseBytes = std::size_t{1} << 30;
constexpr std::size_t kRowBytes = 1 << 20;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Tree {
  std::string base;
  Config config;
  bool ready = false;
  ~Tree() {
    if (!base.empty()) (void)fs::removeAll(base);
  }
};

Status fillDatabase(const std::string& path) {
  database::DB db = ZORV_TRY(database::OpenSQLite(path, true));
  ZORV_TRY(database::Migrate(Context::background(), db));
  // Rows of 1 MiB of text that gzip cannot shrink much: the export and
  // the verification's import both carry the full gigabyte.
  // Each value is one JSON string, as the column holds JSON.
  std::string value(kRowBytes, '"');
  std::uint64_t seed = 7;
  for (std::size_t row = 0; row < kDatabaseBytes / kRowBytes; ++row) {
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      value[i] = static_cast<char>('a' + (seed >> 60));
    }
    const std::vector<database::Value> args = {database::Value(fmt::format("p{}", row)),
                                               database::Value(value)};
    ZORV_TRY(db.exec(Context::background(),
                     "INSERT INTO runtime_maintenance(project_id,state_json) VALUES (?,?)", args));
  }
  db.close();
  return ok();
}

const Tree& tree() {
  static Tree t = [] {
    Tree out;
    char tmpl[] = "/dev/shm/zorv-archive-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return out;
    out.base = tmpl;
    out.config = testing::validConfig();
    out.config.stateRoot = out.base + "/state";
    out.config.runtimeDataRoot = out.base + "/data-root";
    for (const char* d :
         {"/state", "/state/data", "/state/cache", "/state/backups", "/data-root", "/data-root/data"}) {
      if (!fs::mkdir(out.base + d, 0700)) return out;
    }
    const std::string data = out.config.runtimeDataRoot + "/data";
    if (Status filled = fillDatabase(data + "/archive.sqlite"); !filled) {
      std::fprintf(stderr, "%s\n", filled.error().text().c_str());
      return out;
    }
    const std::size_t each = kDataBytes / kFiles;
    std::string content(each + kDataBytes % kFiles, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + 7) & 0xff);
    for (std::size_t i = 0; i < kFiles; ++i) {
      std::string dir = fmt::format("{}/d{:02}", data, i % 64);
      (void)fs::mkdir(dir, 0700);
      std::size_t n = i + 1 == kFiles ? content.size() : each;
      auto f = fs::open(fmt::format("{}/f{:04}.bin", dir, i), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (!f || !f->write(std::string_view(content).substr(0, n))) return out;
    }
    out.ready = true;
    return out;
  }();
  return t;
}

// The bytes of the files in the backup's scratch directory beneath cache.
std::uint64_t workspaceSize(const std::string& cache) {
  std::uint64_t total = 0;
  auto dir = fs::openDirectory(cache);
  if (!dir) return 0;
  auto names = fs::readDirNames(*dir);
  if (!names) return 0;
  for (const std::string& n : *names) {
    for (const char* member : {"/database.gz", "/private-environment.json"}) {
      auto info = fs::stat(cache + "/" + n + member);
      if (info) total += info->size;
    }
  }
  return total;
}

void BM_OfflineSnapshot(benchmark::State& state) {
  const Tree& t = tree();
  if (!t.ready) {
    state.SkipWithError("state not laid out");
    return;
  }
  auto controller = NewSQLiteState<testing::TestSQLiteState>(std::string(32, 'p'), {}, 0, 0, "", t.config,
                                                             productionStateNeighbours());
  if (!controller) {
    state.SkipWithError(controller.error().text().c_str());
    return;
  }
  const double sha = zorv::testing::opensslSpeed("-evp sha256", "sha256");
  const double gcm = zorv::testing::opensslSpeed("-evp aes-256-gcm", "aes-256-gcm");
  std::map<std::string, double> best;
  double bestCopy = 1e9;
  double copiedBytes = 0;
  double bestTotal = 1e9;
  for (auto _ : state) {
    std::vector<std::pair<std::string, Clock::time_point>> marks;
    std::uint64_t workspaceBytes = 0;
    detail::setSnapshotStepHook([&](std::string_view step) {
      // The workspace's two members are copied beside the data files.
      if (step == "hashed") workspaceBytes = workspaceSize(t.config.stateRoot + "/cache");
      marks.emplace_back(step, Clock::now());
    });
    const auto start = Clock::now();
    auto snap = (*controller)->Snapshot(Context::background(), nullptr);
    const auto end = Clock::now();
    detail::setSnapshotStepHook(nullptr);
    if (!snap) {
      state.SkipWithError(snap.error().text().c_str());
      return;
    }
    (void)fs::removeFile(t.config.stateRoot + "/backups/" + snap->id + ".zorvstate");
    Clock::time_point previous = start;
    std::map<std::string, Clock::time_point> at;
    for (const auto& [step, when] : marks) {
      auto& slot = best[step];
      double took = seconds(when - previous);
      slot = slot == 0 ? took : std::min(slot, took);
      previous = when;
      at[step] = when;
    }
    copiedBytes = static_cast<double>(kDataBytes + workspaceBytes);
    bestCopy = std::min(bestCopy, seconds(at["copied"] - at["pending"]));
    bestTotal = std::min(bestTotal, seconds(end - start));
    state.SetIterationTime(seconds(end - start));
  }
  for (const auto& [step, took] : best) state.counters["s_to_" + step] = took;
  state.counters["total_s"] = bestTotal;
  state.counters["of_daily_limit"] = bestTotal / 1800.0;
  const double copyRate = copiedBytes / bestCopy;
  state.counters["copy_bytes_per_second"] = copyRate;
  if (sha > 0 && gcm > 0) state.counters["copy_of_limit"] = copyRate / (1.0 / (1.0 / sha + 1.0 / gcm));
  state.SetLabel("1 GiB SQLite + 1 GiB in 4,094 files, tmpfs; copy limit 1/(1/sha256 + 1/aes-256-gcm)");
}
BENCHMARK(BM_OfflineSnapshot)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
}  // namespace zorv::manager
