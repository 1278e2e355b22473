#include <fcntl.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/crypto/hash_pipeline.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "core/presentation/store.hpp"
#include "core/presentation/store_files.hpp"

namespace zorv::presentation {
namespace {

mode_t assembledMode(std::string_view r) {
  return r == role::backend || r == role::nativeLauncher || r == role::webviewHost ? 0755 : 0644;
}

// Creates the missing directories above an artifact path, beneath the stage.
Status makeParents(const fs::Root& stage, std::string_view path) {
  std::string parent = text::dir(path);
  if (parent == ".") return ok();
  ZORV_TRY(makeParents(stage, parent));
  Status st = stage.mkdir(parent, 0700);
  if (!st && st.error().sysErrno() != EEXIST) return st;
  return ok();
}

Status copyObject(const Context& ctx, const fs::Root& stage, const std::string& objectPath, const Artifact& a,
                  crypto::Sha256Pipeline* pipeline) {
  ZORV_TRY(makeParents(stage, a.path));
  fs::File src = ZORV_TRY(openInput(objectPath));
  fs::File dst = ZORV_TRY(stage.createExclusive(a.path, assembledMode(a.role)));
  io::FdReader reader(src.fd(), objectPath);
  std::vector<Error> errs;
  if (Result<Copied> c = copyHashed(ctx, reader, static_cast<std::uint64_t>(a.bytes) + 1, &dst, pipeline);
      !c) {
    errs.push_back(c.error());
  }
  // Made durable with the whole stage once every file is written.
  if (Status st = dst.close(); !st) errs.push_back(st.error());
  if (!errs.empty()) return fail(join(std::move(errs)));
  return ok();
}

// Removes the stage unless the assembly completed.
class StageGuard {
 public:
  explicit StageGuard(std::string path) : path_(std::move(path)) {}
  ~StageGuard() {
    if (!kept_) (void)fs::removeAll(path_);
  }
  StageGuard(const StageGuard&) = delete;
  StageGuard& operator=(const StageGuard&) = delete;
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace

Result<std::string> Store::assemble(const Context& ctx, std::string_view parent, bool requirePrivate,
                                    const Manifest& manifest) const {
  ZORV_TRY(manifest.Validate(manifest.identity));
  if (parent.empty() || !parent.starts_with('/') || text::clean(parent) != parent) {
    return fail("absolute plain presentation staging parent required");
  }
  ZORV_TRY(plainDirectory(parent));
  if (requirePrivate && !privateStagingDirectory(parent)) {
    return fail("owner-private presentation staging parent required");
  }
  StoreLock held = ZORV_TRY(lock(ctx));
  std::int64_t total = 0;
  for (const Artifact& a : manifest.artifacts) total += a.bytes;
  ZORV_TRY(reserve(total));
  std::string stagePath = text::join(parent, ".stage-" + ZORV_TRY(randomSuffix()));
  ZORV_TRY(fs::mkdir(stagePath, 0700));
  StageGuard guard(stagePath);
  fs::Root stage = ZORV_TRY(fs::Root::open(stagePath));
  // Each read of the object and of its copy goes on while the chunk before
  // is hashed.
  std::unique_ptr<crypto::Sha256Pipeline> pipeline = ZORV_TRY(crypto::Sha256Pipeline::start());
  for (const Artifact& a : manifest.artifacts) {
    ZORV_TRY(Check(ctx, a, pipeline.get()));
    std::string objectPath = ZORV_TRY(object(a.sha256));
    ZORV_TRY(copyObject(ctx, stage, objectPath, a, pipeline.get()));
    Status verified = verifyObject(ctx, text::join(stagePath, a.path), a.sha256, a.bytes, pipeline.get());
    if (!verified) {
      return fail(Error::withCause(fmt::format("assembled {}: {}", a.path, verified.error().text()),
                                   verified.error()));
    }
  }
  // One flush of the file system makes every file and directory of the
  // stage durable: a flush after each file would wait for the disk 8,000
  // times in a large payload.
  ZORV_TRY(fs::syncFileSystem(stagePath));
  ZORV_TRY(fs::syncDirectory(parent));
  guard.keep();
  return stagePath;
}

}  // namespace zorv::presentation
