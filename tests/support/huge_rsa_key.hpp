#pragma once

// Test-only: RSA keys of any size, assembled as DER from big numbers. A
// 262,144-bit key cannot be generated at test time, and a reader must refuse
// one by its size alone, so the private components here are arbitrary: the
// modulus is no product of the primes, and only the public half means
// anything. The modulus and the primes have no factor below 65,536, so that
// a primality or consistency check that does run is real, slow work.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/pem.hpp"

namespace zorv::testing {

class HugeRSAKey {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // A modulus of exactly `bits` bits (at least 1100) and the public exponent
  // given as big-endian bytes.
  HugeRSAKey(int bits, const Bytes& exponent) : bits_(bits), exponent_(exponent) {
    BN_CTX* ctx = BN_CTX_new();
    modulus_ = coprimeOfBits(bits, ctx);
    prime_ = coprimeOfBits(bits / 2, ctx);
    BN_CTX_free(ctx);
  }
  explicit HugeRSAKey(int bits, std::uint64_t exponent = 65537) : HugeRSAKey(bits, bigEndian(exponent)) {}

  static Bytes bigEndian(std::uint64_t v) {
    Bytes out;
    for (; v != 0; v >>= 8) out.insert(out.begin(), static_cast<std::uint8_t>(v & 0xff));
    if (out.empty()) out.push_back(0);
    return out;
  }

  [[nodiscard]] int bits() const { return bits_; }

  // RSAPrivateKey (PKCS #1): version 0, n, e, d, p, q, dP, dQ, qInv.
  [[nodiscard]] Bytes pkcs1() const {
    const Bytes small = {0x30, 0x39};
    Bytes body = integer({0});
    for (const Bytes* v : {&modulus_, &exponent_, &modulus_, &prime_, &prime_, &small, &small, &small}) {
      append(body, integer(*v));
    }
    return tlv(0x30, body);
  }
  // PrivateKeyInfo (PKCS #8) around the PKCS #1 key.
  [[nodiscard]] Bytes pkcs8() const {
    Bytes body = integer({0});
    append(body, algorithm());
    append(body, tlv(0x04, pkcs1()));
    return tlv(0x30, body);
  }
  // RSAPublicKey (PKCS #1): n, e.
  [[nodiscard]] Bytes publicPkcs1() const {
    Bytes body = integer(modulus_);
    append(body, integer(exponent_));
    return tlv(0x30, body);
  }
  // SubjectPublicKeyInfo of the public half.
  [[nodiscard]] Bytes spki() const {
    Bytes key = {0x00};
    append(key, publicPkcs1());
    Bytes body = algorithm();
    append(body, tlv(0x03, key));
    return tlv(0x30, body);
  }

  [[nodiscard]] std::string pkcs1Pem() const { return crypto::pemEncode("RSA PRIVATE KEY", pkcs1()); }
  [[nodiscard]] std::string pkcs8Pem() const { return crypto::pemEncode("PRIVATE KEY", pkcs8()); }
  [[nodiscard]] std::string publicPem() const { return crypto::pemEncode("PUBLIC KEY", spki()); }

  // A certificate of the public half, valid from an hour ago for 30 days,
  // with the URI name given, signed by a throw-away Ed25519 key: DER.
  [[nodiscard]] std::string certificate(const std::string& uri) const {
    return certificateOf(modulus_, exponent_, uri);
  }

  // The same of any modulus and exponent (big-endian).
  static std::string certificateOf(const Bytes& modulus, const Bytes& exponent, const std::string& uri) {
    auto pkeyFree = [](EVP_PKEY* p) { EVP_PKEY_free(p); };
    std::unique_ptr<EVP_PKEY, decltype(pkeyFree)> subject(publicKey(modulus, exponent), pkeyFree);
    std::unique_ptr<EVP_PKEY, decltype(pkeyFree)> signer(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                         pkeyFree);
    X509* x = X509_new();
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("client"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
    X509_set_pubkey(x, subject.get());
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    const std::string altName = "URI:" + uri;
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, altName.c_str())) {
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, signer.get(), nullptr);
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    std::string der = n > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)) : "";
    OPENSSL_free(out);
    X509_free(x);
    return der;
  }

  // The pieces, for keys assembled from other numbers too
  // (crafted_rsa_keys.hpp).

  // An odd number of `bits` bits (at least 1100) without a prime factor
  // below 65,536, so that a primality test gets past its trial division to
  // real, slow work: the first of P * (floor(2^(bits-1) / P) + 1) + 1 + 2Pk,
  // k = 0, 1, ..., that has none, P being the product of the primes below
  // 752 (which thus divide none of them).
  static Bytes coprimeOfBits(int bits, BN_CTX* ctx) {
    constexpr unsigned kSmall = 65536;
    std::vector<bool> composite(kSmall);
    BIGNUM* product = BN_new();
    BN_one(product);
    for (unsigned p = 2; p < 752; ++p) {
      bool prime = true;
      for (unsigned d = 2; d * d <= p; ++d) prime = prime && p % d != 0;
      if (prime) BN_mul_word(product, p);
    }
    for (unsigned p = 2; p * p < kSmall; ++p) {
      for (unsigned m = p * p; !composite[p] && m < kSmall; m += p) composite[m] = true;
    }
    BIGNUM* n = BN_new();
    BN_set_bit(n, bits - 1);
    BN_div(n, nullptr, n, product, ctx);
    BN_add_word(n, 1);
    BN_mul(n, n, product, ctx);
    BN_add_word(n, 1);
    BIGNUM* step = BN_new();
    BN_lshift1(step, product);
    for (unsigned p = 752; p < kSmall; ++p) {
      if (composite[p]) continue;
      if (BN_mod_word(n, p) == 0) {
        BN_add(n, n, step);
        p = 751;
      }
    }
    Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(step);
    BN_free(n);
    BN_free(product);
    return out;
  }

  // The public half as OpenSSL holds it, without any check.
  static EVP_PKEY* publicKey(const Bytes& modulus, const Bytes& exponent) {
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, "n", n);
    OSSL_PARAM_BLD_push_BN(bld, "e", e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(e);
    BN_free(n);
    return key;
  }

  static void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

  static Bytes tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out = {tag};
    std::size_t n = content.size();
    if (n < 0x80) {
      out.push_back(static_cast<std::uint8_t>(n));
    } else {
      Bytes length;
      for (; n != 0; n >>= 8) length.insert(length.begin(), static_cast<std::uint8_t>(n & 0xff));
      out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
      append(out, length);
    }
    append(out, content);
    return out;
  }

  // A non-negative INTEGER in its minimal DER form.
  static Bytes integer(const Bytes& bigEndian) {
    std::size_t skip = 0;
    while (skip + 1 < bigEndian.size() && bigEndian[skip] == 0) ++skip;
    const auto first = bigEndian.begin() + static_cast<std::ptrdiff_t>(skip);
    // Zero is one zero byte; a leading high bit needs a zero before it.
    const bool pad = first == bigEndian.end() || (*first & 0x80) != 0;
    Bytes v;
    v.reserve(static_cast<std::size_t>(bigEndian.end() - first) + 1);
    if (pad) v.push_back(0);
    v.insert(v.end(), first, bigEndian.end());
    return tlv(0x02, v);
  }

  // rsaEncryption with NULL parameters.
  static Bytes algorithm() {
    Bytes body = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
    return tlv(0x30, body);
  }

 private:
  int bits_;
  Bytes exponent_;
  Bytes modulus_;
  Bytes prime_;
};

}  // namespace zorv::testing
