/*
 * Validates an installed release directory before it is used or kept. The release name is checked
 * first, then the manifest and signature are read under a size bound and verified against the
 * effective signing keys. The identity used is either the one the caller expects or the manifest's
 * own, which must first be admitted. Policy and the binding of name to manifest digest come next.
 * A format-5 manifest then goes to a compiled validator. Any other manifest has its build report
 * checked against the signed digest, every listed payload file hashed through a handle pinned to
 * its lstat result, and the tree walked so nothing unlisted remains.
 */
#include "runtime/manager/releases/release.hpp"

#include <fcntl.h>

#include <memory>
#include <set>
#include <span>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "core/managerwire/patterns.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/compiled/compiled_release.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/compatibility.hpp"
#include "runtime/manager/releases/payload.hpp"
#include "runtime/manager/releases/project_replacement.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

// "." and ".." are refused on top of the identifier pattern, so the name joined to the release
// root stays one level below it.
Status validReleaseName(std::string_view name) {
  if (!wirepatterns::identifierPattern.matches(name) || name == "." || name == "..") {
    return fail("invalid immutable release name");
  }
  return ok();
}

// For example, build id "plain" and a digest beginning "3f9a..." give "plain-" followed by the
// digest's first 16 characters; a name longer than the identifier rule allows fails here.
Result<std::string> releaseName(std::string_view buildId, std::string_view manifestSha256) {
  std::string name(buildId);
  name += '-';
  name += manifestSha256.substr(0, 16);
  ZORV_TRY(validReleaseName(name));
  return name;
}

namespace {

// Bounds are 1 MiB for manifest, signature and build report, at most 4096 artifacts of up to 256
// MiB each, and a 1 MiB hash buffer.
constexpr std::size_t kMaxReleaseDocumentBytes = 1048576;
constexpr std::size_t kMaxArtifacts = 4096;
constexpr std::int64_t kMaxArtifactBytes = 268435456;
constexpr int kCompiledFormat = 5;
constexpr std::size_t kHashBlock = 1 << 20;

// The two members the admission check needs, read before the signature is.
struct manifestIdentity {
  std::string projectId;
  std::string profileId;
};

// Decoded from the unsigned bytes only to choose which identity to admit and verify against;
// nothing else is trusted before VerifyManifest.
constexpr auto jsonFields(json::Tag<manifestIdentity>) {
  using json::field;
  using I = manifestIdentity;
  return json::record<I>("manifestIdentity", field("projectId", &I::projectId),
                         field("profileId", &I::profileId));
}

// Compares every manifest member, so a compiled release re-read for collection must match the
// stored one field for field. Initialization is compared by its encoding, with presence checked
// separately so an absent section never equals a present one.
bool sameManifest(const Manifest& a, const Manifest& b) {
  auto catalog = [](const Manifest& m) { return m.initialization ? json::encode(*m.initialization) : ""; };
  return a.formatVersion == b.formatVersion && a.product == b.product && a.projectId == b.projectId &&
         a.projectRevision == b.projectRevision && a.profileId == b.profileId && a.buildId == b.buildId &&
         a.target == b.target && a.createdAt == b.createdAt && a.compiler == b.compiler &&
         a.protocolVersion == b.protocolVersion && a.signingKeyId == b.signingKeyId &&
         a.credentialRefs == b.credentialRefs && a.credentialTypes == b.credentialTypes &&
         a.artifacts == b.artifacts && a.hashes == b.hashes && a.runtime == b.runtime &&
         a.payloadReportSha256 == b.payloadReportSha256 &&
         a.initialization.has_value() == b.initialization.has_value() && catalog(a) == catalog(b);
}

// One error covers a symlink, a non-regular file, a size change and a file swapped between lstat
// and open.
Error typeSizeMismatch() { return Error::msg("installed artifact type/size mismatch"); }

// The status call and the open are two steps: without O_NONBLOCK a pipe
// swapped in between would block the open for ever. One buffer serves every
// file of a validation.
Result<std::string> hashThrough(const Context& ctx, const std::string& path, const fs::FileInfo& seen,
                                std::int64_t bytes, std::span<std::uint8_t> buf) {
  // O_NOFOLLOW turns a symlink swapped in into ELOOP, reported as a type/size mismatch rather than
  // followed.
  auto file = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!file) {
    if (file.error().sysErrno() == ELOOP) return fail(typeSizeMismatch());
    return fail(file.error());
  }
  fs::FileInfo info = ZORV_TRY(file->stat());
  // The open handle's device, inode and size must equal what lstat saw, so a different file
  // renamed into place is refused before any byte is read.
  if (!info.isRegular() || info.dev != seen.dev || info.ino != seen.ino ||
      info.size != static_cast<std::uint64_t>(bytes)) {
    return fail(typeSizeMismatch());
  }
  io::FdReader raw(file->fd(), path);
  // The limit of bytes+1 bounds the read even if the file grows, and any extra byte changes the
  // digest, so a grown file fails the checksum.
  io::LimitReader bounded(raw, static_cast<std::uint64_t>(bytes) + 1);
  // Reading goes through the context, so cancellation can stop a long hash.
  auto reader = io::contextReader(ctx, bounded);
  crypto::Sha256 hash;
  for (;;) {
    std::size_t n = ZORV_TRY(reader.read(buf));
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buf.data(), n));
  }
  return encoding::hexEncode(hash.finish());
}

std::unique_ptr<std::uint8_t[]> hashBuffer() {
  // The buffer is left uninitialised; only the n bytes each read returns are hashed.
  return std::make_unique_for_overwrite<std::uint8_t[]>(kHashBlock);
}

}  // namespace

// Allocates its own buffer for each call, unlike checkArtifacts, which shares one buffer across
// all files.
Result<std::string> hashInstalledArtifact(const Context& ctx, const std::string& path,
                                          const fs::FileInfo& seen, std::int64_t bytes) {
  auto buf = hashBuffer();
  return hashThrough(ctx, path, seen, bytes, std::span(buf.get(), kHashBlock));
}

namespace {

// expected arrives holding the three release documents, so an artifact named like one of them, or
// listed twice, is refused as invalid metadata.
Status checkArtifacts(const Context& ctx, const std::string& dir, const BuildReport& report,
                      const TrustCheck& trust, bool production, std::set<std::string>& expected) {
  // An empty inventory, or one over 4096 entries, is refused before any file is touched.
  if (report.artifacts.empty() || report.artifacts.size() > kMaxArtifacts) {
    return fail("installed artifact inventory invalid");
  }
  auto buf = hashBuffer();
  for (const PayloadArtifact& a : report.artifacts) {
    // Size must be 1 to 256 MiB, so zero-length payload files are refused.
    if (!validPayloadName(a.file) || expected.contains(a.file) || a.bytes < 1 ||
        a.bytes > kMaxArtifactBytes || !managerwire::sha256Pattern.matches(a.sha256)) {
      return fail("installed artifact metadata invalid");
    }
    const std::string path = text::join(dir, a.file);
    ZORV_TRY(trust(path, production));
    // lstat does not follow links, so a symlink fails isRegular here.
    auto seen = fs::lstat(path);
    if (!seen || !seen->isRegular() || seen->size != static_cast<std::uint64_t>(a.bytes)) {
      return fail(typeSizeMismatch());
    }
    std::string digest = ZORV_TRY(hashThrough(ctx, path, *seen, a.bytes, std::span(buf.get(), kHashBlock)));
    if (digest != a.sha256) return fail("installed artifact checksum mismatch");
    // A name is added only after its digest matches, so the walk accepts only verified files.
    expected.insert(a.file);
  }
  return ok();
}

// Every entry below the release directory must be a listed file or a
// directory; entries come in byte order, a directory before its contents.
Status walkRelease(const std::string& dir, const std::string& relative,
                   const std::set<std::string>& expected) {
  const std::string here = relative.empty() ? dir : text::join(dir, relative);
  fs::File handle = ZORV_TRY(fs::openDirectory(here));
  std::vector<std::string> names = ZORV_TRY(fs::readDirNames(handle));
  for (const std::string& name : names) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    // lstat again, so a symlink anywhere in the tree is refused rather than followed.
    fs::FileInfo info = ZORV_TRY(fs::lstat(text::join(dir, rel)));
    if (info.isSymlink()) return fail("symlink in installed release");
    if (info.isDir()) {
      ZORV_TRY(walkRelease(dir, rel, expected));
      continue;
    }
    // Directories, even empty ones, are allowed; any other entry must be a listed file.
    if (!expected.contains(rel)) return fail("unexpected installed release file");
  }
  return ok();
}

Status validateManaged(const Context& ctx, const std::string& dir, const Manifest& manifest,
                       const TrustCheck& trust, bool production) {
  std::string reportBytes =
      ZORV_TRY(readBoundedFile(text::join(dir, "build-report.json"), kMaxReleaseDocumentBytes));
  // The report bytes are checked against the signed digest before they are parsed.
  if (manifestDigest(reportBytes) != manifest.payloadReportSha256) {
    return fail("signed build report checksum mismatch");
  }
  BuildReport report;
  ZORV_TRY(strictJSON(reportBytes, report));
  ZORV_TRY(validateReportInitialization(report, manifest));
  if (!reportDescribesBuild(report, manifest)) return fail("installed managed report identity mismatch");
  std::set<std::string> expected = {"manifest.json", "manifest.sig", "build-report.json"};
  ZORV_TRY(checkArtifacts(ctx, dir, report, trust, production, expected));
  return walkRelease(dir, "", expected);
}

}  // namespace

Result<Release> validateReleaseExpectedForPurpose(const Context& ctx, std::string_view name,
                                                  const TrustCheck& trust, const ReleasePolicy& policy,
                                                  const Identity* expected, releaseValidationPurpose purpose,
                                                  const Config& config,
                                                  const CompiledReleaseValidator& compiled) {
  // An enum value cast from any other number is refused here.
  if (purpose != releaseValidationPurpose::purposeDevice &&
      purpose != releaseValidationPurpose::purposeCollection) {
    return fail("invalid release validation purpose");
  }
  ZORV_TRY(validReleaseName(name));
  const bool production = config.production();
  const std::string dir = text::join(config.releaseRoot, name);
  // The directory passes the trust check before any file inside it is read.
  ZORV_TRY(trust(dir, production));
  std::string manifestBytes =
      ZORV_TRY(readBoundedFile(text::join(dir, "manifest.json"), kMaxReleaseDocumentBytes));
  std::string signature =
      ZORV_TRY(readBoundedFile(text::join(dir, "manifest.sig"), kMaxReleaseDocumentBytes));
  SigningKeys keys = ZORV_TRY(effectiveSigningKeys(trust, config));
  Identity identity;
  // With an expected identity, admission is skipped and the manifest must verify for exactly that
  // project and profile.
  if (expected != nullptr) {
    identity = *expected;
  } else {
    manifestIdentity read;
    ZORV_TRY(json::decodePlain(manifestBytes, read));
    ZORV_TRY(projectAdmitted(read.projectId, read.profileId, trust, config));
    identity = {read.projectId, read.profileId};
  }
  Manifest manifest = ZORV_TRY(VerifyManifest(manifestBytes, encoding::bytesOf(signature), keys,
                                              identity.projectId, identity.profileId));
  ZORV_TRY(policy(manifest));
  const std::string digest = manifestDigest(manifestBytes);
  // Binds the name to the content. For example, "plain-3f9a0c..." must equal the manifest's build
  // id, "-" and the first 16 digest characters of the bytes just read.
  if (name != manifest.buildId + "-" + digest.substr(0, 16)) {
    return fail("immutable release name/content mismatch");
  }
  // For format 5, the compiled validator's result is returned as is and the managed payload checks
  // below never run.
  if (manifest.formatVersion == kCompiledFormat) {
    return compiled(ctx, CompiledReleaseCheck{.name = name,
                                              .manifestBytes = manifestBytes,
                                              .keys = keys,
                                              .trust = trust,
                                              .config = config,
                                              .manifest = manifest,
                                              .purpose = purpose});
  }
  ZORV_TRY(validateManaged(ctx, dir, manifest, trust, production));
  return Release{.name = std::string(name), .manifest = std::move(manifest), .manifestSha256 = digest};
}

Result<Release> validateReleaseWithPolicy(const Context& ctx, std::string_view name, const TrustCheck& trust,
                                          const ReleasePolicy& policy, const Config& config) {
  return validateReleaseExpectedForPurpose(ctx, name, trust, policy, nullptr,
                                           releaseValidationPurpose::purposeDevice, config,
                                           validateCompiledRelease);
}

Result<Release> ValidateRelease(const Context& ctx, std::string_view name, const Config& config) {
  return validateReleaseWithPolicy(
      ctx, name, checkTrustedPath, [&config](const Manifest& m) { return Compatible(config, m); }, config);
}

// Collection accepts only compiled releases and uses a policy that passes everything. The stored
// identity is expected, so admission is skipped, and both the fresh digest and every manifest
// field must equal the stored release.
Result<Release> validateReleaseCollection(const Context& ctx, const Release& release, const Config& config) {
  if (release.manifest.formatVersion != kCompiledFormat)
    return fail("compiled collection candidate required");
  const Identity expected{release.manifest.projectId, release.manifest.profileId};
  Release fresh = ZORV_TRY(validateReleaseExpectedForPurpose(
      ctx, release.name, checkTrustedPath, [](const Manifest&) { return ok(); }, &expected,
      releaseValidationPurpose::purposeCollection, config, validateCompiledRelease));
  if (fresh.manifestSha256 != release.manifestSha256 || !sameManifest(fresh.manifest, release.manifest)) {
    return fail("compiled collection candidate identity changed");
  }
  return fresh;
}

}  // namespace zorv::manager
