#pragma once

// Test-only, for benchmarks: compiled releases of gigabytes. The graph
// carries media artifacts whose content is made again whenever it is needed,
// so that the bytes are never all held in memory; the objects go into the
// store, and the release is promoted from a payload assembled out of it, as
// "stage" makes one.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/io/reader.hpp"
#include "core/presentation/delta_fixture.hpp"
#include "core/presentation/manifest_fixture.hpp"
#include "core/presentation/store.hpp"
#include "runtime/manager/compiled/compiled_release.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/releases/package.hpp"
#include "tests/support/compiled_promotion.hpp"

namespace zorv::manager::testing {

// `count` media files of `bytes` each, distinct from those of another seed
// range.
struct BenchMedia {
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::uint64_t seed = 1;

  [[nodiscard]] std::string content(std::size_t i) const {
    return presentation::testing::noise(bytes, seed + i);
  }
  [[nodiscard]] static bool holds(const presentation::Artifact& a) {
    return a.path.starts_with("web/media/");
  }
};

// The builder's web release with the media added to its graph.
inline CompiledReleaseSpec benchReleaseSpec(const BenchMedia& media) {
  CompiledReleaseSpec spec;
  spec.editGraph = [media](presentation::Manifest& g) {
    for (std::size_t i = 0; i < media.count; ++i) {
      const std::string content = media.content(i);
      presentation::Artifact a =
          presentation::testing::artifact(fmt::format("web/media/{}.bin", i), presentation::role::media);
      a.bytes = static_cast<std::int64_t>(content.size());
      a.sha256 = presentation::testing::hexOf(content);
      g.artifacts.push_back(a);
    }
  };
  return spec;
}

// Every artifact of the staged release, put into the store.
inline Status putBenchObjects(const presentation::Store& store, const CompiledStaging& staging,
                              const BenchMedia& media) {
  std::size_t next = 0;
  for (const presentation::Artifact& a : staging.built.graph.artifacts) {
    const std::string content = BenchMedia::holds(a) ? media.content(next++) : staging.built.files.at(a.path);
    io::BytesReader reader(content);
    if (auto put = store.Put(Context::background(), &reader, a); !put) return fail(put.error());
  }
  return ok();
}

// A private workspace beside the releases, and the payload assembled in it.
struct BenchWorkspace {
  std::string workspace;
  std::string payload;
};
inline Result<BenchWorkspace> assembleBenchPayload(const Manager& manager, const presentation::Store& store,
                                                   const presentation::Manifest& graph) {
  BenchWorkspace out;
  out.workspace = ZORV_TRY(createPrivateDirectory(manager.config.releaseRoot, ".compiled-payload-"));
  auto payload = store.assemble(Context::background(), out.workspace, true, graph);
  if (!payload) {
    removeCompiledWorkspace(out.workspace);
    return fail(payload.error());
  }
  out.payload = *payload;
  return out;
}

// Assembled and promoted; the workspace removed either way.
inline Result<Release> promoteBenchRelease(const Manager& manager, const presentation::Store& store,
                                           const CompiledStaging& staging) {
  const BenchWorkspace staged = ZORV_TRY(assembleBenchPayload(manager, store, staging.built.graph));
  auto release = promoteCompiled(Context::background(), manager, staged.payload, staging.transfer,
                                 staging.built.release.manifest, staging.built.graph);
  removeCompiledWorkspace(staged.workspace);
  return release;
}

}  // namespace zorv::manager::testing
