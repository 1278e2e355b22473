/*
 * Caches successful copy verifications for one operation, so a repeated check of an unchanged file
 * skips rereading it. withRetainedCopyProofs puts one shared, mutex-guarded store into the context
 * and reuses any store already there. verifyRetainedCopy opens and stats the copy, then returns a
 * kept receipt whose file identity and transfer both match. Otherwise it verifies the opened file,
 * and keeps the receipt only when that succeeded and the stat shows the file settled before the
 * check began.
 */
#include "runtime/manager/legacy/retained_copy_proof.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/fs/fs.hpp"
#include "base/fs/identity.hpp"

namespace zorv::manager {

class RetainedCopyProofs {
 public:
  std::optional<originalcopy::Receipt> find(const fs::FileIdentity& file,
                                            const originalcopy::Metadata& transfer) {
    std::lock_guard lock(mu_);
    for (const Proven& p : proven_) {
      // The proof is keyed by the whole transfer: another challenge or
      // reference proves nothing of these bytes.
      if (p.file == file && p.receipt.metadata == transfer) return p.receipt;
    }
    return std::nullopt;
  }

  void keep(const fs::FileIdentity& file, originalcopy::Receipt receipt) {
    std::lock_guard lock(mu_);
    // At most one proof is kept per device and inode: a new proof replaces the file's old one,
    // even when the old one was for another transfer.
    std::erase_if(proven_, [&](const Proven& p) { return p.file.dev == file.dev && p.file.ino == file.ino; });
    proven_.push_back({file, std::move(receipt)});
  }

 private:
  struct Proven {
    fs::FileIdentity file;
    originalcopy::Receipt receipt;
  };
  std::mutex mu_;
  std::vector<Proven> proven_;
};

Context withRetainedCopyProofs(const Context& ctx) {
  // An existing store is returned unchanged, so nested parts of the operation share it.
  if (ctx.value<retainedCopyProofsKey>().value_or(nullptr)) return ctx;
  return ctx.withValue<retainedCopyProofsKey>(std::make_shared<RetainedCopyProofs>());
}

Result<originalcopy::Receipt> verifyRetainedCopy(const Context& ctx, std::string_view path,
                                                 const originalcopy::Metadata& transfer) {
  // Taken before the open, so settledAt measures against a moment that precedes the read.
  const auto lookedAt = std::chrono::system_clock::now();
  fs::File file = ZORV_TRY(originalcopy::OpenCopyFile(path));
  const fs::FileInfo opened = ZORV_TRY(file.stat());
  const fs::FileIdentity identity = fs::FileIdentity::of(opened);
  const std::shared_ptr<RetainedCopyProofs> proofs = ctx.value<retainedCopyProofsKey>().value_or(nullptr);
  if (proofs) {
    if (std::optional<originalcopy::Receipt> kept = proofs->find(identity, transfer)) return std::move(*kept);
  }
  Result<originalcopy::Receipt> read = originalcopy::VerifyOpenedFile(ctx, file, transfer);
  // Opened before the read: a change during it moves the change time, and
  // the next check reads again.
  if (read && proofs && fs::settledAt(opened, lookedAt)) proofs->keep(identity, *read);
  return read;
}

}  // namespace zorv::manager
