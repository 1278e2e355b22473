/*
 * Derives keys with OpenSSL's scrypt KDF after checking the parameters itself. The fetched
 * algorithm is shared across calls and a fresh context is made each time. Any derive failure, such
 * as exceeding the memory cap, is reported as parameters being too large.
 */
#include "base/crypto/scrypt.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include "base/crypto/ossl.hpp"

namespace zorv::crypto {

Result<std::vector<std::uint8_t>> scrypt(std::span<const std::uint8_t> password,
                                         std::span<const std::uint8_t> salt, std::uint64_t n, std::uint32_t r,
                                         std::uint32_t p, std::size_t keyLength) {
  // A power of two has one bit set, so n & (n - 1) is zero for it: 32768 passes, while 32767 and 3
  // fail; 0 and 1 are caught by n <= 1.
  if (n <= 1 || (n & (n - 1)) != 0) return fail("scrypt: N must be > 1 and a power of 2");
  // The product is taken in 64 bits so that 2^15 * 2^15 cannot wrap; it equals 2^30 and is
  // refused.
  if (r == 0 || p == 0 || std::uint64_t{r} * p >= (1u << 30) || keyLength == 0) {
    return fail("scrypt: parameters are too large");
  }
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  if (kdf == nullptr) ossl::fatal("scrypt fetch");
  ossl::Ptr<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) ossl::fatal("scrypt context");

  // OpenSSL wants non-null buffers even when they are empty.
  static std::uint8_t kNone = 0;
  auto buf = [](std::span<const std::uint8_t> s) {
    return const_cast<std::uint8_t*>(s.empty() ? &kNone : s.data());
  };
  std::uint64_t maxMem = kScryptMaxMemory;
  // The params point at the locals n, r, p and maxMem, which must stay alive until EVP_KDF_derive
  // returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, buf(password), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, buf(salt), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxMem),
      OSSL_PARAM_construct_end(),
  };
  std::vector<std::uint8_t> key(keyLength);
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) {
    ossl::clearErrors();
    return fail("scrypt: parameters are too large");
  }
  return key;
}

}  // namespace zorv::crypto
