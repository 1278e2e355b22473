// verify and stage: a signed project package checked against the
// enrollment's keys and identity, and, for stage, unpacked into an immutable
// release directory and validated. Neither touches the running Runtime.

#include <fcntl.h>

#include <chrono>

#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/io/reader.hpp"
#include "base/json/record.hpp"
#include "runtime/cmd/zorv-runtime-manager/cli.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/compatibility.hpp"
#include "runtime/manager/releases/package.hpp"
#include "runtime/manager/releases/payload.hpp"
#include "runtime/manager/releases/release.hpp"

namespace zorv::cli {
namespace {

struct VerifyDocument {
  bool innerLayoutVerified = false;
  manager::Manifest manifest;
  bool servicesStarted = false;
  bool verified = true;
};

constexpr auto jsonFields(json::Tag<VerifyDocument>) {
  using json::field;
  using R = VerifyDocument;
  return json::record<R>("VerifyDocument", field("innerLayoutVerified", &R::innerLayoutVerified),
                         field("manifest", &R::manifest), field("servicesStarted", &R::servicesStarted),
                         field("verified", &R::verified));
}

struct StageDocument {
  bool abiVerified = false;
  bool productionReady = false;
  manager::Release release;
  bool servicesStarted = false;
  bool staged = true;
};

constexpr auto jsonFields(json::Tag<StageDocument>) {
  using json::field;
  using R = StageDocument;
  return json::record<R>("StageDocument", field("abiVerified", &R::abiVerified),
                         field("productionReady", &R::productionReady), field("release", &R::release),
                         field("servicesStarted", &R::servicesStarted), field("staged", &R::staged));
}

constexpr std::uint64_t kPackageLimit = 3221225472;  // 3 GiB
constexpr const char* kPackageRequired = "regular signed package of at most 3 GiB required";

bool boundedRegular(const fs::FileInfo& info) {
  return info.isRegular() && info.size >= 1 && info.size <= kPackageLimit;
}

// The package as it was looked at: the path is examined without following a
// link, and the opened handle must be that same bounded regular file, so a
// name swapped in between (a link, a pipe that would block) is refused.
Result<fs::File> openPackage(const std::string& path) {
  fs::FileInfo seen = ZORV_TRY(fs::lstat(path));
  if (!boundedRegular(seen)) return fail(kPackageRequired);
  auto opened = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!opened) return fail(kPackageRequired);
  fs::File file = std::move(*opened);
  fs::FileInfo held = ZORV_TRY(file.stat());
  if (!boundedRegular(held) || held.dev != seen.dev || held.ino != seen.ino) return fail(kPackageRequired);
  return file;
}

// Runs body over the verified package; its working directory is removed
// afterwards whatever body did.
template <class Body>
Status withVerifiedPackage(Invocation& inv, Body body) {
  if (inv.flags->package.empty()) return fail("--package required");
  const manager::Config& config = *inv.config;
  ZORV_TRY(manager::PrepareLayout(config));
  fs::File package = ZORV_TRY(openPackage(inv.flags->package));
  auto [ctx, cancel] = inv.ctx.withTimeout(std::chrono::seconds(600));
  io::FdReader reader(package.fd(), package.name());
  manager::VerifiedPackage verified =
      ZORV_TRY(manager::VerifyPackage(ctx, reader, config.stateRoot + "/cache",
                                      config.trustedKeys.value_or(std::map<std::string, std::string>{}),
                                      config.identity.projectId, config.identity.profileId));
  Status result = body(ctx, verified);
  Status removed = fs::removeAll(verified.directory);
  cancel();
  ZORV_TRY(result);
  return removed;
}

}  // namespace

Status verifyPackage(Invocation& inv) {
  return withVerifiedPackage(inv, [&](const Context&, const manager::VerifiedPackage& verified) {
    return inv.io.printJSON(VerifyDocument{.manifest = verified.manifest});
  });
}

Status stagePackage(Invocation& inv) {
  const manager::Config& config = *inv.config;
  return withVerifiedPackage(
      inv, [&](const Context& ctx, const manager::VerifiedPackage& verified) -> Status {
        ZORV_TRY(manager::compatibleManifest(config, true, verified.manifest));
        manager::Release release = ZORV_TRY(
            manager::ExtractManagedRelease(ctx, verified, config.releaseRoot,
                                           config.trustedKeys.value_or(std::map<std::string, std::string>{}),
                                           config.identity.projectId, config.identity.profileId));
        ZORV_TRY(manager::ValidateRelease(ctx, release.name, config));
        return inv.io.printJSON(StageDocument{.release = release});
      });
}

}  // namespace zorv::cli
