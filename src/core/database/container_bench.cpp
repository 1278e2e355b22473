// Seal and open of 256 MiB beside OpenSSL's own AES-256-GCM speed measured
// in the same run (of_openssl: our best over OpenSSL's best). Key derivation
// is left out of both figures; the open writes into a file on tmpfs, whose
// bare write cost and final fsync are reported on their own. The floors of
// the open come first: a bare OpenSSL loop opening the same 256 MiB in the
// same frames, and the bare tmpfs write of the same bytes. The open is
// reported against the write alone (of_bare_write) and against the serial
// sum of the two (of_serial). The write floor streams its bytes out of the
// 256 MiB payload while the open writes each frame from the buffer it was
// just opened in, so the open can come out above either floor.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "base/crypto/random.hpp"
#include "core/database/container.hpp"
#include "tests/support/openssl_speed.hpp"

namespace zorv::database {
namespace {

constexpr std::size_t kPayload = std::size_t{256} << 20;
const std::string kPass = "benchmark passphrase 0123456789";

const std::string& payload() {
  static const std::string p = [] {
    std::string s(kPayload, '\0');
    (void)crypto::randomBytes(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
    return s;
  }();
  return p;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The machine is shared, so each side is judged by its best run: OpenSSL's
// best of three, ours the fastest iteration.
struct Limits {
  double seal = 0;       // bytes per second, `openssl speed ... aes-256-gcm`
  double open = 0;       // the same with -decrypt
  double bareOpen = 0;   // the bare OpenSSL loop over the 256 MiB in frames
  double bareWrite = 0;  // the bare tmpfs write of the 256 MiB
} limits;

void BM_OpenSSLLimit(benchmark::State& state) {
  bool decrypt = state.range(0) == 1;
  double best = 0;
  for (auto _ : state) {
    // The machine's limit for each direction: best of three runs of openssl speed.
    best = zorv::testing::opensslSpeed(decrypt ? "-decrypt -evp aes-256-gcm" : "-evp aes-256-gcm",
                                       "aes-256-gcm");
  }
  (decrypt ? limits.open : limits.seal) = best;
  state.counters["bytes_per_second"] = best;
  state.SetLabel(decrypt ? "aes-256-gcm -decrypt, best of 3" : "aes-256-gcm, best of 3");
}
BENCHMARK(BM_OpenSSLLimit)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// Best throughput and its share of the OpenSSL figure for the direction.
void report(benchmark::State& state, double bestSeconds, double limit) {
  double bps = static_cast<double>(kPayload) / bestSeconds;
  state.counters["best_bytes_per_second"] = bps;
  if (limit > 0) state.counters["of_openssl"] = bps / limit;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// The same 256 MiB sealed in 64 KiB frames under one key, then opened
// frame by frame with OpenSSL alone: nonce, additional data, tag check, into
// one reused buffer, as the container's open does.
void BM_BareOpenFrames(benchmark::State& state) {
  constexpr std::size_t kFrame = kBackupFramePlaintext;
  constexpr std::size_t kTag = 16;
  constexpr std::size_t kFrames = kPayload / kFrame;
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 46> aad{};
  (void)crypto::randomBytes(key);
  (void)crypto::randomBytes(aad);
  auto nonceOf = [](std::size_t i) {
    std::array<std::uint8_t, 12> n{};
    for (int b = 0; b < 8; ++b) n[4 + b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
    return n;
  };
  std::string sealed(kFrames * (kFrame + kTag), '\0');
  auto* in = reinterpret_cast<const std::uint8_t*>(payload().data());
  auto* out = reinterpret_cast<std::uint8_t*>(sealed.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  for (std::size_t i = 0; i < kFrames; ++i) {
    auto nonce = nonceOf(i);
    std::uint8_t* f = out + i * (kFrame + kTag);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx, f, &len, in + i * kFrame, static_cast<int>(kFrame));
    EVP_EncryptFinal_ex(ctx, f + kFrame, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag), f + kFrame);
  }
  std::vector<std::uint8_t> plain(kFrame);
  double best = 1e9;
  bool authentic = true;
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kFrames; ++i) {
      auto nonce = nonceOf(i);
      std::uint8_t* f = out + i * (kFrame + kTag);
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
      EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
      EVP_DecryptUpdate(ctx, plain.data(), &len, f, static_cast<int>(kFrame));
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), f + kFrame);
      authentic = authentic && EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
    }
    double t = seconds(std::chrono::steady_clock::now() - start);
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!authentic) state.SkipWithError("a frame did not authenticate");
  report(state, best, limits.open);
  limits.bareOpen = static_cast<double>(kPayload) / best;
}
BENCHMARK(BM_BareOpenFrames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// What the open's output side costs alone: 256 MiB written in 64 KiB pieces
// into a new tmpfs file, the page allocation of the file included.
void BM_TmpfsWriteLimit(benchmark::State& state) {
  std::string path = "/dev/shm/zorv-bench-write";
  const char* p = payload().data();
  double best = 1e9;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto start = std::chrono::steady_clock::now();
    for (std::size_t off = 0; off < kPayload; off += kBackupFramePlaintext) {
      (void)::write(fd, p + off, kBackupFramePlaintext);
    }
    double t = seconds(std::chrono::steady_clock::now() - start);
    best = std::min(best, t);
    state.SetIterationTime(t);
    ::close(fd);
    ::unlink(path.c_str());
  }
  report(state, best, limits.open);
  limits.bareWrite = static_cast<double>(kPayload) / best;
}
BENCHMARK(BM_TmpfsWriteLimit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Seal(benchmark::State& state) {
  const auto& p = payload();
  // The sink's memory is touched once up front: first-touch page faults are
  // the machine's cost, not the container's.
  io::StringWriter sink;
  sink.out.resize(kPayload + kPayload / 1024);
  double best = 1e9;
  for (auto _ : state) {
    sink.out.clear();
    auto w = EncryptWriter(sink, kPass);  // key derivation, not timed
    auto start = std::chrono::steady_clock::now();
    (void)(*w)->write(std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
    (void)(*w)->close();
    double t = seconds(std::chrono::steady_clock::now() - start);
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  report(state, best, limits.seal);
}
BENCHMARK(BM_Seal)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Open(benchmark::State& state) {
  io::StringWriter sink;
  auto w = EncryptWriter(sink, kPass);
  (void)(*w)->write(std::span(reinterpret_cast<const std::uint8_t*>(payload().data()), payload().size()));
  (void)(*w)->close();
  auto salt = std::span(reinterpret_cast<const std::uint8_t*>(sink.out.data()) + 18, 16);
  double best = 1e9;
  for (auto _ : state) {
    auto kdfStart = std::chrono::steady_clock::now();
    (void)backupCipher(kPass, salt);  // the derivation the open repeats
    auto kdf = std::chrono::steady_clock::now() - kdfStart;
    io::BytesReader r(sink.out);
    auto start = std::chrono::steady_clock::now();
    auto f = DecryptToFileLimit(r, kPass, "/dev/shm", static_cast<std::int64_t>(kPayload));
    auto total = std::chrono::steady_clock::now() - start;
    if (!f) {
      state.SkipWithError(f.error().text().c_str());
      break;
    }
    double t = seconds(total - kdf);
    best = std::min(best, t);
    state.SetIterationTime(t);
    std::string path = f->name();
    (void)f->close();
    ::unlink(path.c_str());
  }
  report(state, best, limits.open);
  const double bps = static_cast<double>(kPayload) / best;
  if (limits.bareWrite > 0) state.counters["of_bare_write"] = bps / limits.bareWrite;
  if (limits.bareWrite > 0 && limits.bareOpen > 0) {
    state.counters["of_serial"] = bps * (1 / limits.bareWrite + 1 / limits.bareOpen);
  }
}
BENCHMARK(BM_Open)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The fsync that closes an open, on the same tmpfs file size.
void BM_OpenFinalFsync(benchmark::State& state) {
  std::string path = "/dev/shm/zorv-bench-fsync";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (std::size_t off = 0; off < kPayload; off += 1 << 20)
    (void)::write(fd, payload().data() + off, 1 << 20);
  for (auto _ : state) ::fsync(fd);
  ::close(fd);
  ::unlink(path.c_str());
}
BENCHMARK(BM_OpenFinalFsync)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zorv::database
