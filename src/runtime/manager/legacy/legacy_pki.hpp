#pragma once

// The legacy OPC UA client identity: the receipt of an import (which source
// files and which certificates it took), and the check of the identity that
// a state archive carries.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::manager {

struct LegacyPKIReceipt {
  // SHA-256 of the compact source manifest (relative path to file digest).
  std::string sourceSha256{};
  // SHA-256 of the client certificate's DER.
  std::string certificateSha256{};
  std::string applicationUri{};
  json::Int trustedCount = 0;
  json::Int issuerCount = 0;

  friend bool operator==(const LegacyPKIReceipt&, const LegacyPKIReceipt&) = default;
};

constexpr auto jsonFields(json::Tag<LegacyPKIReceipt>) {
  using json::field;
  using R = LegacyPKIReceipt;
  return json::record<R>("LegacyPKIReceipt", field("sourceSha256", &R::sourceSha256),
                         field("certificateSha256", &R::certificateSha256),
                         field("applicationUri", &R::applicationUri), field("trustedCount", &R::trustedCount),
                         field("issuerCount", &R::issuerCount));
}

// Whether `dir` (absolute and clean) holds a complete, usable client
// identity: `client.der` (the certificate chain, DER or PEM) and
// `client-key.pem` (the RSA key), both private to this user. Neither file
// there, or no directory at all, is false without error; half an identity
// or an unusable one is an error. The certificate's dates are not judged:
// an archive keeps the identity it was taken with. It writes nothing.
Result<bool> VerifyClientIdentity(std::string_view dir);

}  // namespace zorv::manager
