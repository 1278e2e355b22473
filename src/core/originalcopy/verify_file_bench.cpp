#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "core/originalcopy/copy.hpp"
#include "tests/support/openssl_speed.hpp"
#include "tests/support/original_copy_fixture.hpp"
#include "tests/support/test_tree.hpp"

// The retained original copy is verified before a converted device's first
// start: one pass over up to 33 GiB that feeds two digests. The figure is
// set beside OpenSSL's SHA-256 of the same run, with the resident memory
// the pass adds and the time a cancellation takes to end it.
namespace zorv::originalcopy {
namespace {

constexpr std::uint64_t kCopyBytes = 4ull << 30;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// A 4 GiB private copy, written once so that it sits in the page cache.
struct Copy {
  fs::testing::TestTree tree{"/var/lib"};
  std::string path = tree / "archive.zorvoriginal";
  Metadata meta;

  Copy() {
    std::string block(8 << 20, '\0');
    crypto::Sha256 sha;
    {
      std::ofstream out(path, std::ios::binary);
      for (std::uint64_t written = 0; written < kCopyBytes; written += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 4096)
          block[i] = static_cast<char>((written + i) >> 12);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        sha.update(block);
      }
    }
    (void)fs::chmod(path, 0600);
    meta = testing::transfer("0f8fad5b-d9cb-469f-a165-70867728950e", static_cast<std::int64_t>(kCopyBytes),
                             encoding::hexEncode(sha.finish()));
  }
};

void BM_VerifyFile(benchmark::State& state) {
  static Copy copy;
  const long before = residentKiB();
  long growth = 0;
  double best = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = VerifyFile(Context::background(), copy.path, copy.meta);
    best = std::max(best, kCopyBytes / seconds(std::chrono::steady_clock::now() - start));
    if (!r) state.SkipWithError(r.error().text().c_str());
    growth = std::max(growth, residentKiB() - before);
  }
  // Cancelled a quarter second into a pass: the time until it returns.
  auto [ctx, cancel] = Context::background().withCancel();
  std::chrono::steady_clock::time_point cancelledAt;
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    cancelledAt = std::chrono::steady_clock::now();
    c();
  });
  auto r = VerifyFile(ctx, copy.path, copy.meta);
  auto returned = std::chrono::steady_clock::now();
  canceller.join();
  const double sha = zorv::testing::opensslSpeed("-evp sha256", "sha256", 1, 1048576);
  state.counters["copy_MBps"] = best / 1e6;
  state.counters["openssl_sha256_MBps"] = sha / 1e6;
  state.counters["of_half_sha256_pct"] = sha > 0 ? 100 * best / (sha / 2) : 0;
  state.counters["rss_growth_KiB"] = static_cast<double>(growth);
  state.counters["cancel_to_return_ms"] = 1e3 * seconds(returned - cancelledAt);
  if (r) state.SkipWithError("the cancelled verification passed");
  std::fprintf(
      stderr, "%s\n",
      fmt::format("VerifyFile 4 GiB: {:.0f} MB/s; openssl sha256 (1 MiB blocks) {:.0f} MB/s; {:.0f}% of "
                  "half; RSS growth {} KiB; cancellation to return {:.2f} ms",
                  best / 1e6, sha / 1e6, sha > 0 ? 100 * best / (sha / 2) : 0, growth,
                  1e3 * seconds(returned - cancelledAt))
          .c_str());
}
BENCHMARK(BM_VerifyFile)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::originalcopy
