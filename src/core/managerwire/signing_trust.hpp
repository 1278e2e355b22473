#pragma once

// Asking for the trusted project-signing keys, or adding one reviewed key;
// and the trust store's answer.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::managerwire {

struct ManagerSigningTrust {
  // "status" or "add".
  std::string action;
  // The first 24 hex digits of the fingerprint.
  std::string keyId;
  // PEM text holding one SubjectPublicKeyInfo block.
  std::string publicKey;
  // Lower-case hex SHA-256 of publicKey exactly as sent.
  std::string fingerprint;
  // The trust revision the operator reviewed.
  std::string expectedRevision;
  bool confirmed = false;

  [[nodiscard]] Status Validate() const;

  bool operator==(const ManagerSigningTrust&) const = default;
};

constexpr auto jsonFields(json::Tag<ManagerSigningTrust>) {
  using json::field;
  using json::omitEmpty;
  using T = ManagerSigningTrust;
  return json::record<T>("ManagerSigningTrust", field("action", &T::action),
                         field("keyId", &T::keyId, omitEmpty), field("publicKey", &T::publicKey, omitEmpty),
                         field("fingerprint", &T::fingerprint, omitEmpty),
                         field("expectedRevision", &T::expectedRevision, omitEmpty),
                         field("confirmed", &T::confirmed, omitEmpty));
}

struct SigningKeyStatus {
  std::string keyId;
  std::string fingerprint;

  bool operator==(const SigningKeyStatus&) const = default;
};

constexpr auto jsonFields(json::Tag<SigningKeyStatus>) {
  using json::field;
  return json::record<SigningKeyStatus>("SigningKeyStatus", field("keyId", &SigningKeyStatus::keyId),
                                        field("fingerprint", &SigningKeyStatus::fingerprint));
}

struct SigningTrustStatus {
  std::string feature;
  // SHA-256 of the compact JSON of the effective key set.
  std::string revision;
  // In ascending key-id order.
  std::vector<SigningKeyStatus> keys;

  bool operator==(const SigningTrustStatus&) const = default;
};

constexpr auto jsonFields(json::Tag<SigningTrustStatus>) {
  using json::field;
  using S = SigningTrustStatus;
  return json::record<S>("SigningTrustStatus", field("feature", &S::feature), field("revision", &S::revision),
                         field("keys", &S::keys));
}

}  // namespace zorv::managerwire
