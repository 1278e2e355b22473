#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "runtime/manager/releases/install.hpp"
#include "tests/support/openssl_speed.hpp"

// The upload copy of a 1 GiB inbox file on tmpfs (the page cache), judged
// against a bare read + SHA-256 + write loop over the same file in the same
// run: the copy's own overhead is what is measured.
namespace zorv::manager {
namespace {

constexpr std::size_t kUploadBytes = 1u << 30;
constexpr std::size_t kBlock = 1u << 20;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string benchRoot;
std::string uploadSha;

struct Cleanup {
  ~Cleanup() {
    if (!benchRoot.empty()) (void)fs::removeAll(benchRoot);
  }
} cleanup;

// The inbox file, written once, with its digest.
const std::string& uploadPath() {
  static const std::string path = [] {
    char tmpl[] = "/dev/shm/zorv-upload-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::string();
    benchRoot = tmpl;
    std::string file = benchRoot + "/upload";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::uint8_t> block(kBlock);
    crypto::Sha256 hash;
    for (std::size_t done = 0; done < kUploadBytes; done += kBlock) {
      for (std::size_t i = 0; i < kBlock; i += 8) block[i] = static_cast<std::uint8_t>((done + i) >> 13);
      hash.update(block);
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return std::string();
    }
    ::close(fd);
    uploadSha = encoding::hexEncode(hash.finish());
    return file;
  }();
  return path;
}

double bareRate = 0;

// The reference: read, hash and write the file in 1 MiB blocks, nothing else.
void BM_BareCopyLoop(benchmark::State& state) {
  const std::string& path = uploadPath();
  double best = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string target = benchRoot + "/bare";
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::uint8_t> buf(kBlock);
    crypto::Sha256 hash;
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n <= 0) break;
      hash.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) state.SkipWithError("write");
    }
    if (encoding::hexEncode(hash.finish()) != uploadSha) state.SkipWithError("digest");
    ::close(in);
    ::close(out);
    // The copy's removal is outside the timed part, as the upload copy's is.
    double t = seconds(std::chrono::steady_clock::now() - start);
    ::unlink(target.c_str());
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  bareRate = static_cast<double>(kUploadBytes) / best;
  state.counters["best_bytes_per_second"] = bareRate;
  if (const double sha = zorv::testing::sha256Limit(); sha > 0) state.counters["of_openssl"] = bareRate / sha;
}
BENCHMARK(BM_BareCopyLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The Manager's upload copy: handle checks, a private temporary, the
// context's reader and the size and digest comparison.
void BM_UploadCopy(benchmark::State& state) {
  const std::string& path = uploadPath();
  double best = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto inbox = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!inbox) {
      state.SkipWithError(inbox.error().text().c_str());
      break;
    }
    auto copy = detail::copyUpload(Context::background(), *inbox, benchRoot, uploadSha);
    if (!copy) {
      state.SkipWithError(copy.error().text().c_str());
      break;
    }
    double t = seconds(std::chrono::steady_clock::now() - start);
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  const double rate = static_cast<double>(kUploadBytes) / best;
  state.counters["best_bytes_per_second"] = rate;
  if (bareRate > 0) state.counters["of_bare_loop"] = rate / bareRate;
  if (const double sha = zorv::testing::sha256Limit(); sha > 0) state.counters["of_openssl"] = rate / sha;
}
BENCHMARK(BM_UploadCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zorv::manager
