#pragma once

// The fixed 984-byte admission records that bind a native release's engine,
// module, descriptor and release manifest for renderers without a JSON
// parser; equal inputs give equal bytes, so stored records are compared
// byte for byte.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/presentation/manifest.hpp"

namespace zorv::presentation {

inline constexpr std::size_t kNativeAdmissionBytes = 984;

Result<std::vector<std::uint8_t>> encodeNativeAdmission(std::span<const std::uint8_t> descriptor,
                                                        std::string_view releaseManifestSha256,
                                                        std::int64_t versionWord, const Manifest& manifest);
// The record with the version word set to the manifest's native ABI.
Result<std::vector<std::uint8_t>> EncodeNativeViewerAdmission(std::span<const std::uint8_t> descriptor,
                                                              std::string_view releaseManifestSha256,
                                                              const Manifest& manifest);

}  // namespace zorv::presentation
