#pragma once

// The signed project manifest and the small operations around it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/runtimecatalog/catalog.hpp"

namespace zorv::manager {

struct Compiler {
  std::string id;
  std::string version;
  std::string digest;
  friend bool operator==(const Compiler&, const Compiler&) = default;
};

constexpr auto jsonFields(json::Tag<Compiler>) {
  using json::field;
  return json::record<Compiler>("Compiler", field("id", &Compiler::id), field("version", &Compiler::version),
                                field("digest", &Compiler::digest));
}

struct Artifact {
  std::string name;
  std::string component;
  std::string applicationVersion;
  std::string image;
  std::string imageId;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

constexpr auto jsonFields(json::Tag<Artifact>) {
  using json::field;
  using json::omitEmpty;
  using A = Artifact;
  return json::record<A>("Artifact", field("name", &A::name), field("component", &A::component),
                         field("applicationVersion", &A::applicationVersion, omitEmpty),
                         field("image", &A::image, omitEmpty), field("imageId", &A::imageId, omitEmpty));
}

// The agreement between a release and the Manager.
struct RuntimeContract {
  json::Int managerProtocol = 0;
  // Absent is not empty on reading, and a build report's contract must agree
  // with the manifest's in that too; both are left out on writing.
  std::optional<std::vector<std::string>> requiredManagerFeatures;
  json::Int managerFeatureCatalogVersion = 0;
  std::string providerQualificationId;
  std::string providerRuntimeVersion;
  std::string engine;
  json::Int schemaVersion = 0;
  std::vector<json::Int> readableSchemas;
  std::string storageProvider;
  std::vector<std::string> renderers;
  std::string defaultRenderer;
  bool remoteWeb = false;
  json::Int nativeProtocol = 0;
  bool nativeFullscreen = false;
  friend bool operator==(const RuntimeContract&, const RuntimeContract&) = default;

  // The required features; empty when the list is absent.
  [[nodiscard]] const std::vector<std::string>& requiredFeatures() const;
};

constexpr auto jsonFields(json::Tag<RuntimeContract>) {
  using json::field;
  using json::omitEmpty;
  using C = RuntimeContract;
  return json::record<C>("RuntimeContract", field("managerProtocol", &C::managerProtocol),
                         field("requiredManagerFeatures", &C::requiredManagerFeatures, json::omitEmptyValue),
                         field("managerFeatureCatalogVersion", &C::managerFeatureCatalogVersion, omitEmpty),
                         field("providerQualificationId", &C::providerQualificationId, omitEmpty),
                         field("providerRuntimeVersion", &C::providerRuntimeVersion, omitEmpty),
                         field("engine", &C::engine), field("schemaVersion", &C::schemaVersion),
                         field("readableSchemas", &C::readableSchemas),
                         field("storageProvider", &C::storageProvider), field("renderers", &C::renderers),
                         field("defaultRenderer", &C::defaultRenderer), field("remoteWeb", &C::remoteWeb),
                         field("nativeProtocol", &C::nativeProtocol, omitEmpty),
                         field("nativeFullscreen", &C::nativeFullscreen, omitEmpty));
}

// The signed manifest of a project package.
struct Manifest {
  json::Int formatVersion = 0;
  std::string product;
  std::string projectId;
  json::Int projectRevision = 0;
  std::string profileId;
  std::string buildId;
  std::string target;
  std::string createdAt;
  Compiler compiler;
  std::string protocolVersion;
  std::string signingKeyId;
  // Absent is not empty: an absent list is written null, an empty one [].
  std::optional<std::vector<std::string>> credentialRefs;
  // Absent is not empty on reading; both are left out on writing.
  std::optional<std::map<std::string, std::string>> credentialTypes;
  std::vector<Artifact> artifacts;
  std::map<std::string, std::string> hashes;
  std::optional<RuntimeContract> runtime;
  std::string payloadReportSha256;
  std::optional<runtimecatalog::Catalog> initialization;

  // The contract's required features; empty without a contract.
  [[nodiscard]] std::vector<std::string> RuntimeFeatures() const;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

constexpr auto jsonFields(json::Tag<Manifest>) {
  using json::field;
  using json::omitEmpty;
  using M = Manifest;
  return json::record<M>("Manifest", field("formatVersion", &M::formatVersion), field("product", &M::product),
                         field("projectId", &M::projectId), field("projectRevision", &M::projectRevision),
                         field("profileId", &M::profileId), field("buildId", &M::buildId),
                         field("target", &M::target), field("createdAt", &M::createdAt),
                         field("compiler", &M::compiler), field("protocolVersion", &M::protocolVersion),
                         field("signingKeyId", &M::signingKeyId), field("credentialRefs", &M::credentialRefs),
                         field("credentialTypes", &M::credentialTypes, json::omitEmptyValue),
                         field("artifacts", &M::artifacts), field("hashes", &M::hashes),
                         field("runtime", &M::runtime, omitEmpty),
                         field("payloadReportSha256", &M::payloadReportSha256, omitEmpty),
                         field("initialization", &M::initialization, omitEmpty));
}

// Verifies the signature over the exact raw bytes with the trusted key the
// manifest names, then every content rule; nothing of unsigned bytes is
// judged. trustedKeys maps key ids to PEM public keys.
Result<Manifest> VerifyManifest(std::string_view raw, std::span<const std::uint8_t> signature,
                                const std::map<std::string, std::string>& trustedKeys,
                                std::string_view projectId, std::string_view profileId);

// The runtime contract rules of managed and compiled releases.
Status validateContract(const Manifest& manifest);

// 64 lower-case hex digits of the SHA-256 of the bytes.
std::string manifestDigest(std::string_view bytes);

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// The Ed25519 key of a signing-key text: the first PEM block must be a
// "PUBLIC KEY" holding an Ed25519 SubjectPublicKeyInfo, with nothing but
// white space after it. Text before the block is skipped.
Result<Ed25519PublicKey> publicKey(std::string_view pemText);

}  // namespace zorv::manager
