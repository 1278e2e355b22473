/*
 * Times one stop verification of an unmanaged installation whose probe request is grown to 100
 * groups of 100 leaves. It then times, on their own, the Docker inspections that verification also
 * makes. The fixture is built once: it serves the fake engine, writes the large request as the
 * protected probe record, and rewrites the cutover journal to point at it. Each iteration reports
 * only the verification time. The counters report the request size, the two best times and their
 * difference.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/json/record.hpp"
#include "runtime/manager/legacy/legacy_unmanaged_test_support.hpp"

// A stop verification of an unmanaged installation reads, hashes and
// validates the probe request more than once. At its bound (10,000 leaves,
// near 16 MiB) the document work is what this system adds to the Docker
// runs; it is set beside the SHA-256 and tokenizer figures of the same run.
namespace zorv::manager {
namespace {

// Turns a steady_clock duration into floating-point seconds so the two timings can be subtracted
// and scaled to milliseconds.
double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct BoundedInstallation : testing::UnmanagedInstallation {
  legacyJournal stopped;
  std::size_t requestBytes = 0;

  BoundedInstallation() {
    // Set before serve() so the engine reports the gateway as exited with code 0, matching what a
    // stop leaves behind.
    gateway.exitCode = 0;
    serve();
    // The journal is taken only after serve(), so its recorded owner state matches the engine the
    // verification will inspect.
    stopped = journal();
    unmanagedLegacySource s = source();
    handover::Request q = request(s);
    handover::Catalog catalog;
    catalog.groups = std::vector<handover::Group>{};
    // 100 × 100 gives 10,000 leaves. Each leaf value is a JSON string of 1,500 'o' characters plus
    // its two quotes. Machine names repeat in every group, and each group shares one command name.
    for (int g = 0; g < 100; ++g) {
      handover::Group group{.connection = handover::testing::connection("plc-" + std::to_string(g))};
      for (int l = 0; l < 100; ++l) {
        group.leaves.push_back(handover::testing::leaf("machine-" + std::to_string(l),
                                                       "command-" + std::to_string(g),
                                                       "\"" + std::string(1500, 'o') + "\""));
      }
      catalog.groups->push_back(std::move(group));
    }
    q.catalog = catalog;
    std::string bytes = json::encode(q);
    // Kept for the request_bytes counter, so the measured size sits next to the timings.
    requestBytes = bytes.size();
    // The digest of the written record replaces the journal's request digest, so verification
    // reads and checks this enlarged request rather than the default one.
    stopped.unmanaged->requestSha256 = writeRecord(probePath(), bytes);
    // The readback is rebuilt from the enlarged request so that it matches the request now on
    // disk.
    stopped.unmanaged->readback = confirming(q);
    // Written with mode 0600 and pretty encoding as the cutover journal, which the controller then
    // loads.
    fs::testing::writeFile(config.stateRoot + "/data/legacy-cutover.json", json::encode(stopped, true), 0600);
  }
};

void BM_VerifyStoppedUnmanagedAtTheRequestBound(benchmark::State& state) {
  // Static so the large fixture is built once for all iterations instead of on every run.
  static BoundedInstallation installation;
  auto controller = installation.controller();
  // Cast to the Docker host so the benchmark can call run() directly for the Docker-only timing.
  auto host = std::dynamic_pointer_cast<legacyDockerHost>(controller->host);
  // Start far above any real time so the first iteration always sets both minimums.
  double bestTotal = 1e9;
  double bestDocker = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    LegacyStopResult r = controller->VerifyStopped(Context::background());
    double total = seconds(std::chrono::steady_clock::now() - start);
    // A failed verification ends the benchmark with its error text rather than timing a failure
    // path.
    if (!r.status) {
      state.SkipWithError(r.status.error().text().c_str());
      break;
    }
    // The same Docker runs alone: three reviews and two owner inspections.
    start = std::chrono::steady_clock::now();
    for (const std::string* id : {&installation.api.id, &installation.gateway.id, &installation.mysql.id,
                                  &installation.api.id, &installation.gateway.id}) {
      (void)host->run(Context::background(), {"inspect", *id});
    }
    double docker = seconds(std::chrono::steady_clock::now() - start);
    bestTotal = std::min(bestTotal, total);
    bestDocker = std::min(bestDocker, docker);
    // With manual time, only the verification is counted per iteration; the Docker-only loop feeds
    // just the best_docker counter.
    state.SetIterationTime(total);
  }
  state.counters["request_bytes"] = static_cast<double>(installation.requestBytes);
  state.counters["best_total_milliseconds"] = bestTotal * 1e3;
  state.counters["best_docker_milliseconds"] = bestDocker * 1e3;
  // The two minimums can come from different iterations, so their difference is clamped at zero
  // rather than allowed to go negative.
  state.counters["documents_and_checks_milliseconds"] = std::max(0.0, bestTotal - bestDocker) * 1e3;
}
// Five fixed iterations with manually reported time, shown in milliseconds.
BENCHMARK(BM_VerifyStoppedUnmanagedAtTheRequestBound)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace zorv::manager
