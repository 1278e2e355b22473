#pragma once

// Signature verification (Ed25519, RSA PKCS #1 v1.5 with SHA-256) and the
// Ed25519 signing that tests and fixtures need.

#include <array>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace zorv::crypto {

// True only for a 32-byte key and a valid 64-byte signature of `message`.
bool ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature);

struct Ed25519KeyPair {
  std::array<std::uint8_t, 32> seed{};  // the RFC 8032 private key
  std::array<std::uint8_t, 32> publicKey{};
};

Result<Ed25519KeyPair> ed25519Generate();
Result<Ed25519KeyPair> ed25519FromSeed(std::span<const std::uint8_t> seed);
Result<std::array<std::uint8_t, 64>> ed25519Sign(std::span<const std::uint8_t> seed,
                                                 std::span<const std::uint8_t> message);

// Verifies an RSA PKCS #1 v1.5 signature over a SHA-256 digest. The key is
// the PKCS #1 RSAPublicKey DER (PublicKey::raw of an RSA key). False for a
// key that does not parse, a digest that is not 32 bytes, or a signature
// that is not exactly the modulus' length or does not verify.
bool rsaVerifyPkcs1v15Sha256(std::span<const std::uint8_t> pkcs1PublicKey,
                             std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature);

}  // namespace zorv::crypto
