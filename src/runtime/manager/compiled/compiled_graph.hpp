#pragma once

// Where a compiled graph is accepted for a release manifest: the graph the
// release's signed hashes name, signed by the release's signer, for the
// release's renderers and the Manager requirements they need. Also the
// native metadata's demands on the release's runtime contract, and the
// reading of a selected compiled release through a trust function.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/presentation/identity.hpp"
#include "core/presentation/manifest.hpp"

namespace zorv::native {
struct Metadata;
}

namespace zorv::manager {

struct Config;
struct Manifest;
struct Release;
using TrustCheck = std::function<Status(std::string_view path, bool production)>;

inline constexpr std::size_t kCompiledGraphReadLimit = 2 << 20;
inline constexpr std::size_t kCompiledSignatureReadLimit = 64;

// Key texts by key id, parsed as Ed25519 public keys; the first failure, in
// key id order, is returned.
Result<presentation::SigningKeys> compiledKeys(const std::map<std::string, std::string>& keys);

Result<presentation::Manifest> compiledGraph(std::string_view graph, std::span<const std::uint8_t> signature,
                                             const std::map<std::string, std::string>& keys,
                                             const Manifest& release);

// Every path passes `trust` before anything is read.
Result<presentation::Manifest> readCompiledGraphWithTrust(const TrustCheck& trust, const Config& config,
                                                          const Release& release);
Result<Release> readCompiledSelectionWithTrust(std::string_view name, std::string_view manifestSha256,
                                               const TrustCheck& trust, const Config& config);

Status requireNativeWidgetLayoutContract(const native::Metadata& metadata, const Manifest& release);
Status requireNativeListContract(const native::Metadata& metadata, const Manifest& release);

}  // namespace zorv::manager
