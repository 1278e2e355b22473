#pragma once

// The documents and the file machinery the bootstrap of a never-activated
// Manager rests on: its request and digest, its receipt and fence, and the
// eight destinations it switches from their before to their after state.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/software.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/software/software.hpp"

namespace zorv::process {
struct Users;
}

namespace zorv::manager {

struct SoftwarePaths;

struct SoftwareBootstrapRequest {
  json::Int formatVersion = 0;
  std::string projectId{};
  std::string profileId{};
  std::string expectedProvisionSha256{};
  std::string expectedUnitSha256{};
  std::string expectedDesktopSha256{};
  // Becomes the update policy's key.
  std::string publicKey{};
  managerwire::ManagerSoftwareUpdate update{};

  friend bool operator==(const SoftwareBootstrapRequest&, const SoftwareBootstrapRequest&) = default;
};

constexpr auto jsonFields(json::Tag<SoftwareBootstrapRequest>) {
  using json::field;
  using R = SoftwareBootstrapRequest;
  return json::record<R>("SoftwareBootstrapRequest", field("formatVersion", &R::formatVersion),
                         field("projectId", &R::projectId), field("profileId", &R::profileId),
                         field("expectedProvisionSha256", &R::expectedProvisionSha256),
                         field("expectedUnitSha256", &R::expectedUnitSha256),
                         field("expectedDesktopSha256", &R::expectedDesktopSha256),
                         field("publicKey", &R::publicKey), field("update", &R::update));
}

// One destination: its content before and after (a link's text for a
// link).
struct softwareBootstrapFile {
  std::string path{};
  json::Bytes before{};
  json::Bytes after{};
  bool link = false;
  bool exists = false;
  // Permission bits of a file; 0 for a link.
  std::uint32_t mode = 0;

  friend bool operator==(const softwareBootstrapFile&, const softwareBootstrapFile&) = default;
};

constexpr auto jsonFields(json::Tag<softwareBootstrapFile>) {
  using json::field;
  using json::omitEmpty;
  using F = softwareBootstrapFile;
  return json::record<F>("softwareBootstrapFile", field("path", &F::path),
                         field("before", &F::before, omitEmpty), field("after", &F::after, omitEmpty),
                         field("link", &F::link, omitEmpty), field("exists", &F::exists),
                         field("mode", &F::mode));
}

// <stateRoot>/data/software-bootstrap.json.
struct softwareBootstrapReceipt {
  json::Int formatVersion = 0;
  std::string projectId{};
  std::string profileId{};
  std::string digest{};
  std::string phase{};
  // The initial release, without envelope.
  SoftwareRelease before{};
  SoftwareRelease candidate{};
  std::vector<softwareBootstrapFile> files{};

  friend bool operator==(const softwareBootstrapReceipt&, const softwareBootstrapReceipt&) = default;
};

constexpr auto jsonFields(json::Tag<softwareBootstrapReceipt>) {
  using json::field;
  using R = softwareBootstrapReceipt;
  return json::record<R>("softwareBootstrapReceipt", field("formatVersion", &R::formatVersion),
                         field("projectId", &R::projectId), field("profileId", &R::profileId),
                         field("digest", &R::digest), field("phase", &R::phase), field("before", &R::before),
                         field("candidate", &R::candidate), field("files", &R::files));
}

// SHA-256 as 64 lower-case hex digits.
std::string bootstrapSHA(std::string_view bytes);

// Decodes and checks a request; out holds what was decoded in every case.
Status decodeSoftwareBootstrap(std::string_view bytes, SoftwareBootstrapRequest& out);

// Identifies the request's content, not its file bytes.
std::string bootstrapDigest(const SoftwareBootstrapRequest& request);

// Whether a bootstrap is unfinished; an error always means pending.
Result<bool> bootstrapPending(const Config& config);

// A protected file of exactly mode, read whole (at most 256 KiB).
Result<std::string> bootstrapReadFile(std::string_view path, mode_t mode);

// What the bootstrap works from.
struct BootstrapInputs {
  const SoftwareRelease& initial;
  const Config& enrollment;
  const PrivateSettings& settings;
  const SoftwareBootstrapRequest& request;
  const SoftwareRelease& candidate;
  const SoftwarePaths& paths;
  const process::Users& users;
};

// The eight destinations, in their fixed order.
Result<std::vector<softwareBootstrapFile>> bootstrapFiles(const BootstrapInputs& in,
                                                          std::string_view currentUnit,
                                                          std::string_view currentDesktop);

// Whether an existing receipt belongs to this request and inputs.
Status validateBootstrapReceipt(const BootstrapInputs& in, const softwareBootstrapReceipt& receipt);

// Nothing when the destination holds exactly content (or is absent, when
// present is false).
Status bootstrapFileMatches(std::string_view content, bool present, bool production,
                            const softwareBootstrapFile& entry);

// Brings the destination into that state through a renamed temporary.
Status bootstrapReplace(std::string_view content, bool present, const softwareBootstrapFile& entry);
// The same for a regular file of mode that is to exist.
Status bootstrapReplace(std::string_view content, std::string_view path, mode_t mode);

// Applies the after states, or restores the before states, all or nothing
// in its first pass.
Status bootstrapApplyFiles(const std::vector<softwareBootstrapFile>& entries, bool restore, bool production);

}  // namespace zorv::manager
