#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/fs/fs.hpp"
#include "runtime/manager/provisioning/provision_linux.hpp"
#include "tests/support/openssl_speed.hpp"
#include "tests/support/test_tree.hpp"

// Provisioning hashes its own executable (at most 128 MiB, from the page
// cache) as a stream and then copies it once through the same open file.
// The hash is judged against the machine's SHA-256 limit, the copy against
// a plain read, write and fsync of the same file, both measured in the same
// run.
namespace zorv::manager {
namespace {

constexpr std::size_t kExecutable = 128u << 20;

struct Executable {
  Executable() {
    fs::testing::writeFile(path, std::string(kExecutable, 'x'), 0755);
    file = *fs::open(path, O_RDONLY | O_CLOEXEC);
  }
  fs::testing::TestTree tree{"/var/lib"};
  std::string path = tree / "zorv-runtime-manager";
  fs::File file;
};

void BM_OpenSSLSha256(benchmark::State& state) {
  for (auto _ : state) state.counters["bytes_per_second"] = zorv::testing::sha256Limit();
  state.SetLabel("openssl speed -evp sha256, 64 KiB blocks, best of 3");
}
BENCHMARK(BM_OpenSSLSha256)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ProvisionHash(benchmark::State& state) {
  Executable e;
  double best = 0;
  for (auto _ : state) {
    if (!e.file.seek(0, SEEK_SET)) state.SkipWithError("seek");
    const auto started = std::chrono::steady_clock::now();
    auto digest = hashProvisionExecutable(Context::background(), e.file);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!digest) state.SkipWithError(digest.error().text().c_str());
    best = std::max(best, static_cast<double>(kExecutable) / secs);
  }
  state.counters["bytes_per_second"] = best;
  state.counters["share_of_sha256_limit"] = best / zorv::testing::sha256Limit();
  state.SetLabel("best iteration");
}
BENCHMARK(BM_ProvisionHash)->Iterations(3)->Unit(benchmark::kMillisecond);

// The reference: the whole file read, written to a new file and flushed.
double plainCopy(const fs::File& from, const std::string& to) {
  const auto started = std::chrono::steady_clock::now();
  if (!from.seek(0, SEEK_SET)) return 0;
  auto bytes = from.readAtMost(kExecutable + 1);
  auto out = fs::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (!bytes || !out || !out->write(*bytes) || !out->sync()) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void BM_ProvisionCopy(benchmark::State& state) {
  Executable e;
  double best = 0;
  double reference = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string dir = e.tree / fmt::format("r{}", ++round);
    const auto started = std::chrono::steady_clock::now();
    Status copied = copyProvisionExecutable(e.file, dir + "/zorv-runtime-manager");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!copied) state.SkipWithError(copied.error().text().c_str());
    best = std::max(best, static_cast<double>(kExecutable) / secs);
    std::filesystem::remove_all(dir);
    const double plain = plainCopy(e.file, e.tree / "plain");
    std::filesystem::remove(e.tree / "plain");
    if (plain > 0) reference = std::max(reference, static_cast<double>(kExecutable) / plain);
  }
  state.counters["bytes_per_second"] = best;
  state.counters["plain_copy_bytes_per_second"] = reference;
  state.counters["share_of_plain_copy"] = reference > 0 ? best / reference : 0;
  state.SetLabel("best iteration of each");
}
BENCHMARK(BM_ProvisionCopy)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::manager
