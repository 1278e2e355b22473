#pragma once

// The Windows native executable carries its own bridge: a `.zorvbr` section
// with the bridge metadata and a `.zorvabi` section with the binary layout of
// the exchanged structures as 32-bit words. These checks prove that the
// executable is a 64-bit GUI program whose bridge belongs to the manifest and
// whose word layout is exactly the one its ABI description implies.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/presentation/manifest.hpp"
#include "core/presentation/native_bridge.hpp"

namespace zorv::io {
class Reader;
class ReaderAt;
}  // namespace zorv::io

namespace zorv::crypto {
class Sha256Pipeline;
}

namespace zorv::binfmt::pe {
struct File;
struct OptionalHeader;
}  // namespace zorv::binfmt::pe

namespace zorv::presentation {

inline constexpr std::uint64_t kWindowsBridgeLimit = 4194304;
inline constexpr std::uint64_t kWindowsAbiLimit = 32768;

// One member of a JSON object in document order, its value as raw text.
struct nativeLayoutEntry {
  std::string name;
  std::string value;

  bool operator==(const nativeLayoutEntry&) const = default;
};

// 64 lower-case hex digits.
std::string windowsNativeDigest(std::span<const std::uint8_t> bytes);
std::string windowsNativeDigest(std::string_view bytes);

// Reads the executable once into memory through ctx and proves it against
// the artifact and the manifest's bridge identity. It is hashed as it is
// read, through the caller's pipeline or, when none is given, one of its own.
Result<nativeBridge> verifyWindowsNativeArtifact(const Context& ctx, const std::string& filename,
                                                 const Artifact& artifact, const Manifest& manifest,
                                                 crypto::Sha256Pipeline* pipeline = nullptr);
// The part after opening: `file` yields the opened executable and `sizeNow`
// its size as the file system reports it once the content is read.
Result<nativeBridge> verifyWindowsNativeContent(const Context& ctx, io::Reader& file,
                                                const std::function<Result<std::uint64_t>()>& sizeNow,
                                                const Artifact& artifact, const Manifest& manifest,
                                                crypto::Sha256Pipeline* pipeline = nullptr);

Result<nativeBridge> InspectWindowsNativeBridge(io::ReaderAt& executable,
                                                const WindowsNativeBridgeIdentity& identity);

// A section's first virtual-size bytes. When `executable` is held in memory
// the result views it; else it owns a copy.
class NativeSection {
 public:
  NativeSection(std::span<const std::uint8_t> view, std::vector<std::uint8_t> owned)
      : owned_(std::move(owned)), view_(owned_.empty() ? view : std::span<const std::uint8_t>(owned_)) {}
  NativeSection(NativeSection&&) noexcept = default;
  NativeSection& operator=(NativeSection&&) noexcept = default;
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return view_; }

 private:
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> view_;
};

Result<NativeSection> readWindowsNativeSection(io::ReaderAt& executable, const binfmt::pe::File& file,
                                               const binfmt::pe::OptionalHeader& optional,
                                               std::string_view name, std::uint64_t limit);

Result<std::vector<nativeLayoutEntry>> orderedNativeLayout(std::string_view object);

Status checkWindowsNativeWireLayout(std::string_view abi, std::int64_t protocol,
                                    std::span<const std::uint8_t> section);

}  // namespace zorv::presentation
