#pragma once

// The receipt of an imported legacy OPC UA client identity: which source
// files and which certificates the import took.

#include <string>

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

}  // namespace zorv::manager
