#include <benchmark/benchmark.h>

#include <string>

#include "base/process/process.hpp"
#include "core/managerwire/native_compatibility.hpp"
#include "runtime/manager/software/native_compatibility_fixture.hpp"
#include "tests/support/bench_measures.hpp"

// The status of the native33 step on a device whose current Manager and
// recovery copy are 128 MiB each: every whole read of an executable costs
// about one sha256sum of it; the figures show how many the status takes.
namespace zorv::manager {
namespace {

using zorv::testing::processBytesRead;
using zorv::testing::secondsOf;

constexpr std::size_t kExecutable = 128u << 20;

void BM_NativeStatus33With128MiBExecutables(benchmark::State& state) {
  testing::NativeBench b;
  b.setUp();
  // The /bin/sh probe stops at its exit; the zeros after it are only hashed.
  zorv::testing::StandInManager script;
  script.writes.push_back({.text = testing::selfTestReport(testing::kNativeStepFeatures, "0.47.32")});
  std::string exe = zorv::testing::standInManagerScript(script);
  exe.resize(kExecutable, '\0');
  b.manager = testing::signedManager("0.47.32", exe);
  b.s.updater.Policy.bootstrap = b.manager.record;
  const std::string installed = b.s.install(b.manager);
  b.s.writeJournal({.formatVersion = 1, .current = b.manager.record});
  fs::testing::writeFile(b.s.paths.recoveryExecutable, b.manager.executable, 0755);
  b.host->inspections = {b.health()};

  double total = 0, sha256sum = 0, reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sha256sum = secondsOf([&] {
      (void)process::run(Context::background(),
                         {.program = "/usr/bin/sha256sum", .args = {installed}, .env = {}},
                         process::RunOptions(process::Capture(4096, process::Capture::Overflow::truncate)));
    });
    state.ResumeTiming();
    const std::uint64_t before = processBytesRead();
    managerwire::NativeCompatibilityStatus status;
    total = secondsOf([&] { status = b.s.updater.nativeCompatibilityStatus(Context::background(), 33); });
    reads = static_cast<double>(processBytesRead() - before) / kExecutable;
    if (!status.available) {
      state.SkipWithError(status.error.empty() ? "status not available" : status.error.c_str());
      return;
    }
  }
  state.counters["status_seconds"] = total;
  state.counters["whole_executable_reads"] = reads;
  state.counters["sha256sum_seconds"] = sha256sum;
  state.SetLabel("reads: bytes read by this process over the executable's size");
}
BENCHMARK(BM_NativeStatus33With128MiBExecutables)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::manager
