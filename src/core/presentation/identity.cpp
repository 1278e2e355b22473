/*
 * Computes a manifest's engine and content identities as tagged hashes over JSON records built
 * from its fields, verifies signed manifest bytes, and classifies the change between two
 * manifests. Artifacts are normalized first, their dependency lists and the whole list sorted, so
 * declaration order does not change either identity. Verify decodes the bytes strictly, takes the
 * key named inside the decoded manifest, checks the Ed25519 signature over the exact bytes
 * received, and only then validates. Classify validates both manifests against the earlier one's
 * identity before comparing them.
 */
#include "core/presentation/identity.hpp"

#include <algorithm>
#include <optional>

#include "base/crypto/signature.hpp"

namespace zorv::presentation {
namespace {

// A 2 MiB cap on manifest bytes.
constexpr std::size_t kMaxManifestBytes = 2 << 20;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kEd25519KeyBytes = 32;

// The roles of artifacts that enter the engine identity; other artifacts change only the content
// identity.
bool engineRole(std::string_view r) {
  return r == role::backend || r == role::nativeEngine || r == role::nativeLauncher ||
         r == role::nativeLibrary || r == role::webEngine || r == role::webviewHost ||
         r == role::webviewLibrary;
}

// The records the identities hash. Their outer member names are part of
// the identity and are capitalised; the nested records keep their keys.
struct EngineSet {
  std::string platform;
  std::string nativeId;
  std::string nativeAbi;
  std::string webId;
  std::vector<Artifact> artifacts;
};

// The quoted names are the keys written to the hashed JSON.
constexpr auto jsonFields(json::Tag<EngineSet>) {
  using json::field;
  using E = EngineSet;
  return json::record<E>("EngineSet", field("Platform", &E::platform), field("NativeID", &E::nativeId),
                         field("NativeABI", &E::nativeAbi), field("WebID", &E::webId),
                         field("Artifacts", &E::artifacts));
}

struct ContentSet {
  Identity identity;
  std::string platform;
  std::string engine;
  std::string control;
  std::optional<Native> native;
  std::optional<Web> web;
  std::vector<Artifact> artifacts;
  std::optional<WindowsNative> windowsNative;
};

constexpr auto jsonFields(json::Tag<ContentSet>) {
  using json::field;
  using C = ContentSet;
  return json::record<C>("ContentSet", field("Identity", &C::identity), field("Platform", &C::platform),
                         field("Engine", &C::engine), field("Control", &C::control),
                         field("Native", &C::native), field("Web", &C::web),
                         field("Artifacts", &C::artifacts),
                         field("WindowsNative", &C::windowsNative, json::omitEmpty));
}

}  // namespace

// Copies each kept artifact, sorting its dependencies, then sorts all by path, so deps {"b", "a"}
// hash as {"a", "b"} whatever order they were declared in.
std::vector<Artifact> normalizedArtifacts(const std::vector<Artifact>& artifacts, bool engineRolesOnly) {
  std::vector<Artifact> out;
  out.reserve(artifacts.size());
  for (const Artifact& a : artifacts) {
    if (engineRolesOnly && !engineRole(a.role)) continue;
    out.push_back(a);
    std::sort(out.back().dependencies.begin(), out.back().dependencies.end());
  }
  std::sort(out.begin(), out.end(), [](const Artifact& x, const Artifact& y) { return x.path < y.path; });
  return out;
}

std::string Manifest::EngineIdentity() const {
  EngineSet e;
  e.platform = platform;
  e.artifacts = normalizedArtifacts(artifacts, true);
  // A Windows native section takes precedence over a native one for the engine and ABI ids.
  if (windowsNative) {
    e.nativeId = windowsNative->engineId;
    e.nativeAbi = windowsNative->abiId;
  } else if (native) {
    e.nativeId = native->engineId;
    e.nativeAbi = native->abiId;
  }
  if (web) e.webId = web->engineId;
  return taggedHash(kEngineSetTag, e);
}

// Covers every artifact, not only those with engine roles.
std::string Manifest::ContentIdentity() const {
  ContentSet c{.identity = identity,
               .platform = platform,
               .engine = engineId,
               .control = controlContractId,
               .native = native,
               .web = web,
               .artifacts = normalizedArtifacts(artifacts, false),
               .windowsNative = windowsNative};
  return taggedHash(kPresentationTag, c);
}

Verified Verify(std::string_view manifestBytes, std::span<const std::uint8_t> signature,
                const SigningKeys& keys, const Identity& expected) {
  Verified v;
  // Size and signature length are checked before any decoding.
  if (manifestBytes.empty() || manifestBytes.size() > kMaxManifestBytes ||
      signature.size() != kSignatureBytes) {
    v.status = fail("bounded signed compiled presentation required");
    return v;
  }
  auto options =
      json::PlainOptions().refuseUnknown().onlySpaceAfter("trailing compiled presentation metadata");
  // Unknown members are refused, and anything but whitespace after the JSON fails with the given
  // message.
  v.status = json::decodePlain(manifestBytes, v.manifest, options);
  if (!v.status) return v;
  auto key = keys.find(v.manifest.signingKeyId);
  auto message = std::span(reinterpret_cast<const std::uint8_t*>(manifestBytes.data()), manifestBytes.size());
  // The key must exist, be 32 bytes long and verify the signature over the bytes exactly as
  // received.
  if (key == keys.end() || key->second.size() != kEd25519KeyBytes ||
      !crypto::ed25519Verify(key->second, message, signature)) {
    v.status = fail("compiled presentation signature/key not authorized");
    return v;
  }
  // Validation runs only after the signature holds.
  v.status = v.manifest.Validate(expected);
  return v;
}

Result<Change> Classify(const Manifest& previous, const Manifest& next) {
  ZORV_TRY(previous.Validate(previous.identity));
  // next is validated against previous's identity, so a different identity fails here.
  ZORV_TRY(next.Validate(previous.identity));
  // A change of platform, engine or control contract needs a full release; otherwise only a new
  // presentation id counts as a presentation change.
  if (previous.platform != next.platform || previous.engineId != next.engineId ||
      previous.controlContractId != next.controlContractId) {
    return Change(kChangeFullRelease);
  }
  if (previous.presentationId != next.presentationId) return Change(kChangePresentation);
  return Change(kChangeUnchanged);
}

}  // namespace zorv::presentation
