/*
 * Checks a signed project package manifest before any of its content is trusted. VerifyManifest
 * bounds the sizes, parses the JSON strictly, looks up the named signing key and verifies the
 * Ed25519 signature over the raw bytes. It then runs fixed checks for identity, credentials,
 * artifacts, format-specific rules and cross-format rules. Formats 4 and 5 also go through
 * validateContract, which ends in checkRenderers. Every check reads the parsed Manifest only and
 * stops at the first failure.
 */
#include "runtime/manager/releases/manifest.hpp"

#include <algorithm>
#include <set>

#include "base/crypto/hash.hpp"
#include "base/crypto/pem.hpp"
#include "base/crypto/pkix.hpp"
#include "base/crypto/signature.hpp"
#include "base/encoding/encoding.hpp"
#include "base/text/unicode.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/project_features.hpp"
#include "runtime/manager/releases/provider_contract.hpp"

namespace zorv::manager {

Result<Ed25519PublicKey> publicKey(std::string_view pemText) {
  // Only the first block counts: a certificate or an "RSA PUBLIC KEY" in
  // front of a key must not be passed over to reach it.
  crypto::PemDecoded decoded = crypto::pemDecode(pemText);
  // A missing block, a block of another type (a certificate or "RSA PUBLIC KEY" included) or any
  // non-white-space text after the block is rejected. A second PEM block after the key therefore
  // fails too.
  if (!decoded.block || decoded.block->type != "PUBLIC KEY" || !text::trimSpace(decoded.rest).empty()) {
    return fail("Ed25519 SPKI public key required");
  }
  crypto::PublicKey key = ZORV_TRY(crypto::parsePkixPublicKey(decoded.block->bytes));
  // The type and the 32-byte length are both checked, so an RSA or P-256 SPKI that parses fine
  // still fails here with its own message.
  if (key.type != crypto::KeyType::Ed25519 || key.raw.size() != Ed25519PublicKey{}.size()) {
    return fail("project package signing requires Ed25519, not application-update RSA keys");
  }
  Ed25519PublicKey out{};
  // The length was checked equal to the array size above, so the copy fills the array exactly.
  std::copy(key.raw.begin(), key.raw.end(), out.begin());
  return out;
}

namespace {

using managerwire::Pattern;

// The manifest is capped at 1 MiB and the signature must be exactly an Ed25519 signature's 64
// bytes; credential references are capped at a thousand.
constexpr std::size_t kMaxManifestBytes = 1048576;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kMaxCredentialRefs = 1000;

// A lower-case repository path, a colon, then a tag, e.g. "web/api:1.2"; both parts must start
// with a letter or digit.
const Pattern imagePattern("^[a-z0-9][a-z0-9._/-]*:[A-Za-z0-9][A-Za-z0-9_.-]*$");
const Pattern imageIdPattern("^sha256:[a-f0-9]{64}$");
// Format 3 accepts only these three Linux native targets.
const Pattern legacyNativeTargetPattern("^native-linux-(x64|arm64|arm)$");

bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Matches the substring anywhere, so both "web-windows-amd64" and "native-windows-amd64" count.
bool isWindowsTarget(std::string_view target) { return target.find("-windows-") != std::string_view::npos; }

// The five package identifiers must be well formed before being compared with the enrollment's
// project and profile; the protocol version must be 1 to 64 bytes.
Status checkIdentity(const Manifest& m, std::string_view projectId, std::string_view profileId) {
  for (const std::string* id : {&m.projectId, &m.profileId, &m.buildId, &m.signingKeyId, &m.compiler.id}) {
    if (!managerwire::identifierPattern.matches(*id)) return fail("unsafe package identity");
  }
  if (m.projectId != projectId || m.profileId != profileId) {
    return fail("package project/profile does not match device enrollment");
  }
  if (!managerwire::versionPattern.matches(m.compiler.version) ||
      !managerwire::sha256Pattern.matches(m.compiler.digest) || m.protocolVersion.empty() ||
      m.protocolVersion.size() > 64) {
    return fail("compiler/protocol identity required");
  }
  return ok();
}

Status checkCredentials(const Manifest& m) {
  static const std::vector<std::string> kNone;
  // An absent list is checked as an empty one.
  const auto& refs = m.credentialRefs ? *m.credentialRefs : kNone;
  if (refs.size() > kMaxCredentialRefs) return fail("too many credential references");
  // The views point into m's strings and are only used while m is alive.
  std::set<std::string_view> seen;
  for (const auto& ref : refs) {
    if (!managerwire::identifierPattern.matches(ref) || !seen.insert(ref).second) {
      return fail("invalid or duplicate credential reference");
    }
  }
  if (!m.credentialTypes) return ok();
  // Equal sizes, unique map keys and every key being a known reference together mean each
  // reference has exactly one type.
  if (m.credentialTypes->size() != refs.size()) return fail("credential type inventory mismatch");
  for (const auto& [ref, type] : *m.credentialTypes) {
    if (!seen.contains(ref) || (type != "opcua" && type != "mysql"))
      return fail("unsupported credential type");
  }
  return ok();
}

Status checkArtifacts(const Manifest& m) {
  // One to three artifacts, with exactly one hash entry per artifact.
  if (m.artifacts.empty() || m.artifacts.size() > 3 || m.artifacts.size() != m.hashes.size()) {
    return fail("signed artifact inventory mismatch");
  }
  std::set<std::string_view> names;
  std::set<std::string_view> components;
  for (const auto& a : m.artifacts) {
    auto hash = m.hashes.find(a.name);
    // Names and components must each be unique. Together with the equal counts, this makes the
    // hash keys exactly the artifact names.
    if (!managerwire::identifierPattern.matches(a.name) || !names.insert(a.name).second ||
        !components.insert(a.component).second || hash == m.hashes.end() ||
        !managerwire::sha256Pattern.matches(hash->second)) {
      return fail("invalid or duplicate signed artifact");
    }
  }
  return ok();
}

bool singleArtifact(const Manifest& m, std::string_view name, std::string_view component) {
  return m.artifacts.size() == 1 && m.artifacts[0].name == name && m.artifacts[0].component == component;
}

Status checkLegacyWeb(const Manifest& m) {
  std::set<std::string_view> components;
  // checkArtifacts runs earlier and rejects duplicate components, so three artifacts with this set
  // hold each component exactly once.
  for (const auto& a : m.artifacts) components.insert(a.component);
  if (m.target != "web-linux-amd64" || m.artifacts.size() != 3 ||
      components != std::set<std::string_view>{"01", "02", "04"} || m.runtime) {
    return fail("legacy Web release must include web/API/gateway exactly once");
  }
  for (const auto& a : m.artifacts) {
    if (!imagePattern.matches(a.image) || !imageIdPattern.matches(a.imageId)) {
      return fail("invalid legacy image identity");
    }
  }
  return ok();
}

Status checkCompiled(const Manifest& m) {
  const auto features = m.RuntimeFeatures();
  // An empty qualification when there is no contract makes the native Windows branch fail.
  const std::string qualification = m.runtime ? m.runtime->providerQualificationId : "";
  // Any "-linux-amd64" target qualifies. Windows web needs the signed feature, and Windows native
  // needs one of the two qualification ids.
  const bool platform = m.target.ends_with("-linux-amd64") ||
                        (m.target == "web-windows-amd64" && has(features, "compiled-windows-web-v1")) ||
                        (m.target == "native-windows-amd64" && m.runtime &&
                         (qualification == "windows-native34-abi2-staging-v1" ||
                          qualification == "windows-amd64-compiled-native34-abi2-v1"));
  if (!singleArtifact(m, "compiled-presentation.json", "runtime") ||
      !has(features, "compiled-presentation-v1") || !platform) {
    return fail("compiled module release requires its signed graph and platform capability");
  }
  ZORV_TRY(validateContract(m));
  // The inline catalog is optional, but if present it must pass its own validation.
  if (m.initialization) return m.initialization->Validate();
  return ok();
}

// Selects the per-format rules; only formats 2 to 5 are accepted.
Status checkFormat(const Manifest& m) {
  switch (m.formatVersion) {
    case 2:
      return checkLegacyWeb(m);
    case 3:
      // The legacy native format carries just the archive and must not carry a runtime contract.
      if (!legacyNativeTargetPattern.matches(m.target) ||
          !singleArtifact(m, "native-dist.tar.gz", "native") || m.runtime) {
        return fail("unsupported legacy native package");
      }
      return ok();
    case 4:
      if (!managerwire::sha256Pattern.matches(m.payloadReportSha256)) {
        return fail("signed payload report checksum required");
      }
      if (!singleArtifact(m, "runtime-dist.tar.gz", "runtime")) {
        return fail("managed release requires exactly one runtime-dist.tar.gz");
      }
      return validateContract(m);
    case 5:
      return checkCompiled(m);
    default:
      return fail("unsupported project package format");
  }
}

// Rules that cross formats. Format 4 already requires the payload checksum, and these checks
// forbid it, inline initialization and container images everywhere else.
Status checkCommonTail(const Manifest& m) {
  if (m.formatVersion != 5 && m.initialization) {
    return fail("inline initialization only belongs to a compiled module release");
  }
  if (m.formatVersion != 4 && !m.payloadReportSha256.empty()) {
    return fail("payload report checksum is only valid for managed packages");
  }
  if (m.formatVersion != 2) {
    for (const auto& a : m.artifacts) {
      if (!a.image.empty() || !a.imageId.empty())
        return fail("managed/native artifacts cannot be container images");
    }
  }
  return ok();
}

Status checkRenderers(const Manifest& m, const RuntimeContract& c) {
  const auto& r = c.renderers;
  // One or two renderers, each "web" or "native". The i > 0 check rejects a second entry equal to
  // the first.
  if (r.empty() || r.size() > 2) return fail("incomplete renderer/archive contract");
  for (std::size_t i = 0; i < r.size(); ++i) {
    if ((r[i] != "web" && r[i] != "native") || (i > 0 && r[i] == r[0])) return fail("invalid renderers");
  }
  const bool web = has(r, "web");
  const bool native = has(r, "native");
  // The default must be one of the listed renderers. Remote web needs web, and native needs a
  // positive protocol; without native, the protocol must be 0 and fullscreen off.
  if (!has(r, c.defaultRenderer) || (c.remoteWeb && !web) || (native && c.nativeProtocol <= 0) ||
      (!native && (c.nativeProtocol != 0 || c.nativeFullscreen))) {
    return fail("renderer/remote/native protocol mismatch");
  }
  if (native && isWindowsTarget(m.target) && !has(c.requiredFeatures(), "windows-native-supervision-v1")) {
    return fail("Windows native renderer requires explicit signed supervisor compatibility");
  }
  // The target's prefix up to the first '-'; with no '-', find gives npos and the whole target is
  // taken.
  std::string_view kind = std::string_view(m.target).substr(0, m.target.find('-'));
  // A "web" target must list web alone, a "native" target must default to native, and a "both"
  // target must list both, e.g. "both-linux-amd64" with ["web","native"] passes.
  const bool composed = (kind == "web" && r.size() == 1 && web) ||
                        (kind == "native" && c.defaultRenderer == "native") ||
                        (kind == "both" && web && native);
  if (!composed) return fail("target and renderer composition mismatch");
  return ok();
}

}  // namespace

const std::vector<std::string>& RuntimeContract::requiredFeatures() const {
  // A static empty vector lets an absent list still be returned by reference.
  static const std::vector<std::string> kNone;
  return requiredManagerFeatures ? *requiredManagerFeatures : kNone;
}

std::vector<std::string> Manifest::RuntimeFeatures() const {
  // Returns a copy, so the result stays valid after the manifest changes.
  if (!runtime) return {};
  return runtime->requiredFeatures();
}

std::string manifestDigest(std::string_view bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

Result<Manifest> VerifyManifest(std::string_view raw, std::span<const std::uint8_t> signature,
                                const std::map<std::string, std::string>& trustedKeys,
                                std::string_view projectId, std::string_view profileId) {
  // Size and signature length are checked before any parsing.
  if (raw.empty() || raw.size() > kMaxManifestBytes || signature.size() != kSignatureBytes) {
    return fail("signed project metadata missing or oversized");
  }
  Manifest m;
  // Parsing comes before the signature check only to learn signingKeyId. The signature is then
  // verified over the same raw bytes, so the checks after it only judge signed content.
  if (auto st = strictJSON(raw, m); !st) return fail(st.error().wrap("invalid package manifest"));
  auto key = trustedKeys.find(m.signingKeyId);
  if (key == trustedKeys.end()) return fail("unknown signing key; explicit company key enrollment required");
  // The PEM text of the trusted key is parsed on each call, and a malformed enrolled key fails
  // verification here.
  Ed25519PublicKey publicBytes = ZORV_TRY(publicKey(key->second));
  if (!crypto::ed25519Verify(publicBytes, encoding::bytesOf(raw), signature)) {
    return fail("project package signature invalid");
  }
  if (m.product != "r4417_0018") return fail("unsupported project package marker");
  ZORV_TRY(checkIdentity(m, projectId, profileId));
  ZORV_TRY(checkCredentials(m));
  // checkArtifacts must run before checkFormat, because checkLegacyWeb relies on its component
  // uniqueness.
  ZORV_TRY(checkArtifacts(m));
  ZORV_TRY(checkFormat(m));
  ZORV_TRY(checkCommonTail(m));
  return m;
}

// Reached for format 4 directly and for format 5 through checkCompiled.
Status validateContract(const Manifest& m) {
  if (!m.runtime) return fail("unsupported managed backend/archive contract");
  const RuntimeContract& c = *m.runtime;
  if (c.managerProtocol != 1 || c.engine != "go" || c.schemaVersion < 1 || c.schemaVersion > 1000 ||
      (c.storageProvider != "sqlite" && c.storageProvider != "mysql")) {
    return fail("unsupported managed backend/archive contract");
  }
  ZORV_TRY(validateProjectFeatures(c.requiredFeatures()));
  ZORV_TRY(validateProjectFeatureCatalogVersion(&c));
  ZORV_TRY(validateRuntimeProviderContract(m));
  if (isWindowsTarget(m.target) && !has(c.requiredFeatures(), "windows-state-root-lock-v1")) {
    return fail(
        "Windows Runtime requires explicit signed state-root lock compatibility; recompile with an updated "
        "compiler");
  }
  if (!managerwire::targetPattern.matches(m.target)) return fail("unsupported managed platform/target");
  // From 1 to 16 readable schemas, each distinct and in 1 to 1000, and the current schemaVersion
  // must be among them.
  if (c.readableSchemas.empty() || c.readableSchemas.size() > 16) {
    return fail("explicit readable schema inventory required");
  }
  std::set<json::Int> schemas;
  for (json::Int s : c.readableSchemas) {
    if (s < 1 || s > 1000 || !schemas.insert(s).second) return fail("invalid readable schemas");
  }
  if (!schemas.contains(c.schemaVersion)) return fail("incomplete renderer/archive contract");
  return checkRenderers(m, c);
}

}  // namespace zorv::manager
