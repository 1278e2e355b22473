#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/process/process.hpp"
#include "runtime/manager/software/software_linux_test_support.hpp"
#include "tests/support/bench_measures.hpp"
#include "tests/support/zip_tools.hpp"

// A self-update between two Manager releases of 128 MiB over the Linux host
// and its stand-ins. Each whole read of an executable costs about one
// sha256sum of it; the figures show how many the update takes.
namespace zorv::manager {
namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;
using zorv::testing::processBytesRead;
using zorv::testing::secondsOf;

constexpr std::size_t kExecutable = 128u << 20;
constexpr std::string_view kRequest = "0d6f7c1e-3b2a-4c5d-8e9f-a0b1c2d3e4f5";

// The stand-in Manager grown to 128 MiB: the tag tells the releases apart,
// the zeros after it are never loaded.
std::string bigManager(const std::string& tag) {
  std::string exe = fs::testing::slurp(testing::fakeProgram("zorv-fake-manager")) + "\n" + tag + "\n";
  exe.resize(kExecutable, '\0');
  return exe;
}

void BM_Update128MiB(benchmark::State& state) {
  testing::HostInstallation h;
  h.updater.timings.healthPoll = 10ms;
  h.updater.timings.preflightPoll = 10ms;
  const testing::SignedManager running = testing::signedManager("0.47.33", bigManager("release a"));
  h.installFake(running, {{"buildId", "b1"}});
  h.writeUnit();

  const std::string executable = bigManager("release b");
  const std::string scenario = "stateRoot=" + h.paths.stateRoot +
                               "\nprojectId=" + h.config.identity.projectId +
                               "\nprofileId=" + h.config.identity.profileId + "\nversion=1.0.0\nbuildId=b1\n";
  const std::string archive =
      zorv::testing::zipTool({{.name = "zorv-runtime-manager", .content = executable},
                              {.name = "fake-manager.scenario", .content = scenario}});
  const std::string envelope =
      testing::signedEnvelope(json::encode(testing::managerMetadata("1.0.0", archive, executable)));
  const std::string digest = testing::hexSha256(archive);
  const managerwire::ManagerSoftwareUpdate input{.package = "update-" + digest + ".zip",
                                                 .sha256 = digest,
                                                 .expectedBinarySha256 = running.record.sha256,
                                                 .envelope = testing::bytesOf(envelope)};
  const std::string staged = h.paths.codeRoot + "/1.0.0-" + digest.substr(0, 16);

  double total = 0, sha256sum = 0, reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)managerSystemctl(h.tools, Context::background(), {"stop", testing::kService});
    h.pointAliases(h.executableOf(running));
    h.writeJournal({.formatVersion = 1, .current = running.record});
    sfs::remove_all(staged);
    fs::testing::writeFile(h.config.inbox + "/" + input.package, archive, 0600);
    h.startService();
    sha256sum = secondsOf([&] {
      (void)process::run(Context::background(),
                         {.program = "/usr/bin/sha256sum", .args = {h.executableOf(running)}, .env = {}},
                         process::RunOptions(process::Capture(4096, process::Capture::Overflow::truncate)));
    });
    state.ResumeTiming();

    const std::uint64_t before = processBytesRead();
    SoftwareAnswer answer;
    total = secondsOf([&] { answer = h.updater.Update(Context::background(), kRequest, input); });
    reads = static_cast<double>(processBytesRead() - before) / kExecutable;
    if (!answer.status) {
      state.SkipWithError(answer.status.error().text().c_str());
      return;
    }
  }
  state.counters["update_seconds"] = total;
  state.counters["whole_executable_reads"] = reads;
  state.counters["sha256sum_seconds"] = sha256sum;
  state.SetLabel("reads: bytes read by this process over the executable's size");
}
BENCHMARK(BM_Update128MiB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::manager
