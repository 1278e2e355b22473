#pragma once

// An installed release: the directory name under the release root and the
// signed manifest it holds.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "runtime/manager/releases/signing_trust.hpp"

namespace zorv::fs {
struct FileInfo;
}

namespace zorv::manager {

struct Release {
  std::string name;
  Manifest manifest;
  // manifestDigest of the exact bytes of the release's manifest.json.
  std::string manifestSha256;
};

constexpr auto jsonFields(json::Tag<Release>) {
  using json::field;
  return json::record<Release>("Release", field("name", &Release::name),
                               field("manifest", &Release::manifest),
                               field("manifestSha256", &Release::manifestSha256));
}

// The name an installed release must carry: an identifier of 1 to 201
// characters, never "." or "..", so that joined to the release root it names
// a directory directly below it. Fails with "invalid immutable release name".
Status validReleaseName(std::string_view name);

// The release name for a manifest: its build id, "-", and the first 16 digits
// of the manifest digest. A build id long enough to push the name past the
// identifier rule is refused here, before anything is created under that name.
Result<std::string> releaseName(std::string_view buildId, std::string_view manifestSha256);

// Release validation purposes: device use, and the re-validation of a
// compiled release that retention collects or keeps. Only these two are
// valid; a value of any other number is refused.
enum class releaseValidationPurpose : int { purposeDevice = 0, purposeCollection = 1 };

// What the compiled-release validation is handed once the common checks of
// an installed release passed.
struct CompiledReleaseCheck {
  std::string_view name;
  std::string_view manifestBytes;
  const SigningKeys& keys;
  const TrustCheck& trust;
  const Config& config;
  const Manifest& manifest;
  releaseValidationPurpose purpose = releaseValidationPurpose::purposeDevice;
};

// Decides whether this device may run a verified manifest.
using ReleasePolicy = std::function<Status(const Manifest&)>;
using CompiledReleaseValidator = std::function<Result<Release>(const Context&, const CompiledReleaseCheck&)>;

// Validates an installed release from its directory: name, trusted path,
// signature, policy, the name-to-content binding and, for a managed release,
// its build report and every payload file byte for byte with nothing else
// present. Without an expected identity the manifest's own must be admitted
// on the device. Compiled releases continue in `compiled` after the common
// checks. On failure the returned release is not to be used.
Result<Release> validateReleaseExpectedForPurpose(const Context& ctx, std::string_view name,
                                                  const TrustCheck& trust, const ReleasePolicy& policy,
                                                  const Identity* expected, releaseValidationPurpose purpose,
                                                  const Config& config,
                                                  const CompiledReleaseValidator& compiled);

// The device validation: checkTrustedPath, the enrollment's Compatible, the
// production compiled validation.
Result<Release> ValidateRelease(const Context& ctx, std::string_view name, const Config& config);
Result<Release> validateReleaseWithPolicy(const Context& ctx, std::string_view name, const TrustCheck& trust,
                                          const ReleasePolicy& policy, const Config& config);
// The SHA-256 (lower-case hex) of a listed payload file whose status call
// showed `seen`, read through a handle that must be that same regular file of
// `bytes`, else "installed artifact type/size mismatch"; nothing that was
// swapped in since is waited on or read.
Result<std::string> hashInstalledArtifact(const Context& ctx, const std::string& path,
                                          const fs::FileInfo& seen, std::int64_t bytes);

// Re-validates a compiled release before retention collects or keeps it.
Result<Release> validateReleaseCollection(const Context& ctx, const Release& release, const Config& config);

}  // namespace zorv::manager
