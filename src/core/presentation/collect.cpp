/*
 * Collects garbage among the store's content-addressed objects and clears dead upload temporaries,
 * each under the store lock. collect checks the pins and takes the lock. It then makes sure the
 * store top and its three trees are plain, and uses Walk to walk objects/, incoming/ and
 * releases/, refusing any entry it does not expect and counting entries and bytes against the
 * limits. Pinned objects and old unpinned ones are re-hashed; the old unpinned ones become
 * candidates, which are removed only when apply is set and only after the whole walk has passed.
 * The counters go straight into the caller's CollectStats, so they come back even with an error.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fs/dir.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"
#include "core/presentation/store.hpp"
#include "core/wirepatterns/patterns.hpp"

namespace zorv::presentation {
namespace {

// An unpinned object whose mtime is later than now minus this is kept. One exactly a day old
// equals the cutoff and becomes a candidate.
constexpr time::Duration kCandidateAge = std::chrono::hours(24);
// SweepIncoming stops waiting for the store lock after this long.
constexpr std::chrono::seconds kSweepLockWait{10};
// The trees are walked in this order; checkStoreTop admits these three directories and the lock
// file at the top, nothing else.
constexpr const char* kTrees[] = {"objects", "incoming", "releases"};

// Process-wide and empty unless set. It is called with each candidate's name just before that
// candidate is checked and removed, which lets a caller act between the walk and the removal.
std::function<void(const std::string&)>& removalHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// Temporary name prefixes in incoming/. The walk accepts only these there, and SweepIncoming
// removes only regular files carrying them.
bool pendingUpload(std::string_view name) {
  return name.starts_with("object-") || name.starts_with("delta-") || name.starts_with("reconstructed-");
}

// Maps each pinned digest to its size. A digest may repeat only with the same size, so {pinned,
// pinned} passes while the same digest with one byte more fails.
Result<std::unordered_map<std::string, std::int64_t>> pinSizes(std::span<const Artifact> pins) {
  std::unordered_map<std::string, std::int64_t> sizes;
  sizes.reserve(pins.size());
  for (const Artifact& pin : pins) {
    // The sha256 pattern refuses, among others, an upper-case digest; sizes must lie from 1 to
    // kMaxObjectBytes.
    if (!wirepatterns::sha256Pattern.matches(pin.sha256) || pin.bytes < 1 || pin.bytes > kMaxObjectBytes) {
      return fail("invalid collection pin");
    }
    // emplace keeps the first size seen, and each repeat is compared against it.
    auto [it, added] = sizes.emplace(pin.sha256, pin.bytes);
    if (!added && it->second != pin.bytes) return fail("conflicting collection pin size");
  }
  return sizes;
}

// An object to remove, as the walk examined it.
struct Candidate {
  std::string name;
  std::int64_t size = 0;
  // dev and ino from the walk's lstat let the removal tell whether the name still names that very
  // file.
  dev_t dev = 0;
  ino_t ino = 0;
};

// One collection's walk over the three trees.
struct Walk {
  const Context& ctx;
  const Store& store;
  const std::unordered_map<std::string, std::int64_t>& pins;
  const RetentionLimits& limits;
  // now minus kCandidateAge; objects with a later mtime are left alone.
  time::Instant cutoff;
  // The caller's counters, filled as the walk goes, so a refusal still returns what was counted up
  // to it.
  CollectStats& stats;
  // Counts every visited entry of all three trees, the tree directories themselves included.
  std::int64_t entries = 0;
  std::vector<Candidate> candidates;

  Status visit(std::string_view tree, const std::string& path, const fs::FileInfo& info);
  Status object(const std::string& name, const fs::FileInfo& info);
};

// Called by walkTreeAt for each entry, with a path that starts with the tree name, such as
// objects/<digest>. The first failing check ends the whole walk.
Status Walk::visit(std::string_view tree, const std::string& path, const fs::FileInfo& info) {
  ZORV_TRY(ctx.err());
  if (++entries > limits.collectionEntries) return fail("collection entry bound exceeded");
  if (info.isSymlink() || (!info.isDir() && !info.isRegular()))
    return fail("unexpected collection entry type");
  // The tree directory itself only counts as an entry.
  if (path.size() == tree.size()) return ok();
  // Drops the tree name and its slash: "releases/.stage-x/pipe" gives ".stage-x/pipe".
  const std::string_view rel = std::string_view(path).substr(tree.size() + 1);
  if (tree == "objects" && (info.isDir() || !wirepatterns::sha256Pattern.matches(rel))) {
    return fail("unexpected CAS object name");
  }
  if (tree == "incoming" && (info.isDir() || !pendingUpload(rel))) {
    return fail("unknown pending upload; collection refused");
  }
  // Only the first path component must be a stage; any regular file or directory may lie beneath
  // it.
  if (tree == "releases" && !rel.substr(0, rel.find('/')).starts_with(".stage-")) {
    return fail("unknown pending stage; collection refused");
  }
  // Directories add no bytes.
  if (!info.isRegular()) return ok();
  const auto size = static_cast<std::int64_t>(info.size);
  // totalBytes takes the new sum before the bound is compared. With a 16 GiB bound, a total of 16
  // GiB + 1 fails and is still reported; a sum that would overflow fails too.
  if (size < 0 || __builtin_add_overflow(stats.totalBytes, size, &stats.totalBytes) ||
      stats.totalBytes > limits.collectionBytes) {
    return fail("collection byte bound exceeded");
  }
  // Only objects/ can yield candidates; files in incoming/ and releases/ are only counted.
  if (tree == "objects") return object(std::string(rel), info);
  return ok();
}

// A pinned object must match the pin's size and its digest. An unpinned object younger than the
// cutoff is kept unread. An older unpinned object is verified, then queued, so a damaged old
// object ends the run before any removal.
Status Walk::object(const std::string& name, const fs::FileInfo& info) {
  const auto size = static_cast<std::int64_t>(info.size);
  const std::string path = text::join(store.root, "objects/" + name);
  if (auto pin = pins.find(name); pin != pins.end()) {
    if (pin->second != size) return fail("pinned object size differs");
    return verifyObject(ctx, path, name, size);
  }
  // Younger objects may belong to a transfer that has not pinned them yet.
  if (time::Instant::fromUnix(info.mtimeSec, info.mtimeNsec) > cutoff) return ok();
  ZORV_TRY(verifyObject(ctx, path, name, size));
  candidates.push_back(Candidate{name, size, info.dev, info.ino});
  ++stats.candidates;
  stats.candidateBytes += size;
  return ok();
}

// The top of the store holds the lock file and the three trees, nothing else.
Status checkStoreTop(const fs::File& root) {
  // A link at the top is refused before its name is looked at. A missing tree passes here and is
  // caught by the plainDirectory check of each tree.
  const std::vector<std::string> names = ZORV_TRY(fs::readDirNames(root));
  for (const std::string& name : names) {
    fs::FileInfo info = ZORV_TRY(fs::lstatAt(root, name));
    if (info.isSymlink()) return fail("linked collection root entry");
    if (name == "store.lock") {
      if (!info.isRegular()) return fail("irregular store lock");
      continue;
    }
    if (!info.isDir() || (name != "objects" && name != "incoming" && name != "releases")) {
      return fail("unexpected collection root entry");
    }
  }
  return ok();
}

// Only an object that is still the file the walk verified goes; its pins
// and age are not examined again.
Status removeCandidates(const Context& ctx, const fs::Root& root, const std::vector<Candidate>& candidates,
                        CollectStats& stats) {
  // Opened without following links, so lstatAt below looks inside the real objects/ directory.
  fs::File objects = ZORV_TRY(root.openNoLinks("objects", O_RDONLY | O_DIRECTORY));
  for (const Candidate& c : candidates) {
    // The hook runs before the cancellation check, so a hook that cancels stops the run at this
    // same candidate.
    if (removalHook()) removalHook()(c.name);
    ZORV_TRY(ctx.err());
    Result<fs::FileInfo> now = fs::lstatAt(objects, c.name);
    // A removed, replaced or resized name stops the whole removal. Candidates already removed stay
    // removed and counted.
    if (!now || now->dev != c.dev || now->ino != c.ino || !now->isRegular() ||
        now->size != static_cast<std::uint64_t>(c.size)) {
      return fail("collection object changed before removal");
    }
    ZORV_TRY(root.remove("objects/" + c.name));
    ++stats.removed;
    stats.removedBytes += c.size;
    // retainedBytes starts at totalBytes and drops by each removed size.
    stats.retainedBytes -= c.size;
  }
  // One flush of objects/ makes all removals durable, and none is made when nothing went.
  if (stats.removed > 0) ZORV_TRY(fs::syncDirectory(objects));
  return ok();
}

Status collect(const Context& ctx, const Store& store, std::span<const Artifact> pins, time::Instant now,
               bool apply, const RetentionLimits& limits, CollectStats& stats) {
  // Refused before anything else: a zero clock, or more pins than limits.collectionPins.
  if (now.isZero() || static_cast<std::int64_t>(pins.size()) > limits.collectionPins) {
    return fail("bounded authenticated collection pins and clock required");
  }
  // Pins are checked before the lock is taken, so a bad pin fails at once even while another
  // process holds the lock.
  const auto sizes = ZORV_TRY(pinSizes(pins));
  StoreLock held = ZORV_TRY(store.lock(ctx));
  // The root must be a plain directory, not reached through a link, before it is opened as the
  // walk's base.
  ZORV_TRY(plainDirectory(store.root));
  fs::Root root = ZORV_TRY(fs::Root::fromDirectory(ZORV_TRY(fs::openDirectory(store.root))));
  ZORV_TRY(checkStoreTop(root.dir()));
  Walk walk{ctx, store, sizes, limits, now - kCandidateAge, stats, 0, {}};
  // Each tree must be a plain directory before its walk, so a missing or linked incoming/ refuses
  // the run.
  for (std::string_view tree : kTrees) {
    ZORV_TRY(plainDirectory(text::join(store.root, tree)));
    ZORV_TRY(fs::walkTreeAt(root.dir(), tree, [&](const std::string& path, const fs::FileInfo& info) {
      return walk.visit(tree, path, info);
    }));
  }
  // Set only after the whole walk has passed; a dry run reports every byte as retained.
  stats.retainedBytes = stats.totalBytes;
  // A dry run: candidates and counts only, nothing removed.
  if (!apply) return ok();
  return removeCandidates(ctx, root, walk.candidates, stats);
}

}  // namespace

// Sets the process-wide hook, or clears it when given an empty function.
void setCollectRemovalHook(std::function<void(const std::string& name)> hook) {
  removalHook() = std::move(hook);
}

// Returns the status beside the counters, so that a refusal still carries them.
CollectResult Store::Collect(const Context& ctx, std::span<const Artifact> pins, time::Instant now,
                             bool apply, const RetentionLimits& limits) const {
  CollectResult out;
  out.status = collect(ctx, *this, pins, now, apply, limits, out.stats);
  return out;
}

// Removes leftover regular upload temporaries from incoming/ once the store lock is held, so it
// waits out a writer holding the lock; kSweepLockWait bounds that wait.
Status Store::SweepIncoming(const Context& ctx) const {
  auto [bounded, cancel] = ctx.withTimeout(kSweepLockWait);
  StoreLock held = ZORV_TRY(lock(bounded));
  const std::string path = text::join(root, "incoming");
  // A stop between making the store and its incoming/ leaves no temporary
  // behind, and the store's next opening makes the directory.
  if (Result<fs::FileInfo> seen = fs::lstat(path); !seen && seen.error().isNotFound()) {
    return plainDirectory(root);
  }
  ZORV_TRY(plainDirectory(path));
  fs::Root incoming = ZORV_TRY(fs::Root::fromDirectory(ZORV_TRY(fs::openDirectory(path))));
  const std::vector<std::string> names = ZORV_TRY(fs::readDirNames(incoming.dir()));
  for (const std::string& name : names) {
    // Other names stay, for the collection to refuse.
    if (!pendingUpload(name)) continue;
    fs::FileInfo info = ZORV_TRY(fs::lstatAt(incoming.dir(), name));
    // Links, directories and FIFOs with a temporary's name are left as they are.
    if (info.isRegular()) ZORV_TRY(incoming.remove(name));
  }
  // The directory is flushed even when nothing was removed.
  return fs::syncDirectory(incoming.dir());
}

}  // namespace zorv::presentation
