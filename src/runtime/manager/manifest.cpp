#include "runtime/manager/manifest.hpp"

#include <algorithm>

#include "base/crypto/pem.hpp"
#include "base/crypto/pkix.hpp"
#include "base/text/unicode.hpp"

namespace zorv::manager {

Result<Ed25519PublicKey> publicKey(std::string_view pemText) {
  // Only the first block counts: a certificate or an "RSA PUBLIC KEY" in
  // front of a key must not be passed over to reach it.
  crypto::PemDecoded decoded = crypto::pemDecode(pemText);
  if (!decoded.block || decoded.block->type != "PUBLIC KEY" || !text::trimSpace(decoded.rest).empty()) {
    return fail("Ed25519 SPKI public key required");
  }
  crypto::PublicKey key = ZORV_TRY(crypto::parsePkixPublicKey(decoded.block->bytes));
  if (key.type != crypto::KeyType::Ed25519 || key.raw.size() != Ed25519PublicKey{}.size()) {
    return fail("project package signing requires Ed25519, not application-update RSA keys");
  }
  Ed25519PublicKey out{};
  std::copy(key.raw.begin(), key.raw.end(), out.begin());
  return out;
}

}  // namespace zorv::manager
