#pragma once

// The check every compiled release's presentation directory passes before it
// is promoted, served or kept: exactly the manifest's artifacts, nothing more
// and nothing less, each of its declared size and digest, the Windows
// executables' headers of the declared kind, and the native bridge proven.
// The artifacts are hashed by up to four verifiers at once.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "core/presentation/manifest.hpp"
#include "core/presentation/native_bridge.hpp"

namespace zorv::crypto {
class Sha256Pipeline;
}

namespace zorv::presentation {

inline constexpr std::size_t kMaxDirectoryEntries = 65536;
inline constexpr std::size_t kMaxVerifiers = 4;

// One file found by the walk and the artifact it stands for.
struct directoryArtifact {
  std::string filename;  // absolute
  Artifact artifact;
};

// The bridge of the Linux or Windows native renderer; empty for a Web-only
// manifest.
Result<nativeBridge> CheckDirectoryNative(const Context& ctx, std::string_view dir, const Manifest& manifest);

// Fills `bridge` from the Windows native executable, when there is one.
Status checkDirectory(const Context& ctx, std::string_view dir, nativeBridge& bridge,
                      const Manifest& manifest);

// Shown each entry beneath the directory as the walk finds it (lstat), in
// walk order.
using EntrySeen = std::function<void(const fs::FileInfo&)>;

// CheckDirectoryNative for a manifest that its caller has just validated
// against its own identity (Verify does): it is not validated again, and
// `seen` gets every entry of the walk, so that the caller need not walk the
// tree a second time.
Result<nativeBridge> checkVerifiedDirectoryNative(const Context& ctx, std::string_view dir,
                                                  const Manifest& manifest, const EntrySeen& seen);

// With a pipeline, the file is read and hashed side by side.
Status verifyDirectoryArtifact(const Context& ctx, std::string_view platform, const std::string& filename,
                               const Artifact& artifact, crypto::Sha256Pipeline* pipeline = nullptr);

Status checkWindowsPE64(const std::string& filename, std::int64_t expectedSize, bool dll);

// Starts one verifier thread; may throw std::system_error as std::thread does.
using VerifierStart = std::function<std::thread(std::function<void()>)>;
using VerifyItem = std::function<Status(const Context&, const directoryArtifact&)>;

// Runs `verify` over the work list with min(4, items) verifiers, verifier i
// taking items i, i + n, ...; the first failure cancels the others at their
// next item and is returned, as is the caller's cancellation. Every verifier
// has ended when this returns. `start` makes the threads (std::thread when
// empty).
Status verifyInParallel(const Context& ctx, std::span<const directoryArtifact> work, const VerifyItem& verify,
                        const VerifierStart& start = {});

}  // namespace zorv::presentation
