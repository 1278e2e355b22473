#pragma once

// A short-lived challenge that names one exact transfer, and the answer of
// whoever knows the recovery secret.

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/time/time.hpp"
#include "core/originalcopy/copy.hpp"

namespace zorv::originalcopy {

struct KeyChallenge {
  json::Int formatVersion = 0;
  // Written inline.
  Scope scope;
  // The key request id.
  std::string id;
  // The transfer digest of the metadata the challenge belongs to.
  std::string transferSha256;
  std::string nonce;
  std::string issuedAt;
  // Exactly ten minutes after issuedAt.
  std::string expiresAt;

  // Form and times, without any metadata or clock.
  [[nodiscard]] Status validate() const;
  // The challenge names exactly this transfer.
  [[nodiscard]] Status Validate(const Metadata& metadata) const;
  // From issuedAt (included) to expiresAt (excluded).
  [[nodiscard]] Status ValidAt(const time::Instant& t) const;
  // The two times, checked against each other.
  [[nodiscard]] Result<std::pair<time::Instant, time::Instant>> times() const;

  bool operator==(const KeyChallenge&) const = default;
};

constexpr auto jsonFields(json::Tag<KeyChallenge>) {
  using json::field;
  using C = KeyChallenge;
  return json::record<C>("KeyChallenge", field("formatVersion", &C::formatVersion), json::embed(&C::scope),
                         field("id", &C::id), field("transferSha256", &C::transferSha256),
                         field("nonce", &C::nonce), field("issuedAt", &C::issuedAt),
                         field("expiresAt", &C::expiresAt));
}

struct KeyProof {
  KeyChallenge challenge;
  // The recovery-key proof.
  std::string proof;

  [[nodiscard]] Status Validate() const;
  // A stored proof: its form, then its challenge against the transfer.
  [[nodiscard]] Status ValidateStored(const Metadata& metadata) const;

  bool operator==(const KeyProof&) const = default;
};

constexpr auto jsonFields(json::Tag<KeyProof>) {
  using json::field;
  return json::record<KeyProof>("KeyProof", field("challenge", &KeyProof::challenge),
                                field("proof", &KeyProof::proof));
}

// The answer to `challenge` of whoever holds the recovery secret (the backup
// passphrase's bytes), provided the challenge names the transfer and is
// valid at `now`.
Result<KeyProof> ProveRecoveryKey(std::string_view secret, const time::Instant& now, const Metadata& metadata,
                                  const KeyChallenge& challenge);

// Succeeds only when `stored` is the proof the secret gives for its own
// challenge at `now`.
Status VerifyRecoveryKey(std::string_view secret, const time::Instant& now, const Metadata& metadata,
                         const KeyProof& stored);

}  // namespace zorv::originalcopy
