/*
 * Benchmarks release validation against the machine's SHA-256 throughput. The first call to
 * install creates a temporary directory under /dev/shm for the state and release roots. Each
 * benchmark lays its signed release once and keeps it in a function-local static, and a global
 * Cleanup object deletes the whole directory at program exit. The large case reports bytes per
 * second and that rate as a share of the OpenSSL limit, and the small case reports the cost per
 * file. Both timed cases use manual times and keep the best of their three iterations.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs/dir.hpp"
#include "runtime/manager/releases/release.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/openssl_speed.hpp"

// Releases live on tmpfs (the page cache), so that the figures are the
// validation's own work: reading and hashing every payload file.
namespace zorv::manager {
namespace {

constexpr int kFiles = 4095;
// The payload is split evenly over kFiles: 536,870,912 / 4,095 gives 131,104 bytes per file, so
// the files hold 536,870,880 bytes, 32 short of 512 MiB.
constexpr std::size_t kTotalBytes = 512u << 20;

// Converts a steady-clock duration to fractional seconds for the manual timings.
double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Stays empty until mkdtemp succeeds, and Cleanup removes nothing while it is empty.
std::string benchRoot;

// Its destructor runs at static destruction after the benchmarks finish. Any removal error is
// discarded.
struct Cleanup {
  ~Cleanup() {
    if (!benchRoot.empty()) (void)fs::removeAll(benchRoot);
  }
} cleanup;

// The config that points at the bench roots, together with the name that ValidateRelease takes.
struct Installed {
  Config config;
  std::string name;
};

// One release of kFiles payload files of `bytes` each, laid out once.
Installed install(const std::string& buildId, std::size_t bytes) {
  // A single static signer signs every release and supplies the only trusted key, so both
  // benchmarks verify against the same key.
  static zorv::testing::Ed25519Signer signer;
  if (benchRoot.empty()) {
    // mkdtemp rewrites the XXXXXX suffix in place, which is why the template is a writable array
    // and not a literal.
    char tmpl[] = "/dev/shm/zorv-release-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) benchRoot = tmpl;
  }
  Installed out;
  out.config = testing::validConfig();
  out.config.stateRoot = benchRoot + "/state";
  out.config.releaseRoot = benchRoot + "/releases";
  // Only this signer's key is trusted, so validation passes only for releases laid by install.
  out.config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
  testing::ManagedReleaseSpec spec{.buildId = buildId, .payload = {}};
  for (int i = 0; i < kFiles; ++i) {
    // Fills the file with one letter chosen by i % 26, then sets the first byte to the low byte of
    // i.
    std::string content(bytes, static_cast<char>('a' + i % 26));
    content[0] = static_cast<char>(i & 0xff);
    // Zero-padded names run from lib/part-0000.bin to lib/part-4094.bin.
    spec.payload.emplace_back(fmt::format("lib/part-{:04}.bin", i), std::move(content));
  }
  out.name = testing::layManagedRelease(out.config, signer, spec).name;
  return out;
}

void BM_OpenSSLSha256(benchmark::State& state) {
  // The benchmark runs a single iteration and reports the value sha256Limit returns as a counter.
  // It is not timed by this loop.
  for (auto _ : state) benchmark::DoNotOptimize(zorv::testing::sha256Limit());
  state.counters["bytes_per_second"] = zorv::testing::sha256Limit();
  state.SetLabel("openssl speed -evp sha256, 64 KiB blocks, best of 3");
}
BENCHMARK(BM_OpenSSLSha256)->Iterations(1)->Unit(benchmark::kSecond);

// 512 MiB in 4,095 files: the reference is the SHA-256 limit itself.
void BM_ValidateLargeRelease(benchmark::State& state) {
  // The static makes the layout happen once, outside every timed iteration.
  static const Installed release = install("large", kTotalBytes / kFiles);
  // Starts far above any real run, so the first measured time replaces it.
  double best = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!ValidateRelease(Context::background(), release.name, release.config)) state.SkipWithError("invalid");
    double t = seconds(std::chrono::steady_clock::now() - start);
    best = std::min(best, t);
    // With UseManualTime, the reported time is this wall time around validation alone.
    state.SetIterationTime(t);
  }
  // Recomputes the bytes actually hashed, 131,104 × 4,095 = 536,870,880, and does not use
  // kTotalBytes.
  const double bytes = static_cast<double>(kTotalBytes / kFiles * kFiles);
  state.counters["best_bytes_per_second"] = bytes / best;
  // The ratio is reported only when the limit is positive, which avoids dividing by zero.
  if (const double sha = zorv::testing::sha256Limit(); sha > 0)
    state.counters["of_openssl"] = bytes / best / sha;
}
BENCHMARK(BM_ValidateLargeRelease)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// 4,095 one-byte files: the cost of each file's checks, open and walk.
void BM_ValidateSmallFiles(benchmark::State& state) {
  // One-byte files make hashing negligible, so what remains is the per-file checks, opening and
  // the directory walk.
  static const Installed release = install("small", 1);
  double best = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!ValidateRelease(Context::background(), release.name, release.config)) state.SkipWithError("invalid");
    double t = seconds(std::chrono::steady_clock::now() - start);
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  // Best seconds per file in microseconds: for example, 0.04095 s / 4,095 × 1e6 = 10.
  state.counters["microseconds_per_file"] = best / kFiles * 1e6;
}
BENCHMARK(BM_ValidateSmallFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zorv::manager
