// Validate and Digest of a catalog at its bounds: 10,000 leaves whose
// compact text comes near the 16 MiB digest limit. Beside them, in the same
// run, SHA-256 and the JSON tokenizer over the same encoded text, and
// OpenSSL's own SHA-256 speed (sha256_limit): the digest cannot beat the
// sum of an encode and a hash, and Validate should cost a small multiple of
// one tokenizer pass.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/crypto/hash.hpp"
#include "base/json/tokenizer.hpp"
#include "core/handover/catalog.hpp"
#include "tests/support/openssl_speed.hpp"

namespace zorv::handover {
namespace {

const Catalog& boundCatalog() {
  static const Catalog catalog = [] {
    Catalog c;
    c.groups.emplace();
    for (int g = 0; g < 100; ++g) {
      Group group;
      group.connection = opcua::Connection{.id = "plc-" + std::to_string(g),
                                           .endpointUrl = "opc.tcp://plc-" + std::to_string(g) + ":4840",
                                           .securityMode = "SignAndEncrypt",
                                           .securityPolicy = "Basic256Sha256",
                                           .username = "operator",
                                           .password = "secret"};
      for (int l = 0; l < 100; ++l) {
        std::string off = "\"" + std::string(1480, 'o') + "<&>\"";
        auto raw = json::RawJSON::parse(off);
        group.leaves.push_back(
            Leaf{.machineId = "machine-" + std::to_string(g),
                 .commandId = "command-" + std::to_string(l),
                 .nodeId = "ns=2;s=Line " + std::to_string(g) + ".Command " + std::to_string(l),
                 .dataType = "String",
                 .offValue = *raw});
      }
      c.groups->push_back(std::move(group));
    }
    return c;
  }();
  return catalog;
}

const std::string& encoded() {
  static const std::string text = json::encode(boundCatalog());
  return text;
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded().size()));
  state.counters["text_bytes"] = static_cast<double>(encoded().size());
  state.counters["sha256_limit"] = benchmark::Counter(zorv::testing::sha256Limit());
}

void BM_CatalogValidate(benchmark::State& state) {
  for (auto _ : state) {
    auto n = boundCatalog().Validate();
    if (!n || *n != 10000) state.SkipWithError("catalog refused");
    benchmark::DoNotOptimize(n);
  }
  report(state);
}
BENCHMARK(BM_CatalogValidate)->Unit(benchmark::kMillisecond);

void BM_CatalogDigest(benchmark::State& state) {
  for (auto _ : state) {
    auto d = boundCatalog().Digest();
    if (!d) state.SkipWithError("catalog refused");
    benchmark::DoNotOptimize(d);
  }
  report(state);
}
BENCHMARK(BM_CatalogDigest)->Unit(benchmark::kMillisecond);

void BM_Sha256OfCatalogText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(encoded()));
  report(state);
}
BENCHMARK(BM_Sha256OfCatalogText)->Unit(benchmark::kMillisecond);

void BM_TokenizeCatalogText(benchmark::State& state) {
  for (auto _ : state) {
    json::Tokenizer tok(encoded());
    json::Token t;
    while (tok.next(t)) {
    }
    if (!tok.atEnd()) state.SkipWithError("tokenizer error");
  }
  report(state);
}
BENCHMARK(BM_TokenizeCatalogText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::handover
