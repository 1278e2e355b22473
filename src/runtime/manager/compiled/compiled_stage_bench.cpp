#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/fs/beneath.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "core/presentation/directory_check.hpp"
#include "core/presentation/manifest_fixture.hpp"
#include "core/presentation/store.hpp"
#include "runtime/manager/compiled/compiled_release.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/releases/package.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/support/compiled_bench_release.hpp"
#include "tests/support/compiled_promotion.hpp"
#include "tests/support/openssl_speed.hpp"

// "stage" of a 1 GiB payload in 8,192 artifacts, its four parts timed apart:
// assembling the payload from the object store, promoting it to a release
// (which seals and validates it), sealing a workspace of the same payload,
// and validating the promoted release again. The validation is set beside
// the directory check of the same payload, in the same run, once on tmpfs
// (/run) and once on disk (/var/lib), both root-owned as a device's are.
namespace zorv::manager {
namespace {

constexpr std::size_t kArtifacts = 8192;
constexpr std::size_t kTotalBytes = std::size_t{1} << 30;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Staging {
  std::string root;
  zorv::testing::Ed25519Signer signer;
  Manager manager;
  testing::BenchMedia media;
  testing::CompiledStaging staging;
  presentation::Store store;

  explicit Staging(const std::string& parent) {
    root = parent + "/zorv-stage-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(root);
    ::chmod(root.c_str(), 0755);
    manager = testing::compiledTestManager(root, signer);
    // Media files fill the graph to 8,192 artifacts and the payload to 1 GiB.
    const std::size_t own = presentation::testing::webManifest().artifacts.size() + 1;
    media.count = kArtifacts - own;
    media.bytes = kTotalBytes / media.count;
    staging =
        testing::compiledStaging(manager, signer, root + "/scratch", "0f8fad5b-d9cb-469f-a165-70867728950e",
                                 testing::benchReleaseSpec(media));
    store = *compiledStore(manager.config);
    if (Status put = seedStore(); !put) {
      std::fprintf(stderr, "store seeding failed: %s\n", put.error().text().c_str());
    }
  }

  // The objects as Put leaves them (read-only, named by their digest),
  // written straight: Put's quota walk over the whole store would make the
  // setup quadratic in the artifacts. The store's own writing is not what
  // is measured here.
  [[nodiscard]] Status seedStore() const {
    const fs::Root objects = ZORV_TRY(fs::Root::open(store.root + "/objects"));
    std::size_t next = 0;
    for (const presentation::Artifact& a : staging.built.graph.artifacts) {
      const std::string content =
          testing::BenchMedia::holds(a) ? media.content(next++) : staging.built.files.at(a.path);
      auto file = objects.createExclusive(a.sha256, 0444);
      if (!file && file.error().sysErrno() == EEXIST) continue;
      if (!file) return fail(file.error());
      ZORV_TRY(file->write(content));
    }
    // Settled, so that the stage measured does not share the disk with the
    // write-back of the setup.
    return fs::syncFileSystem(store.root);
  }
  ~Staging() { (void)fs::removeAll(root); }

  [[nodiscard]] Result<testing::BenchWorkspace> assemble() const {
    return testing::assembleBenchPayload(manager, store, staging.built.graph);
  }
};

void BM_Stage(benchmark::State& state, const char* parent) {
  Staging s(parent);
  const double limit = zorv::testing::sha256Limit();
  double assembly = 0;
  double promotion = 0;
  double sealing = 0;
  double validation = 0;
  double directoryCheck = 0;
  for (auto _ : state) {
    (void)fs::removeAll(s.staging.target);
    auto start = std::chrono::steady_clock::now();
    auto staged = s.assemble();
    assembly = seconds(std::chrono::steady_clock::now() - start);
    if (!staged) return state.SkipWithError(staged.error().text().c_str());

    start = std::chrono::steady_clock::now();
    auto release = promoteCompiled(Context::background(), s.manager, staged->payload, s.staging.transfer,
                                   s.staging.built.release.manifest, s.staging.built.graph);
    promotion = seconds(std::chrono::steady_clock::now() - start);
    removeCompiledWorkspace(staged->workspace);
    if (!release) return state.SkipWithError(release.error().text().c_str());

    auto workspace = s.assemble();
    if (!workspace) return state.SkipWithError(workspace.error().text().c_str());
    start = std::chrono::steady_clock::now();
    Status sealed = sealCompiledWorkspace(workspace->payload, s.staging.built.graph);
    sealing = seconds(std::chrono::steady_clock::now() - start);
    removeCompiledWorkspace(workspace->workspace);
    if (!sealed) return state.SkipWithError(sealed.error().text().c_str());

    // The validation and the check it is held to are each taken at their
    // best of three, alternately, so that one disturbed run decides neither.
    const Config& config = s.manager.config;
    validation = directoryCheck = std::numeric_limits<double>::infinity();
    for (int round = 0; round < 3; ++round) {
      start = std::chrono::steady_clock::now();
      auto again = validateReleaseExpectedForPurpose(
          Context::background(), release->name, checkTrustedPath, [](const Manifest&) { return ok(); },
          &s.staging.transfer.identity, releaseValidationPurpose::purposeDevice, config,
          validateCompiledRelease);
      validation = std::min(validation, seconds(std::chrono::steady_clock::now() - start));
      if (!again) return state.SkipWithError(again.error().text().c_str());

      start = std::chrono::steady_clock::now();
      auto checked = presentation::CheckDirectoryNative(
          Context::background(), compiledPayloadRoot(config, *release), s.staging.built.graph);
      directoryCheck = std::min(directoryCheck, seconds(std::chrono::steady_clock::now() - start));
      if (!checked) return state.SkipWithError(checked.error().text().c_str());
    }
    state.SetIterationTime(assembly + promotion);
  }
  state.counters["assembly_s"] = assembly;
  state.counters["promotion_s"] = promotion;
  state.counters["sealing_s"] = sealing;
  state.counters["validation_s"] = validation;
  state.counters["directory_check_s"] = directoryCheck;
  state.counters["validation_of_check"] = validation / directoryCheck;
  state.counters["bytes_per_second"] = static_cast<double>(kTotalBytes) / (assembly + promotion);
  state.counters["openssl_sha256_bytes_per_second"] = limit;
  state.SetLabel(fmt::format("{}: validation within 1.3 times the directory check: {}", parent,
                             validation <= 1.3 * directoryCheck ? "yes" : "no"));
}
BENCHMARK_CAPTURE(BM_Stage, tmpfs, "/run")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Stage, disk, "/var/lib")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace zorv::manager
