#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "core/presentation/store.hpp"
#include "runtime/manager/compiled/compiled_retention.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "tests/support/compiled_bench_release.hpp"
#include "tests/support/compiled_promotion.hpp"
#include "tests/support/openssl_speed.hpp"

// A whole retention pass over a device that keeps 2 GiB of compiled
// releases, every object of them in the store. Each of the pass's two
// collections (the dry run and the applying one) reads and hashes every
// pinned object, so the pass is set beside two bare read-and-hash passes
// over the same object files, in the same run, with the files in the page
// cache for both. The device lies under a root-owned directory on disk.
namespace zorv::manager {
namespace {

constexpr std::size_t kReleases = 2;
constexpr std::size_t kMediaPerRelease = 1024;
constexpr std::size_t kMediaBytes = std::size_t{1} << 20;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Device {
  std::string root;
  zorv::testing::Ed25519Signer signer;
  Manager manager;
  presentation::Store store;
  std::vector<std::string> objects;
  std::int64_t objectBytes = 0;
  std::string failed;

  explicit Device(const std::string& parent) {
    root = parent + "/zorv-retention-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(root);
    ::chmod(root.c_str(), 0755);
    manager = testing::compiledTestManager(root, signer);
    store = *compiledStore(manager.config);
    for (std::size_t r = 0; r < kReleases; ++r) {
      if (Status made = keep(r); !made) {
        failed = made.error().text();
        return;
      }
    }
    for (const auto& e : std::filesystem::directory_iterator(store.root + "/objects")) {
      objects.push_back(e.path());
      objectBytes += static_cast<std::int64_t>(e.file_size());
    }
  }
  ~Device() { (void)fs::removeAll(root); }

  // The r-th release, staged and promoted; no transfer names it afterwards,
  // so the pass keeps it however old it is.
  Status keep(std::size_t r) {
    const testing::BenchMedia media{
        .count = kMediaPerRelease, .bytes = kMediaBytes, .seed = 1 + r * kMediaPerRelease};
    testing::CompiledReleaseSpec spec = testing::benchReleaseSpec(media);
    spec.editManifest = [r](Manifest& mf) { mf.projectRevision = static_cast<json::Int>(r + 1); };
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", r + 1);
    const std::string scratch = root + "/scratch-" + std::to_string(r);
    const testing::CompiledStaging staging = testing::compiledStaging(manager, signer, scratch, id, spec);
    ZORV_TRY(testing::putBenchObjects(store, staging, media));
    ZORV_TRY(testing::promoteBenchRelease(manager, store, staging));
    ZORV_TRY(fs::removeAll(scratch));
    return fs::removeAll(presentationTransfersRoot(manager.config) + "/" + id);
  }
};

double hashFile(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  fs::File f = fs::open(path, O_RDONLY).value();
  crypto::Sha256 h;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const std::size_t n = f.read(buf).value_or(0);
    if (n == 0) break;
    h.update(std::string_view(buf.data(), n));
  }
  benchmark::DoNotOptimize(h.finish());
  return seconds(std::chrono::steady_clock::now() - start);
}

void BM_RetentionPass(benchmark::State& state) {
  Device d("/var/lib");
  if (!d.failed.empty()) return state.SkipWithError(d.failed.c_str());
  double pass = 1e9;
  double bare = 1e9;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const CompiledRetentionPass got = collectCompiledRetention(Context::background(), d.manager, std::nullopt,
                                                               "", false, "", kCompiledRetentionBudget);
    const double t = seconds(std::chrono::steady_clock::now() - start);
    if (!got.status) return state.SkipWithError(got.status.error().text().c_str());
    if (got.result.movedReleases != 0) return state.SkipWithError("a kept release was moved");
    pass = std::min(pass, t);
    state.SetIterationTime(t);

    double twice = 0;
    for (int i = 0; i < 2; ++i) {
      for (const std::string& path : d.objects) twice += hashFile(path);
    }
    bare = std::min(bare, twice);
  }
  const double limit = zorv::testing::sha256Limit();
  state.counters["pass_s"] = pass;
  state.counters["two_bare_hash_passes_s"] = bare;
  state.counters["pass_of_two_bare"] = pass / bare;
  state.counters["object_bytes"] = static_cast<double>(d.objectBytes);
  state.counters["bare_bytes_per_second"] = 2 * static_cast<double>(d.objectBytes) / bare;
  state.counters["openssl_sha256_bytes_per_second"] = limit;
  state.SetLabel(fmt::format("/var/lib: {} kept releases, {} objects", kReleases, d.objects.size()));
}
BENCHMARK(BM_RetentionPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zorv::manager
