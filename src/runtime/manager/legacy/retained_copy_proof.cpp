#include "runtime/manager/legacy/retained_copy_proof.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/fs/fs.hpp"

namespace zorv::manager {

namespace {

using namespace std::chrono_literals;

// File times come from a clock that may lag the real one by a scheduler
// tick. A copy whose status changed this long before the look has settled:
// any later write or metadata change gives it a later change time, so an
// unchanged identity proves unchanged bytes. A copy changed more recently is
// read again at each check until it has settled.
constexpr auto kSettled = 100ms;

bool settled(const fs::FileInfo& info, std::chrono::system_clock::time_point lookedAt) {
  const auto changed =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.ctimeSec) + std::chrono::nanoseconds(info.ctimeNsec)));
  return changed + kSettled < lookedAt;
}

}  // namespace

class RetainedCopyProofs {
 public:
  struct Identity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeSec = 0;
    std::int64_t mtimeNsec = 0;
    std::int64_t ctimeSec = 0;
    std::int64_t ctimeNsec = 0;
    bool operator==(const Identity&) const = default;
  };

  static Identity of(const fs::FileInfo& info) {
    return {.dev = static_cast<std::uint64_t>(info.dev),
            .ino = static_cast<std::uint64_t>(info.ino),
            .size = info.size,
            .mtimeSec = info.mtimeSec,
            .mtimeNsec = info.mtimeNsec,
            .ctimeSec = info.ctimeSec,
            .ctimeNsec = info.ctimeNsec};
  }

  std::optional<originalcopy::Receipt> find(const Identity& file, const originalcopy::Metadata& transfer) {
    std::lock_guard lock(mu_);
    for (const Proven& p : proven_) {
      // The proof is keyed by the whole transfer: another challenge or
      // reference proves nothing of these bytes.
      if (p.file == file && p.receipt.metadata == transfer) return p.receipt;
    }
    return std::nullopt;
  }

  void keep(const Identity& file, originalcopy::Receipt receipt) {
    std::lock_guard lock(mu_);
    std::erase_if(proven_, [&](const Proven& p) { return p.file.dev == file.dev && p.file.ino == file.ino; });
    proven_.push_back({file, std::move(receipt)});
  }

 private:
  struct Proven {
    Identity file;
    originalcopy::Receipt receipt;
  };
  std::mutex mu_;
  std::vector<Proven> proven_;
};

Context withRetainedCopyProofs(const Context& ctx) {
  if (ctx.value<retainedCopyProofsKey>().value_or(nullptr)) return ctx;
  return ctx.withValue<retainedCopyProofsKey>(std::make_shared<RetainedCopyProofs>());
}

Result<originalcopy::Receipt> verifyRetainedCopy(const Context& ctx, std::string_view path,
                                                 const originalcopy::Metadata& transfer) {
  const auto lookedAt = std::chrono::system_clock::now();
  fs::File file = ZORV_TRY(originalcopy::OpenCopyFile(path));
  const fs::FileInfo opened = ZORV_TRY(file.stat());
  const RetainedCopyProofs::Identity identity = RetainedCopyProofs::of(opened);
  const std::shared_ptr<RetainedCopyProofs> proofs = ctx.value<retainedCopyProofsKey>().value_or(nullptr);
  if (proofs) {
    if (std::optional<originalcopy::Receipt> kept = proofs->find(identity, transfer)) return std::move(*kept);
  }
  Result<originalcopy::Receipt> read = originalcopy::VerifyOpenedFile(ctx, file, transfer);
  // Opened before the read: a change during it moves the change time, and
  // the next check reads again.
  if (read && proofs && settled(opened, lookedAt)) proofs->keep(identity, *read);
  return read;
}

}  // namespace zorv::manager
