#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "base/fs/dir.hpp"
#include "core/installation/installation.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/bundle_builder.hpp"
#include "tests/support/test_tree.hpp"

// Extract, which ends in its Verify, of a 3,000-file, 256 MiB engineering
// tool bundle deflated by python3's zipfile, on tmpfs, beside the bare tools
// doing the same work: sha256sum of the archive, unzip into a fresh
// directory, sha256sum of every file. Target: bare time over Extract time of
// at least 0.8.
namespace zorv::installation {
namespace {

// Half random, half zeros: deflated to well under the archive bound.
constexpr const char* kMakeBundle = R"(
import hashlib, json, os, sys, zipfile
out, files, total = sys.argv[1], 3000, 256 << 20
size = total // files
names = ["zorv-studio-desktop", "zorv-studio", "ui/index.html"] + [
    "lib/%02d/part-%04d.bin" % (i % 40, i) for i in range(files - 3)]
contents = {n: os.urandom(size // 2) + bytes(size - size // 2) for n in names}
inventory = {"formatVersion": 1, "component": "studio", "version": "1.2.3",
             "files": {n: {"sha256": hashlib.sha256(c).hexdigest(), "bytes": len(c)} for n, c in contents.items()}}
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("release-inventory.json", json.dumps(inventory))
    for n, c in contents.items():
        z.writestr(n, c)
)";

constexpr const char* kBare = R"(set -e
sha256sum "$1" > /dev/null
unzip -q "$1" -d "$2"
find "$2" -type f -print0 | xargs -0 sha256sum > /dev/null
)";

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_ExtractBeside_unzip(benchmark::State& state) {
  char tmpl[] = "/dev/shm/zorv-installation-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no tmpfs directory");
    return;
  }
  const std::string dir = tmpl;
  const std::string archive = dir + "/bundle.zip";
  zorv::testing::runTool("/usr/bin/python3", {"-c", kMakeBundle, archive}, "");
  const std::string pin = zorv::testing::sha256Hex(fs::testing::slurp(archive));
  double bestExtract = 0;
  double bestBare = 0;
  int round = 0;
  for (auto _ : state) {
    std::string dest = dir + "/extract-" + std::to_string(round);
    std::string bare = dir + "/bare-" + std::to_string(round++);
    auto started = std::chrono::steady_clock::now();
    Status st = Extract(archive, pin, dest, "studio", "1.2.3");
    double extractSecs = seconds(started);
    if (!st) state.SkipWithError(st.error().text().c_str());
    started = std::chrono::steady_clock::now();
    zorv::testing::runTool("/bin/sh", {"-c", kBare, "bare", archive, bare}, "");
    double bareSecs = seconds(started);
    bestExtract = bestExtract == 0 ? extractSecs : std::min(bestExtract, extractSecs);
    bestBare = bestBare == 0 ? bareSecs : std::min(bestBare, bareSecs);
    (void)fs::removeAll(dest);
    (void)fs::removeAll(bare);
  }
  (void)fs::removeAll(dir);
  state.counters["extract_seconds"] = bestExtract;
  state.counters["bare_seconds"] = bestBare;
  state.counters["bare_over_extract"] = bestExtract > 0 ? bestBare / bestExtract : 0;
  state.SetLabel("target: bare_over_extract >= 0.8, best of each");
}
BENCHMARK(BM_ExtractBeside_unzip)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::installation
