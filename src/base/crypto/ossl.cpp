#include "base/crypto/ossl.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zorv::crypto {

void ossl::fatal(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

bool ossl::rsaWithin(const EVP_PKEY* key, int minBits, int maxBits) {
  if (EVP_PKEY_is_a(key, "RSA") != 1) return false;
  const int bits = EVP_PKEY_get_bits(key);
  if (bits < minBits || bits > maxBits) return false;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    clearErrors();
    return false;
  }
  constexpr std::uint64_t kMaxExponent = (std::uint64_t{1} << 32) + 1;
  const bool within =
      BN_is_odd(e) == 1 && BN_num_bits(e) <= 33 && BN_get_word(e) >= 3 && BN_get_word(e) <= kMaxExponent;
  BN_free(e);
  return within;
}

}  // namespace zorv::crypto
