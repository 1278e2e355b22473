#pragma once

// The signed manifest: verification of the exact bytes received, the two
// tagged identities that bind a manifest to its content, and how far a next
// manifest differs from the current one.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/presentation/manifest.hpp"

namespace zorv::presentation {

inline constexpr std::string_view kEngineSetTag = "zorv-engine-set-v1";
inline constexpr std::string_view kPresentationTag = "zorv-presentation-v1";

// SHA-256 of the tag, one zero byte and the compact JSON of the value, in
// lower-case hex.
template <class T>
std::string taggedHash(std::string_view tag, const T& value) {
  crypto::Sha256 h;
  h.update(tag);
  h.update(std::string_view("\0", 1));
  h.update(json::encode(value));
  crypto::Sha256Digest d = h.finish();
  return encoding::hexEncode(d);
}

// A copy with dependencies and artifacts sorted by bytes, keeping only the
// engine roles when asked.
std::vector<Artifact> normalizedArtifacts(const std::vector<Artifact>& artifacts, bool engineRolesOnly);

// Ed25519 public keys by key id.
using SigningKeys = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// The manifest as far as it was decoded, and the verdict; use the manifest
// only when the status is good.
struct Verified {
  Manifest manifest;
  Status status;
};

Verified Verify(std::string_view manifestBytes, std::span<const std::uint8_t> signature,
                const SigningKeys& keys, const Identity& expected);

// "unchanged", "presentation" or "full-release"; both manifests must
// validate against the previous manifest's scope.
Result<Change> Classify(const Manifest& previous, const Manifest& next);

}  // namespace zorv::presentation
