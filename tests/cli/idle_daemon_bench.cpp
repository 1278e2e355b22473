// The built executable's `serve` left idle at its default 1 s poll: its
// resident memory and its CPU share over 50 s, measured after a 5 s settle
// and before the automatic backup's warm-up ends. Two pilots: inactive with
// host control on, and active with the demo's release. The targets are at
// most 10 MB resident and 0.2 % CPU; a sanitizer build inflates the memory
// figure, so read it from the release build.
//
// IdleDaemonSleeps looks closer at the active daemon over a whole minute:
// voluntary context switches of all its threads per second (at most 2), CPU
// (at most 0.1 %), private memory (at most 6 MB) and resident memory against
// a do-nothing program with the same shared libraries (at most 1.3 x).

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "runtime/manager/state/backup_schedule.hpp"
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

// The voluntary context switches of every thread of the process.
double voluntarySwitches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  double sum = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string status = fs::testing::slurp(tasks + "/" + e->d_name + "/status");
    const std::string key = "\nvoluntary_ctxt_switches:";
    const std::size_t at = status.find(key);
    if (at != std::string::npos) sum += std::stod(status.substr(at + key.size()));
  }
  ::closedir(dir);
  return sum;
}

// One field of smaps_rollup in MB (10^6 bytes).
double rollupMB(pid_t pid, const std::string& field) {
  const std::string rollup = fs::testing::slurp("/proc/" + std::to_string(pid) + "/smaps_rollup");
  const std::size_t at = rollup.find("\n" + field + ":");
  if (at == std::string::npos) return 0;
  return std::stod(rollup.substr(at + field.size() + 2)) * 1024.0 / 1e6;
}

double privateMB(pid_t pid) { return rollupMB(pid, "Private_Clean") + rollupMB(pid, "Private_Dirty"); }

// The shared objects the loader maps for the executable, as a preload list.
std::string executableLibraries() {
  process::Command cmd{.program = testing::kExecutable, .args = {}, .env = {"LD_TRACE_LOADED_OBJECTS=1"}};
  auto [ctx, cancel] = Context::background().withTimeout(10s);
  process::RunResult r = process::run(ctx, cmd, process::RunOptions({1 << 20, Error::msg("too long")}));
  std::istringstream lines(r.output);
  std::string list;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t arrow = line.find("=> /");
    if (arrow == std::string::npos) continue;
    const std::string path = line.substr(arrow + 3, line.find(' ', arrow + 3) - arrow - 3);
    list += (list.empty() ? "" : " ") + path;
  }
  return list;
}

// The resident memory of a program that does nothing but load the same
// shared libraries as the executable: sleep with all of them preloaded.
double idleBaselineResidentMB() {
  auto child = process::start(process::Command{
      .program = "/bin/sleep", .args = {"60"}, .env = {"LD_PRELOAD=" + executableLibraries()}});
  if (!child) return 0;
  std::this_thread::sleep_for(1s);
  const double rss = rollupMB(child->pid(), "Rss");
  ::kill(child->pid(), SIGKILL);
  auto [ctx, cancel] = Context::background().withTimeout(10s);
  (void)child->wait(ctx);
  return rss;
}

// Waits until the first automatic backup, due a minute after the start, has
// ended, so that the window sees the daemon idle only.
bool awaitFirstBackup(const testing::Pilot& pilot, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    manager::backupSchedule record;
    const std::string bytes = fs::testing::slurp(manager::backupSchedulePath(pilot.config));
    if (!bytes.empty() && json::decodePlain(bytes, record) && record.status.state != "running") return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// The active demo release left idle for a minute, once its first automatic
// backup is over: how often the daemon wakes, what it costs and what it
// keeps resident, beside a do-nothing program with the same libraries.
void IdleDaemonSleeps(benchmark::State& state) {
  for (auto _ : state) {
    testing::Pilot pilot;
    const std::string release = pilot.stage();
    testing::Outcome activated = pilot.direct("activate", {"--release", release});
    if (activated.code != 0) {
      state.SkipWithError(("activation refused: " + activated.err).c_str());
      return;
    }
    testing::Serve serve(pilot);
    if (serve.awaitLines(2).size() != 2) {
      state.SkipWithError(("serve did not start: " + serve.errors()).c_str());
      return;
    }
    if (!awaitFirstBackup(pilot, 180s)) {
      state.SkipWithError("the first automatic backup did not end");
      return;
    }
    std::this_thread::sleep_for(2s);
    const double switchesBefore = voluntarySwitches(serve.pid());
    const double cpuBefore = cpuSeconds(serve.pid());
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(60s);
    const double switches = voluntarySwitches(serve.pid()) - switchesBefore;
    const double cpu = cpuSeconds(serve.pid()) - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double rss = rollupMB(serve.pid(), "Rss");
    const double baseline = idleBaselineResidentMB();
    state.counters["switches_per_s"] = switches / wall;
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    state.counters["rss_MB"] = rss;
    state.counters["private_MB"] = privateMB(serve.pid());
    state.counters["baseline_rss_MB"] = baseline;
    state.counters["x_baseline_rss"] = baseline > 0 ? rss / baseline : 0;
    serve.signal(SIGTERM);
    if (serve.exitCode() != 0) state.SkipWithError(("serve failed to stop: " + serve.errors()).c_str());
  }
  state.SetLabel("targets: switches_per_s <= 2, cpu_percent <= 0.1, private_MB <= 6, x_baseline_rss <= 1.3");
}

BENCHMARK(IdleDaemonSleeps)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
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
