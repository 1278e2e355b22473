#pragma once

// An installed release: the directory name under the release root and the
// signed manifest it holds.

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "runtime/manager/releases/signing_trust.hpp"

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

// What the compiled-release validation is handed once the common checks of
// an installed release passed.
struct CompiledReleaseCheck {
  std::string_view name;
  std::string_view manifestBytes;
  const SigningKeys& keys;
  const TrustCheck& trust;
  const Config& config;
  const Manifest& manifest;
  int purpose = 0;
};

}  // namespace zorv::manager
