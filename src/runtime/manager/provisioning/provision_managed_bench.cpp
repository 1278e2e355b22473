#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/fs/fs.hpp"
#include "base/process/process.hpp"
#include "runtime/manager/provisioning/provision_linux.hpp"
#include "runtime/manager/provisioning/provision_managed_fixture.hpp"
#include "runtime/manager/software/software_bootstrap_linux.hpp"
#include "tests/support/bench_measures.hpp"
#include "tests/support/test_tree.hpp"

// A managed provisioning of a bare host whose running Manager is 128 MiB,
// over the stand-ins; the bootstrap and the final status are the fixture's
// doubles. Each whole read of the executable costs about one sha256sum of
// it; the figures show how many the installation takes.
namespace zorv::manager {
namespace {

constexpr std::size_t kExecutable = 128u << 20;

using zorv::testing::peakResidentGrowthOf;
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

// The two places a whole executable is installed from a file: the
// installer's copy of the running Manager and the bootstrap's copy of the
// staged one to the recovery place. Either may cost a piece of memory, never
// the file: the peak resident growth is judged against 16 MiB.
constexpr std::uint64_t kResidentGrowthBound = 16u << 20;

void BM_InstallExecutableResident128MiB(benchmark::State& state) {
  fs::testing::TestTree tree{"/var/lib"};
  const std::string source = tree / "zorv-runtime-manager";
  fs::testing::writeFile(source, std::string(kExecutable, 'x'), 0755);
  const bool bootstrap = state.range(0) == 1;
  double growth = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string dir = tree / ("r" + std::to_string(++round));
    const std::string target = dir + "/zorv-runtime-manager";
    Status copied = ok();
    const std::uint64_t grown = peakResidentGrowthOf([&] {
      if (bootstrap) {
        copied = provisionRecoveryExecutable(source, target);
      } else {
        const fs::File in = *fs::open(source, O_RDONLY | O_CLOEXEC);
        copied = copyProvisionExecutable(in, target);
      }
    });
    if (!copied) {
      state.SkipWithError(copied.error().text().c_str());
      return;
    }
    growth = std::max(growth, static_cast<double>(grown));
    std::filesystem::remove_all(dir);
  }
  state.counters["peak_resident_growth_bytes"] = growth;
  state.counters["bound_bytes"] = static_cast<double>(kResidentGrowthBound);
  state.counters["within_bound"] = growth <= static_cast<double>(kResidentGrowthBound) ? 1 : 0;
  state.SetLabel(bootstrap ? "bootstrap: staged executable to the recovery place"
                           : "install-linux: running executable to the code root");
}
BENCHMARK(BM_InstallExecutableResident128MiB)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::manager
