#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/process/process.hpp"
#include "runtime/manager/provisioning/provision_managed_fixture.hpp"
#include "tests/support/bench_measures.hpp"

// A managed provisioning of a bare host whose running Manager is 128 MiB,
// over the stand-ins; the bootstrap and the final status are the fixture's
// doubles. Each whole read of the executable costs about one sha256sum of
// it; the figures show how many the installation takes.
namespace zorv::manager {
namespace {

constexpr std::size_t kExecutable = 128u << 20;

using zorv::testing::processBytesRead;
using zorv::testing::secondsOf;

void BM_ManagedProvision128MiB(benchmark::State& state) {
  const testing::Upload& upload = testing::uploadOf(std::string(testing::kManagedVersion), "", kExecutable);
  double total = 0, sha256sum = 0, reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::ManagedHost m(upload);
    sha256sum = secondsOf([&] {
      (void)process::run(Context::background(),
                         {.program = "/usr/bin/sha256sum", .args = {m.h.paths.runningExecutable}, .env = {}},
                         process::RunOptions(process::Capture(4096, process::Capture::Overflow::truncate)));
    });
    state.ResumeTiming();

    const std::uint64_t before = processBytesRead();
    Result<ManagedProvisionResult> result = fail("not run");
    total = secondsOf([&] { result = m.run(); });
    reads = static_cast<double>(processBytesRead() - before) / kExecutable;
    if (!result) {
      state.SkipWithError(result.error().text().c_str());
      return;
    }
  }
  state.counters["install_seconds"] = total;
  state.counters["whole_executable_reads"] = reads;
  state.counters["sha256sum_seconds"] = sha256sum;
  state.SetLabel("reads: bytes read by this process over the executable's size");
}
BENCHMARK(BM_ManagedProvision128MiB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::manager
