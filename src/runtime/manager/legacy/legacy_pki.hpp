#pragma once

// The legacy OPC UA client identity: the receipt of an import (which source
// files and which certificates it took), and the check of the identity that
// a state archive carries.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// An import of the legacy gateway's PKI tree, held in memory: the receipt
// and the normalised private file set (relative name to bytes).
class LegacyPKI {
 public:
  LegacyPKI(LegacyPKIReceipt receipt, std::map<std::string, std::string> files)
      : receipt_(std::move(receipt)), files_(std::move(files)) {}

  [[nodiscard]] const LegacyPKIReceipt& Receipt() const { return receipt_; }
  [[nodiscard]] const std::map<std::string, std::string>& files() const { return files_; }
  // Writes the file set into the new directory `destination` (0700
  // directories, 0600 files); a failure leaves no destination behind.
  [[nodiscard]] Status Materialize(std::string_view destination) const;

 private:
  LegacyPKIReceipt receipt_;
  std::map<std::string, std::string> files_;
};

// Imports the tree at `root` (absolute and clean) within fixed bounds,
// never through a link, checking the client identity with its dates.
Result<LegacyPKI> LoadLegacyNodePKI(std::string_view root);

// Lower-case hex SHA-256 of a certificate's DER.
std::string certificateFingerprint(const std::vector<std::uint8_t>& der);

namespace detail {
// Test seam: runs with the name relative to the PKI root right before each
// file or directory beneath it is opened, after it was examined.
void setPKIOpenHook(std::function<void(std::string_view rel)> hook);
}  // namespace detail

// Whether `dir` (absolute and clean) holds a complete, usable client
// identity: `client.der` (the certificate chain, DER or PEM) and
// `client-key.pem` (the RSA key), both private to this user. Neither file
// there, or no directory at all, is false without error; half an identity
// or an unusable one is an error. The certificate's dates are not judged:
// an archive keeps the identity it was taken with. It writes nothing.
Result<bool> VerifyClientIdentity(std::string_view dir);

}  // namespace zorv::manager
