#pragma once

// The content-addressed object store: one file per distinct content, named by
// its SHA-256, published atomically and never modified. Every write holds the
// store lock; readers rely on objects being immutable.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/fs.hpp"
#include "base/time/time.hpp"
#include "core/presentation/delta.hpp"
#include "core/presentation/manifest.hpp"
#include "core/presentation/retention_limits.hpp"

namespace zorv::io {
class Reader;
}

namespace zorv::crypto {
class Sha256Pipeline;
}

namespace zorv::presentation {

inline constexpr std::int64_t kMaxStoreBytes = 16LL << 30;
inline constexpr std::int64_t kMaxObjectBytes = 512LL << 20;

// The held store lock; released when destroyed or unlocked.
class StoreLock {
 public:
  StoreLock(fs::File file, fs::Root root) : root_(std::move(root)), file_(std::move(file)) {}
  StoreLock(StoreLock&&) = default;
  StoreLock& operator=(StoreLock&&) = default;
  ~StoreLock() { unlock(); }
  // Closes the lock file, which releases the lock, then the root.
  void unlock();

 private:
  std::optional<fs::Root> root_;
  fs::File file_;
};

// What one collection found and removed.
struct CollectStats {
  // Every regular file under objects/, incoming/ and releases/.
  std::int64_t totalBytes = 0;
  // totalBytes less removedBytes.
  std::int64_t retainedBytes = 0;
  // Unpinned objects at least a day old.
  std::int64_t candidates = 0;
  std::int64_t candidateBytes = 0;
  std::int64_t removed = 0;
  std::int64_t removedBytes = 0;
};

// The counters also come with an error, holding what was counted up to it;
// only a success makes them meaningful.
struct CollectResult {
  CollectStats stats;
  Status status;
};

// A plain value; all state lives on disk under root.
struct Store {
  std::string root;  // absolute and clean
  std::int64_t maxBytes = 0;

  // Nothing when the object is present and valid. An absent object gives the
  // file system's not-exist error unchanged.
  [[nodiscard]] Status Check(const Context& ctx, const Artifact& artifact,
                             crypto::Sha256Pipeline* pipeline = nullptr) const;
  // The artifacts whose objects are absent, each digest once, in manifest
  // order. A damaged object is an error, not a missing one.
  [[nodiscard]] Result<std::vector<Artifact>> Missing(const Context& ctx, const Manifest& manifest) const;
  // True when this call published the object; false when a valid object was
  // already stored (the reader is then not read).
  [[nodiscard]] Result<bool> Put(const Context& ctx, io::Reader* reader, const Artifact& artifact) const;
  // The same for an object rebuilt from a stored base and a patch.
  [[nodiscard]] Result<bool> PutDelta(const Context& ctx, io::Reader* reader, const BinaryDelta& delta) const;

  // A complete, synced stage directory beneath parent, built from the
  // manifest's objects; the caller owns it. Nothing remains on failure.
  [[nodiscard]] Result<std::string> assemble(const Context& ctx, std::string_view parent, bool requirePrivate,
                                             const Manifest& manifest) const;
  // Room for n more bytes; the caller holds the store lock.
  [[nodiscard]] Status reserve(std::int64_t n) const;
  // The absolute path of the object with that digest.
  [[nodiscard]] Result<std::string> object(std::string_view sha256) const;
  // Takes the store lock, retrying every 25 ms until ctx ends.
  [[nodiscard]] Result<StoreLock> lock(const Context& ctx) const;

  // Verifies every pinned object and every unpinned one at least 24 hours
  // older than now, refusing a store holding anything it does not know; with
  // apply, removes the latter. Temporaries and stages are counted, never
  // removed. A refusal before the removals removes nothing.
  [[nodiscard]] CollectResult Collect(const Context& ctx, std::span<const Artifact> pins, time::Instant now,
                                      bool apply, const RetentionLimits& limits = {}) const;
  // Removes the temporary files that interrupted writers left in incoming/.
  // Every writer removes its own before it lets the store lock go, so once
  // the lock is held (waiting at most 10 s) each one found is dead. Run at
  // the daemon's start.
  [[nodiscard]] Status SweepIncoming(const Context& ctx) const;
};

// Test seam: called with each candidate's name before it is examined again
// for removal.
void setCollectRemovalHook(std::function<void(const std::string& name)> hook);

// Refuses a relative root, "/", or a budget outside 1 B..16 GiB; creates the
// store's directories (mode 0700) where missing.
Result<Store> NewStore(std::string_view root, std::int64_t maxBytes);

// The file rules the package's other operations share.

// The path and every ancestor are directories, none a symbolic link.
Status plainDirectory(std::string_view path);
// Permission bits exactly 0700, as seen without following links.
bool privateStagingDirectory(std::string_view path);
// The file at path is a regular file of `bytes` bytes whose content hashes to
// sha256. An absent file gives the not-exist error unchanged. With a
// pipeline, the file is read and hashed side by side.
Status verifyObject(const Context& ctx, std::string_view path, std::string_view sha256, std::int64_t bytes,
                    crypto::Sha256Pipeline* pipeline = nullptr);

}  // namespace zorv::presentation
