#pragma once

// The Linux native bridge: the engine module's ".zorv.native" section and the
// fixed compiled descriptor that repeats its scope, proven to agree with each
// other and with the presentation manifest.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "core/native/metadata.hpp"
#include "core/presentation/manifest.hpp"

namespace zorv::io {
class ReaderAt;
}

namespace zorv::presentation {

inline constexpr std::size_t kNativeDescriptorBytes = 708;

// The bridge metadata exactly as read, and its parse.
struct nativeBridge {
  std::vector<std::uint8_t> raw;
  native::Metadata model;
};

// Verifies the native files of an assembled presentation directory and
// returns the module's bridge.
Result<nativeBridge> InspectNative(const Context& ctx, std::string_view dir, const Manifest& manifest);
// Reads the module only through `module`.
Result<nativeBridge> inspectNativeBridge(std::span<const std::uint8_t> descriptor, io::ReaderAt& module,
                                         const Manifest& manifest);
Status validateNativeDescriptor(std::span<const std::uint8_t> descriptor, const Manifest& manifest);
// Opens again a file verified a moment before, without following a link and
// without blocking on a FIFO swapped in since, and insists on a regular file
// of the verified size; anything else is `refusal`, the sentence of what
// then reads the file.
Result<fs::File> openVerifiedArtifact(const std::string& path, std::int64_t bytes, std::string_view refusal);
Status validateNativeDescriptorModel(std::span<const std::uint8_t> descriptor, const native::Metadata& model);

}  // namespace zorv::presentation
