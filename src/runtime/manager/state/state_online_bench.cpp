// The online inventory of a full data tree (4,094 files, 1 GiB) on tmpfs,
// beside a bare loop that opens, reads and hashes the same files, and beside
// OpenSSL's own SHA-256 limit. The inventory must keep at least 90% of the
// bare loop's pace: its walk, looks and cancellable reads may cost little.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/fs/dir.hpp"
#include "runtime/manager/state/state_online.hpp"
#include "tests/support/openssl_speed.hpp"
#include "tests/support/state_bench.hpp"

namespace zorv::manager {
namespace {

constexpr std::size_t kFiles = 4094;
constexpr std::size_t kTotalBytes = std::size_t{1} << 30;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Tree {
  std::string base;
  std::string data;
  std::vector<std::string> files;  // absolute, for the bare loop
  ~Tree() {
    if (!base.empty()) (void)fs::removeAll(base);
  }
};

// Laid out once: 64 directories of files of 1 GiB / 4,094 bytes each, the
// last one taking the remainder.
const Tree& tree() {
  static Tree t = [] {
    Tree out;
    char tmpl[] = "/dev/shm/zorv-online-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return out;
    out.base = tmpl;
    out.data = out.base + "/data";
    (void)fs::mkdir(out.data, 0700);
    const std::size_t each = kTotalBytes / kFiles;
    std::string content(each + kTotalBytes % kFiles, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + 7) & 0xff);
    for (std::size_t i = 0; i < kFiles; ++i) {
      std::string dir = fmt::format("{}/d{:02}", out.data, i % 64);
      (void)fs::mkdir(dir, 0700);
      std::string path = fmt::format("{}/f{:04}.bin", dir, i);
      std::size_t n = i + 1 == kFiles ? content.size() : each;
      auto f = fs::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (!f || !f->write(std::string_view(content).substr(0, n))) return out;
      out.files.push_back(path);
    }
    std::sort(out.files.begin(), out.files.end());
    return out;
  }();
  return t;
}

bool ours(const std::string& data) {
  auto dir = fs::open(data, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return false;
  auto got = liveStateFiles(Context::background(), fs::Root::fromDirectory(std::move(*dir)).value());
  return got && got->size() == kFiles;
}

void BM_LiveStateFiles(benchmark::State& state) {
  const Tree& t = tree();
  if (t.files.size() != kFiles) {
    state.SkipWithError("tree not laid out");
    return;
  }
  const double shaLimit = zorv::testing::sha256Limit();
  // One bare pass and one of ours per iteration, so that both see the same
  // machine load; the best of each counts.
  double bestBare = 1e9, bestOurs = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!zorv::testing::bareHashLoop(t.files)) state.SkipWithError("bare loop failed");
    auto mid = std::chrono::steady_clock::now();
    if (!ours(t.data)) state.SkipWithError("inventory failed");
    auto end = std::chrono::steady_clock::now();
    bestBare = std::min(bestBare, seconds(mid - start));
    bestOurs = std::min(bestOurs, seconds(end - mid));
    state.SetIterationTime(seconds(end - mid));
  }
  const double bytes = static_cast<double>(kTotalBytes);
  state.counters["files_per_second"] = kFiles / bestOurs;
  state.counters["bytes_per_second"] = bytes / bestOurs;
  state.counters["bare_files_per_second"] = kFiles / bestBare;
  state.counters["of_bare_loop"] = bestBare / bestOurs;
  if (shaLimit > 0) state.counters["of_openssl"] = bytes / bestOurs / shaLimit;
  state.SetLabel("4,094 files, 1 GiB, tmpfs; openssl speed -evp sha256, 64 KiB blocks, best of 3");
}
BENCHMARK(BM_LiveStateFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zorv::manager
