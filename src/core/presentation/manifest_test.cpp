/*
 * Table-driven tests of SafePath, Manifest::Validate and NativeProtocol. Each Validate case copies
 * a fixture, applies an edit and reseals it unless told not to. It then validates against the
 * plant-7/line.A scope and expects either success or one exact error text. The first failing rule
 * decides the error, so each edit breaks only the rule it names. Boundary cases come in pairs, one
 * just inside and one just outside a limit.
 */
#include "core/presentation/manifest.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/presentation/manifest_fixture.hpp"

namespace zorv::presentation {
namespace {

using testing::artifact;
using testing::digest;

TEST(PresentationSafePath, Cases) {
  std::string segment200 = "a" + std::string(199, 'b');
  // Five 200-byte segments and a 19-byte one with their slashes: 1024 bytes.
  std::string path1024;
  for (int i = 0; i < 5; ++i) path1024 += segment200 + "/";
  path1024 += std::string(19, 'c');
  // Guards the arithmetic: 5 × 201 + 19 = 1024.
  ASSERT_EQ(path1024.size(), 1024u);
  struct Case {
    std::string path;
    bool safe;
  };
  // A 1024-byte path passes and 1025 fails; a segment passes at 201 bytes and fails at 202. COM0
  // and LPT0 pass, while con, LPT1, Aux, nul and com9 fail in any case, with or without an
  // extension. Source and map extensions fail in any case, as do node_modules, Package.JSON and a
  // lock file. Empty or dot segments, a leading or trailing slash, a backslash, a trailing dot, a
  // hidden name and a blank all fail.
  const Case cases[] = {
      {"web/app.js", true},
      {"COM0", true},
      {"LPT0.txt", true},
      {"web/concat.js", true},
      {"web/app.mjs", true},
      {"bin/zorv-runtime.exe", true},
      {path1024, true},
      {path1024 + "c", false},
      {"", false},
      {"web/con.txt", false},
      {"lib/LPT1", false},
      {"x/Aux.js", false},
      {"nul", false},
      {"com9.dll", false},
      {"src/app.TS", false},
      {"web/app.js.map", false},
      {"main.go", false},
      {"web/node_modules/x.js", false},
      {"Package.JSON", false},
      {"cfg/toolchain.lock", false},
      {"web//app.js", false},
      {"./web/app.js", false},
      {"web/", false},
      {"web/../app.js", false},
      {"/web/app.js", false},
      {"web/app.", false},
      {"web\\app.js", false},
      {"web/.hidden", false},
      {"web/a b.js", false},
      {"web/" + std::string(202, 'x'), false},
      {"web/" + std::string(201, 'x'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(SafePath(c.path), c.safe) << c.path;
}

// One Validate case; want holds the exact error text.
struct ValidateCase {
  const char* name;
  Manifest (*base)();
  std::function<void(Manifest&)> edit;
  std::string want;  // empty: valid
  // False keeps the ids from before the edit, so the identity check itself can be tested.
  bool reseal = true;
};

void runCases(const std::vector<ValidateCase>& cases) {
  for (const ValidateCase& c : cases) {
    Manifest m = c.base();
    c.edit(m);
    // Resealing keeps the identity rule satisfied, so the rule under test decides the error.
    if (c.reseal) testing::seal(m);
    Status st = m.Validate(Identity{"plant-7", "line.A"});
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
  }
}

// Finds a fixture artifact by path. On a miss it records a test failure and returns a shared
// static dummy, so the edit lands outside the manifest.
Artifact& at(Manifest& m, std::string_view path) {
  for (Artifact& a : m.artifacts) {
    if (a.path == path) return a;
  }
  ADD_FAILURE() << "fixture has no " << path;
  static Artifact none;
  return none;
}

TEST(PresentationValidate, HeaderAndArtifacts) {
  const std::string idMismatch = "compiled presentation identity/version mismatch";
  const std::string header = "compiled presentation platform/control/compiler identity required";
  const std::string unsafe = "unsafe, duplicate or oversized compiled artifact";
  auto web = &testing::webManifest;
  // A media artifact with its own size and digest, for the byte-limit cases.
  auto media = [](std::string path, std::int64_t bytes, std::string sha) {
    Artifact a = artifact(std::move(path), role::media);
    a.bytes = bytes;
    a.sha256 = std::move(sha);
    return a;
  };
  // Format 2, another feature and another or differently cased profile are identity mismatches. A
  // bad key id, platform, upper-case control digest or empty compiler digest is a header error. An
  // artifact fails with size 0, size 536870913, an upper-case digest, 1025 dependencies, or a path
  // equal to another apart from case. A shared digest is allowed only with equal sizes.
  runCases({
      {"web only on linux-arm", web, [](Manifest&) {}, ""},
      {"native", &testing::nativeManifest, [](Manifest&) {}, ""},
      {"windows native", &testing::windowsNativeManifest, [](Manifest&) {}, ""},
      {"windows web", &testing::windowsWebManifest, [](Manifest&) {}, ""},
      {"format 2", web, [](Manifest& m) { m.formatVersion = 2; }, idMismatch},
      {"feature", web, [](Manifest& m) { m.feature = "compiled-presentation-v2"; }, idMismatch},
      {"other profile", web, [](Manifest& m) { m.identity.profileId = "line.B"; }, idMismatch},
      {"profile case", web, [](Manifest& m) { m.identity.profileId = "line.a"; }, idMismatch},
      {"key id", web, [](Manifest& m) { m.signingKeyId = "-key"; }, header},
      {"platform", web, [](Manifest& m) { m.platform = "windows-arm64"; }, header},
      {"control upper hex", web, [](Manifest& m) { m.controlContractId = digest('C'); }, header},
      {"compiler", web, [](Manifest& m) { m.compilerDigest = ""; }, header},
      {"no renderer", web, [](Manifest& m) { m.web.reset(); },
       "compiled presentation artifacts/renderers required"},
      {"no artifacts", web, [](Manifest& m) { m.artifacts.clear(); },
       "compiled presentation artifacts/renderers required"},
      {"8193 artifacts", web,
       [](Manifest& m) {
         // The web fixture has 5 artifacts, so 8188 more make 8193, one past the limit.
         for (int i = 0; i < 8188; ++i) m.artifacts.push_back(artifact(fmt::format("m/{}", i), role::media));
       },
       "compiled presentation artifacts/renderers required"},
      {"8192 artifacts", web,
       [](Manifest& m) {
         // 5 + 8187 = 8192 artifacts, which is accepted.
         for (int i = 0; i < 8187; ++i) m.artifacts.push_back(artifact(fmt::format("m/{}", i), role::media));
       },
       ""},
      {"case-folded duplicate", web,
       [](Manifest& m) { m.artifacts.push_back(artifact("web/App.js", role::media)); }, unsafe},
      {"unsafe path", web, [](Manifest& m) { m.artifacts.push_back(artifact("web/con.txt", role::media)); },
       unsafe},
      {"bytes 0", web, [](Manifest& m) { m.artifacts.back().bytes = 0; }, unsafe},
      {"bytes above 512 MiB", web, [](Manifest& m) { m.artifacts.back().bytes = 536870913; }, unsafe},
      {"upper-case digest", web, [](Manifest& m) { m.artifacts.back().sha256 = digest('A'); }, unsafe},
      {"1025 dependencies", web,
       [](Manifest& m) { m.artifacts.back().dependencies.assign(1025, "web/app.js"); }, unsafe},
      {"unknown role", web, [](Manifest& m) { m.artifacts.back().role = "font"; },
       "unknown compiled artifact role"},
      {"shared content, same size", web,
       [](Manifest& m) { at(m, "web/logo.png").sha256 = at(m, "web/app.js").sha256; }, ""},
      {"shared content, other size", web,
       [](Manifest& m) {
         at(m, "web/logo.png").sha256 = at(m, "web/app.js").sha256;
         at(m, "web/logo.png").bytes = 11;
       },
       "content-addressed object has conflicting size"},
      {"exactly 2 GiB", web,
       [&](Manifest& m) {
         // The byte limit counts every artifact even when digests repeat: 3 × 536870912 +
         // (536870912 − 50) + the fixture's 5 × 10 bytes is exactly 2147483648, which is accepted.
         m.artifacts.push_back(media("m/1", 536870912, digest('e')));
         m.artifacts.push_back(media("m/2", 536870912, digest('e')));
         m.artifacts.push_back(media("m/3", 536870912, digest('e')));
         m.artifacts.push_back(media("m/4", 536870912 - 50, digest('f')));
       },
       ""},
      {"above 2 GiB", web,
       [&](Manifest& m) {
         // Four full-size artifacts alone reach 2 GiB; the fixture's 50 bytes push the total over.
         for (int i = 0; i < 4; ++i)
           m.artifacts.push_back(media(fmt::format("m/{}", i), 536870912, digest('e')));
       },
       "compiled presentation release exceeds byte limit"},
      {"two backends", web, [](Manifest& m) { m.artifacts.push_back(artifact("bin/other", role::backend)); },
       "exactly one compiled backend required"},
      {"identity not resealed", web, [](Manifest& m) { m.artifacts.back().bytes = 11; },
       "compiled engine/presentation content identity mismatch", false},
      {"engine id of another manifest", web,
       [](Manifest& m) { m.engineId = testing::nativeManifest().engineId; },
       "compiled engine/presentation content identity mismatch", false},
  });
}

TEST(PresentationValidate, Renderers) {
  const std::string nativeMismatch = "native compiled module identity/ABI mismatch";
  const std::string scope = "native launcher library scope differs";
  const std::string webMismatch = "Web compiled module identity/ABI mismatch";
  const std::string local = "Web local renderer declaration differs";
  auto native = &testing::nativeManifest;
  auto web = &testing::webManifest;
  // Native ABI 2 accepts protocol 34 (and 33 in the Classify tests) but not 32 or 35; ABI 1
  // accepts 31 but not 33. The engine and module paths must name artifacts of the matching role,
  // and a second native engine fails. A library listed twice, naming a module, missing from the
  // launcher's dependencies or outside its directory breaks the library scope.
  runCases({
      {"abi 2 with protocol 32", native, [](Manifest& m) { m.native->protocol = 32; }, nativeMismatch},
      {"abi 1 with protocol 33", native,
       [](Manifest& m) {
         m.native->abi = 1;
         m.native->protocol = 33;
       },
       nativeMismatch},
      {"abi 1 with protocol 31", native,
       [](Manifest& m) {
         m.native->abi = 1;
         m.native->protocol = 31;
       },
       ""},
      {"protocol 35", native, [](Manifest& m) { m.native->protocol = 35; }, nativeMismatch},
      {"abi id", native, [](Manifest& m) { m.native->abiId = ""; }, nativeMismatch},
      {"engine path names nothing", native, [](Manifest& m) { m.native->enginePath = "native/none"; },
       nativeMismatch},
      {"module path names the launcher", native,
       [](Manifest& m) { m.native->modulePath = "native/bin/launcher"; }, nativeMismatch},
      {"second engine", native,
       [](Manifest& m) { m.artifacts.push_back(artifact("native/e2", role::nativeEngine)); }, nativeMismatch},
      {"library not declared", native, [](Manifest& m) { m.native->libraries.pop_back(); },
       "native library declarations differ"},
      {"33 libraries", native, [](Manifest& m) { m.native->libraries.resize(33, "native/bin/liba.so"); },
       "native library declarations differ"},
      {"library listed twice", native,
       [](Manifest& m) {
         m.native->libraries = {"native/bin/liba.so", "native/bin/liba.so"};
       },
       scope},
      {"library names a module", native,
       [](Manifest& m) {
         m.native->libraries = {"native/bin/liba.so", "native/module.so"};
       },
       scope},
      {"library missing from launcher dependencies", native,
       [](Manifest& m) { at(m, "native/bin/launcher").dependencies = {"native/bin/liba.so"}; }, scope},
      {"library outside the launcher directory", native,
       [](Manifest& m) {
         // Moves libz out of the launcher's directory but keeps the declaration and the launcher's
         // dependencies in step, so only the directory rule breaks.
         at(m, "native/bin/libz.so").path = "native/libz.so";
         m.native->libraries[0] = "native/libz.so";
         at(m, "native/bin/launcher").dependencies = {"native/libz.so", "native/bin/liba.so"};
       },
       scope},
      {"native artifact without native", web,
       [](Manifest& m) { m.artifacts.push_back(artifact("native/x", role::nativeLibrary)); },
       "undeclared native artifacts"},
      {"web abi 2", web, [](Manifest& m) { m.web->abi = 2; }, webMismatch},
      {"web entry of another role", web, [](Manifest& m) { m.web->entryPath = "web/app.js"; }, webMismatch},
      {"no web engine", web, [](Manifest& m) { at(m, "web/engine.js").role = role::webPage; }, webMismatch},
      {"web host without host path", web,
       [](Manifest& m) { m.artifacts.push_back(artifact("bin/host", role::webviewHost)); }, local},
      {"host path of another role", web, [](Manifest& m) { m.web->hostPath = "web/logo.png"; }, local},
      {"web artifact without web", native,
       [](Manifest& m) { m.artifacts.push_back(artifact("web/x.js", role::webPage)); },
       "undeclared Web artifacts"},
      {"web and native on linux", native,
       [](Manifest& m) {
         // A Web renderer may sit beside the native one on Linux once its entry and engine
         // artifacts exist.
         m.web = testing::webManifest().web;
         m.artifacts.push_back(artifact("web/index.html", role::webEntry));
         m.artifacts.push_back(artifact("web/engine.js", role::webEngine));
       },
       ""},
  });
}

TEST(PresentationValidate, WindowsGraphs) {
  const std::string closedNative = "closed Windows AMD64 native runtime graph required";
  const std::string closedWeb = "closed Windows AMD64 Web runtime and WebView2 graph required";
  const std::string outsideNative = "undeclared content outside the Windows native graph";
  const std::string outsideWeb = "undeclared executable or content outside the Windows Web graph";
  auto wn = &testing::windowsNativeManifest;
  auto ww = &testing::windowsWebManifest;
  // Windows native needs its platform, protocol 34, the backend at its own path and an executable
  // with no dependencies; 134217729 bytes is too large. A Web renderer is accepted only without a
  // host. The .DLL license shows that executables are recognised in any case. The Web graph
  // refuses a native renderer, a host without its loader dependency, web/tool.EXE and
  // doc/readme.txt, but takes licenses/readme.txt.
  runCases({
      {"windows native on linux", wn, [](Manifest& m) { m.platform = "linux-amd64"; }, closedNative},
      {"windows native protocol 33", wn, [](Manifest& m) { m.windowsNative->protocol = 33; }, closedNative},
      {"executable too large", wn, [](Manifest& m) { at(m, "bin/zorv-hmi.exe").bytes = 134217729; },
       closedNative},
      {"executable with dependencies", wn,
       [](Manifest& m) { at(m, "bin/zorv-hmi.exe").dependencies = {"licenses/third-party.txt"}; },
       closedNative},
      {"backend elsewhere", wn, [](Manifest& m) { at(m, "bin/zorv-runtime.exe").path = "bin/runtime.exe"; },
       closedNative},
      {"web with a host", wn,
       [](Manifest& m) {
         m.web = testing::windowsWebManifest().web;
         m.artifacts.push_back(artifact("web/index.html", role::webEntry));
         m.artifacts.push_back(artifact("web/engine.js", role::webEngine));
       },
       closedNative},
      {"web without a host", wn,
       [](Manifest& m) {
         // Clearing the host path turns the same renderer into one that Windows native accepts.
         m.web = testing::windowsWebManifest().web;
         m.web->hostPath.clear();
         m.artifacts.push_back(artifact("web/index.html", role::webEntry));
         m.artifacts.push_back(artifact("web/engine.js", role::webEngine));
       },
       ""},
      {"bridge digest", wn, [](Manifest& m) { m.windowsNative->abiId = "x"; },
       "Windows native bridge identities required"},
      {"extra dll", wn, [](Manifest& m) { m.artifacts.push_back(artifact("licenses/x.DLL", role::license)); },
       "undeclared executable in Windows native graph"},
      {"license as web page", wn,
       [](Manifest& m) { m.artifacts.push_back(artifact("licenses/x.txt", role::webPage)); }, outsideNative},
      {"web content without web", wn,
       [](Manifest& m) { m.artifacts.push_back(artifact("web/x.txt", role::media)); }, outsideNative},
      {"native executable on linux", &testing::webManifest,
       [](Manifest& m) { m.artifacts.push_back(artifact("bin/zorv-hmi.exe", role::nativeExecutable)); },
       "undeclared Windows native executable"},
      {"native on windows", ww, [](Manifest& m) { m.native = testing::nativeManifest().native; }, closedWeb},
      {"loader dependency missing", ww,
       [](Manifest& m) { at(m, "bin/zorv-webview.exe").dependencies.clear(); }, closedWeb},
      {"entry elsewhere", ww, [](Manifest& m) { m.web->entryPath = "web/app.html"; }, closedWeb},
      {"web tool exe", ww, [](Manifest& m) { m.artifacts.push_back(artifact("web/tool.EXE", role::media)); },
       outsideWeb},
      {"content outside web", ww,
       [](Manifest& m) { m.artifacts.push_back(artifact("doc/readme.txt", role::media)); }, outsideWeb},
      {"licenses allowed", ww,
       [](Manifest& m) { m.artifacts.push_back(artifact("licenses/readme.txt", role::license)); }, ""},
  });
}

// Dependencies must name existing paths exactly, case included, with no duplicates and no cycle.
// The three-cycle runs engine.js to logo.png to index.html, which already depends on engine.js.
TEST(PresentationValidate, Dependencies) {
  auto web = &testing::webManifest;
  runCases({
      {"self dependency", web, [](Manifest& m) { at(m, "web/logo.png").dependencies = {"web/logo.png"}; },
       "cyclic compiled artifact dependency"},
      {"cycle of three", web,
       [](Manifest& m) {
         at(m, "web/engine.js").dependencies = {"web/logo.png"};
         at(m, "web/logo.png").dependencies = {"web/index.html"};
       },
       "cyclic compiled artifact dependency"},
      {"unknown dependency", web, [](Manifest& m) { at(m, "web/logo.png").dependencies = {"web/Engine.js"}; },
       "unknown compiled artifact dependency: web/Engine.js"},
      {"duplicate dependency", web,
       [](Manifest& m) {
         at(m, "web/logo.png").dependencies = {"web/app.js", "web/engine.js", "web/app.js"};
       },
       "duplicate compiled artifact dependency"},
      {"diamond", web,
       [](Manifest& m) {
         at(m, "web/logo.png").dependencies = {"web/app.js", "web/engine.js"};
       },
       ""},
      {"chain of 8000", web,
       [](Manifest& m) {
         // A chain 8000 links deep; with the fixture's 5 artifacts the total of 8005 stays under
         // the 8192 limit, so only depth is tested.
         for (int i = 0; i < 8000; ++i) {
           m.artifacts.push_back(artifact(fmt::format("m/{}", i), role::media));
           if (i > 0) m.artifacts.back().dependencies = {fmt::format("m/{}", i - 1)};
         }
       },
       ""},
  });
}

TEST(PresentationManifest, NativeProtocol) {
  EXPECT_EQ(testing::webManifest().NativeProtocol(), 0);
  EXPECT_EQ(testing::nativeManifest().NativeProtocol(), 34);
  // With both blocks present, the Windows native protocol, 34, wins over the native one set to 31.
  Manifest m = testing::windowsNativeManifest();
  m.native = testing::nativeManifest().native;
  m.native->protocol = 31;
  EXPECT_EQ(m.NativeProtocol(), 34);
}

}  // namespace
}  // namespace zorv::presentation
