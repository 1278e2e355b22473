/*
 * Caches SHA-256 digests of Manager executables by file identity, so a file whose identity is
 * unchanged since it was hashed is not read again. digest looks its identity up and otherwise
 * hashes the file. It records the result only when the file was opened without links, its status
 * had settled before the look, and a second stat shows the same identity. wrote and changedMode
 * add proofs the operation vouches for itself. keep holds at most one proof per device and inode.
 * ProofsWhileLocked points the updater at its own set while it lives.
 */
#include "runtime/manager/software/executable_proofs.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/fs/fs.hpp"
#include "runtime/manager/software/software.hpp"

namespace zorv::manager {

Result<std::string> ExecutableProofs::digest(const Context& ctx, const fs::File& file, const Error& bounded,
                                             Opened opened) {
  // Taken before stat, so settledAt can judge whether the status was already settled at the look.
  const auto lookedAt = std::chrono::system_clock::now();
  const fs::FileInfo info = ZORV_TRY(file.stat());
  const fs::FileIdentity seen = fs::FileIdentity::of(info);
  for (const auto& [identity, sha256] : proved_) {
    if (identity == seen) return sha256;
  }
  // Counted before hashing, so a failed read also counts.
  ++reads_;
  std::string sha256 = ZORV_TRY(hashManagerExecutable(ctx, file, bounded));
  // Kept only when the file was the same before and after the read, so the
  // digest is of the bytes it holds under that identity.
  if (opened == Opened::withoutLinks && fs::settledAt(info, lookedAt)) {
    // A failed second stat only leaves no proof; the digest is still returned.
    auto after = file.stat();
    if (after && fs::FileIdentity::of(*after) == seen) keep(seen, sha256);
  }
  return sha256;
}

void ExecutableProofs::wrote(const fs::FileIdentity& identity, std::string sha256) {
  keep(identity, std::move(sha256));
}

void ExecutableProofs::changedMode(const fs::FileIdentity& before, const fs::FileIdentity& after) {
  // Only the change time may differ; any other difference means the bytes may have changed, so no
  // proof carries over.
  if (after.dev != before.dev || after.ino != before.ino || after.size != before.size ||
      after.mtimeSec != before.mtimeSec || after.mtimeNsec != before.mtimeNsec) {
    return;
  }
  const auto proved = std::ranges::find(proved_, before, &std::pair<fs::FileIdentity, std::string>::first);
  if (proved == proved_.end()) return;
  // Copied first, because keep erases the entry that `proved` points to, since it shares the
  // device and inode.
  std::string sha256 = proved->second;
  keep(after, std::move(sha256));
}

void ExecutableProofs::keep(const fs::FileIdentity& identity, std::string sha256) {
  // An earlier state of the same file can no longer be met.
  std::erase_if(proved_,
                [&](const auto& p) { return p.first.dev == identity.dev && p.first.ino == identity.ino; });
  proved_.emplace_back(identity, std::move(sha256));
}

ProofsWhileLocked::ProofsWhileLocked(const SoftwareUpdater& updater) : updater_(updater) {
  updater_.proofs = &proofs_;
}

ProofsWhileLocked::~ProofsWhileLocked() { updater_.proofs = nullptr; }

}  // namespace zorv::manager
