/*
 * Validates a signing-trust request. A status query must carry no key data. An add must be
 * confirmed, name a reviewed revision, and carry one PEM public key; the SHA-256 of the text as
 * sent must match both the fingerprint and the key id.
 */
#include "core/managerwire/signing_trust.hpp"

#include "base/crypto/hash.hpp"
#include "base/crypto/pem.hpp"
#include "base/crypto/pkix.hpp"
#include "base/encoding/encoding.hpp"
#include "core/managerwire/patterns.hpp"

namespace zorv::managerwire {
namespace {

constexpr std::size_t kMaxPublicKeyBytes = 32768;
constexpr std::size_t kKeyIdDigits = 24;

// The one block of `text`: text before it is skipped; after the end line's
// closing dashes only spaces, tabs and carriage returns may follow, then at
// most one line feed, then nothing.
std::optional<crypto::PemBlock> canonicalBlock(std::string_view text) {
  std::string_view core = text;
  // One trailing line feed is trimmed first, then trailing blanks, so the decoder's leftover can
  // be empty; any other text after the block rejects the key.
  if (core.ends_with('\n')) core.remove_suffix(1);
  while (!core.empty() && (core.back() == ' ' || core.back() == '\t' || core.back() == '\r')) {
    core.remove_suffix(1);
  }
  if (!core.ends_with("-----")) return std::nullopt;
  crypto::PemDecoded decoded = crypto::pemDecode(core);
  if (!decoded.block || decoded.block->type != "PUBLIC KEY" || !decoded.rest.empty()) return std::nullopt;
  return std::move(decoded.block);
}

}  // namespace

Status ManagerSigningTrust::Validate() const {
  if (action == "status") {
    if (!keyId.empty() || !publicKey.empty() || !fingerprint.empty() || !expectedRevision.empty() ||
        confirmed) {
      return fail("unexpected signing-trust status data");
    }
    return ok();
  }
  if (action != "add" || !confirmed || publicKey.empty() || publicKey.size() > kMaxPublicKeyBytes ||
      !sha256Pattern.matches(expectedRevision)) {
    return fail("explicit reviewed signing-key addition required");
  }
  auto block = canonicalBlock(publicKey);
  if (!block) return fail("canonical public signing key required");
  ZORV_TRY(crypto::parsePkixPublicKey(block->bytes));
  // The digest covers the PEM text as sent, not the decoded key bytes, so any whitespace
  // difference changes the fingerprint.
  std::string digest = encoding::hexEncode(crypto::sha256(publicKey));
  // keyId must equal the first 24 hex digits of that same digest.
  if (fingerprint != digest || keyId != std::string_view(digest).substr(0, kKeyIdDigits)) {
    return fail("signing-key fingerprint/identity mismatch");
  }
  return ok();
}

}  // namespace zorv::managerwire
