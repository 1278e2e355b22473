/*
 * Builds small test manifests of four kinds: Web only, Linux native, Windows native and Windows
 * Web. Each is built from one shared header and from artifacts whose digests are hashes of their
 * paths. seal writes the engine and content identities into the manifest, so each fixture
 * validates as returned. A test that edits a fixture must call seal again, or the identity check
 * fails.
 */
#pragma once

// Test-only: small manifests of each renderer kind, sealed with their own
// identities so that they validate as built.

#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "core/presentation/manifest.hpp"

namespace zorv::presentation::testing {

// Lower-case hex SHA-256 of the string, the digest form Validate accepts.
inline std::string hexOf(std::string_view content) { return encoding::hexEncode(crypto::sha256(content)); }

// A digest that names nothing in particular.
inline std::string digest(char c) { return std::string(64, c); }

// Every artifact is 10 bytes and uses the hash of its path as its digest. Different paths
// therefore get different digests, and the size-conflict rule stays quiet unless a test sets it
// up.
inline Artifact artifact(std::string path, std::string_view role, std::vector<std::string> deps = {}) {
  Artifact a;
  // Hashes the path before it is moved into the artifact.
  a.sha256 = hexOf(path);
  a.path = std::move(path);
  a.role = std::string(role);
  a.bytes = 10;
  a.dependencies = std::move(deps);
  return a;
}

// engineId must be set first: the content identity covers engineId but not presentationId, so the
// reverse order would hash a stale engine id.
inline void seal(Manifest& m) {
  m.engineId = m.EngineIdentity();
  m.presentationId = m.ContentIdentity();
}

// The identity matches the scope every test validates against; the other header digests are
// arbitrary repeated characters.
inline Manifest header(std::string platform) {
  Manifest m;
  m.formatVersion = 1;
  m.feature = "compiled-presentation-v1";
  m.identity = Identity{"plant-7", "line.A"};
  m.platform = std::move(platform);
  m.controlContractId = digest('c');
  m.compilerDigest = digest('d');
  m.signingKeyId = "release-key-1";
  return m;
}

// Web renderer only, on "linux-arm".
inline Manifest webManifest() {
  Manifest m = header("linux-arm");
  m.web = Web{.abi = 1,
              .engineId = digest('1'),
              .presentationId = digest('2'),
              .entryPath = "web/index.html",
              .hostPath = ""};
  // index.html depends on engine.js both directly and through app.js, a diamond that Validate
  // accepts.
  m.artifacts = {artifact("bin/zorv-runtime", role::backend),
                 artifact("web/index.html", role::webEntry, {"web/engine.js", "web/app.js"}),
                 artifact("web/engine.js", role::webEngine),
                 artifact("web/app.js", role::webPage, {"web/engine.js"}),
                 artifact("web/logo.png", role::media)};
  seal(m);
  return m;
}

// Linux native renderer, protocol 34, libraries out of sorted order.
inline Manifest nativeManifest() {
  Manifest m = header("linux-amd64");
  m.native = Native{.abi = 2,
                    .protocol = 34,
                    .enginePath = "native/engine.bin",
                    .launcherPath = "native/bin/launcher",
                    .modulePath = "native/module.so",
                    .metadataPath = "native/descriptor.bin",
                    .engineId = digest('3'),
                    .abiId = digest('4'),
                    .presentationId = digest('5'),
                    .controlMapId = digest('6'),
                    .metadataSha256 = digest('7'),
                    .libraries = {"native/bin/libz.so", "native/bin/liba.so"}};
  // The launcher depends on the engine and on both declared libraries, which sit in its own
  // directory, as the library-scope rule requires.
  m.artifacts = {artifact("native/module.so", role::nativeModule),
                 artifact("native/bin/launcher", role::nativeLauncher,
                          {"native/engine.bin", "native/bin/libz.so", "native/bin/liba.so"}),
                 artifact("native/bin/libz.so", role::nativeLibrary),
                 artifact("native/bin/liba.so", role::nativeLibrary),
                 artifact("native/engine.bin", role::nativeEngine),
                 artifact("native/descriptor.bin", role::nativeMetadata),
                 artifact("bin/zorv-runtime", role::backend),
                 artifact("licenses/COPYING", role::license)};
  seal(m);
  return m;
}

// The closed Windows native graph.
inline Manifest windowsNativeManifest() {
  Manifest m = header("windows-amd64");
  m.windowsNative = WindowsNative{.protocol = 34,
                                  .engineId = digest('8'),
                                  .abiId = digest('9'),
                                  .metadataSha256 = digest('a'),
                                  .compilerWitnessSha256 = digest('b')};
  // Only a backend, the executable and a license, none with dependencies.
  m.artifacts = {artifact("bin/zorv-runtime.exe", role::backend),
                 artifact("bin/zorv-hmi.exe", role::nativeExecutable),
                 artifact("licenses/third-party.txt", role::license)};
  seal(m);
  return m;
}

// The closed Windows Web graph with its WebView host.
inline Manifest windowsWebManifest() {
  Manifest m = header("windows-amd64");
  m.web = Web{.abi = 1,
              .engineId = digest('1'),
              .presentationId = digest('2'),
              .entryPath = "web/index.html",
              .hostPath = "bin/zorv-webview.exe"};
  // The host path names the webview-host artifact, which depends on the loader library.
  m.artifacts = {artifact("bin/zorv-runtime.exe", role::backend),
                 artifact("bin/zorv-webview.exe", role::webviewHost, {"bin/WebView2Loader.dll"}),
                 artifact("bin/WebView2Loader.dll", role::webviewLibrary),
                 artifact("web/index.html", role::webEntry), artifact("web/engine.js", role::webEngine)};
  seal(m);
  return m;
}

}  // namespace zorv::presentation::testing
