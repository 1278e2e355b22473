// The durable write (temporary file written and synced, then replaceDurable)
// and the platform writer, each beside the bare system-call loop it is made
// of, on the disk the benchmark binary lives on (the build directory: fsync
// on tmpfs would measure nothing).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs/fault.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/temp_file.hpp"
#include "base/text/paths.hpp"
#include "core/platform/atomic.hpp"
#include "runtime/manager/durable_unix.hpp"

namespace zorv::manager {
namespace {

const std::string kPayload(4096, 'j');

class BenchDir {
 public:
  BenchDir() {
    std::string exe = fs::readlink("/proc/self/exe").value_or("./bench");
    std::string tmpl = text::dir(exe) + "/durable-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The machine's own cost: write, fsync, close, rename, and optionally the
// directory fsync, straight on the system calls.
bool bareWrite(const std::string& dir, const std::string& tmp, const std::string& dest, bool syncDir) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool good = ::write(fd, kPayload.data(), kPayload.size()) == static_cast<ssize_t>(kPayload.size()) &&
              ::fsync(fd) == 0;
  good = ::close(fd) == 0 && good;
  if (!good || ::rename(tmp.c_str(), dest.c_str()) != 0) return false;
  if (!syncDir) return true;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (dfd < 0) return false;
  good = ::fsync(dfd) == 0;
  ::close(dfd);
  return good;
}

Status durableWrite(const std::string& dir, const std::string& dest) {
  fs::TempFile tmp = ZORV_TRY(fs::TempFile::create(dir, ".pointer-"));
  ZORV_TRY(tmp.write(kPayload));
  ZORV_TRY(tmp.finish());
  return replaceDurable(tmp.path(), dest);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Alternates one bare write and one write of ours per iteration, so that
// both see the same disk load (other writers on the machine move fsync
// latency by an order of magnitude within seconds), and reports the median
// of each with the overhead of ours.
template <typename Ours>
void runPaired(benchmark::State& state, bool syncDir, Ours ours) {
  BenchDir d;
  std::string tmp = d.path() + "/.bare.tmp";
  std::string bareDest = d.path() + "/bare.json";
  std::string dest = d.path() + "/ours.json";
  std::vector<double> bare, mine;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!bareWrite(d.path(), tmp, bareDest, syncDir)) state.SkipWithError("bare write failed");
    auto t1 = Clock::now();
    Status s = ours(d.path(), dest);
    auto t2 = Clock::now();
    if (!s) state.SkipWithError(s.error().text().c_str());
    bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    mine.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  double b = median(bare), m = median(mine);
  state.counters["bare_us"] = b;
  state.counters["ours_us"] = m;
  state.counters["overhead_pct"] = b > 0 ? (m - b) / b * 100 : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload.size() * 2));
}

// Temporary file written and synced, then replaceDurable; beside write,
// fsync, rename and directory fsync.
void BM_DurableWriteVsBare(benchmark::State& state) { runPaired(state, true, durableWrite); }

// The platform writer (no directory sync); beside write, fsync and rename.
void BM_AtomicWriteVsBare(benchmark::State& state) {
  runPaired(state, false, [](const std::string&, const std::string& dest) {
    return platform::AtomicWrite(dest, kPayload, 0600);
  });
}

// The fault hook's gate as every durable step passes it outside crash
// tables: unarmed, to be read beside the microseconds of one durable write
// above (four or five gates each).
void BM_UnarmedFaultGate(benchmark::State& state) {
  for (auto _ : state) {
    fs::fault::Gate gate(fs::fault::Step::write, {AT_FDCWD, "unused"});
    benchmark::DoNotOptimize(gate.fails());
  }
}

BENCHMARK(BM_DurableWriteVsBare)->UseRealTime();
BENCHMARK(BM_AtomicWriteVsBare)->UseRealTime();
BENCHMARK(BM_UnarmedFaultGate);

}  // namespace
}  // namespace zorv::manager
