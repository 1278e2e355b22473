/*
 * Validates a compiled presentation manifest against the expected identity. The header is checked
 * first, then every artifact is indexed into a Graph by path and counted by role under fixed
 * limits. The role counts decide which renderer checks run and which artifacts are refused as
 * undeclared. The dependency check and the recomputed engine and content identities come last.
 * NativeProtocol picks the protocol of the declared native renderer.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/text/paths.hpp"
#include "core/presentation/graph.hpp"
#include "core/presentation/manifest.hpp"
#include "base/text/unicode.hpp"
#include "core/wirepatterns/patterns.hpp"

namespace zorv::presentation {
namespace {

// Bounds: at most 8192 artifacts, 1024 dependencies each, 512 MiB per artifact and 2 GiB for the
// whole release.
constexpr std::size_t kMaxArtifacts = 8192;
constexpr std::size_t kMaxDependencies = 1024;
constexpr std::int64_t kMaxArtifactBytes = 512LL << 20;
constexpr std::int64_t kMaxReleaseBytes = 2LL << 30;

constexpr std::array<std::string_view, 4> kPlatforms = {"linux-amd64", "linux-arm64", "linux-arm",
                                                        "windows-amd64"};
constexpr std::array<std::string_view, 14> kRoles = {
    role::backend,      role::nativeEngine,   role::nativeLauncher,   role::nativeLibrary,
    role::nativeModule, role::nativeMetadata, role::nativeExecutable, role::webEngine,
    role::webPage,      role::webEntry,       role::webviewHost,      role::webviewLibrary,
    role::media,        role::license};

template <std::size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

Status checkHeader(const Manifest& m, const Identity& expected) {
  if (m.formatVersion != 1 || m.feature != "compiled-presentation-v1" || m.identity != expected ||
      !wirepatterns::identifierPattern.matches(m.identity.projectId) || !wirepatterns::identifierPattern.matches(m.identity.profileId)) {
    return fail("compiled presentation identity/version mismatch");
  }
  if (!wirepatterns::identifierPattern.matches(m.signingKeyId) || !oneOf(m.platform, kPlatforms) || !wirepatterns::sha256Pattern.matches(m.controlContractId) ||
      !wirepatterns::sha256Pattern.matches(m.compilerDigest)) {
    return fail("compiled presentation platform/control/compiler identity required");
  }
  if (m.artifacts.empty() || m.artifacts.size() > kMaxArtifacts ||
      (!m.native && !m.windowsNative && !m.web)) {
    return fail("compiled presentation artifacts/renderers required");
  }
  return ok();
}

Result<Graph> indexArtifacts(const Manifest& m) {
  Graph g;
  std::set<std::string> lowerSeen;
  std::map<std::string_view, std::int64_t> sizeBySha;
  std::int64_t total = 0;
  for (const Artifact& a : m.artifacts) {
    // Paths are compared after ASCII lowering, so web/x.js and Web/X.js count as duplicates.
    if (!SafePath(a.path) || !lowerSeen.insert(text::asciiLower(a.path)).second || !wirepatterns::sha256Pattern.matches(a.sha256) ||
        a.bytes < 1 || a.bytes > kMaxArtifactBytes || a.dependencies.size() > kMaxDependencies) {
      return fail("unsafe, duplicate or oversized compiled artifact");
    }
    if (!oneOf(a.role, kRoles)) return fail("unknown compiled artifact role");
    // Several artifacts may share one digest, but all must give it the same size; the keys are
    // views of strings in m, which outlives the map.
    auto [it, fresh] = sizeBySha.emplace(a.sha256, a.bytes);
    if (!fresh && it->second != a.bytes) return fail("content-addressed object has conflicting size");
    // Shared content still counts once per artifact; with each size at most 512 MiB and at most
    // 8192 artifacts, the sum cannot overflow.
    total += a.bytes;
    if (total > kMaxReleaseBytes) return fail("compiled presentation release exceeds byte limit");
    // The graph holds pointers into m.artifacts, so it must not outlive the manifest.
    g.byPath.emplace(a.path, &a);
    ++g.roleCount[a.role];
  }
  return g;
}

}  // namespace

Status Manifest::Validate(const Identity& expected) const {
  ZORV_TRY(checkHeader(*this, expected));
  Graph g = ZORV_TRY(indexArtifacts(*this));
  if (g.count(role::backend) != 1) return fail("exactly one compiled backend required");
  // A Windows native renderer brings its own graph check; without one, a native executable is
  // undeclared, and the windows-amd64 platform gets the Web graph check instead.
  if (windowsNative) {
    ZORV_TRY(checkWindowsNativeGraph(*this, g));
  } else if (g.count(role::nativeExecutable) > 0) {
    return fail("undeclared Windows native executable");
  } else if (platform == "windows-amd64") {
    ZORV_TRY(checkWindowsWebGraph(*this, g));
  }
  if (native) {
    ZORV_TRY(checkNativeRenderer(*native, g));
  } else if (g.count(role::nativeModule) + g.count(role::nativeEngine) + g.count(role::nativeLauncher) +
                 g.count(role::nativeLibrary) + g.count(role::nativeMetadata) >
             0) {
    return fail("undeclared native artifacts");
  }
  if (web) {
    ZORV_TRY(checkWebRenderer(*web, g));
  } else if (g.count(role::webEngine) + g.count(role::webPage) + g.count(role::webEntry) +
                 g.count(role::webviewHost) + g.count(role::webviewLibrary) >
             0) {
    return fail("undeclared Web artifacts");
  }
  ZORV_TRY(checkDependencies(*this, g));
  // The stored identities must equal those recomputed from the manifest, so any change after
  // sealing is refused.
  if (EngineIdentity() != engineId || ContentIdentity() != presentationId) {
    return fail("compiled engine/presentation content identity mismatch");
  }
  return ok();
}

std::int64_t Manifest::NativeProtocol() const {
  // The Windows native renderer wins when both are declared; with neither, the protocol is 0.
  if (windowsNative) return windowsNative->protocol;
  if (native) return native->protocol;
  return 0;
}

}  // namespace zorv::presentation
