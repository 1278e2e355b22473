// What every operator command, unit and script pays before any work: the
// whole process of `version`, started and waited for, beside /bin/true and a
// do-nothing program linked to the C and C++ standard libraries, measured in
// the same rounds in turn so that the machine's load falls on all three
// alike. Medians, since a shared machine adds long outliers; beside the wall
// times, the CPU time each child used (user and system, from the reaped
// children's usage), which a loaded machine disturbs far less. Also prints how
// many shared objects the loader lists for the executable. Targets: version
// at most 3.5 x /bin/true, at most 18 shared objects.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/process/process.hpp"
#include "tests/cli/cli_run.hpp"

namespace zorv::cli {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNothing = ZORV_NOTHING_PROGRAM;

// The CPU time of every reaped child so far, in microseconds.
double childrenCpuUs() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

struct Cost {
  double wallUs = -1;  // negative when it did not start or did not exit 0
  double cpuUs = 0;
};

// One whole run of the program, started and reaped.
Cost runOnce(const process::Command& cmd) {
  const double cpuBefore = childrenCpuUs();
  const auto start = std::chrono::steady_clock::now();
  Result<process::Child> child = process::start(cmd);
  if (!child) return {};
  auto [ctx, cancel] = Context::background().withTimeout(10s);
  Result<process::ExitStatus> status = child->wait(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!status || !status->err()) return {};
  return {std::chrono::duration<double, std::micro>(took).count(), childrenCpuUs() - cpuBefore};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The objects the loader lists for the executable, as ldd prints them (the
// vDSO included).
double sharedObjects() {
  process::Command cmd{.program = testing::kExecutable, .args = {}, .env = {"LD_TRACE_LOADED_OBJECTS=1"}};
  auto [ctx, cancel] = Context::background().withTimeout(10s);
  process::RunResult r = process::run(ctx, cmd, process::RunOptions({1 << 20, Error::msg("too long")}));
  if (!r.status) return -1;
  return static_cast<double>(std::count(r.output.begin(), r.output.end(), '\n'));
}

void VersionStartup(benchmark::State& state) {
  const std::vector<process::Command> programs = {
      {.program = "/bin/true"},
      {.program = kNothing},
      {.program = testing::kExecutable, .args = {"version"}, .env = {"LANG=C"}},
  };
  std::vector<std::vector<double>> times(programs.size());
  std::vector<std::vector<double>> cpu(programs.size());
  std::size_t round = 0;
  for (auto _ : state) {
    // The order turns every round, so that none of the three always follows
    // the same one.
    for (std::size_t i = 0; i < programs.size(); ++i) {
      const std::size_t which = (round + i) % programs.size();
      const Cost c = runOnce(programs[which]);
      if (c.wallUs < 0) {
        state.SkipWithError(("run failed: " + programs[which].program).c_str());
        return;
      }
      times[which].push_back(c.wallUs);
      cpu[which].push_back(c.cpuUs);
    }
    ++round;
  }
  const double trueUs = median(times[0]);
  const double nothingUs = median(times[1]);
  const double versionUs = median(times[2]);
  state.counters["true_us"] = trueUs;
  state.counters["nothing_us"] = nothingUs;
  state.counters["version_us"] = versionUs;
  state.counters["x_true"] = versionUs / trueUs;
  state.counters["x_nothing"] = versionUs / nothingUs;
  const double trueCpu = median(cpu[0]);
  const double versionCpu = median(cpu[2]);
  state.counters["true_cpu_us"] = trueCpu;
  state.counters["nothing_cpu_us"] = median(cpu[1]);
  state.counters["version_cpu_us"] = versionCpu;
  state.counters["x_true_cpu"] = trueCpu > 0 ? versionCpu / trueCpu : 0;
  state.counters["shared_objects"] = sharedObjects();
  state.SetLabel("targets: x_true <= 3.5, shared_objects <= 18");
}

BENCHMARK(VersionStartup)->Iterations(400)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorv::cli
