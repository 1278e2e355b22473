// The built executable's `serve` left idle at its default 1 s poll: its
// resident memory and its CPU share over 50 s, measured after a 5 s settle
// and before the automatic backup's warm-up ends. Two pilots: inactive with
// host control on, and active with the demo's release. The targets are at
// most 10 MB resident and 0.2 % CPU; a sanitizer build inflates the memory
// figure, so read it from the release build.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "tests/cli/pilot_fixture.hpp"

namespace zorv::cli {
namespace {

using namespace std::chrono_literals;

// User plus system CPU time of the process, all threads, in seconds.
double cpuSeconds(pid_t pid) {
  const std::string stat = fs::testing::slurp("/proc/" + std::to_string(pid) + "/stat");
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  // Fields after the command name, from field 3 (state): utime is field 14,
  // stime field 15.
  std::size_t field = 3;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (std::size_t i = at + 2; i < stat.size(); ++field) {
    const std::size_t end = stat.find(' ', i);
    const std::string value = stat.substr(i, end - i);
    if (field == 14) utime = std::stoull(value);
    if (field == 15) stime = std::stoull(value);
    if (end == std::string::npos) break;
    i = end + 1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory in MB (10^6 bytes).
double residentMB(pid_t pid) {
  const std::string status = fs::testing::slurp("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stod(status.substr(at + 6)) * 1024.0 / 1e6;
}

void IdleDaemon(benchmark::State& state, bool active) {
  for (auto _ : state) {
    testing::Pilot pilot;
    if (active) {
      const std::string release = pilot.stage();
      testing::Outcome activated = pilot.direct("activate", {"--release", release});
      if (activated.code != 0) {
        state.SkipWithError(("activation refused: " + activated.err).c_str());
        return;
      }
    } else {
      pilot.config.hostControl = true;
      pilot.writeEnrollment();
    }
    testing::Serve serve(pilot);
    if (serve.awaitLines(2).size() != 2) {
      state.SkipWithError(("serve did not start: " + serve.errors()).c_str());
      return;
    }
    std::this_thread::sleep_for(5s);
    const double cpuBefore = cpuSeconds(serve.pid());
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(50s);
    const double cpu = cpuSeconds(serve.pid()) - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    state.counters["rss_MB"] = residentMB(serve.pid());
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    state.counters["event_lines"] = static_cast<double>(serve.lines().size());
    serve.signal(SIGTERM);
    if (serve.exitCode() != 0) state.SkipWithError(("serve failed to stop: " + serve.errors()).c_str());
  }
  state.SetLabel("targets: rss_MB <= 10, cpu_percent <= 0.2");
}

BENCHMARK_CAPTURE(IdleDaemon, inactive_host_control, false)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(IdleDaemon, active_demo_release, true)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace zorv::cli
