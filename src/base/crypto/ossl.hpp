#pragma once

// Shared by this package's .cpp files only: owners for OpenSSL objects.

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace zorv::crypto::ossl {

struct Free {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};

template <typename T>
using Ptr = std::unique_ptr<T, Free>;

// A failed call leaves its reasons queued on the thread; they are dropped so
// that they cannot be mistaken for a later call's.
inline void clearErrors() { ERR_clear_error(); }

// For calls that fail only when memory or the default provider is gone:
// nothing can be hashed then, so the process stops loudly.
[[noreturn]] void fatal(const char* what);

// Whether object's i2d_* encoding is exactly bytes. OpenSSL's decoders read
// an INTEGER without its sign and take some forms that are not DER, so a
// document that is not the key's own encoding decodes to a key all the same.
template <typename T, typename Encode>
bool encodesAs(T* object, Encode encode, std::span<const std::uint8_t> bytes) {
  unsigned char* out = nullptr;
  const int n = encode(object, &out);
  const bool same = n >= 0 && static_cast<std::size_t>(n) == bytes.size() &&
                    std::memcmp(out, bytes.data(), bytes.size()) == 0;
  OPENSSL_free(out);
  clearErrors();
  return same;
}

// An RSA key of minBits to maxBits bits whose modulus is odd and whose
// public exponent is odd and within 3 to 2^32+1 (see RSABounds); false for
// any other key.
bool rsaWithin(const EVP_PKEY* key, int minBits, int maxBits);

// rsaWithin, and a private key whose numbers are those of two primes of
// about half the modulus' length: see RSABounds.
bool rsaPrivateWithin(const EVP_PKEY* key, int minBits, int maxBits);

}  // namespace zorv::crypto::ossl
