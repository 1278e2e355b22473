/*
 * Fills buffers from OpenSSL's random generator and compares byte spans in constant time; a
 * generator failure clears OpenSSL's error queue and comes back as a Status.
 */
#include "base/crypto/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/crypto/ossl.hpp"

namespace zorv::crypto {

Status randomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length, so the output is drawn in 1 MiB pieces; a buffer of 3 MiB plus
  // one byte takes four calls.
  constexpr std::size_t kPiece = 1 << 20;
  while (!out.empty()) {
    std::size_t n = std::min(out.size(), kPiece);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      ossl::clearErrors();
      return fail("cryptographic random source failed");
    }
    out = out.subspan(n);
  }
  return ok();
}

Result<std::vector<std::uint8_t>> randomBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  ZORV_TRY(randomBytes(std::span(out)));
  return out;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zorv::crypto
