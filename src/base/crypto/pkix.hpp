#pragma once

// X.509 SubjectPublicKeyInfo (RFC 5280) parsing.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace zorv::crypto {

enum class KeyType { Ed25519, RSA, ECDSAP256, ECDSAP384, ECDSAP521 };

struct PublicKey {
  KeyType type = KeyType::Ed25519;
  // The key size in bits: the RSA modulus, the curve's size, 256 for Ed25519.
  int bits = 0;
  // The key's own encoding, as carried in the SubjectPublicKeyInfo bit
  // string: the 32 Ed25519 bytes, the PKCS #1 RSAPublicKey DER, or the
  // elliptic-curve point. This is what the verify functions take.
  std::vector<std::uint8_t> raw;
  // The whole SubjectPublicKeyInfo DER.
  std::vector<std::uint8_t> der;
};

// Parses DER that must be exactly one SubjectPublicKeyInfo. Bytes after it
// fail with "x509: trailing data after ASN.1 of public-key"; anything else
// that is not a well-formed key of the types above fails with
// "x509: malformed public key".
Result<PublicKey> parsePkixPublicKey(std::span<const std::uint8_t> der);

}  // namespace zorv::crypto
