#include "base/crypto/pkix.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "base/crypto/ossl.hpp"

namespace zorv::crypto {
namespace {

struct PubkeyFree {
  void operator()(X509_PUBKEY* p) const { X509_PUBKEY_free(p); }
};

Error malformed() {
  ossl::clearErrors();
  return Error::msg("x509: malformed public key");
}

// The algorithm's parameters must be as the key types define them: absent
// for Ed25519, NULL for RSA, a named curve for ECDSA.
std::optional<KeyType> keyTypeOf(const X509_ALGOR* alg, EVP_PKEY* key) {
  const ASN1_OBJECT* oid = nullptr;
  int paramType = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(&oid, &paramType, &param, alg);
  switch (OBJ_obj2nid(oid)) {
    case NID_ED25519:
      if (paramType != V_ASN1_UNDEF) return std::nullopt;
      return KeyType::Ed25519;
    case NID_rsaEncryption:
      if (paramType != V_ASN1_NULL) return std::nullopt;
      return KeyType::RSA;
    case NID_X9_62_id_ecPublicKey: {
      if (paramType != V_ASN1_OBJECT) return std::nullopt;
      char group[64] = {};
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) !=
          1) {
        return std::nullopt;
      }
      std::string_view name(group);
      if (name == "prime256v1") return KeyType::ECDSAP256;
      if (name == "secp384r1") return KeyType::ECDSAP384;
      if (name == "secp521r1") return KeyType::ECDSAP521;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<PublicKey> parsePkixPublicKey(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509_PUBKEY, PubkeyFree> pub(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pub) return fail(malformed());
  auto used = static_cast<std::size_t>(p - der.data());
  if (used != der.size()) return fail("x509: trailing data after ASN.1 of public-key");
  // Input that is not DER (a long-form length, a constructed string) is
  // refused as such.
  if (!ossl::encodesAs(pub.get(), i2d_X509_PUBKEY, der)) return fail(malformed());

  // get0 decodes the key on demand; it is owned by `pub`.
  EVP_PKEY* key = X509_PUBKEY_get0(pub.get());
  const unsigned char* raw = nullptr;
  int rawLen = 0;
  X509_ALGOR* alg = nullptr;
  if (key == nullptr || X509_PUBKEY_get0_param(nullptr, &raw, &rawLen, &alg, pub.get()) != 1) {
    return fail(malformed());
  }
  auto type = keyTypeOf(alg, key);
  if (!type) return fail(malformed());
  return PublicKey{
      .type = *type,
      .bits = EVP_PKEY_get_bits(key),
      .raw = std::vector<std::uint8_t>(raw, raw + rawLen),
      .der = std::vector<std::uint8_t>(der.begin(), der.end()),
  };
}

bool rsaWithin(const PublicKey& key, RSABounds bounds) {
  if (key.type != KeyType::RSA) return false;
  const unsigned char* p = key.raw.data();
  ossl::Ptr<EVP_PKEY> rsa(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key.raw.size())));
  if (!rsa) {
    ossl::clearErrors();
    return false;
  }
  // A negative modulus or exponent comes back as a positive number.
  return ossl::encodesAs(rsa.get(), i2d_PublicKey, key.raw) &&
         ossl::rsaWithin(rsa.get(), bounds.minBits, bounds.maxBits);
}

}  // namespace zorv::crypto
