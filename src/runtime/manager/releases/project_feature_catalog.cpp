/*
 * Builds the v2 and v3 catalog documents that describe a Manager executable. It hashes the file
 * only after proving it is one bounded regular file that does not change across the read, then
 * fills the fixed fields and runs the document's own validator. The verdict is returned beside the
 * filled document. The public entry points resolve the running executable through /proc/self/exe
 * and hand it to the per-executable builders. The v3 builder starts from a complete, validated v2
 * document and overrides its version, feature name and feature list. A process-wide hook lets
 * tests act just before the open and just before the hash.
 */
#include "runtime/manager/releases/project_feature_catalog.hpp"

#include <fcntl.h>

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/io/reader.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/releases/project_features.hpp"

namespace zorv::manager {
namespace {

// 268435456 bytes is 2^28, that is 256 MiB.
constexpr std::uint64_t kMaxExecutableBytes = 268435456;
// The reviewed provider profile is looked up with these fixed values, whatever managerVersion the
// caller passes in.
constexpr std::string_view kOwnVersion = "0.47.32";
constexpr std::string_view kOwnPlatform = "linux-amd64";

// A function-local static that starts out empty, so reach does nothing until a test installs a
// hook.
std::function<void(detail::CatalogStep)>& stepHook() {
  static std::function<void(detail::CatalogStep)> hook;
  return hook;
}

void reach(detail::CatalogStep step) {
  if (stepHook()) stepHook()(step);
}

// Files are identified by device and inode, so a path re-pointed at a different file no longer
// matches.
bool sameFile(const fs::FileInfo& a, const fs::FileInfo& b) { return a.dev == b.dev && a.ino == b.ino; }

// SHA-256 of the executable at path, bound to the file seen before the open
// and proven unchanged after the read.
Result<std::string> executableDigest(const Context& ctx, std::string_view path) {
  auto before = fs::lstat(path);
  // lstat does not follow links, so a symlink, a directory, a missing path, an empty file or a
  // file over 256 MiB all fail here with the same message.
  if (!before || !before->isRegular() || before->size < 1 || before->size > kMaxExecutableBytes) {
    return fail("bounded regular Manager executable required for catalog v2");
  }
  reach(detail::CatalogStep::open);
  // open resolves the path again. Comparing the opened descriptor's identity with the earlier
  // lstat catches a swap made between the two calls.
  fs::File file = ZORV_TRY(fs::open(path, O_RDONLY));
  fs::FileInfo opened = ZORV_TRY(file.stat());
  if (!sameFile(*before, opened)) return fail("Manager executable identity changed before catalog v2");
  reach(detail::CatalogStep::hash);
  io::FdReader raw(file.fd(), std::string(path));
  // The limit is one byte past the size seen before. If the file grew, one extra byte gets hashed
  // and hashed.size differs from before->size; with an exact limit, growth would be cut off
  // unseen.
  io::LimitReader bounded(raw, before->size + 1);
  // The context-aware reader lets cancellation stop the hash partway through.
  auto reader = io::contextReader(ctx, bounded);
  crypto::ReaderDigest hashed = ZORV_TRY(crypto::sha256Reader(reader));
  // After the read the path must still name the same inode, with the same size and modification
  // time, and the byte count must equal the size seen before.
  auto after = fs::lstat(path);
  if (!after || !sameFile(*before, *after) || hashed.size != before->size || after->size != before->size ||
      after->mtimeSec != before->mtimeSec || after->mtimeNsec != before->mtimeNsec) {
    return fail("Manager executable identity changed during catalog v2");
  }
  return encoding::hexEncode(hashed.digest);
}

// The v1 feature list is JSON-encoded in compact form and hashed, giving a digest that peers can
// check against their own v1 list.
std::string legacyCatalogSha256(std::string_view os, std::string_view arch) {
  std::string compact = json::encode(projectFeaturesForPlatform(os, arch));
  return encoding::hexEncode(crypto::sha256(compact));
}

}  // namespace

Result<std::string> runningExecutablePath() {
  std::string path = ZORV_TRY(fs::readlink("/proc/self/exe"));
  // When the executable was replaced or unlinked, the kernel appends this mark to the link target.
  // It is stripped to give the path as named.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

CatalogResult<managerwire::ProjectFeatureCatalogV2> projectFeatureCatalogForExecutable(
    const Context& ctx, std::string_view managerVersion, std::string_view os, std::string_view arch,
    std::string_view executablePath) {
  auto digest = executableDigest(ctx, executablePath);
  // A failure before the document is filled returns a default-constructed catalog.
  if (!digest) return {{}, fail(digest.error())};
  managerwire::ProjectFeatureCatalogV2 catalog;
  catalog.catalogVersion = 2;
  catalog.feature = "manager-project-feature-catalog-v2";
  catalog.managerProtocol = 1;
  catalog.managerVersion = std::string(managerVersion);
  catalog.platform = fmt::format("{}-{}", os, arch);
  catalog.managerSha256 = *digest;
  catalog.legacyCatalogSha256 = legacyCatalogSha256(os, arch);
  catalog.features = projectFeaturesV2ForPlatform(os, arch);
  catalog.servicesStarted = false;
  catalog.plcContacted = false;
  // Validation is checked against the platform and digest just written. On refusal the filled
  // document is still returned beside the error.
  Status status = catalog.Validate(catalog.platform, catalog.managerSha256);
  return {std::move(catalog), std::move(status)};
}

CatalogResult<managerwire::ProjectFeatureCatalogV2> ProjectFeatureCatalog(const Context& ctx,
                                                                          std::string_view managerVersion) {
  auto path = runningExecutablePath();
  if (!path) return {{}, fail(path.error())};
  return projectFeatureCatalogForExecutable(ctx, managerVersion, "linux", "amd64", *path);
}

CatalogResult<managerwire::ProjectFeatureCatalogV3> ProjectFeatureCatalogV3(const Context& ctx,
                                                                            std::string_view managerVersion) {
  auto path = runningExecutablePath();
  if (!path) return {{}, fail(path.error())};
  return projectFeatureCatalogV3ForExecutable(ctx, managerVersion, *path);
}

CatalogResult<managerwire::ProjectFeatureCatalogV3> projectFeatureCatalogV3ForExecutable(
    const Context& ctx, std::string_view managerVersion, std::string_view executablePath) {
  auto v2 = projectFeatureCatalogForExecutable(ctx, managerVersion, "linux", "amd64", executablePath);
  // Any v2 failure, including a refusal by the validator, stops the build and returns an empty v3
  // document.
  if (!v2.status) return {{}, std::move(v2.status)};
  managerwire::ProjectFeatureCatalogV3 catalog;
  // Copies the fields shared with v2 through the common base, then overwrites only what differs in
  // v3.
  static_cast<managerwire::ProjectFeatureCatalogFields&>(catalog) = v2.catalog;
  catalog.catalogVersion = 3;
  catalog.feature = "manager-project-feature-catalog-v3";
  catalog.features = projectFeaturesV3ForPlatform("linux", "amd64");
  auto reviewed = managerwire::ReviewedNative34ProviderProfileForPlatform(kOwnVersion, kOwnPlatform);
  // When no reviewed profile exists, providerProfile stays unset and the validator gives the
  // verdict.
  if (reviewed.status) catalog.providerProfile = std::move(reviewed.profile);
  Status status = catalog.Validate(catalog.platform, catalog.managerSha256);
  return {std::move(catalog), std::move(status)};
}

namespace detail {
// Passing an empty function clears the hook. Tests do this in TearDown.
void setCatalogHook(std::function<void(CatalogStep)> hook) { stepHook() = std::move(hook); }
}  // namespace detail

}  // namespace zorv::manager
