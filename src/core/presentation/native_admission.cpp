/*
 * Builds the fixed 984-byte admission record once the inputs bind together. The manifest must
 * validate, the release digest must be 64 lowercase hex characters, and the descriptor must pass
 * validateNativeDescriptor and match the manifest's metadata artifact in size and SHA-256. The
 * record then holds, at fixed little-endian offsets, a magic, the version word, the record size,
 * the engine, module, metadata and release digests, and the descriptor.
 * EncodeNativeViewerAdmission only chooses the manifest's native ABI as that version word.
 */
#include "core/presentation/native_admission.hpp"

#include <algorithm>
#include <cstring>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "core/presentation/native_bridge.hpp"

namespace zorv::presentation {

namespace {

// Uppercase hex fails here, so a digest that differs only in case is refused.
bool lowerHexDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

const Artifact* artifactAt(const Manifest& m, std::string_view path) {
  for (const Artifact& a : m.artifacts) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

// Writes v least significant byte first; the caller keeps at + 4 within out.
void putWord(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Result<std::vector<std::uint8_t>> encodeNativeAdmission(std::span<const std::uint8_t> descriptor,
                                                        std::string_view releaseManifestSha256,
                                                        std::int64_t versionWord, const Manifest& manifest) {
  if (!manifest.Validate(manifest.identity) || !lowerHexDigest(releaseManifestSha256)) {
    return fail("validated presentation and release SHA256 required");
  }
  ZORV_TRY(validateNativeDescriptor(descriptor, manifest));
  const Native& n = *manifest.native;
  const Artifact* engine = artifactAt(manifest, n.enginePath);
  const Artifact* module = artifactAt(manifest, n.modulePath);
  const Artifact* meta = artifactAt(manifest, n.metadataPath);
  // The descriptor passed in must be the declared metadata artifact itself: both its length and
  // its hex SHA-256 must equal that artifact's.
  if (engine == nullptr || module == nullptr || meta == nullptr || engine->sha256.size() != 64 ||
      module->sha256.size() != 64 || static_cast<std::int64_t>(descriptor.size()) != meta->bytes ||
      encoding::hexEncode(crypto::sha256(descriptor)) != meta->sha256) {
    return fail("native admission descriptor checksum differs");
  }
  // The zero fill supplies byte 7 after the seven-character magic and the 65th byte that ends each
  // digest slot.
  std::vector<std::uint8_t> out(kNativeAdmissionBytes, 0);
  std::memcpy(out.data(), "ZRADM01", 7);
  // Only the low 32 bits of versionWord are kept.
  putWord(out, 8, static_cast<std::uint32_t>(versionWord));
  putWord(out, 12, kNativeAdmissionBytes);
  const std::string_view digests[] = {engine->sha256, module->sha256, meta->sha256, releaseManifestSha256};
  // The slots start at 16, 81, 146 and 211; 16 + 4 × 65 = 276 is where the 708-byte descriptor
  // begins, and 276 + 708 = 984 fills the record exactly.
  for (std::size_t i = 0; i < 4; ++i) std::memcpy(out.data() + 16 + 65 * i, digests[i].data(), 64);
  std::memcpy(out.data() + 276, descriptor.data(), descriptor.size());
  return out;
}

Result<std::vector<std::uint8_t>> EncodeNativeViewerAdmission(std::span<const std::uint8_t> descriptor,
                                                              std::string_view releaseManifestSha256,
                                                              const Manifest& manifest) {
  if (!manifest.native) return fail("native presentation manifest required");
  return encodeNativeAdmission(descriptor, releaseManifestSha256, manifest.native->abi, manifest);
}

}  // namespace zorv::presentation
