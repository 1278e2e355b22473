/*
 * Benchmarks directory verification on a tmpfs tree of 4096 noise files of 256 KiB each. It runs
 * once with one pipeline over the files in turn and once through verifyInParallel with four,
 * reporting the best throughput of three timed iterations against an OpenSSL SHA-256 rate. A
 * second benchmark times verifyWindowsNativeArtifact on a 128 MiB executable and records how much
 * the peak resident memory grows relative to that size. The shared tree is built on first use and
 * removed when the static is destroyed.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/hash_pipeline.hpp"
#include "base/fs/dir.hpp"
#include "core/presentation/delta_fixture.hpp"
#include "core/presentation/directory_check.hpp"
#include "core/presentation/manifest_fixture.hpp"
#include "core/presentation/windows_native.hpp"
#include "tests/support/openssl_speed.hpp"
#include "tests/support/windows_native_binary.hpp"

// Files live on tmpfs so that the figures are the verifiers' own work.
namespace zorv::presentation {
namespace {

constexpr std::size_t kFiles = 4096;
constexpr std::size_t kFileBytes = 256 << 10;  // 1 GiB in all
constexpr std::size_t kExecutableBytes = 128 << 20;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Tree {
  std::string root;
  std::vector<directoryArtifact> work;

  Tree() {
    char tmpl[] = "/dev/shm/zorv-directory-bench-XXXXXX";
    // If mkdtemp fails, root stays empty, so the destructor removes nothing.
    if (::mkdtemp(tmpl) == nullptr) return;
    root = tmpl;
    for (std::size_t i = 0; i < kFiles; ++i) {
      // A seed of i + 1 gives every file distinct, incompressible content.
      std::string content = testing::noise(kFileBytes, i + 1);
      std::string path = root + "/" + std::to_string(i);
      std::ofstream(path, std::ios::binary) << content;
      // The artifact's path differs from the file on disk. The benchmark passes the filename
      // directly and never walks the tree.
      Artifact a = testing::artifact("media/" + std::to_string(i), role::media);
      a.bytes = static_cast<std::int64_t>(content.size());
      a.sha256 = testing::hexOf(content);
      work.push_back({path, a});
    }
  }
  ~Tree() {
    if (!root.empty()) (void)fs::removeAll(root);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void report(benchmark::State& state, double best, double limit) {
  state.counters["best_bytes_per_second"] = best;
  state.counters["cores"] = std::thread::hardware_concurrency();
  // The ratio to OpenSSL is reported only when a positive limit was measured.
  if (limit > 0) state.counters["of_openssl"] = best / limit;
}

// One verifier is what checkDirectory runs for each of its items' shares:
// the files in turn, each read and hashed side by side through the
// verifier's pipeline; four is its parallel form over the whole work list.
void BM_CheckDirectory(benchmark::State& state) {
  const std::size_t verifiers = static_cast<std::size_t>(state.range(0));
  const double limit = zorv::testing::sha256Limit();
  Tree& t = tree();
  double best = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<crypto::Sha256Pipeline>> pipelines;
    // Pipelines are made and cleared inside the timed region, so their start-up and teardown
    // count.
    for (std::size_t i = 0; i < verifiers; ++i) pipelines.push_back(*crypto::Sha256Pipeline::start());
    Status s = ok();
    if (verifiers > 1) {
      s = verifyInParallel(
          Context::background(), t.work, [&](const Context& c, const directoryArtifact& item) {
            // Same index-modulo scheme as checkTree, so each verifier has its own pipeline.
            auto* pipeline = pipelines[static_cast<std::size_t>(&item - t.work.data()) % verifiers].get();
            // "linux-amd64" means no item goes through the PE header check.
            return verifyDirectoryArtifact(c, "linux-amd64", item.filename, item.artifact, pipeline);
          });
    } else {
      for (const directoryArtifact& item : t.work) {
        s = verifyDirectoryArtifact(Context::background(), "linux-amd64", item.filename, item.artifact,
                                    pipelines[0].get());
        if (!s) break;
      }
    }
    pipelines.clear();
    double secs = seconds(std::chrono::steady_clock::now() - start);
    if (!s) state.SkipWithError(s.error().text().c_str());
    state.SetIterationTime(secs);
    // For example, 1 GiB verified in 0.5 s gives 2 GiB/s.
    best = std::max(best, static_cast<double>(kFiles * kFileBytes) / secs);
  }
  const bool parallel = verifiers > 1;
  // The parallel run is compared with OpenSSL's single-core rate times min(4, cores).
  report(state, best, limit * (parallel ? std::min(4U, std::thread::hardware_concurrency()) : 1));
  state.SetLabel(parallel ? "4 verifiers; of_openssl against openssl x min(4, cores)" : "1 verifier");
}
// Each Arg becomes state.range(0), the verifier count. With manual time, SetIterationTime is the
// figure reported.
BENCHMARK(BM_CheckDirectory)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Peak resident memory, reset by the caller through /proc/self/clear_refs.
std::size_t peakResident() {
  // VmHWM is given in kB, and the shift by 10 converts it to bytes. The result is 0 when the line
  // is absent.
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    std::size_t kb = 0;
    if (key == "VmHWM:" && status >> kb) return kb << 10;
  }
  return 0;
}

void BM_VerifyWindowsNativeArtifact(benchmark::State& state) {
  const double limit = zorv::testing::sha256Limit();
  zorv::testing::WindowsNativeBinary b;
  // Trailing data after the last section makes the executable large without
  // changing its headers.
  std::string exe = b.exe() + testing::noise(kExecutableBytes - b.exe().size(), 7);
  Manifest m = testing::windowsNativeManifest();
  m.identity.projectId = b.projectId;
  *m.windowsNative = {.protocol = 34,
                      .engineId = b.engineId,
                      .abiId = b.abiId,
                      .metadataSha256 = b.bridgeSha256(),
                      .compilerWitnessSha256 = b.compilerWitness};
  Artifact a = testing::artifact("bin/zorv-hmi.exe", role::nativeExecutable);
  a.bytes = static_cast<std::int64_t>(exe.size());
  a.sha256 = testing::hexOf(exe);
  char tmpl[] = "/dev/shm/zorv-windows-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string dir = tmpl;
  const std::string path = dir + "/zorv-hmi.exe";
  std::ofstream(path, std::ios::binary) << exe;
  // Frees the in-memory copy before any measurement.
  exe = std::string();
  double best = 0;
  double growth = 0;
  for (auto _ : state) {
    // Writing 5 to clear_refs resets the peak resident size, so each iteration measures its own
    // peak.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = peakResident();
    auto start = std::chrono::steady_clock::now();
    auto got = verifyWindowsNativeArtifact(Context::background(), path, a, m);
    double secs = seconds(std::chrono::steady_clock::now() - start);
    if (!got) state.SkipWithError(got.error().text().c_str());
    // For example, a 16 MiB rise in peak memory gives 16 / 128 = 0.125.
    growth = std::max(growth, static_cast<double>(peakResident() - before) / kExecutableBytes);
    state.SetIterationTime(secs);
    best = std::max(best, static_cast<double>(kExecutableBytes) / secs);
  }
  (void)fs::removeAll(dir);
  report(state, best, limit);
  state.counters["peak_growth_per_executable_size"] = growth;
}
BENCHMARK(BM_VerifyWindowsNativeArtifact)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zorv::presentation
