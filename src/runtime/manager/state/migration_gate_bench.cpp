// The first activation of a converted device checks the retained original
// copy (up to 33 GiB) three times: in the change validation, in the same
// validation when the state is prepared, and in the start's exit evidence.
// With a 4 GiB copy (sparse: its holes are read as zeros, nothing skips
// them) the three checks run as one operation, and the bytes this process
// read, over the copy's size, are set beside the bound of one read; the
// records, the policies and the migrated state read on the way are the
// small rest, shown apart.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/time/clock.hpp"
#include "runtime/manager/legacy/legacy.hpp"
#include "runtime/manager/legacy/retained_copy_proof.hpp"
#include "runtime/manager/releases/candidate.hpp"
#include "runtime/manager/state/initial_owner.hpp"
#include "runtime/manager/state/migration_gate.hpp"
#include "tests/support/bench_measures.hpp"
#include "tests/support/installed_migration.hpp"
#include "tests/support/instant.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/original_conversion.hpp"
#include "tests/support/signing_keys.hpp"

namespace zorv::manager {
namespace {

constexpr std::uint64_t kCopyBytes = std::uint64_t{4} << 30;
// What the records, policies and the migrated state may add to the copy.
constexpr std::uint64_t kOtherBytes = std::uint64_t{16} << 20;

class StoppedLegacy final : public LegacyController {
 public:
  Config enrolled;
  LegacyStopResult result;
  [[nodiscard]] const Config& config() const override { return enrolled; }
  LegacyStopResult VerifyStopped(const Context&) override { return result; }
};

// A production device converted onto its signed candidate, with the
// conversion tool's original records and a 4 GiB retained copy.
struct ConvertedDevice {
  ConvertedDevice() {
    m.config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    laid = testing::layManagedRelease(m.config, signer);
    candidate = laid.release();
    m.install("complete", &candidate);
    m.config.mode = "production";
    conv = std::make_unique<testing::OriginalConversion>(m.config, m.tree / "etc", m.journal.legacyRequestId,
                                                         candidate);
    conv->sparseRetainedBytes = kCopyBytes;
    conv->write();
    testing::writeCandidatePreflight(m.config, m.journal.legacyRequestId, candidate, false);
    legacy.enrolled = m.config;
    legacy.result.receipt = m.stoppedLegacy();
    // Production takes the owner lock with the backend's own account.
    backend.UID = backend.GID = 65534;
    (void)::chown(m.data().c_str(), 65534, 65534);
    (void)::chmod(m.data().c_str(), 0700);
    host.clock = &clock;
    host.paths = &conv->paths;
  }

  // The activation's three checks as one operation; the first error, if any.
  [[nodiscard]] std::string activate() {
    const Context operation = withRetainedCopyProofs(Context::background());
    for (int validation = 0; validation < 2; ++validation) {
      if (Status st = validateMigrationChange(operation, m.config, candidate, host); !st) {
        return st.error().text();
      }
    }
    auto evidence = initialMigrationExitEvidence(operation, &legacy, m.config, backend, host);
    return evidence ? std::string() : evidence.error().text();
  }

  zorv::testing::Ed25519Signer signer;
  testing::InstalledMigration m{"/var/lib"};
  testing::ManagedRelease laid;
  Release candidate;
  std::unique_ptr<testing::OriginalConversion> conv;
  time::FakeClock clock{zorv::testing::at("2026-12-14T10:05:00Z")};
  StoppedLegacy legacy;
  SQLiteStateOptions backend;
  InitialOwnerHost host;
};

void BM_FirstActivationReadsTheRetainedCopyOnce(benchmark::State& state) {
  ConvertedDevice device;
  // Let the copy's last change settle, as a copy the conversion tool left
  // has long since.
  ::sleep(1);
  double reads = 0;
  std::uint64_t other = 0;
  double secondsTaken = 0;
  for (auto _ : state) {
    const std::uint64_t before = zorv::testing::processBytesRead();
    std::string refused;
    secondsTaken = zorv::testing::secondsOf([&] { refused = device.activate(); });
    const std::uint64_t read = zorv::testing::processBytesRead() - before;
    if (!refused.empty()) {
      state.SkipWithError(refused.c_str());
      return;
    }
    reads = static_cast<double>(read / kCopyBytes);
    other = read % kCopyBytes;
  }
  state.counters["copy_reads"] = reads;
  state.counters["copy_reads_bound"] = 1;
  state.counters["other_KiB"] = static_cast<double>(other) / 1024;
  state.counters["seconds"] = secondsTaken;
  const bool met = reads == 1 && other <= kOtherBytes;
  std::fprintf(stderr, "%s\n",
               fmt::format("first activation, 4 GiB retained copy: {:.0f} reads of the copy (bound 1), "
                           "{:.0f} KiB else (allowance {} KiB), {:.1f} s: {}",
                           reads, static_cast<double>(other) / 1024, kOtherBytes / 1024, secondsTaken,
                           met ? "met" : "NOT MET")
                   .c_str());
  if (!met) state.SkipWithError("the retained copy was read more than once");
}
BENCHMARK(BM_FirstActivationReadsTheRetainedCopyOnce)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::manager
