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

// What an RSA key must be before anything costlier than its decoding is done
// with it: the primality and consistency checks and the signature operations
// grow with the size of the modulus, of the exponent and of the primes, so a
// key planted by a less trusted account could otherwise hold its reader for
// hours. An odd, positive modulus of minBits to maxBits bits and an odd
// public exponent of 3 to 2^32+1. A private key also holds exactly two
// primes, none of its numbers is negative, neither prime is longer than half
// the modulus (rounded up) plus one bit, d is below n, dP and qInv below p,
// dQ below q, and p·q is n.
struct RSABounds {
  int minBits = 0;
  int maxBits = 0;
};

// No reader of an RSA key has a use for a longer modulus.
inline constexpr int kMaxRSABits = 16384;

// Whether key is an RSA public key within bounds; only the decoded numbers
// and their encoding are looked at.
bool rsaWithin(const PublicKey& key, RSABounds bounds);

}  // namespace zorv::crypto
