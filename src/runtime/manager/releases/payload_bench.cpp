// The package reader and the managed extraction on tmpfs, each beside the
// machine's own limit measured in the same run: OpenSSL's SHA-256 for the
// reader, and for the extraction the sum of SHA-256 over the compressed
// payload, `gzip -dc` of it and SHA-256 over the decompressed bytes. The
// extraction also reports its peak resident size, measured in a child for a
// small and the full payload: it must not grow with the payload.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/crypto/signature.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/process/process.hpp"
#include "runtime/manager/releases/package.hpp"
#include "runtime/manager/releases/payload.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/openssl_speed.hpp"
#include "tests/support/payload_builder.hpp"

namespace zorv::manager {
namespace {

using Clock = std::chrono::steady_clock;

// Owns a fresh directory under /dev/shm, so every byte the benchmarks write stays in memory; the
// destructor removes the whole tree. When mkdtemp fails, path_ stays empty and the destructor
// removes nothing.
class ShmDir {
 public:
  ShmDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable string
    // and not a literal.
    std::string tmpl = "/dev/shm/zorv-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Not copyable: two copies would both remove the same tree.
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  // Joins a relative name under the directory; dir / "" yields the directory with a trailing
  // slash, as passed to VerifyPackage below.
  [[nodiscard]] std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

std::string sha256Hex(std::string_view s) { return encoding::hexEncode(crypto::sha256(s)); }

// Runs a script under /bin/sh -c with a ten-minute limit and a PATH of /usr/bin and /bin only;
// stdout and stderr are each capped at 1 MiB. A failure carries the captured stderr in its error;
// on success the result is stdout.
Result<std::string> runShell(const std::string& script) {
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::minutes(10));
  process::RunOptions opts({1 << 20, Error::msg("output too long")},
                           {1 << 20, Error::msg("stderr too long")});
  auto r =
      process::run(ctx, {.program = "/bin/sh", .args = {"-c", script}, .env = {"PATH=/usr/bin:/bin"}}, opts);
  if (!r.status) return fail(r.status.error().wrap(r.errorOutput));
  return r.output;
}

// Signs manifests with a key generated per instance and offers its public half as the trusted-key
// map the package code takes, under the id bench-key that the manifests name.
struct Signer {
  crypto::Ed25519KeyPair key = crypto::ed25519Generate().value_or(crypto::Ed25519KeyPair{});
  std::map<std::string, std::string> trusted() const {
    // The fixed prefix bytes followed by the raw public key are base64-encoded and wrapped in PEM
    // armour.
    std::vector<std::uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    der.insert(der.end(), key.publicKey.begin(), key.publicKey.end());
    return {{"bench-key",
             "-----BEGIN PUBLIC KEY-----\n" + encoding::base64Encode(der) + "\n-----END PUBLIC KEY-----\n"}};
  }
  // Returns the raw signature bytes as a string, or an empty string when signing fails.
  std::string sign(const std::string& raw) const {
    auto sig = crypto::ed25519Sign(key.seed, encoding::bytesOf(raw));
    return sig ? std::string(sig->begin(), sig->end()) : std::string();
  }
};

// The work an artifact needs at the least, straight on the calls: its bytes
// produced, hashed and written to a new tmpfs file; MB/s.
double barePipeline(const std::string& path, std::uint64_t size) {
  // O_EXCL makes the open fail if the file already exists; any open failure returns 0 MB/s.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::string chunk(256 * 1024, '\0');
  crypto::Sha256 h;
  auto t0 = Clock::now();
  // Steps in whole 256 KiB chunks: 1 GiB takes 4,096 of them.
  for (std::uint64_t done = 0; done < size; done += chunk.size()) {
    // Refilling each chunk puts the cost of producing the bytes into the measure.
    std::memset(chunk.data(), 'z', chunk.size());
    h.update(chunk);
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
  }
  ::fsync(fd);
  ::close(fd);
  // Keeps the digest from being optimised away.
  benchmark::DoNotOptimize(h.finish());
  // The clock covers fill, hash, write, fsync and close, but not the unlink.
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::unlink(path.c_str());
  // Bytes per second over 1e6: 2^30 bytes in 0.5 s gives about 2147 MB/s.
  return static_cast<double>(size) / seconds / 1e6;
}

// One plain-tar package with a 1 GiB artifact, streamed from memory.
void BM_VerifyPackage1GiB(benchmark::State& state) {
  constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
  Signer signer;
  Manifest m = testing::managedManifest("bench-key");
  m.payloadReportSha256 = std::string(64, 'a');
  crypto::Sha256 h;
  std::string block(1 << 20, 'z');
  // Hashes the same 1 GiB of 'z' that the reader will stream, as 1,024 blocks of 1 MiB, so the
  // manifest's hash for the artifact matches it.
  for (std::uint64_t i = 0; i < kSize / block.size(); ++i) h.update(block);
  m.hashes = {{"runtime-dist.tar.gz", encoding::hexEncode(h.finish())}};
  std::string raw = json::encode(m);
  // A USTAR tar holding only the manifest and its signature; the artifact is appended by hand
  // below, so 1 GiB never sits in memory.
  std::string head = zorv::testing::pythonTar(
      {{.name = "manifest.json", .content = raw}, {.name = "manifest.sig", .content = signer.sign(raw)}},
      zorv::testing::TarFormat::Ustar);
  // Up to the end of the signature entry: the end marker comes last.
  head.resize(head.find(std::string(1024, '\0'), 1024));
  // The zero run found can start inside the signature's padding; rounding up to a multiple of 512
  // keeps that padding and lands where the end marker began.
  head.resize((head.size() + 511) / 512 * 512);
  // The artifact's header alone; its content needs no padding, since 2^30 is a multiple of 512.
  std::string header =
      zorv::testing::pythonTarHeader("runtime-dist.tar.gz", kSize, zorv::testing::TarFormat::Ustar);
  ShmDir dir;
  // OpenSSL's own SHA-256 figure, in MB/s like the rest of this bench.
  const double reference = zorv::testing::opensslSpeed("-evp sha256", "sha256", 1) / 1e6;
  const double bare = barePipeline(dir / "bare", kSize);
  double seconds = 0;
  for (auto _ : state) {
    // Rebuilt each iteration so every run streams from the start: head, artifact header, 1 GiB of
    // 'z', then two zero blocks as the end marker.
    zorv::testing::SegmentReader in({{.bytes = head},
                                     {.bytes = header},
                                     {.repeat = kSize, .fill = 'z'},
                                     {.bytes = std::string(1024, '\0')}});
    auto t0 = Clock::now();
    auto v = VerifyPackage(Context::background(), in, dir / "", signer.trusted(), "plant-7", "line.a");
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!v) {
      state.SkipWithError(v.error().text().c_str());
      break;
    }
    // Removes the package directory the verifier made, so the next iteration starts from an empty
    // tmpfs directory.
    std::filesystem::remove_all(v->directory);
  }
  // Rate over all iterations: two runs of 1 GiB in 1.6 s in total give 2^31 / 1.6 / 1e6, about
  // 1342 MB/s.
  const double ours = static_cast<double>(kSize) * static_cast<double>(state.iterations()) / seconds / 1e6;
  state.counters["ours_MBps"] = ours;
  state.counters["openssl_sha256_MBps"] = reference;
  // Percent of OpenSSL's hash rate; 0 when the reference is not positive.
  state.counters["ratio_pct"] = reference > 0 ? ours / reference * 100 : 0;
  state.counters["bare_fill_hash_write_MBps"] = bare;
}

// A payload of `files` files of `size` bytes under lib/ beside the required
// ones, laid out by GNU tar and gzip; returns the verified package.
struct Payload {
  // Owns the tmpfs tree; the package's cache directory and tarPath lie inside it, so they go with
  // the Payload.
  ShmDir dir;
  VerifiedPackage package;
  // The uncompressed tar, kept for the reference timing.
  std::string tarPath;
};

// Writes the files, packs them with tar and gzip through runShell, then signs a manifest carrying
// the gzip's digest and the report's digest into p.package; false when the shell step fails.
bool makePayload(Payload& p, const Signer& signer, int files, std::size_t size) {
  Manifest m = testing::managedManifest("bench-key");
  std::string src = p.dir / "src";
  std::vector<zorv::testing::TarEntry> listed = testing::requiredPayloadFiles(m);
  std::filesystem::create_directories(src + "/bin");
  std::filesystem::create_directories(src + "/web");
  std::filesystem::create_directories(src + "/lib");
  for (const auto& f : listed) std::ofstream(src + "/" + f.name, std::ios::binary) << f.content;
  // Half-compressible: random hex digits in lines.
  std::uint64_t x = 88172645463325252ULL;
  std::vector<zorv::testing::TarEntry> report = listed;
  std::string content(size, '\n');
  // Indices continue after the required files, so `files` counts them too: files = 512 gives 512
  // payload files before the report.
  for (int i = static_cast<int>(listed.size()); i < files; ++i) {
    for (std::size_t j = 0; j < size; ++j) {
      // Each 64th byte keeps the newline from the initial fill, giving lines of 63 hex digits.
      if (j % 64 == 63) continue;
      // One shift-and-xor step per byte, whose low four bits pick the digit; the state carries
      // over, so every file differs though the buffer is reused.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      content[j] = "0123456789abcdef"[x & 15];
    }
    std::string name = fmt::format("lib/f{:04}", i);
    std::ofstream(src + "/" + name, std::ios::binary) << content;
    report.push_back({.name = name, .content = content});
  }
  // The report lists the required and generated files but not itself.
  std::string reportBytes = json::encode(testing::buildReportFor(m, report));
  std::ofstream(src + "/build-report.json", std::ios::binary) << reportBytes;
  p.tarPath = p.dir / "payload.tar";
  std::string cache = p.dir / "cache";
  std::filesystem::create_directories(cache);
  // A sorted list, owner and group 0, mtime 0 and gzip -n make the archive bytes depend only on
  // the files.
  auto made = runShell(fmt::format(
      "cd {} && find . -type f | sed 's|^./||' | sort > ../list && tar --create --file={} --owner=0 "
      "--group=0 --mtime=@0 --format=ustar --no-recursion --files-from=../list && gzip -n -c {} > "
      "{}/runtime-dist.tar.gz",
      src, p.tarPath, p.tarPath, cache));
  if (!made) return false;
  // The sources go once packed, leaving only the tar and the gzip on tmpfs.
  std::filesystem::remove_all(src);
  std::ifstream in(cache + "/runtime-dist.tar.gz", std::ios::binary);
  crypto::Sha256 h;
  std::vector<char> buf(1 << 20);
  // Reads in 1 MiB blocks; the gcount test also hashes the final short read that sets failbit.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  m.payloadReportSha256 = sha256Hex(reportBytes);
  m.hashes = {{"runtime-dist.tar.gz", encoding::hexEncode(h.finish())}};
  std::string raw = json::encode(m);
  // Shaped as VerifyPackage leaves a package: the payload in cache beside the exact signed bytes.
  p.package = {.manifest = m, .directory = cache, .rawManifest = raw, .signature = signer.sign(raw)};
  return true;
}

// Wall time of f, or 0 when f reports failure, so a failed step adds nothing to a sum.
double secondsOf(const std::function<bool()>& f) {
  auto t0 = Clock::now();
  bool good = f();
  return good ? std::chrono::duration<double>(Clock::now() - t0).count() : 0;
}

double sha256File(const std::string& path) {
  return secondsOf([&] {
    auto f = fs::open(path, O_RDONLY);
    if (!f) return false;
    io::FdReader r(f->fd(), path);
    return crypto::sha256Reader(r).has_value();
  });
}

// The peak resident size of one extraction, in a child of its own.
long peakKiB(const Payload& p, const Signer& signer, const std::string& root) {
  // The child runs only the extraction and exits with 0 on success, 1 on failure.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto r =
        ExtractManagedRelease(Context::background(), p.package, root, signer.trusted(), "plant-7", "line.a");
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  // -1 when fork or wait fails or the child did not exit with 0; otherwise ru_maxrss, in KiB on
  // Linux.
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

void BM_ExtractManagedRelease512MiB(benchmark::State& state) {
  Signer signer;
  Payload small;
  Payload full;
  // 4,095 files with the report: the whole payload under 512 MiB.
  if (!makePayload(small, signer, 512, 130900) || !makePayload(full, signer, 4095, 130900)) {
    state.SkipWithError("payload not made");
    return;
  }
  const std::string gz = full.package.directory + "/runtime-dist.tar.gz";
  // The machine's limit for the same work: hash the gzip, decompress it, hash the tar.
  const double reference =
      sha256File(gz) +
      secondsOf([&] { return runShell(fmt::format("gzip -dc {} > /dev/null", gz)).has_value(); }) +
      sha256File(full.tarPath);
  ShmDir releases;
  std::filesystem::create_directories(releases / "r");
  const std::string root = releases / "r";
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = ExtractManagedRelease(Context::background(), full.package, root, signer.trusted(), "plant-7",
                                   "line.a");
    // Only the extraction is timed.
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    // Removes the published release, since an existing destination is refused and the next
    // iteration publishes the same name.
    std::filesystem::remove_all(root + "/" + r->name);
  }
  // Mean seconds per extraction; the ratio is inverted from the reader's because these are times:
  // a 3 s reference against 4 s gives 75%.
  const double ours = seconds / static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours;
  state.counters["reference_s"] = reference;
  state.counters["ratio_pct"] = ours > 0 ? reference / ours * 100 : 0;
  state.counters["peak_KiB_64MiB"] = static_cast<double>(peakKiB(small, signer, root));
  // Clears the small run's release before the full run.
  for (const auto& e : std::filesystem::directory_iterator(root)) std::filesystem::remove_all(e.path());
  state.counters["peak_KiB_512MiB"] = static_cast<double>(peakKiB(full, signer, root));
}

// Two fixed iterations each, timed in wall-clock milliseconds.
BENCHMARK(BM_VerifyPackage1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ExtractManagedRelease512MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace zorv::manager
