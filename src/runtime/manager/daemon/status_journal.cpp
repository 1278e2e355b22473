#include "runtime/manager/daemon/status_journal.hpp"

#include <chrono>

#include "base/fs/fs.hpp"
#include "base/fs/identity.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

JournalResult StatusJournal::read(const Manager& m) {
  const std::string path = m.journalPath();
  const auto lookedAt = std::chrono::system_clock::now();
  auto info = fs::lstat(path);
  // A missing or unreadable entry is left to the read and its sentences.
  if (!info) return m.readJournal();
  const Identity seen{
      .path = path, .mode = static_cast<std::uint32_t>(info->mode), .file = fs::FileIdentity::of(*info)};
  std::shared_ptr<const JournalResult> kept;
  {
    std::lock_guard lock(mu_);
    if (identity_ == seen) kept = kept_;
  }
  if (kept) {
    // The directory's trust is checked on every read, as the read does first.
    if (m.config.production()) {
      if (auto st = checkTrustedPath(text::join(m.config.stateRoot, "data"), true); !st) return {{}, st};
    }
    return *kept;
  }
  // Read after the look: a change meanwhile gives the file another
  // identity, so what is kept under this one is read again next time.
  JournalResult read = m.readJournal();
  // A failure is read again each time: a failed trust check, for one, is
  // not a property of the file.
  if (read.status && fs::settledAt(*info, lookedAt)) {
    auto shared = std::make_shared<const JournalResult>(read);
    std::lock_guard lock(mu_);
    identity_ = seen;
    kept_ = std::move(shared);
  }
  return read;
}

}  // namespace zorv::manager
