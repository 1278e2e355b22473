#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/io/reader.hpp"
#include "core/updates/stage.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/openssl_speed.hpp"

// Staging's pass over the archive on its own: 200 MiB from memory into a copy
// on tmpfs, so that the figure is the copy's own work (reading, writing and
// hashing), not a disk. It should reach 70% of the machine's SHA-256 limit,
// and 90% of a bare loop in the same run that reads the same input, writes
// the same file and hashes it, one after the other in one thread.
namespace zorv::updates {
namespace {

constexpr std::int64_t kArchive = 200LL << 20;

double shaLimit = 0;

void BM_OpenSSLSha256(benchmark::State& state) {
  for (auto _ : state) shaLimit = zorv::testing::opensslSpeed("-evp sha256", "sha256");
  state.counters["bytes_per_second"] = shaLimit;
  state.SetLabel("openssl speed -evp sha256, 64 KiB blocks, best of 3");
}
BENCHMARK(BM_OpenSSLSha256)->Iterations(1)->Unit(benchmark::kSecond);

// Bytes per second of the plain loop: read 256 KiB, write it, hash it.
double bareCopy(const std::string& path) {
  auto copy = fs::open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!copy) return 0;
  zorv::testing::SegmentReader in({{.repeat = static_cast<std::uint64_t>(kArchive), .fill = 0x5a}});
  std::vector<std::uint8_t> buf(256 << 10);
  crypto::Sha256 sha;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto n = in.read(buf);
    if (!n) return 0;
    if (*n == 0) break;
    if (!copy->write(std::string_view(reinterpret_cast<const char*>(buf.data()), *n))) return 0;
    sha.update(std::span<const std::uint8_t>(buf.data(), *n));
  }
  benchmark::DoNotOptimize(sha.finish());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  (void)copy->close();
  (void)fs::removeFile(path);
  return static_cast<double>(kArchive) / secs;
}

void BM_CopyArchive(benchmark::State& state) {
  char tmpl[] = "/dev/shm/zorv-updates-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no tmpfs directory");
    return;
  }
  const std::string dir = tmpl;
  double best = 0;
  double bare = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)fs::removeFile(dir + "/copy.zip");
    auto copy = fs::open(dir + "/copy.zip", O_RDWR | O_CREAT | O_EXCL, 0600);
    zorv::testing::SegmentReader in({{.repeat = static_cast<std::uint64_t>(kArchive), .fill = 0x5a}});
    state.ResumeTiming();
    auto started = std::chrono::steady_clock::now();
    auto digest = copyArchive(in, *copy, kArchive, {});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!digest) state.SkipWithError(digest.error().text().c_str());
    best = std::max(best, static_cast<double>(kArchive) / secs);
    state.PauseTiming();
    bare = std::max(bare, bareCopy(dir + "/bare.zip"));
    state.ResumeTiming();
  }
  (void)fs::removeAll(dir);
  state.counters["bytes_per_second"] = best;
  if (shaLimit > 0) state.counters["share_of_sha256_limit"] = best / shaLimit;
  state.counters["bare_bytes_per_second"] = bare;
  if (bare > 0) state.counters["share_of_bare"] = best / bare;
  state.SetLabel("target: 0.70 of the SHA-256 limit and 0.90 of the bare loop, best iteration");
}
BENCHMARK(BM_CopyArchive)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::updates
