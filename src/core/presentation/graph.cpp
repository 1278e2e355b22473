/*
 * Applies the whole-manifest rules over a Graph index of its artifacts: the closed file sets of
 * the Windows native and Windows Web payloads, the identities, ABI and paths of the native and Web
 * renderers, and the shape of the dependency graph. Graph only answers lookups by exact path and
 * counts per role, and every check reads it without changing it. Each check returns ok() or a
 * fixed failure message, checking the overall shape before any per-artifact scan.
 * checkDependencies requires every dependency to name a known artifact, allows no cycle and no
 * repeated dependency within one artifact.
 */
#include "core/presentation/graph.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/text/paths.hpp"
#include "base/text/unicode.hpp"
#include "core/wirepatterns/patterns.hpp"

namespace zorv::presentation {
namespace {

// 128 MiB cap on the declared size of the Windows native executable.
constexpr std::int64_t kMaxWindowsExecutableBytes = 128LL << 20;
constexpr std::size_t kMaxNativeLibraries = 32;

constexpr std::string_view kWindowsBackend = "bin/zorv-runtime.exe";
constexpr std::string_view kWindowsExecutable = "bin/zorv-hmi.exe";
constexpr std::string_view kWindowsWebHost = "bin/zorv-webview.exe";
constexpr std::string_view kWindowsWebLoader = "bin/WebView2Loader.dll";
constexpr std::string_view kWindowsWebEntry = "web/index.html";

// The extension of the last path element, lower-cased: "" without a dot.
std::string extension(std::string_view path) {
  // Searches only the last path element, so "lib.d/run" gives "" and "bin/App.EXE" gives ".exe"
  // with the dot kept.
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : text::asciiLower(last.substr(dot));
}

bool executableExtension(std::string_view path) {
  std::string ext = extension(path);
  // Compares the lower-cased suffix, so "Tool.DLL" counts as executable too.
  return ext == ".exe" || ext == ".dll" || ext == ".so";
}

bool isOneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// m.windowsNative is dereferenced without a check, so callers must pass only manifests that carry
// it.
bool windowsNativeShape(const Manifest& m, const Graph& g) {
  const Artifact* exe = g.at(kWindowsExecutable);
  // Requires exactly one native executable at its fixed path, within the size cap and without
  // dependencies, a backend at its fixed path, no WebView host or library, and, when a Web section
  // exists, its entry at web/index.html with no host.
  return m.platform == "windows-amd64" && !m.native && m.windowsNative->protocol == 34 &&
         g.hasRoleAt(kWindowsBackend, role::backend) && exe != nullptr &&
         exe->role == role::nativeExecutable && g.count(role::nativeExecutable) == 1 &&
         exe->bytes <= kMaxWindowsExecutableBytes && exe->dependencies.empty() &&
         g.count(role::webviewHost) == 0 && g.count(role::webviewLibrary) == 0 &&
         (!m.web || (m.web->entryPath == kWindowsWebEntry && m.web->hostPath.empty()));
}

}  // namespace

// A role that no artifact carries counts as zero.
int Graph::count(std::string_view role) const {
  auto it = roleCount.find(role);
  return it == roleCount.end() ? 0 : it->second;
}

const Artifact* Graph::at(std::string_view path) const {
  auto it = byPath.find(path);
  return it == byPath.end() ? nullptr : it->second;
}

bool Graph::hasRoleAt(std::string_view path, std::string_view role) const {
  const Artifact* a = at(path);
  return a != nullptr && a->role == role;
}

Status checkWindowsNativeGraph(const Manifest& m, const Graph& g) {
  if (!windowsNativeShape(m, g)) return fail("closed Windows AMD64 native runtime graph required");
  const WindowsNative& w = *m.windowsNative;
  // All four bridge identities must match the SHA-256 pattern.
  if (!wirepatterns::sha256Pattern.matches(w.engineId) || !wirepatterns::sha256Pattern.matches(w.abiId) || !wirepatterns::sha256Pattern.matches(w.metadataSha256) ||
      !wirepatterns::sha256Pattern.matches(w.compilerWitnessSha256)) {
    return fail("Windows native bridge identities required");
  }
  // Apart from the executable and backend, each artifact must be a non-executable under licenses/
  // with a license or media role, or, only when a Web section exists, one under web/ with a Web,
  // license or media role.
  for (const Artifact& a : m.artifacts) {
    if (a.path == kWindowsExecutable || a.path == kWindowsBackend) continue;
    if (executableExtension(a.path)) return fail("undeclared executable in Windows native graph");
    bool license = a.path.starts_with("licenses/") && isOneOf(a.role, {role::license, role::media});
    bool web = m.web && a.path.starts_with("web/") &&
               isOneOf(a.role, {role::webEngine, role::webPage, role::webEntry, role::license, role::media});
    if (!license && !web) return fail("undeclared content outside the Windows native graph");
  }
  return ok();
}

Status checkWindowsWebGraph(const Manifest& m, const Graph& g) {
  const Artifact* host = g.at(kWindowsWebHost);
  // The host's dependency list must be exactly the loader, nothing more or in addition.
  bool shape = !m.native && m.web && m.web->entryPath == kWindowsWebEntry &&
               m.web->hostPath == kWindowsWebHost && g.hasRoleAt(kWindowsBackend, role::backend) &&
               g.hasRoleAt(kWindowsWebLoader, role::webviewLibrary) && g.count(role::webviewLibrary) == 1 &&
               host != nullptr &&
               host->dependencies == std::vector<std::string>{std::string(kWindowsWebLoader)};
  if (!shape) return fail("closed Windows AMD64 Web runtime and WebView2 graph required");
  // Apart from the three fixed binaries, everything must lie under web/ or licenses/ and lack an
  // executable suffix; roles are not checked here.
  for (const Artifact& a : m.artifacts) {
    if (a.path == kWindowsBackend || a.path == kWindowsWebHost || a.path == kWindowsWebLoader) continue;
    if ((!a.path.starts_with("web/") && !a.path.starts_with("licenses/")) || executableExtension(a.path)) {
      return fail("undeclared executable or content outside the Windows Web graph");
    }
  }
  return ok();
}

Status checkNativeRenderer(const Native& n, const Graph& g) {
  // Protocol must be 31 to 34, and ABI must be 2 exactly when the protocol is 33 or 34, otherwise
  // 1; protocol 32 with ABI 2 fails.
  bool protocolOk = n.protocol >= 31 && n.protocol <= 34;
  bool abiOk = (n.abi == 1 || n.abi == 2) && ((n.abi == 2) == (n.protocol == 33 || n.protocol == 34));
  bool idsOk = wirepatterns::sha256Pattern.matches(n.engineId) && wirepatterns::sha256Pattern.matches(n.abiId) && wirepatterns::sha256Pattern.matches(n.presentationId) &&
               wirepatterns::sha256Pattern.matches(n.controlMapId) && wirepatterns::sha256Pattern.matches(n.metadataSha256);
  bool pathsOk =
      g.hasRoleAt(n.enginePath, role::nativeEngine) && g.hasRoleAt(n.launcherPath, role::nativeLauncher) &&
      g.hasRoleAt(n.modulePath, role::nativeModule) && g.hasRoleAt(n.metadataPath, role::nativeMetadata);
  bool countsOk = g.count(role::nativeEngine) == 1 && g.count(role::nativeLauncher) == 1 &&
                  g.count(role::nativeModule) == 1 && g.count(role::nativeMetadata) == 1;
  if (!protocolOk || !abiOk || !idsOk || !pathsOk || !countsOk) {
    return fail("native compiled module identity/ABI mismatch");
  }
  // The library list must match the number of library-role artifacts, so no library artifact goes
  // undeclared.
  if (n.libraries.size() > kMaxNativeLibraries ||
      n.libraries.size() != static_cast<std::size_t>(g.count(role::nativeLibrary))) {
    return fail("native library declarations differ");
  }
  // Not null, because pathsOk already found an artifact at the launcher path.
  const std::vector<std::string>& launcherDeps = g.at(n.launcherPath)->dependencies;
  std::string launcherDir = text::dir(n.launcherPath);
  std::set<std::string_view> seen;
  for (const std::string& lib : n.libraries) {
    // Each library must appear once, carry the library role, sit in the launcher's directory and
    // be listed among the launcher's dependencies.
    if (!seen.insert(lib).second || !g.hasRoleAt(lib, role::nativeLibrary) || text::dir(lib) != launcherDir ||
        std::find(launcherDeps.begin(), launcherDeps.end(), lib) == launcherDeps.end()) {
      return fail("native launcher library scope differs");
    }
  }
  return ok();
}

Status checkWebRenderer(const Web& w, const Graph& g) {
  if (w.abi != 1 || !wirepatterns::sha256Pattern.matches(w.engineId) || !wirepatterns::sha256Pattern.matches(w.presentationId) ||
      !g.hasRoleAt(w.entryPath, role::webEntry) || g.count(role::webEngine) < 1) {
    return fail("Web compiled module identity/ABI mismatch");
  }
  // Without a host path there may be no WebView host or library; with one, exactly one host must
  // sit at that path.
  bool hostOk = w.hostPath.empty()
                    ? g.count(role::webviewHost) == 0 && g.count(role::webviewLibrary) == 0
                    : g.hasRoleAt(w.hostPath, role::webviewHost) && g.count(role::webviewHost) == 1;
  if (!hostOk) return fail("Web local renderer declaration differs");
  return ok();
}

// Depth first with an explicit stack: a chain of 8192 artifacts must not
// exhaust the thread's stack.
Status checkDependencies(const Manifest& m, const Graph& g) {
  enum class Mark : std::uint8_t { inProgress, finished };
  // Keyed by views into the manifest's strings, which outlive this call.
  std::map<std::string_view, Mark> marks;
  struct Frame {
    const Artifact* artifact;
    std::size_t next;
    // Dependencies already taken from this artifact, to refuse repeats within its own list.
    std::set<std::string_view> seen;
  };
  // Entering a path: refuses a cycle or an unknown path; false when the path
  // is finished already.
  auto enter = [&](std::string_view path, std::vector<Frame>& stack) -> Result<bool> {
    auto mark = marks.find(path);
    if (mark != marks.end()) {
      if (mark->second == Mark::inProgress) return fail("cyclic compiled artifact dependency");
      // A finished path is not walked again, so shared dependencies such as a diamond are allowed.
      return false;
    }
    const Artifact* a = g.at(path);
    if (a == nullptr) return fail("unknown compiled artifact dependency: " + std::string(path));
    // Marked before pushing, so meeting the path again below it is reported as a cycle; A
    // depending on B depending on A fails when B's dependency A is found in progress.
    marks.emplace(path, Mark::inProgress);
    stack.push_back(Frame{a, 0, {}});
    return true;
  };
  // Each artifact starts a walk; one already finished pushes nothing.
  for (const Artifact& start : m.artifacts) {
    std::vector<Frame> stack;
    ZORV_TRY(enter(start.path, stack));
    while (!stack.empty()) {
      Frame& top = stack.back();
      // All dependencies of the top artifact are done, so it is finished and popped.
      if (top.next == top.artifact->dependencies.size()) {
        marks[top.artifact->path] = Mark::finished;
        stack.pop_back();
        continue;
      }
      // next advances before enter, because enter may push and reallocate the stack and invalidate
      // `top`, which is refetched on the next loop pass.
      const std::string& dep = top.artifact->dependencies[top.next++];
      if (!top.seen.insert(dep).second) return fail("duplicate compiled artifact dependency");
      ZORV_TRY(enter(dep, stack));
    }
  }
  return ok();
}

}  // namespace zorv::presentation
