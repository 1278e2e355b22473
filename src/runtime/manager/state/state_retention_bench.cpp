// A retention pass over 8 backups of a 256 MiB state (a 32 MiB SQLite
// archive and 224 MiB in data files), beside 8 verifications of the same
// archives and a bare read + SHA-256 of the 8 files, all in the same run.
// Every pass verifies every backup in full; what the pass adds to those
// verifications (hashing each file, the listing, the workspace) must stay
// within 1.2 times the bare loop. Also reported: how many such backups one
// pass can check inside the 1,800 s backup time limit.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/tree.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "runtime/manager/state/state_retention.hpp"
#include "runtime/manager/state/state_verify.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/state_bench.hpp"
#include "tests/support/state_doubles.hpp"

namespace zorv::manager {
namespace {

// Eight backups of one state: 224 MiB of data files plus a 32 MiB SQLite archive make the 256 MiB
// state that each backup covers.
constexpr std::size_t kBackups = 8;
// 224 MiB over 896 files gives 262,144 bytes (256 KiB) per file.
constexpr std::size_t kFiles = 896;
constexpr std::size_t kDataBytes = std::size_t{224} << 20;
constexpr std::size_t kDatabaseBytes = std::size_t{32} << 20;
constexpr std::size_t kRowBytes = 1 << 20;
// In seconds; only used to turn the measured time per backup into the backups_in_timeout counter.
constexpr double kBackupTimeoutSeconds = 1800;

using Clock = std::chrono::steady_clock;

// Converts a steady-clock duration to fractional seconds, so the best-of comparisons and counters
// below work in one unit.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Laid out once per process; the destructor removes the temporary tree only when mkdtemp had
// succeeded and set base.
struct Bench {
  std::string base;
  Config config;
  std::shared_ptr<testing::TestSQLiteState> state;
  std::vector<Snapshot> backups;
  ~Bench() {
    if (!base.empty()) (void)fs::removeAll(base);
  }
};

// Fills one pseudo-random buffer and writes that same content to each of the kFiles files, spread
// over 32 subdirectories by i % 32; for example i = 33 lands in d01/f0033.bin.
Status fillFiles(const std::string& data) {
  const std::size_t each = kDataBytes / kFiles;
  std::string content(each, '\0');
  std::uint64_t seed = 11;
  for (char& c : content) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // Each byte takes the top eight bits of the generator state after one step.
    c = static_cast<char>(seed >> 56);
  }
  for (std::size_t i = 0; i < kFiles; ++i) {
    // The mkdir result is ignored because the directory already exists for every i from 32 on.
    const std::string dir = fmt::format("{}/d{:02}", data, i % 32);
    (void)fs::mkdir(dir, 0700);
    fs::File f = ZORV_TRY(fs::open(fmt::format("{}/f{:04}.bin", dir, i), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ZORV_TRY(f.write(content));
    ZORV_TRY(f.close());
  }
  return ok();
}

// Laid out once on disk (the page cache holds it; 2.3 GiB of archives would
// crowd the shared tmpfs): the state, then 8 backups of it.
Result<Bench*> bench() {
  // Function-local statics: the tree is laid at most once, and a failure is kept so every later
  // call returns the same error without laying again.
  static Bench b;
  static std::optional<Error> failed;
  static bool laid = false;
  if (laid) {
    if (failed) return fail(*failed);
    return &b;
  }
  // Set before laying, so a failed lay is not retried on the next call.
  laid = true;
  auto lay = [&]() -> Status {
    char tmpl[] = "/var/tmp/zorv-retention-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return fail("mkdtemp failed");
    b.base = tmpl;
    b.config = testing::validConfig();
    b.config.stateRoot = b.base + "/state";
    b.config.runtimeDataRoot = b.base + "/data-root";
    // A 365-day retention keeps every freshly made backup, so the timed pass must remove nothing.
    b.config.backupDays = 365;
    for (const char* d :
         {"/state", "/state/data", "/state/cache", "/state/backups", "/data-root", "/data-root/data"}) {
      ZORV_TRY(fs::mkdir(b.base + d, 0700));
    }
    const std::string data = b.config.runtimeDataRoot + "/data";
    ZORV_TRY(zorv::testing::fillBenchDatabase(data + "/archive.sqlite", kDatabaseBytes, kRowBytes));
    ZORV_TRY(fillFiles(data));
    b.state = ZORV_TRY(NewSQLiteState<testing::TestSQLiteState>(std::string(32, 'p'), {}, 0, 0, "", b.config,
                                                                productionStateNeighbours()));
    for (std::size_t i = 0; i < kBackups; ++i) {
      // Each Snapshot call writes one more backup under state/backups and returns its record,
      // which gives the id and digest used by the verifications.
      b.backups.push_back(ZORV_TRY(b.state->Snapshot(Context::background(), nullptr)));
    }
    return ok();
  };
  if (Status st = lay(); !st) failed = st.error();
  if (failed) return fail(*failed);
  return &b;
}

Status verifyAll(const Bench& b) {
  // The scratch directory is made anew for each call and removed at the end; each extraction is
  // removed as soon as it is verified.
  const std::string scratch = b.config.stateRoot + "/cache/bench-scratch";
  ZORV_TRY(fs::mkdir(scratch, 0700));
  for (const Snapshot& s : b.backups) {
    VerifiedSnapshot v = ZORV_TRY(verifyFileAt(
        Context::background(), *b.state, s, b.config.stateRoot + "/backups/" + s.id + ".zorvstate", scratch));
    ZORV_TRY(fs::removeAll(v.dir));
  }
  return fs::removeAll(scratch);
}

// Each iteration times the retention pass, then verifies the eight backups one by one, then runs
// the bare read and SHA-256 loop, keeping the best time of each; only the pass is reported as the
// iteration time.
void BM_RetentionPass(benchmark::State& state) {
  Result<Bench*> laid = bench();
  if (!laid) {
    state.SkipWithError(laid.error().text().c_str());
    return;
  }
  const Bench& b = **laid;
  std::vector<std::string> files;
  for (const Snapshot& s : b.backups) files.push_back(b.config.stateRoot + "/backups/" + s.id + ".zorvstate");
  double bestPass = 1e9, bestVerify = 1e9, bestBare = 1e9;
  for (auto _ : state) {
    const auto start = Clock::now();
    PruneResult pruned = b.state->Prune(Context::background());
    const auto passed = Clock::now();
    // Any failure, or any removal, makes the later runs measure a different directory, so the
    // benchmark stops with an error instead.
    if (!pruned.status || !pruned.removed.empty()) {
      state.SkipWithError(pruned.status ? "the pass removed a backup" : pruned.status.error().text().c_str());
      return;
    }
    if (Status st = verifyAll(b); !st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    const auto verified = Clock::now();
    if (!zorv::testing::bareHashLoop(files)) {
      state.SkipWithError("bare loop failed");
      return;
    }
    const auto bare = Clock::now();
    bestPass = std::min(bestPass, seconds(passed - start));
    bestVerify = std::min(bestVerify, seconds(verified - passed));
    bestBare = std::min(bestBare, seconds(bare - verified));
    state.SetIterationTime(seconds(passed - start));
  }
  state.counters["pass_s"] = bestPass;
  state.counters["verify_8_s"] = bestVerify;
  state.counters["bare_read_sha256_8_s"] = bestBare;
  // For example: a 10 s pass, 8 s of verification and a 2 s bare loop give (10 - 8) / 2 = 1.0.
  state.counters["added_of_bare"] = (bestPass - bestVerify) / bestBare;
  // The time per backup is bestPass / 8; a 16 s pass gives 2 s per backup and 1800 / 2 = 900
  // backups.
  state.counters["backups_in_timeout"] = kBackupTimeoutSeconds / (bestPass / kBackups);
  state.SetLabel("8 backups of 32 MiB SQLite + 224 MiB in 896 files; added_of_bare must stay <= 1.2");
}
// Two iterations only, because each one reads the whole 2 GiB several times; manual time makes the
// reported figure the pass alone.
BENCHMARK(BM_RetentionPass)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
}  // namespace zorv::manager
