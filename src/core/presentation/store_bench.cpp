#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/fs/dir.hpp"
#include "base/io/reader.hpp"
#include "base/process/process.hpp"
#include "core/presentation/delta_fixture.hpp"
#include "core/presentation/store.hpp"
#include "core/presentation/store_files.hpp"
#include "core/presentation/zstd_frame.hpp"
#include "tests/support/openssl_speed.hpp"

// Objects live on tmpfs so that the figures are the store's own work: hashing,
// copying and the system calls, not a disk.
namespace zorv::presentation {
namespace {

using namespace std::string_literals;

constexpr std::size_t kObjectBytes = 64 << 20;
constexpr int kObjects = 16;  // 1 GiB
constexpr std::int64_t kTotal = static_cast<std::int64_t>(kObjectBytes) * kObjects;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Made on first use; removed at exit by `cleanup`, which is constructed after
// it and therefore destroyed before it.
std::string benchRoot;

struct Cleanup {
  ~Cleanup() {
    if (!benchRoot.empty()) (void)fs::removeAll(benchRoot);
  }
} cleanup;

const std::string& benchDir() {
  if (benchRoot.empty()) {
    char tmpl[] = "/dev/shm/zorv-presentation-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) benchRoot = tmpl;
  }
  return benchRoot;
}

const std::vector<std::string>& contents() {
  static const std::vector<std::string> c = [] {
    std::vector<std::string> out(kObjects);
    for (int i = 0; i < kObjects; ++i) out[i] = testing::noise(kObjectBytes, i + 1);
    return out;
  }();
  return c;
}

Artifact objectFor(const std::string& content);

const std::vector<Artifact>& artifacts() {
  static const std::vector<Artifact> a = [] {
    std::vector<Artifact> out;
    for (const std::string& content : contents()) out.push_back(objectFor(content));
    return out;
  }();
  return a;
}

Artifact objectFor(const std::string& content) {
  Artifact a;
  a.path = "o"s;
  a.role = "media";
  a.bytes = static_cast<std::int64_t>(content.size());
  a.sha256 = testing::hexOf(content);
  return a;
}

double shaLimit = 0;
double putBest = 0;  // BM_Put's best, set when it has run

void BM_OpenSSLSha256(benchmark::State& state) {
  for (auto _ : state) shaLimit = zorv::testing::opensslSpeed("-evp sha256", "sha256");
  state.counters["bytes_per_second"] = shaLimit;
  state.SetLabel("openssl speed -evp sha256, 64 KiB blocks, best of 3");
}
BENCHMARK(BM_OpenSSLSha256)->Iterations(1)->Unit(benchmark::kSecond);

Store freshStore(const std::string& name) {
  std::string root = benchDir() + "/" + name;
  (void)fs::removeAll(root);
  return NewStore(root, 4LL << 30).value();
}

// Put of 1 GiB: every byte is hashed while received and again after
// publication, so the reference is half the SHA-256 limit.
void BM_Put(benchmark::State& state) {
  const auto& c = contents();
  const auto& a = artifacts();
  double best = 1e9;
  for (auto _ : state) {
    Store s = freshStore("put");
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kObjects; ++i) {
      io::BytesReader r(c[i]);
      if (!s.Put(Context::background(), &r, a[i]).value_or(false)) state.SkipWithError("put failed");
    }
    double t = seconds(std::chrono::steady_clock::now() - start);
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  double bps = static_cast<double>(kTotal) / best;
  putBest = bps;
  state.counters["best_bytes_per_second"] = bps;
  if (shaLimit > 0) state.counters["of_half_openssl"] = bps / (shaLimit / 2);
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_Put)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Check(benchmark::State& state) {
  const auto& c = contents();
  Store s = freshStore("check");
  for (int i = 0; i < kObjects; ++i) {
    io::BytesReader r(c[i]);
    (void)s.Put(Context::background(), &r, artifacts()[i]);
  }
  double best = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const Artifact& a : artifacts()) {
      if (!s.Check(Context::background(), a)) state.SkipWithError("check failed");
    }
    double t = seconds(std::chrono::steady_clock::now() - start);
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  double bps = static_cast<double>(kTotal) / best;
  state.counters["best_bytes_per_second"] = bps;
  if (shaLimit > 0) state.counters["of_openssl"] = bps / shaLimit;
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_Check)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The machine's own floor for the same work without any store logic: the
// read(2) copy out of tmpfs costs about as much here as a quarter of the
// hashing, which puts even this bare loop near 75-80% of `openssl speed`.
double hashFile(const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  fs::File f = fs::open(path, O_RDONLY).value();
  crypto::Sha256 h;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    std::size_t n = f.read(buf).value_or(0);
    if (n == 0) break;
    h.update(std::string_view(buf.data(), n));
  }
  benchmark::DoNotOptimize(h.finish());
  return seconds(std::chrono::steady_clock::now() - start);
}

void BM_BareReadAndHash(benchmark::State& state) {
  Store s = freshStore("bare-check");
  for (int i = 0; i < kObjects; ++i) {
    io::BytesReader r(contents()[i]);
    (void)s.Put(Context::background(), &r, artifacts()[i]);
  }
  double best = 1e9;
  for (auto _ : state) {
    double t = 0;
    for (const Artifact& a : artifacts()) t += hashFile(s.object(a.sha256).value());
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  double bps = static_cast<double>(kTotal) / best;
  state.counters["best_bytes_per_second"] = bps;
  if (shaLimit > 0) state.counters["of_openssl"] = bps / shaLimit;
  state.SetLabel("read(2) and SHA-256 of each object, nothing else");
}
BENCHMARK(BM_BareReadAndHash)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Write-and-hash, fsync, then read-and-hash: Put's two passes without the
// store around them, each chunk hashed and then written in turn.
// put_of_this: BM_Put's best over this floor's; above 1 where Put's writing
// overlaps its hashing.
void BM_BareWriteHashAndReread(benchmark::State& state) {
  std::string dir = benchDir() + "/bare-put";
  double best = 1e9;
  for (auto _ : state) {
    (void)fs::removeAll(dir);
    (void)fs::mkdirAll(dir, 0700);
    double t = 0;
    for (int i = 0; i < kObjects; ++i) {
      std::string path = dir + "/" + std::to_string(i);
      auto start = std::chrono::steady_clock::now();
      fs::File f = fs::open(path, O_WRONLY | O_CREAT | O_EXCL, 0600).value();
      crypto::Sha256 h;
      std::string_view src = contents()[i];
      std::vector<char> buf(256 * 1024);
      for (std::size_t at = 0; at < src.size(); at += buf.size()) {
        std::size_t n = std::min(buf.size(), src.size() - at);
        std::memcpy(buf.data(), src.data() + at, n);
        h.update(std::string_view(buf.data(), n));
        (void)f.write(std::string_view(buf.data(), n));
      }
      benchmark::DoNotOptimize(h.finish());
      (void)f.sync();
      (void)f.close();
      t += seconds(std::chrono::steady_clock::now() - start) + hashFile(path);
    }
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  double bps = static_cast<double>(kTotal) / best;
  state.counters["best_bytes_per_second"] = bps;
  if (shaLimit > 0) state.counters["of_half_openssl"] = bps / (shaLimit / 2);
  if (putBest > 0) state.counters["put_of_this"] = putBest / bps;
  state.SetLabel("Put's passes without the store");
}
BENCHMARK(BM_BareWriteHashAndReread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

struct DeltaCase {
  std::string base;
  std::string next;
  std::string patch;
  std::string dir;
};

const DeltaCase& deltaCase() {
  static const DeltaCase d = [] {
    DeltaCase c;
    c.dir = benchDir() + "/delta";
    (void)fs::mkdirAll(c.dir, 0700);
    c.base = testing::noise(60 << 20, 7);
    c.next = testing::edited(c.base);
    c.patch = testing::zstdPatch(c.dir, c.base, c.next).value_or("");
    return c;
  }();
  return d;
}

double toolSeconds = 0;

// The tool's own decoding of the same patch against the same base, written
// to tmpfs: best wall time of three.
void BM_ZstdToolPatchDecode(benchmark::State& state) {
  const DeltaCase& d = deltaCase();
  process::Command cmd{.program = "/usr/bin/zstd",
                       .args = {"-q", "-d", "-f", "--patch-from=" + d.dir + "/base", d.dir + "/patch", "-o",
                                d.dir + "/decoded"}};
  double best = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    process::RunResult r = process::run(Context::background(), cmd,
                                        process::RunOptions({1 << 16, Error::msg("zstd output too long")}));
    double t = seconds(std::chrono::steady_clock::now() - start);
    if (!r.status) state.SkipWithError(r.output.c_str());
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  toolSeconds = best;
  state.counters["best_output_bytes_per_second"] = static_cast<double>(d.next.size()) / best;
}
BENCHMARK(BM_ZstdToolPatchDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The decoding stage of PutDelta: the base as raw dictionary and the patch
// decoded into a file, hashed on the way as PutDelta does.
void BM_DeltaDecodeStage(benchmark::State& state) {
  const DeltaCase& d = deltaCase();
  std::vector<std::uint8_t> dictionary(d.base.begin(), d.base.end());
  double best = 1e9;
  for (auto _ : state) {
    fs::File out = fs::open(d.dir + "/ours", O_WRONLY | O_CREAT | O_TRUNC, 0600).value();
    auto start = std::chrono::steady_clock::now();
    io::BytesReader patch(d.patch);
    auto decoder = ZstdReader::open(patch, dictionary).value();
    Result<Copied> c = copyHashed(Context::background(), *decoder, d.next.size() + 1, &out);
    double t = seconds(std::chrono::steady_clock::now() - start);
    if (!c || c->bytes != d.next.size()) state.SkipWithError("decode failed");
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  state.counters["best_output_bytes_per_second"] = static_cast<double>(d.next.size()) / best;
  if (toolSeconds > 0) state.counters["of_zstd_tool"] = toolSeconds / best;
}
BENCHMARK(BM_DeltaDecodeStage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole PutDelta: lock, checks of both objects, quota walk, base read and
// hashed, patch spooled and hashed, decoding, publication and verification.
void BM_PutDelta(benchmark::State& state) {
  const DeltaCase& d = deltaCase();
  BinaryDelta delta = testing::describe(d.base, d.next, d.patch);
  double best = 1e9;
  for (auto _ : state) {
    Store s = freshStore("delta-store");
    io::BytesReader baseReader(d.base);
    (void)s.Put(Context::background(), &baseReader, objectFor(d.base));
    io::BytesReader patch(d.patch);
    auto start = std::chrono::steady_clock::now();
    Result<bool> r = s.PutDelta(Context::background(), &patch, delta);
    double t = seconds(std::chrono::steady_clock::now() - start);
    if (!r || !*r) state.SkipWithError("put delta failed");
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  state.counters["best_output_bytes_per_second"] = static_cast<double>(d.next.size()) / best;
  if (toolSeconds > 0) state.counters["of_zstd_tool"] = toolSeconds / best;
}
BENCHMARK(BM_PutDelta)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A collection's store: 1 GiB pinned in 1,024 objects of 1 MiB, beside
// 100,000 small objects too young to be touched. Written straight into
// objects/, as Put would leave them, to keep the set-up short.
constexpr int kPinnedObjects = 1024;
constexpr int kSmallObjects = 100000;

const Store& collectionStore(std::vector<Artifact>& pins) {
  static std::vector<Artifact> pinned;
  static const Store store = [] {
    Store s = freshStore("collect");
    auto place = [&](const std::string& content) {
      Artifact a = objectFor(content);
      fs::File f = fs::open(s.root + "/objects/" + a.sha256, O_WRONLY | O_CREAT | O_EXCL, 0444).value();
      (void)f.write(content);
      return a;
    };
    const std::string& big = contents()[0];
    for (int i = 0; i < kPinnedObjects; ++i) {
      std::string chunk = big.substr(static_cast<std::size_t>(i % 48) << 20, std::size_t{1} << 20);
      std::memcpy(chunk.data(), &i, sizeof i);
      pinned.push_back(place(chunk));
    }
    for (int i = 0; i < kSmallObjects; ++i) (void)place("small object " + std::to_string(i));
    return s;
  }();
  pins = pinned;
  return store;
}

time::Instant wallNow() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return time::Instant::fromUnix(0, ns.count());
}

// Every pinned byte is hashed once; the reference is the SHA-256 limit.
void BM_CollectPinned(benchmark::State& state) {
  std::vector<Artifact> pins;
  const Store& s = collectionStore(pins);
  double best = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    CollectResult r = s.Collect(Context::background(), pins, wallNow(), false);
    double t = seconds(std::chrono::steady_clock::now() - start);
    if (!r.status) state.SkipWithError(r.status.error().text().c_str());
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  const double bps = static_cast<double>(kPinnedObjects) * (1 << 20) / best;
  state.counters["best_hashed_bytes_per_second"] = bps;
  if (shaLimit > 0) state.counters["of_openssl"] = bps / shaLimit;
}
BENCHMARK(BM_CollectPinned)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Nothing pinned and nothing old: the walk alone.
void BM_CollectWalk(benchmark::State& state) {
  std::vector<Artifact> pins;
  const Store& s = collectionStore(pins);
  double best = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    CollectResult r = s.Collect(Context::background(), {}, wallNow(), false);
    double t = seconds(std::chrono::steady_clock::now() - start);
    if (!r.status) state.SkipWithError(r.status.error().text().c_str());
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  state.counters["best_ns_per_entry"] = best * 1e9 / (kPinnedObjects + kSmallObjects + 3);
}
BENCHMARK(BM_CollectWalk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zorv::presentation
