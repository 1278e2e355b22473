/*
 * Wraps OpenSSL's EVP interface for Ed25519 key handling, signing and verifying, and for RSA PKCS
 * #1 v1.5 verification over a SHA-256 digest. Keys are built from raw bytes on every call and
 * freed through ossl::Ptr. Lengths are checked before OpenSSL sees them, and each failure after an
 * OpenSSL call clears the error queue.
 */
#include "base/crypto/signature.hpp"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/crypto/ossl.hpp"

namespace zorv::crypto {
namespace {

// Used only on Ed25519 paths, hence the fixed prefix: failure("signing") yields "ed25519: signing
// failed".
Error failure(const char* what) {
  ossl::clearErrors();
  return Error::msg(std::string("ed25519: ") + what + " failed");
}

// Exports the 32-byte seed and the public key; the length checks refuse any export that does not
// fill each array exactly.
Result<Ed25519KeyPair> pairOf(EVP_PKEY* key) {
  Ed25519KeyPair out;
  std::size_t seedLen = out.seed.size();
  std::size_t pubLen = out.publicKey.size();
  if (EVP_PKEY_get_raw_private_key(key, out.seed.data(), &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(key, out.publicKey.data(), &pubLen) != 1 || seedLen != out.seed.size() ||
      pubLen != out.publicKey.size()) {
    return fail(failure("key export"));
  }
  return out;
}

}  // namespace

bool ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  // Wrong sizes are refused before any key is built, so a short key or signature never reaches
  // OpenSSL.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  ossl::Ptr<EVP_PKEY> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  ossl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // Ed25519 is verified in one shot with no digest named, since the algorithm hashes the message
  // itself.
  bool good =
      key && ctx &&
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  if (!good) ossl::clearErrors();
  return good;
}

Result<Ed25519KeyPair> ed25519Generate() {
  ossl::Ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail(failure("key generation"));
  return pairOf(key.get());
}

Result<Ed25519KeyPair> ed25519FromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return fail("ed25519: bad private key length");
  ossl::Ptr<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail(failure("key import"));
  return pairOf(key.get());
}

Result<std::array<std::uint8_t, 64>> ed25519Sign(std::span<const std::uint8_t> seed,
                                                 std::span<const std::uint8_t> message) {
  if (seed.size() != 32) return fail("ed25519: bad private key length");
  // The key is rebuilt from the seed on each call, so no state is kept between signatures.
  ossl::Ptr<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  ossl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  if (!key || !ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    return fail(failure("signing"));
  }
  return sig;
}

bool rsaVerifyPkcs1v15Sha256(std::span<const std::uint8_t> pkcs1PublicKey,
                             std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) {
  if (digest.size() != 32) return false;
  const unsigned char* p = pkcs1PublicKey.data();
  // With EVP_PKEY_RSA, d2i_PublicKey reads a PKCS #1 RSAPublicKey and advances p past what it
  // read.
  ossl::Ptr<EVP_PKEY> key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1PublicKey.size())));
  // p must reach the end, so trailing bytes refuse the key. The signature must also be exactly
  // EVP_PKEY_get_size bytes, the modulus length: a 2048-bit key takes 256 bytes, so 255 or 257
  // bytes fail before verifying.
  bool good = key && p == pkcs1PublicKey.data() + pkcs1PublicKey.size() &&
              signature.size() == static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
  if (good) {
    ossl::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // EVP_PKEY_verify is given the 32-byte digest, not the message; naming SHA-256 makes it expect
    // that digest inside the PKCS #1 v1.5 padding.
    good = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  }
  if (!good) ossl::clearErrors();
  return good;
}

}  // namespace zorv::crypto
