#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/process/process.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_linux.hpp"
#include "runtime/manager/software/software_test_support.hpp"
#include "tests/support/openssl_speed.hpp"

// The check of a Manager executable is one pass of SHA-256 over at most
// 128 MiB from the page cache: it should reach 75% of the machine's
// SHA-256 limit measured in the same run.
namespace zorv::manager {
namespace {

constexpr std::size_t kExecutable = 128u << 20;

void BM_OpenSSLSha256(benchmark::State& state) {
  for (auto _ : state) state.counters["bytes_per_second"] = zorv::testing::sha256Limit();
  state.SetLabel("openssl speed -evp sha256, 64 KiB blocks, best of 3");
}
BENCHMARK(BM_OpenSSLSha256)->Iterations(1)->Unit(benchmark::kSecond);

void BM_VerifyRelease(benchmark::State& state) {
  testing::SoftwareInstallation s;
  const testing::SignedManager m = testing::signedManager("0.47.40", std::string(kExecutable, 'x'));
  s.install(m);
  // Warms the page cache, so that the figure is the check's own work.
  if (Status warm = s.updater.verifyRelease(m.record); !warm) {
    state.SkipWithError(warm.error().text().c_str());
    return;
  }
  double best = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    Status st = s.updater.verifyRelease(m.record);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!st) state.SkipWithError(st.error().text().c_str());
    best = std::max(best, static_cast<double>(kExecutable) / secs);
  }
  state.counters["bytes_per_second"] = best;
  state.counters["share_of_sha256_limit"] = best / zorv::testing::sha256Limit();
  state.SetLabel("target: 0.75 of the SHA-256 limit, best iteration");
}
BENCHMARK(BM_VerifyRelease)->Iterations(3)->Unit(benchmark::kMillisecond);

// The image of a running process of 128 MiB: a copy of sleep, its size made
// up with trailing zeros the loader never reads.
void BM_LiveManagerSHA(benchmark::State& state) {
  testing::SoftwareInstallation s;
  const std::string copy = s.tree.path() + "/sleeper";
  std::filesystem::copy_file("/bin/sleep", copy);
  std::filesystem::resize_file(copy, kExecutable);
  auto child = process::start({.program = copy, .args = {"600"}, .env = {}});
  if (!child) {
    state.SkipWithError(child.error().text().c_str());
    return;
  }
  // Warms the page cache, so that the figure is the hash's own work.
  (void)liveManagerSHA(Context::background(), child->pid());
  double best = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto sha = liveManagerSHA(Context::background(), child->pid());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!sha) state.SkipWithError(sha.error().text().c_str());
    best = std::max(best, static_cast<double>(kExecutable) / secs);
  }
  (void)child->signal(SIGKILL);
  (void)child->wait(Context::background());
  state.counters["bytes_per_second"] = best;
  state.counters["share_of_sha256_limit"] = best / zorv::testing::sha256Limit();
  state.SetLabel("target: 0.75 of the SHA-256 limit, best iteration");
}
BENCHMARK(BM_LiveManagerSHA)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::manager
