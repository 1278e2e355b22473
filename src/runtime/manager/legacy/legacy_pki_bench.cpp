/*
 * Benchmarks one full LoadLegacyNodePKI over a gateway tree filled to the trust bounds. Two
 * machine baselines run beside it: OpenSSL's SHA-256 rate and tokenizing 16 MiB of JSON lines. The
 * tree is built once and shared by every iteration. Each load is timed by hand, the best of ten is
 * reported, and the run is marked skipped if a load fails or its counts are wrong.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/json/tokenizer.hpp"
#include "runtime/manager/legacy/legacy_pki.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/openssl_speed.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/x509_identity.hpp"

// The unmanaged journal read and every stop check load the gateway's PKI
// again: the figure that matters is one whole load at the trust bounds, set
// beside what the machine hashes and tokenizes in the same run.
namespace zorv::manager {
namespace {

using zorv::testing::X509Maker;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A gateway tree with its client identity and 512 distinct certificates in
// each trust directory, 16 to a file (the listing bound is per directory).
struct Gateway {
  // /dev/shm is memory-backed on Linux, so the timed reads do not touch a disk.
  fs::testing::TestTree tree{"/dev/shm"};
  std::string root = tree / "pki";

  Gateway() {
    X509Maker maker;
    std::string key = maker.key(X509Maker::rsaKey(2048));
    std::string client =
        maker.certificate(key, {.altNames = {"URI:urn:plant:client"}, .extendedKeyUsage = "clientAuth"});
    for (const char* dir : {"own/certs", "own/private", "trusted/certs", "issuers/certs"}) {
      std::filesystem::create_directories(root + "/" + dir);
    }
    fs::testing::writeFile(root + "/own/certs/client_certificate.pem", maker.pem(client));
    fs::testing::writeFile(root + "/own/private/private_key.pem", X509Maker::pkcs8Pem(key));
    // Writes 1024 self-signed EC certificates, each with its own name and serial, so every
    // fingerprint differs. The first 512 go to trusted and the rest to issuers. Each lands in file
    // n % 512 // 16; for example, n = 530 goes to issuers/certs/bulk-01.der. That gives 32 files
    // of 16 certificates per directory, within the listing bound.
    zorv::testing::runPython(
        "import datetime, os, sys\n"
        "from cryptography import x509\n"
        "from cryptography.x509.oid import NameOID\n"
        "from cryptography.hazmat.primitives import hashes, serialization\n"
        "from cryptography.hazmat.primitives.asymmetric import ec\n"
        "root = sys.stdin.read()\n"
        "key = ec.generate_private_key(ec.SECP256R1())\n"
        "now = datetime.datetime(2026, 1, 1)\n"
        "for n in range(1024):\n"
        "    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'ca-%d' % n)])\n"
        "    c = (x509.CertificateBuilder().subject_name(name).issuer_name(name)\n"
        "         .public_key(key.public_key()).serial_number(n + 1)\n"
        "         .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))\n"
        "         .sign(key, hashes.SHA256()))\n"
        "    d = 'trusted/certs' if n < 512 else 'issuers/certs'\n"
        "    with open(os.path.join(root, d, 'bulk-%02d.der' % (n % 512 // 16)), 'ab') as f:\n"
        "        f.write(c.public_bytes(serialization.Encoding.DER))\n",
        root);
  }
};

void BM_OpenSSLSha256(benchmark::State& state) {
  // A single iteration. The figure that matters is the counter below, not the loop time.
  for (auto _ : state) benchmark::DoNotOptimize(zorv::testing::sha256Limit());
  state.counters["bytes_per_second"] = zorv::testing::sha256Limit();
  state.SetLabel("openssl speed -evp sha256, 64 KiB blocks, best of 3");
}
BENCHMARK(BM_OpenSSLSha256)->Iterations(1)->Unit(benchmark::kSecond);

// 16 MiB of JSON lines of database rows.
void BM_TokenizeJsonLines(benchmark::State& state) {
  std::string lines;
  // Appends rows until the text reaches 16u << 20 = 16,777,216 bytes. The last row can push it
  // slightly past that.
  for (int i = 0; lines.size() < (16u << 20); ++i) {
    lines += fmt::format(
        R"({{"table":"accounts","row":{{"id":{},"name":"user {}","active":{},"tags":["a","b"]}}}})", i, i,
        i % 2 == 0 ? "true" : "false");
    lines += '\n';
  }
  std::size_t tokens = 0;
  for (auto _ : state) {
    json::Tokenizer tok(lines);
    json::Token t;
    while (tok.next(t)) ++tokens;
    // A tokenizer that stops before the end of the text counts as an error, not as a shorter run.
    if (!tok.atEnd()) state.SkipWithError("tokenizer error");
  }
  benchmark::DoNotOptimize(tokens);
  // Throughput is the whole text once per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_TokenizeJsonLines)->Unit(benchmark::kMillisecond);

void BM_LoadLegacyNodePKI(benchmark::State& state) {
  // Static, so the slow tree generation runs once for all iterations.
  static const Gateway gateway;
  double best = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto pki = LoadLegacyNodePKI(gateway.root);
    double t = seconds(std::chrono::steady_clock::now() - start);
    if (!pki) {
      state.SkipWithError(pki.error().text().c_str());
      break;
    }
    // Matches the 512 certificates the script puts in each directory.
    if (pki->Receipt().trustedCount != 512 || pki->Receipt().issuerCount != 512) state.SkipWithError("count");
    best = std::min(best, t);
    // Only the load itself is timed, because UseManualTime is set below.
    state.SetIterationTime(t);
  }
  state.counters["best_milliseconds_per_call"] = best * 1e3;
}
BENCHMARK(BM_LoadLegacyNodePKI)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace zorv::manager
