#include "core/originalcopy/copy.hpp"

#include "base/crypto/pem.hpp"
#include "base/crypto/pkix.hpp"
#include "base/encoding/encoding.hpp"
#include "base/text/unicode.hpp"
#include "core/wirepatterns/patterns.hpp"

namespace zorv::originalcopy {
namespace {

constexpr std::int64_t kMaxCopyBytes = 35433480192;  // 33 GiB
constexpr std::size_t kMaxProtocolBytes = 32;
constexpr std::size_t kMaxTrustedKeys = 32;
constexpr std::size_t kMaxKeyTextBytes = 4096;
constexpr std::string_view kBeginLine = "-----BEGIN PUBLIC KEY-----";

bool validProtocol(std::string_view p) {
  return !p.empty() && p.size() <= kMaxProtocolBytes &&
         p.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool validReference(const Reference& r, const Metadata& m) {
  return r.formatVersion == 1 && r.projectId == m.scope.projectId && r.profileId == m.scope.profileId &&
         encoding::isUuidText(r.id) && wirepatterns::identifierPattern.matches(r.buildId) && validProtocol(r.protocolVersion) &&
         r.bytes >= 1 && r.bytes <= kMaxCopyBytes && wirepatterns::sha256Pattern.matches(r.sha256);
}

// Exactly one header-free "PUBLIC KEY" block at the start of the trimmed
// text, white space after it, holding an Ed25519 SubjectPublicKeyInfo.
bool ed25519Pem(std::string_view keyText) {
  std::string_view trimmed = text::trimSpace(keyText);
  if (!trimmed.starts_with(kBeginLine) || trimmed.find("-----BEGIN", 1) != std::string_view::npos)
    return false;
  crypto::PemDecoded decoded = crypto::pemDecode(trimmed);
  if (!decoded.block || decoded.block->type != "PUBLIC KEY" || !decoded.block->headers.empty() ||
      !text::trimSpace(decoded.rest).empty()) {
    return false;
  }
  auto key = crypto::parsePkixPublicKey(decoded.block->bytes);
  return key && key->type == crypto::KeyType::Ed25519;
}

}  // namespace

Status Scope::Validate() const {
  if (!wirepatterns::identifierPattern.matches(projectId) || !wirepatterns::identifierPattern.matches(profileId) || !encoding::isUuidText(captureId)) {
    return fail("exact original-copy project/profile/capture scope required");
  }
  return ok();
}

Status Metadata::Validate(const Scope& expected) const {
  if (!expected.Validate() || scope != expected || formatVersion != 1 || !validReference(reference, *this) ||
      !wirepatterns::sha256Pattern.matches(challenge) || trustedKeys.empty() || trustedKeys.size() > kMaxTrustedKeys) {
    return fail("bounded original-copy reference and challenge required");
  }
  for (const auto& [id, keyText] : trustedKeys) {
    if (!wirepatterns::identifierPattern.matches(id) || keyText.size() > kMaxKeyTextBytes) {
      return fail("bounded original public signing keys required");
    }
    if (!ed25519Pem(keyText)) return fail("original copy accepts only public Ed25519 SPKI keys");
  }
  return ok();
}

Status Receipt::Validate(const Scope& expected) const {
  ZORV_TRY(metadata.Validate(expected));
  if (!wirepatterns::sha256Pattern.matches(proof)) return fail("saved original-copy possession proof required");
  return ok();
}

}  // namespace zorv::originalcopy
