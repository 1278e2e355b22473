// The SubjectPublicKeyInfo parser against OpenSSL's: every key it accepts,
// OpenSSL reads from exactly the same bytes as a key of the same type and
// size, and the raw key it hands out is the one inside the DER.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/crypto/pkix.hpp"
#include "property.hpp"

namespace zorv::fuzz {
namespace {

int opensslType(crypto::KeyType type) {
  switch (type) {
    case crypto::KeyType::Ed25519:
      return EVP_PKEY_ED25519;
    case crypto::KeyType::RSA:
      return EVP_PKEY_RSA;
    default:
      return EVP_PKEY_EC;
  }
}

}  // namespace
}  // namespace zorv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  auto key = crypto::parsePkixPublicKey({data, size});
  if (!key) return 0;

  ZORV_FUZZ_REQUIRE(key->der.size() == size && std::equal(key->der.begin(), key->der.end(), data));
  ZORV_FUZZ_REQUIRE(std::search(key->der.begin(), key->der.end(), key->raw.begin(), key->raw.end()) !=
                    key->der.end());
  if (key->type == crypto::KeyType::Ed25519) ZORV_FUZZ_REQUIRE(key->raw.size() == 32 && key->bits == 256);

  const unsigned char* p = data;
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(size));
  ZORV_FUZZ_REQUIRE(pkey != nullptr);
  ZORV_FUZZ_REQUIRE(p == data + size);
  ZORV_FUZZ_REQUIRE(EVP_PKEY_get_base_id(pkey) == fuzz::opensslType(key->type));
  ZORV_FUZZ_REQUIRE(EVP_PKEY_get_bits(pkey) == key->bits);
  EVP_PKEY_free(pkey);
  return 0;
}
