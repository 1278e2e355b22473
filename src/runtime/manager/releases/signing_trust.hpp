#pragma once

// The project signing keys a device trusts: the enrollment's keys plus the
// keys an operator added on the device in <releaseRoot>/.signing-trust.json.
// Keys are only ever added, never replaced or removed.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/signing_trust.hpp"
#include "runtime/manager/config.hpp"

namespace zorv::manager {

struct Manager;

// Key id to the exact key text.
using SigningKeys = std::map<std::string, std::string>;

// The check a reader runs on a protected release-root document: the
// Manager passes checkTrustedPath, the desktop Viewer its own.
using TrustCheck = std::function<Status(std::string_view path, bool production)>;

struct signingTrustRecord {
  json::Int formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::map<std::string, std::string> keys;
};

constexpr auto jsonFields(json::Tag<signingTrustRecord>) {
  using json::field;
  using R = signingTrustRecord;
  return json::record<R>("signingTrustRecord", field("formatVersion", &R::formatVersion),
                         field("projectId", &R::projectId), field("profileId", &R::profileId),
                         field("keys", &R::keys));
}

inline constexpr std::size_t kSigningTrustReadLimit = 1048576;

std::string signingTrustPath(const Config& config);

// The enrolled keys plus the document's, at most 32.
Result<SigningKeys> effectiveSigningKeys(const TrustCheck& check, const Config& config);

// Lower-case hex SHA-256 of the compact JSON object of the key set.
std::string signingTrustRevision(const SigningKeys& keys);

Result<managerwire::SigningTrustStatus> signingTrustStatus(const Config& config);

// Adds one reviewed key under the activation lock and the revision the
// operator saw; see the Manager.
Result<managerwire::SigningTrustStatus> addSigningKey(const Manager& manager,
                                                      const managerwire::ManagerSigningTrust& request);

}  // namespace zorv::manager
