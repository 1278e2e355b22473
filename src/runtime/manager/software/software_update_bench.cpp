#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process/process.hpp"
#include "runtime/manager/software/software_linux_test_support.hpp"
#include "tests/support/bench_measures.hpp"
#include "tests/support/zip_tools.hpp"

// A self-update between two Manager releases of 128 MiB over the Linux host
// and its stand-ins. Each whole read of an executable costs about one
// sha256sum of it; the figures show how many the update takes. It may read
// three whole executables and the archive (the running one for the journal,
// the staged one once its mode is set, since that ends the proof its copy
// left, and one to spare), and take at most twice what sha256sum and cp of
// the same executable take in the same run.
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

// A release of a 128 MiB executable, signed as the test releases are but
// without their cache: the bytes are written where the code root names them
// and then dropped, since a process that holds them forks slowly and an
// update runs a dozen children.
testing::SignedManager installedManager(const testing::HostInstallation& h, const std::string& version,
                                        std::string executable) {
  const std::string archive = "archive of " + version;
  testing::SignedManager m{.record = {.name = version + "-" + testing::hexSha256(archive).substr(0, 16),
                                      .version = version,
                                      .sha256 = testing::hexSha256(executable),
                                      .envelope = testing::bytesOf(testing::signedEnvelope(json::encode(
                                          testing::managerMetadata(version, archive, executable))))},
                           .executable = std::move(executable)};
  h.installFake(m, {{"buildId", "b1"}});
  std::string().swap(m.executable);
  return m;
}

void BM_Update128MiB(benchmark::State& state) {
  testing::HostInstallation h;
  h.updater.timings.healthPoll = 10ms;
  h.updater.timings.preflightPoll = 10ms;
  const testing::SignedManager running = installedManager(h, "0.47.33", bigManager("release a"));
  h.writeUnit();

  const std::string scenario = "stateRoot=" + h.paths.stateRoot +
                               "\nprojectId=" + h.config.identity.projectId +
                               "\nprofileId=" + h.config.identity.profileId + "\nversion=1.0.0\nbuildId=b1\n";
  std::string archive, envelope;
  {
    const std::string executable = bigManager("release b");
    archive = zorv::testing::zipTool({{.name = "zorv-runtime-manager", .content = executable},
                                      {.name = "fake-manager.scenario", .content = scenario}});
    envelope = testing::signedEnvelope(json::encode(testing::managerMetadata("1.0.0", archive, executable)));
  }
  const std::string digest = testing::hexSha256(archive);
  const managerwire::ManagerSoftwareUpdate input{.package = "update-" + digest + ".zip",
                                                 .sha256 = digest,
                                                 .expectedBinarySha256 = running.record.sha256,
                                                 .envelope = testing::bytesOf(envelope)};
  const std::string staged = h.paths.codeRoot + "/1.0.0-" + digest.substr(0, 16);

  const std::string copied = h.tree.path() + "/cp-target";
  auto tool = [](const std::string& program, std::vector<std::string> args) {
    return secondsOf([&] {
      (void)process::run(Context::background(), {.program = program, .args = std::move(args), .env = {}},
                         process::RunOptions(process::Capture(4096, process::Capture::Overflow::truncate)));
    });
  };
  double total = 0, sha256sum = 0, cp = 0, reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)managerSystemctl(h.tools, Context::background(), {"stop", testing::kService});
    h.pointAliases(h.executableOf(running));
    h.writeJournal({.formatVersion = 1, .current = running.record});
    sfs::remove_all(staged);
    fs::testing::writeFile(h.config.inbox + "/" + input.package, archive, 0600);
    h.startService();
    sha256sum = tool("/usr/bin/sha256sum", {h.executableOf(running)});
    cp = tool("/usr/bin/cp", {h.executableOf(running), copied});
    sfs::remove(copied);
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
  const double readBound = 3 + static_cast<double>(archive.size()) / kExecutable;
  const double secondsBound = 2 * (sha256sum + cp);
  state.counters["whole_executable_reads"] = reads;
  state.counters["reads_bound"] = readBound;
  state.counters["update_seconds"] = total;
  state.counters["seconds_bound"] = secondsBound;
  state.counters["sha256sum_seconds"] = sha256sum;
  state.counters["cp_seconds"] = cp;
  state.counters["within_bounds"] = reads <= readBound && total <= secondsBound ? 1 : 0;
  state.SetLabel("reads: bytes read by this process over the executable's size");
}
BENCHMARK(BM_Update128MiB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::manager
