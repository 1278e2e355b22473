// An offline state backup of a full state on tmpfs, then the restore of it:
// a SQLite archive of about 1 GiB and 1 GiB in 4,094 data files. Each
// stage's time is reported from the operations' own steps, and the backup
// beside the 1,800 s the daily backup is given. The member copy (read,
// SHA-256, tar, seal) is judged against the machine's limit for hashing and
// sealing the same bytes one after the other, 1/(1/SHA-256 + 1/AES-256-GCM)
// from openssl speed in the same run: it must keep at least 70% of it. Also
// judged: the copy against a bare loop that reads, hashes, seals and writes
// the data files on the same file system, one after the other in one
// thread: it must keep at least 90% of it.
// Nothing of the verification is skipped or cached: the backup verifies its
// archive in full, and the restore verifies it again.
//
// ZORV_STATE_BENCH_MIB sets the size of each half in MiB (default 1024),
// for machines whose memory file system cannot hold some 10 GiB at the
// restore's peak: the live state, the archive, its extraction, the scratch
// database and the staged tree.

#include <fcntl.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "runtime/manager/state/state_restore.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/openssl_speed.hpp"
#include "tests/support/state_bench.hpp"
#include "tests/support/state_doubles.hpp"

namespace zorv::manager {
namespace {

constexpr std::size_t kFiles = 4094;
constexpr std::size_t kRowBytes = 1 << 20;

// The bytes of each half: the database's rows, and the data files.
std::size_t halfBytes() {
  static const std::size_t bytes = [] {
    const char* mib = std::getenv("ZORV_STATE_BENCH_MIB");
    std::size_t n = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 0;
    return (n == 0 ? std::size_t{1024} : n) << 20;
  }();
  return bytes;
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Tree {
  std::string base;
  Config config;
  // The data files in the order they were written.
  std::vector<std::string> dataFiles;
  bool ready = false;
  ~Tree() {
    if (!base.empty()) (void)fs::removeAll(base);
  }
};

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
    if (Status filled = zorv::testing::fillBenchDatabase(data + "/archive.sqlite", halfBytes(), kRowBytes);
        !filled) {
      std::fprintf(stderr, "%s\n", filled.error().text().c_str());
      return out;
    }
    const std::size_t each = halfBytes() / kFiles;
    std::string content(each + halfBytes() % kFiles, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + 7) & 0xff);
    for (std::size_t i = 0; i < kFiles; ++i) {
      std::string dir = fmt::format("{}/d{:02}", data, i % 64);
      (void)fs::mkdir(dir, 0700);
      std::size_t n = i + 1 == kFiles ? content.size() : each;
      out.dataFiles.push_back(fmt::format("{}/f{:04}.bin", dir, i));
      auto f = fs::open(out.dataFiles.back(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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

// What a finished restore keeps beside the restored state: the tree and
// the environment it replaced, and the installed environment.
void clearRestoreLeftovers(const Config& config) {
  for (const auto& [dir, prefixes] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {config.runtimeDataRoot, {".previous-state-"}},
           {config.stateRoot + "/data", {".previous-environment-", ".restore-environment-"}}}) {
    auto opened = fs::openDirectory(dir);
    if (!opened) continue;
    auto names = fs::readDirNames(*opened);
    if (!names) continue;
    for (const std::string& n : *names) {
      for (const std::string& p : prefixes) {
        if (n.starts_with(p)) (void)fs::removeAll(dir + "/" + n);
      }
    }
  }
}

// The time from the previous mark to each step, best of the iterations.
void keepBest(std::map<std::string, double>& best, Clock::time_point start,
              const std::vector<std::pair<std::string, Clock::time_point>>& marks) {
  Clock::time_point previous = start;
  for (const auto& [step, when] : marks) {
    auto& slot = best[step];
    double took = seconds(when - previous);
    slot = slot == 0 ? took : std::min(slot, took);
    previous = when;
  }
}

void BM_OfflineSnapshotThenRestore(benchmark::State& state) {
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
  const double sha = zorv::testing::sha256Limit();
  const double gcm = zorv::testing::opensslSpeed("-evp aes-256-gcm", "aes-256-gcm");
  std::map<std::string, double> best;
  std::map<std::string, double> bestRestore;
  double bestCopy = 1e9;
  double copiedBytes = 0;
  double bestTotal = 1e9;
  double bestRestoreTotal = 1e9;
  double bestBare = 0;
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

    std::vector<std::pair<std::string, Clock::time_point>> restoreMarks;
    detail::setRestoreStepHook([&](std::string_view step) { restoreMarks.emplace_back(step, Clock::now()); });
    const auto restoreStart = Clock::now();
    Status restored = (*controller)->Restore(Context::background(), *snap);
    const auto restoreEnd = Clock::now();
    detail::setRestoreStepHook(nullptr);
    (void)fs::removeFile(t.config.stateRoot + "/backups/" + snap->id + ".zorvstate");
    clearRestoreLeftovers(t.config);
    if (!restored) {
      state.SkipWithError(restored.error().text().c_str());
      return;
    }

    // The same machine's encrypted copy of the data files, with nothing of
    // the archive around it: what the member copy can hope to reach here,
    // reads and writes included.
    const auto bareStart = Clock::now();
    const std::uint64_t bareBytes = zorv::testing::bareSealLoop(t.dataFiles, t.base + "/bare-seal");
    const double bareTook = seconds(Clock::now() - bareStart);
    if (bareBytes == 0) {
      state.SkipWithError("bare seal loop failed");
      return;
    }
    bestBare = std::max(bestBare, static_cast<double>(bareBytes) / bareTook);

    keepBest(best, start, marks);
    keepBest(bestRestore, restoreStart, restoreMarks);
    std::map<std::string, Clock::time_point> at(marks.begin(), marks.end());
    copiedBytes = static_cast<double>(halfBytes() + workspaceBytes);
    bestCopy = std::min(bestCopy, seconds(at["copied"] - at["pending"]));
    bestTotal = std::min(bestTotal, seconds(end - start));
    bestRestoreTotal = std::min(bestRestoreTotal, seconds(restoreEnd - restoreStart));
    state.SetIterationTime(seconds(restoreEnd - start));
  }
  for (const auto& [step, took] : best) state.counters["snapshot_s_to_" + step] = took;
  for (const auto& [step, took] : bestRestore) state.counters["restore_s_to_" + step] = took;
  state.counters["snapshot_total_s"] = bestTotal;
  state.counters["snapshot_of_daily_limit"] = bestTotal / 1800.0;
  state.counters["restore_total_s"] = bestRestoreTotal;
  const double copyRate = copiedBytes / bestCopy;
  state.counters["copy_bytes_per_second"] = copyRate;
  if (sha > 0 && gcm > 0) state.counters["copy_of_limit"] = copyRate / (1.0 / (1.0 / sha + 1.0 / gcm));
  state.counters["bare_seal_bytes_per_second"] = bestBare;
  state.counters["copy_of_bare_seal"] = copyRate / bestBare;
  state.SetLabel(
      fmt::format("{} MiB SQLite + {} MiB in 4,094 files, tmpfs; copy limit 1/(1/sha256 + 1/aes-256-gcm); "
                  "copy_of_limit must stay >= 0.70, copy_of_bare_seal >= 0.90",
                  halfBytes() >> 20, halfBytes() >> 20));
}
BENCHMARK(BM_OfflineSnapshotThenRestore)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
}  // namespace zorv::manager
