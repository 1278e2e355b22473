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

namespace {

// The number, or null when the key has none of that name.
ossl::Ptr<BIGNUM> rsaNumber(const EVP_PKEY* key, const char* name) {
  BIGNUM* v = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &v) != 1) {
    ossl::clearErrors();
    return nullptr;
  }
  return ossl::Ptr<BIGNUM>(v);
}

}  // namespace

bool ossl::rsaWithin(const EVP_PKEY* key, int minBits, int maxBits) {
  if (EVP_PKEY_is_a(key, "RSA") != 1) return false;
  const int bits = EVP_PKEY_get_bits(key);
  if (bits < minBits || bits > maxBits) return false;
  Ptr<BIGNUM> n = rsaNumber(key, OSSL_PKEY_PARAM_RSA_N);
  Ptr<BIGNUM> e = rsaNumber(key, OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e || BN_is_negative(n.get()) == 1 || BN_is_odd(n.get()) != 1) return false;
  constexpr std::uint64_t kMaxExponent = (std::uint64_t{1} << 32) + 1;
  return BN_is_negative(e.get()) == 0 && BN_is_odd(e.get()) == 1 && BN_num_bits(e.get()) <= 33 &&
         BN_get_word(e.get()) >= 3 && BN_get_word(e.get()) <= kMaxExponent;
}

bool ossl::rsaPrivateWithin(const EVP_PKEY* key, int minBits, int maxBits) {
  if (!rsaWithin(key, minBits, maxBits)) return false;
  // The check would test a third prime too, whatever its length; no reader
  // has a use for a key of more than two.
  if (rsaNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR3)) return false;
  Ptr<BIGNUM> n = rsaNumber(key, OSSL_PKEY_PARAM_RSA_N);
  Ptr<BIGNUM> d = rsaNumber(key, OSSL_PKEY_PARAM_RSA_D);
  Ptr<BIGNUM> p = rsaNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  Ptr<BIGNUM> q = rsaNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  Ptr<BIGNUM> dP = rsaNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  Ptr<BIGNUM> dQ = rsaNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  Ptr<BIGNUM> qInv = rsaNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  for (const Ptr<BIGNUM>* v : {&n, &d, &p, &q, &dP, &dQ, &qInv}) {
    if (!*v || BN_is_negative(v->get()) == 1) return false;
  }
  // The check tests each prime for primality at a cost that grows with its
  // length, not the modulus'; two primes whose product is n have about half
  // its length each.
  const int primeBits = (BN_num_bits(n.get()) + 1) / 2 + 1;
  if (BN_num_bits(p.get()) > primeBits || BN_num_bits(q.get()) > primeBits) return false;
  if (BN_cmp(d.get(), n.get()) >= 0 || BN_cmp(dP.get(), p.get()) >= 0 || BN_cmp(dQ.get(), q.get()) >= 0 ||
      BN_cmp(qInv.get(), p.get()) >= 0) {
    return false;
  }
  Ptr<BN_CTX> ctx(BN_CTX_new());
  Ptr<BIGNUM> product(BN_new());
  if (!ctx || !product || BN_mul(product.get(), p.get(), q.get(), ctx.get()) != 1) fatal("BN_mul");
  return BN_cmp(product.get(), n.get()) == 0;
}

}  // namespace zorv::crypto
