#pragma once

// The compiled presentation manifest ("compiled-presentation.json"): the
// signed graph of a presentation's files, their roles and dependencies, and
// the renderers that run them. Everything else about compiled presentations
// trusts a manifest only after Validate.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::presentation {

struct Identity {
  std::string projectId;
  std::string profileId;

  bool operator==(const Identity&) const = default;
};

constexpr auto jsonFields(json::Tag<Identity>) {
  using json::field;
  return json::record<Identity>("Identity", field("projectId", &Identity::projectId),
                                field("profileId", &Identity::profileId));
}

// One file of the presentation.
struct Artifact {
  std::string path;
  std::string role;
  std::int64_t bytes = 0;
  std::string sha256;
  std::vector<std::string> dependencies;

  bool operator==(const Artifact&) const = default;
};

constexpr auto jsonFields(json::Tag<Artifact>) {
  using json::field;
  using A = Artifact;
  return json::record<A>("Artifact", field("path", &A::path), field("role", &A::role),
                         field("bytes", &A::bytes), field("sha256", &A::sha256),
                         field("dependencies", &A::dependencies, json::omitEmpty));
}

// The Linux native renderer.
struct Native {
  std::int64_t abi = 0;
  std::int64_t protocol = 0;
  std::string enginePath;
  std::string launcherPath;
  std::string modulePath;
  std::string metadataPath;
  std::string engineId;
  std::string abiId;
  std::string presentationId;
  std::string controlMapId;
  std::string metadataSha256;
  std::vector<std::string> libraries;

  bool operator==(const Native&) const = default;
};

constexpr auto jsonFields(json::Tag<Native>) {
  using json::field;
  using N = Native;
  return json::record<N>(
      "Native", field("abi", &N::abi), field("protocol", &N::protocol), field("enginePath", &N::enginePath),
      field("launcherPath", &N::launcherPath), field("modulePath", &N::modulePath),
      field("metadataPath", &N::metadataPath), field("engineId", &N::engineId), field("abiId", &N::abiId),
      field("presentationId", &N::presentationId), field("controlMapId", &N::controlMapId),
      field("metadataSha256", &N::metadataSha256), field("libraries", &N::libraries, json::omitEmpty));
}

// The Windows native executable.
struct WindowsNative {
  std::int64_t protocol = 0;
  std::string engineId;
  std::string abiId;
  std::string metadataSha256;
  std::string compilerWitnessSha256;

  bool operator==(const WindowsNative&) const = default;
};

constexpr auto jsonFields(json::Tag<WindowsNative>) {
  using json::field;
  using W = WindowsNative;
  return json::record<W>("WindowsNative", field("protocol", &W::protocol), field("engineId", &W::engineId),
                         field("abiId", &W::abiId), field("metadataSha256", &W::metadataSha256),
                         field("compilerWitnessSha256", &W::compilerWitnessSha256));
}

// The Web renderer.
struct Web {
  std::int64_t abi = 0;
  std::string engineId;
  std::string presentationId;
  std::string entryPath;
  std::string hostPath;

  bool operator==(const Web&) const = default;
};

constexpr auto jsonFields(json::Tag<Web>) {
  using json::field;
  return json::record<Web>("Web", field("abi", &Web::abi), field("engineId", &Web::engineId),
                           field("presentationId", &Web::presentationId), field("entryPath", &Web::entryPath),
                           field("hostPath", &Web::hostPath, json::omitEmpty));
}

// The five strings a Windows native executable's embedded bridge must name.
struct WindowsNativeBridgeIdentity {
  std::string projectId{};
  std::string bridgeSha256{};
  std::string engineId{};
  std::string abiId{};
  std::string compilerWitnessSha256{};
};

struct Manifest {
  std::int64_t formatVersion = 0;
  std::string feature;
  Identity identity;
  std::string platform;
  std::string engineId;
  std::string controlContractId;
  std::string presentationId;
  std::string compilerDigest;
  std::string signingKeyId;
  std::optional<Native> native;
  std::optional<WindowsNative> windowsNative;
  std::optional<Web> web;
  std::vector<Artifact> artifacts;

  // The complete structural check against the expected project scope; the
  // first failing rule decides the error. Changes nothing.
  [[nodiscard]] Status Validate(const Identity& expected) const;
  // windowsNative.protocol, else native.protocol, else 0.
  [[nodiscard]] std::int64_t NativeProtocol() const;
  // 64 lower-case hex digits over the platform, the renderer engine ids and
  // the engine artifacts.
  [[nodiscard]] std::string EngineIdentity() const;
  // 64 lower-case hex digits over everything but the version, the feature,
  // presentationId, compilerDigest and signingKeyId.
  [[nodiscard]] std::string ContentIdentity() const;
  // Empty digests when the manifest has no Windows native executable.
  [[nodiscard]] WindowsNativeBridgeIdentity windowsNativeBridgeIdentity() const;

  bool operator==(const Manifest&) const = default;
};

constexpr auto jsonFields(json::Tag<Manifest>) {
  using json::field;
  using json::omitEmpty;
  using M = Manifest;
  return json::record<M>(
      "Manifest", field("formatVersion", &M::formatVersion), field("feature", &M::feature),
      field("identity", &M::identity), field("platform", &M::platform), field("engineId", &M::engineId),
      field("controlContractId", &M::controlContractId), field("presentationId", &M::presentationId),
      field("compilerDigest", &M::compilerDigest), field("signingKeyId", &M::signingKeyId),
      field("native", &M::native, omitEmpty), field("windowsNative", &M::windowsNative, omitEmpty),
      field("web", &M::web, omitEmpty), field("artifacts", &M::artifacts));
}

// Whether a path may name an artifact: clean, relative, made of identifier
// segments, no reserved Windows device names, no source files and no
// package-manager files.
bool SafePath(std::string_view path);

// How far a next manifest differs from the current one; a string in the
// documents that carry it.
using Change = std::string;
inline constexpr std::string_view kChangeUnchanged = "unchanged";
inline constexpr std::string_view kChangePresentation = "presentation";
inline constexpr std::string_view kChangeFullRelease = "full-release";

// The fourteen artifact roles.
namespace role {
inline constexpr std::string_view backend = "backend";
inline constexpr std::string_view nativeEngine = "native-engine";
inline constexpr std::string_view nativeLauncher = "native-launcher";
inline constexpr std::string_view nativeLibrary = "native-library";
inline constexpr std::string_view nativeModule = "native-module";
inline constexpr std::string_view nativeMetadata = "native-metadata";
inline constexpr std::string_view nativeExecutable = "native-executable";
inline constexpr std::string_view webEngine = "web-engine";
inline constexpr std::string_view webPage = "web-page";
inline constexpr std::string_view webEntry = "web-entry";
inline constexpr std::string_view webviewHost = "webview-host";
inline constexpr std::string_view webviewLibrary = "webview-library";
inline constexpr std::string_view media = "media";
inline constexpr std::string_view license = "license";
}  // namespace role

}  // namespace zorv::presentation
