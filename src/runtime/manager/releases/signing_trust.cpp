/*
 * Computes the project signing keys a device accepts and adds operator keys to the protected
 * document under the release root. effectiveSigningKeys starts from the enrolled keys, reads the
 * document within a size bound, runs the caller's trust check and decodes strictly. It then checks
 * the format, the project and profile, and the key count, and merges the keys through
 * mergeProtected. addSigningKey takes the manager lock, recomputes the keys and compares the
 * operator's revision. It writes only the keys that are not enrolled, then reads the result back
 * through signingTrustStatus to confirm the new key.
 */
#include "runtime/manager/releases/signing_trust.hpp"

#include <algorithm>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// The limit applies both to the document's own keys and to the merged set.
constexpr std::size_t kMaxKeys = 32;
// A document key id must equal the first 24 hex digits of the SHA-256 of its exact key text.
constexpr std::size_t kKeyIdDigits = 24;
constexpr const char* kFeature = "project-signing-trust-v1";

std::string fingerprint(std::string_view text) { return encoding::hexEncode(crypto::sha256(text)); }

Status mergeProtected(const signingTrustRecord& record, SigningKeys& keys) {
  for (const auto& [id, text] : record.keys) {
    // An id that is upper-case, shorter, or derived from other text is refused as a changed
    // identity.
    if (id.size() != kKeyIdDigits || id != std::string_view(fingerprint(text)).substr(0, kKeyIdDigits)) {
      return fail("signing-trust key identity changed");
    }
    // The key must parse through publicKey, whose own error is returned, for example the Ed25519
    // sentence for an RSA key.
    ZORV_TRY(publicKey(text));
    auto enrolled = keys.find(id);
    if (enrolled != keys.end()) {
      // The document may repeat an enrolled key with its same text, which is skipped, but it may
      // never give an enrolled id other text.
      if (enrolled->second != text) return fail("signing-trust cannot replace enrolled company key");
      continue;
    }
    keys.emplace(id, text);
  }
  return ok();
}

}  // namespace

std::string signingTrustPath(const Config& config) {
  return text::join(config.releaseRoot, ".signing-trust.json");
}

Result<SigningKeys> effectiveSigningKeys(const TrustCheck& check, const Config& config) {
  // With no enrolled keys, the set starts empty.
  SigningKeys keys = config.trustedKeys.value_or(SigningKeys{});
  const std::string path = signingTrustPath(config);
  auto data = readBoundedFile(path, kSigningTrustReadLimit);
  if (!data) {
    // A missing document leaves the enrolled keys alone, and the trust check is not run. Any other
    // read error is passed on.
    if (data.error().isNotFound()) return keys;
    return fail(data.error());
  }
  // The trust check runs only once the file has been read, and receives the production flag.
  ZORV_TRY(check(path, config.production()));
  signingTrustRecord record;
  // Strict decoding refuses unknown members, and formatVersion must be exactly 1.
  if (!strictJSON(*data, record) || record.formatVersion != 1 ||
      record.projectId != config.identity.projectId || record.profileId != config.identity.profileId ||
      record.keys.empty() || record.keys.size() > kMaxKeys) {
    return fail("invalid protected signing-trust record");
  }
  ZORV_TRY(mergeProtected(record, keys));
  // The merged set is checked again: 31 enrolled keys plus 2 document keys make 33, which is
  // refused.
  if (keys.size() > kMaxKeys) return fail("signing-trust key limit exceeded");
  return keys;
}

// Every byte of every key text feeds the hash, so trimming a final newline changes the revision.
std::string signingTrustRevision(const SigningKeys& keys) { return fingerprint(json::encode(keys)); }

namespace {

managerwire::SigningTrustStatus statusOf(const SigningKeys& keys) {
  managerwire::SigningTrustStatus s;
  s.feature = kFeature;
  s.revision = signingTrustRevision(keys);
  // The map already iterates in ascending byte order of the ids.
  for (const auto& [id, text] : keys) s.keys.push_back({id, fingerprint(text)});
  return s;
}

}  // namespace

Result<managerwire::SigningTrustStatus> signingTrustStatus(const Config& config) {
  SigningKeys keys = ZORV_TRY(effectiveSigningKeys(checkTrustedPath, config));
  return statusOf(keys);
}

Result<managerwire::SigningTrustStatus> addSigningKey(const Manager& manager,
                                                      const managerwire::ManagerSigningTrust& request) {
  // Validation comes before locking, so a malformed request gets the validator's sentence even
  // while another operation holds the lock.
  ZORV_TRY(request.Validate());
  ReleaseOnExit unlock(ZORV_TRY(manager.locked()));
  const Config& config = manager.config;
  SigningKeys keys = ZORV_TRY(effectiveSigningKeys(checkTrustedPath, config));
  managerwire::SigningTrustStatus current = statusOf(keys);
  // The same id with the same text returns the current status without checking the revision and
  // without a write. The same id with other text is refused.
  if (auto existing = keys.find(request.keyId); existing != keys.end()) {
    if (existing->second == request.publicKey) return current;
    return fail("existing signing key cannot be replaced");
  }
  // A revision the operator saw that no longer matches the key set means another change came
  // first, so nothing is written.
  if (request.expectedRevision != current.revision) {
    return fail(
        Error::operation("signing_trust_revision_changed",
                         "Le chiavi del dispositivo sono cambiate. Aggiornare e confermare nuovamente."));
  }
  ZORV_TRY(publicKey(request.publicKey));
  // With 32 keys already present, a new one is refused.
  if (keys.size() >= kMaxKeys) return fail("signing key capacity reached");
  keys.emplace(request.keyId, request.publicKey);
  signingTrustRecord record{.formatVersion = 1,
                            .projectId = config.identity.projectId,
                            .profileId = config.identity.profileId,
                            .keys = {}};
  // Enrolled ids are left out of the document. A key that the enrollment later carries with the
  // same text is therefore dropped at the next write.
  const SigningKeys enrolled = config.trustedKeys.value_or(SigningKeys{});
  for (const auto& [id, text] : keys) {
    if (!enrolled.contains(id)) record.keys.emplace(id, text);
  }
  // Checks the release root before writing into it.
  ZORV_TRY(checkTrustedPath(config.releaseRoot, config.production()));
  ZORV_TRY(manager.writeJSON(signingTrustPath(config), record, 0644, kSigningTrustReadLimit));
  // Re-reads through the full path, so a write that did not persist is caught: the key must come
  // back with the requested id and fingerprint.
  managerwire::SigningTrustStatus after = ZORV_TRY(signingTrustStatus(config));
  bool found = std::any_of(after.keys.begin(), after.keys.end(), [&](const managerwire::SigningKeyStatus& k) {
    return k.keyId == request.keyId && k.fingerprint == request.fingerprint;
  });
  if (!found) {
    return fail(Error::operation(
        "signing_trust_readback_failed",
        "Chiave pubblicata ma verifica non confermata; controllare lo stato prima di ripetere."));
  }
  return after;
}

}  // namespace zorv::manager
