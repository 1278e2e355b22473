/*
 * Implements the content-addressed store on disk. NewStore makes the root and its objects/,
 * incoming/ and releases/ directories. Check and Missing verify objects in place. Put takes the
 * store lock, which it holds until it returns. It then checks whether the object is already
 * present, reserves quota by walking all three trees, and streams the data into a temporary file
 * under incoming/ while hashing it. Finally it hard-links that file into objects/ under its digest
 * and verifies the result.
 */
#include "core/presentation/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "base/fs/dir.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "base/text/unicode.hpp"
#include "core/presentation/store_files.hpp"
#include "core/wirepatterns/patterns.hpp"

namespace zorv::presentation {
namespace {

// lock waits this long through ctx.sleepFor between non-blocking attempts, so an ended ctx stops
// the wait.
constexpr std::chrono::milliseconds kLockRetry{25};

Status bounded(std::int64_t bytes) {
  // Zero-byte objects are refused along with anything over kMaxObjectBytes.
  if (bytes < 1 || bytes > kMaxObjectBytes) return fail("bounded presentation object required");
  return ok();
}

Status makeStoreDirectory(const std::string& path) {
  Status st = fs::mkdir(path, 0700);
  // An existing entry is tolerated so that NewStore can reopen a store; plainDirectory still
  // refuses it if it is a link or not a directory.
  if (!st && st.error().sysErrno() != EEXIST) return st;
  return plainDirectory(path);
}

// The reserve walk's running state, shared by the three trees.
struct Tally {
  std::int64_t maxBytes;
  // Bytes the caller is about to add, counted against maxBytes during the walk.
  std::int64_t n;
  std::int64_t total = 0;
  std::int64_t entries = 0;
};

Status tallyEntry(Tally& t, const std::string& path, bool insideObjects, const fs::FileInfo* info) {
  // One limit covers directories and files across all three trees together.
  if (++t.entries > 131072) return fail("presentation store entry limit exceeded");
  if (info == nullptr || info->isSymlink() || (!info->isDir() && !info->isRegular())) {
    return fail("unexpected presentation store content");
  }
  // The caller passes insideObjects false for objects/ itself. Below it, only regular files whose
  // base name matches the digest pattern are allowed.
  if (insideObjects && (info->isDir() || !wirepatterns::sha256Pattern.matches(text::base(path)))) {
    return fail("unexpected presentation object name");
  }
  if (info->isRegular()) {
    t.total += static_cast<std::int64_t>(info->size);
    // Fails as soon as the reservation cannot fit. With maxBytes 100 and n 30, the walk stops once
    // total reaches 71.
    if (t.total > t.maxBytes || t.total > t.maxBytes - t.n) return fail("presentation store quota exceeded");
  }
  return ok();
}

// Depth first in lexical order, the directory itself first.
Status walkTree(Tally& t, const std::string& top, bool objects) {
  // Entries are pushed in reverse order so they are popped in the order readDirNames returned
  // them.
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    Result<fs::FileInfo> info = fs::lstat(path);
    // A failed lstat reaches tallyEntry as nullptr and is reported as unexpected content. This
    // also keeps the next line from reading an empty result.
    ZORV_TRY(tallyEntry(t, path, objects && path != top, info ? &*info : nullptr));
    if (!info->isDir()) continue;
    // O_NOFOLLOW refuses a directory that was swapped for a link after the lstat.
    fs::File dir = ZORV_TRY(fs::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    std::vector<std::string> names = ZORV_TRY(fs::readDirNames(dir));
    for (auto it = names.rbegin(); it != names.rend(); ++it) pending.push_back(text::join(path, *it));
  }
  return ok();
}

}  // namespace

void StoreLock::unlock() {
  (void)file_.close();
  root_.reset();
}

Result<Store> NewStore(std::string_view root, std::int64_t maxBytes) {
  std::string cleaned = text::clean(root);
  // isAbs is applied to the root as given, and the dir check refuses "/".
  if (!text::isAbs(root) || text::dir(cleaned) == cleaned || maxBytes < 1 || maxBytes > kMaxStoreBytes) {
    return fail("absolute bounded presentation object store required");
  }
  std::string existing = cleaned;
  // Climbs to the nearest existing ancestor; for /a/b/c where only /a exists, /a is checked before
  // anything is created.
  for (;;) {
    Result<fs::FileInfo> info = fs::lstat(existing);
    if (info) break;
    if (!info.error().isNotFound()) return fail(info.error());
    existing = text::dir(existing);
  }
  ZORV_TRY(plainDirectory(existing));
  ZORV_TRY(fs::mkdirAll(cleaned, 0700));
  ZORV_TRY(plainDirectory(cleaned));
  for (const char* name : {"objects", "incoming", "releases"}) {
    ZORV_TRY(makeStoreDirectory(text::join(cleaned, name)));
  }
  return Store{.root = cleaned, .maxBytes = maxBytes};
}

Result<std::string> Store::object(std::string_view sha256) const {
  if (!wirepatterns::sha256Pattern.matches(sha256)) return fail("exact object SHA256 required");
  std::string objects = text::join(root, "objects");
  ZORV_TRY(plainDirectory(objects));
  return objects + "/" + std::string(sha256);
}

Status Store::Check(const Context& ctx, const Artifact& artifact, crypto::Sha256Pipeline* pipeline) const {
  ZORV_TRY(bounded(artifact.bytes));
  std::string path = ZORV_TRY(object(artifact.sha256));
  return verifyObject(ctx, path, artifact.sha256, artifact.bytes, pipeline);
}

Result<std::vector<Artifact>> Store::Missing(const Context& ctx, const Manifest& manifest) const {
  ZORV_TRY(manifest.Validate(manifest.identity));
  std::vector<Artifact> missing;
  std::set<std::string_view> visited;
  for (const Artifact& a : manifest.artifacts) {
    // Artifacts sharing a digest are examined once. The views point into manifest.artifacts, which
    // outlives the set.
    if (!visited.insert(a.sha256).second) continue;
    Status st = Check(ctx, a);
    if (st) continue;
    // Only a not-exist error makes an artifact missing; any other failure ends the whole call.
    if (!is(st.error(), ErrNotExist())) return fail(st.error());
    missing.push_back(a);
  }
  return missing;
}

Status Store::reserve(std::int64_t n) const {
  Tally t{.maxBytes = maxBytes, .n = n};
  for (const char* name : {"objects", "incoming", "releases"}) {
    std::string dir = text::join(root, name);
    ZORV_TRY(plainDirectory(dir));
    ZORV_TRY(walkTree(t, dir, std::string_view(name) == "objects"));
  }
  // The final check also refuses a negative n or one over the budget. With maxBytes 1000, total
  // 900 and n 150, 900 > 850 fails.
  if (n < 0 || n > maxBytes || t.total > maxBytes - n) return fail("presentation store quota exceeded");
  return ok();
}

Result<StoreLock> Store::lock(const Context& ctx) const {
  fs::Root dir = ZORV_TRY(fs::Root::open(root));
  Result<fs::FileInfo> info = dir.lstat("store.lock");
  // A lock path that exists but is not a regular file, or that cannot be examined, is refused
  // before it is opened.
  if ((info && !info->isRegular()) || (!info && !info.error().isNotFound())) {
    return fail("regular presentation store lock required");
  }
  fs::File file = ZORV_TRY(dir.openFile("store.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
  for (;;) {
    Status st = fs::lockExclusiveNow(file);
    if (st) return StoreLock(std::move(file), std::move(dir));
    // Only contention is retried; any other lock error is returned.
    if (st.error().sysErrno() != EWOULDBLOCK) return fail(st.error());
    ZORV_TRY(ctx.sleepFor(kLockRetry));
  }
}

Result<bool> Store::Put(const Context& ctx, io::Reader* reader, const Artifact& artifact) const {
  if (reader == nullptr) return fail("bounded presentation object required");
  ZORV_TRY(bounded(artifact.bytes));
  StoreLock held = ZORV_TRY(lock(ctx));
  std::string path = ZORV_TRY(object(artifact.sha256));
  Status present = verifyObject(ctx, path, artifact.sha256, artifact.bytes);
  if (present) return false;
  if (!is(present.error(), ErrNotExist())) return fail(present.error());
  ZORV_TRY(reserve(artifact.bytes));
  ZORV_TRY(plainDirectory(text::join(root, "incoming")));
  fs::Root dir = ZORV_TRY(fs::Root::open(root));
  std::string name = "incoming/object-" + ZORV_TRY(randomSuffix());
  Incoming tmp(dir, name, ZORV_TRY(dir.createExclusive(name, 0600)));
  // The limit is one byte more than expected, so an over-long input shows up as a size mismatch.
  // An 11-byte stream for a 10-byte artifact reads 11.
  Copied c = ZORV_TRY(copyHashed(ctx, *reader, static_cast<std::uint64_t>(artifact.bytes) + 1, &tmp.file()));
  if (c.bytes != static_cast<std::uint64_t>(artifact.bytes) || c.sha256 != artifact.sha256) {
    return fail("received presentation object size/checksum mismatch");
  }
  // The file is synced and made read-only before it gets its published name.
  ZORV_TRY(tmp.file().sync());
  ZORV_TRY(tmp.file().chmod(0444));
  ZORV_TRY(tmp.file().close());
  // link fails with EEXIST instead of replacing an existing name, so a published object is never
  // overwritten.
  Status linked = dir.link(name, "objects/" + artifact.sha256);
  if (!linked) {
    if (linked.error().sysErrno() != EEXIST) return fail(linked.error());
    // Another object already holds the name; it is accepted only if it verifies, and then nothing
    // was published.
    ZORV_TRY(verifyObject(ctx, path, artifact.sha256, artifact.bytes));
    return false;
  }
  ZORV_TRY(verifyObject(ctx, path, artifact.sha256, artifact.bytes));
  // Syncing objects/ makes the new name itself durable.
  ZORV_TRY(fs::syncDirectory(text::join(root, "objects")));
  return true;
}

}  // namespace zorv::presentation
