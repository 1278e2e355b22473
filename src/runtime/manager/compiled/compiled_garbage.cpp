/*
 * Keeps a private directory under the release root that collected releases are moved into, and
 * empties it. openCompiledGarbage first optionally creates the directory, then checks its path
 * trust, drops leftovers of the durable writer, and checks the owner.json marker against the
 * configured project and profile before returning a directory handle; an empty unmarked directory
 * is marked first. finishCompiledGarbage opens the area with creation on and inventories every
 * top-level name. It walks each release tree against entry and byte limits, and only after all of
 * that makes directories writable and removes releases one at a time, counting them. A
 * process-wide hook, empty by default, is called before each removal.
 */
#include "runtime/manager/compiled/compiled_garbage.hpp"

#include <cerrno>
#include <vector>

#include "base/fs/dir.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

// The area holds at most this many top-level names. Callers read one name more than this so that
// an overlong area can be told apart from a full one.
constexpr std::size_t kMaxAreaEntries = 4097;
constexpr std::string_view kMarkerName = "owner.json";
constexpr std::string_view kWriterPrefix = ".state-";

// The function-local static is constructed on first use and starts empty, and finish skips calling
// an empty hook. Setting it and calling it share one object with no locking.
std::function<void(const std::string&)>& removalHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

std::string areaPath(const Manager& manager) {
  return text::join(manager.config.releaseRoot, kCompiledGarbageName);
}

// The marker is written pretty-printed with format 1 and mode 0600. Its size is capped at
// kCompiledGarbageMarkerLimit, the same bound openCompiledGarbage reads it back with.
Status writeMarker(const Manager& manager, const std::string& area) {
  const compiledGarbageMarker marker{.formatVersion = 1,
                                     .projectId = manager.config.identity.projectId,
                                     .profileId = manager.config.identity.profileId};
  return manager.write(text::join(area, kMarkerName), json::encode(marker, true), 0600,
                       kCompiledGarbageMarkerLimit);
}

// The durable writer's temporary: its prefix and decimal digits.
bool writerTemporary(std::string_view name) {
  // For example, ".state-12345" matches; ".state-" (no digits) and ".state-x" (non-digit) do not.
  if (!name.starts_with(kWriterPrefix) || name.size() == kWriterPrefix.size()) return false;
  return name.substr(kWriterPrefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

// A crash inside the marker's write leaves the writer's temporary here, and
// nothing else writes into the area: left in place it would block every
// later pass for good.
Status removeWriterLeftovers(const std::string& area) {
  fs::Root dir = ZORV_TRY(fs::Root::fromDirectory(ZORV_TRY(fs::openDirectory(area))));
  // Reading one extra name makes no decision here. An overlong area is refused later by inventory.
  const std::vector<std::string> names = ZORV_TRY(fs::readDirNames(dir.dir(), kMaxAreaEntries + 1));
  for (const std::string& name : names) {
    if (!writerTemporary(name)) continue;
    const fs::FileInfo info = ZORV_TRY(fs::lstatAt(dir.dir(), name));
    // Only regular files go. A symlink or directory carrying such a name stays and is later
    // refused by inventory as an unknown entry.
    if (info.isRegular()) ZORV_TRY(dir.remove(name));
  }
  return ok();
}

// A failed open, a failed read and a present name all give the same error. One name is enough to
// prove nonemptiness, so at most one is read.
Status requireEmpty(const std::string& area) {
  Result<fs::File> dir = fs::openDirectory(area);
  if (!dir) return fail("unmarked nonempty compiled garbage area");
  Result<std::vector<std::string>> names = fs::readDirNames(*dir, 1);
  if (!names || !names->empty()) return fail("unmarked nonempty compiled garbage area");
  return ok();
}

Status checkMarker(std::string_view bytes, const Manager& manager) {
  compiledGarbageMarker marker;
  // The version must be exactly 1 and both ids must equal the configured identity. The tests show
  // that an unknown member or format 2 is refused with the same ownership error.
  if (!strictJSON(bytes, marker) || marker.formatVersion != 1 ||
      marker.projectId != manager.config.identity.projectId ||
      marker.profileId != manager.config.identity.profileId) {
    return fail("compiled garbage ownership differs");
  }
  return ok();
}

// One walk over every moved release of the area, counters shared.
struct GarbageWalk {
  const Context& ctx;
  const presentation::RetentionLimits& limits;
  std::int64_t entries = 0;
  std::int64_t bytes = 0;
  // Parents before their children, relative to the area.
  std::vector<std::string> directories = {};

  Status visit(const std::string& path, const fs::FileInfo& info) {
    ZORV_TRY(ctx.err());
    // Every visited entry, directories included, counts toward garbageEntries. Symlinks, FIFOs,
    // sockets and any other non-directory, non-regular type are refused.
    if (++entries > limits.garbageEntries || info.isSymlink() || (!info.isDir() && !info.isRegular())) {
      return fail("unexpected compiled garbage content");
    }
    if (info.isDir()) {
      // Directories only carry their path forward to the chmod pass in finish, and add nothing to
      // the byte total.
      directories.push_back(path);
      return ok();
    }
    const auto size = static_cast<std::int64_t>(info.size);
    // The addition is checked for overflow, and a size that turns negative when cast from its
    // unsigned value is refused. Either way bytes is never trusted past garbageBytes.
    if (size < 0 || __builtin_add_overflow(bytes, size, &bytes) || bytes > limits.garbageBytes) {
      return fail("compiled garbage byte bound exceeded");
    }
    return ok();
  }
};

// The moved releases, each walked whole before anything changes.
Result<std::vector<std::string>> inventory(const fs::Root& area, GarbageWalk& walk) {
  // At most kMaxAreaEntries+1 names are read; exactly kMaxAreaEntries is still accepted.
  Result<std::vector<std::string>> names = fs::readDirNames(area.dir(), kMaxAreaEntries + 1);
  if (!names || names->size() > kMaxAreaEntries) return fail("bounded compiled garbage inventory required");
  std::vector<std::string> releases;
  for (const std::string& name : *names) {
    Result<fs::FileInfo> info = fs::lstatAt(area.dir(), name);
    if (!info) return fail(info.error());
    // owner.json is skipped only as a regular file. Under any other type it falls through and is
    // refused as unknown.
    if (name == kMarkerName && info->isRegular()) continue;
    if (!info->isDir() || !identifierPattern.matches(name)) return fail("unknown compiled garbage entry");
    releases.push_back(name);
    // Each release is walked whole as soon as it is named. Any refusal returns before finish
    // changes anything.
    ZORV_TRY(fs::walkTreeAt(area.dir(), name, [&](const std::string& path, const fs::FileInfo& entry) {
      return walk.visit(path, entry);
    }));
  }
  return releases;
}

Status finish(const Context& ctx, const Manager& manager, const presentation::RetentionLimits& limits,
              std::int64_t& removed) {
  Result<fs::FileInfo> seen = fs::lstat(areaPath(manager));
  // A missing area is success with removed left at 0. Any other lstat failure falls through, and
  // the open reports its own error.
  if (!seen && seen.error().isNotFound()) return ok();
  // With create set, an existing empty unmarked area gets its marker here, even when there is
  // nothing to remove.
  const fs::Root area = ZORV_TRY(openCompiledGarbage(manager, true));
  GarbageWalk walk{ctx, limits};
  const std::vector<std::string> releases = ZORV_TRY(inventory(area, walk));
  // Sealed releases are read-only: their directories must be writable
  // before anything in them can go.
  for (const std::string& dir : walk.directories) {
    ZORV_TRY(ctx.err());
    // Without this step, removeTreeAt could not unlink entries inside the 0555 directories of
    // sealed releases.
    ZORV_TRY(area.chmod(dir, 0700));
  }
  for (const std::string& name : releases) {
    // The hook runs before the context check, so a hook that cancels stops the pass before that
    // very release.
    if (removalHook()) removalHook()(name);
    ZORV_TRY(ctx.err());
    ZORV_TRY(fs::removeTreeAt(area.dir(), name));
    // The count goes through the caller's reference, so a later failure still reports the releases
    // already removed.
    ++removed;
  }
  // The area directory is synced only when some entry was removed, which makes those unlinks
  // durable.
  if (removed > 0) ZORV_TRY(fs::syncDirectory(area.dir()));
  return ok();
}

}  // namespace

Result<fs::Root> openCompiledGarbage(const Manager& manager, bool create) {
  const std::string area = areaPath(manager);
  if (create) {
    Status made = fs::mkdir(area, 0700);
    // EEXIST is the one mkdir error tolerated; a marker is written right away only when mkdir made
    // the directory.
    if (!made && made.error().sysErrno() != EEXIST) return fail(made.error());
    if (made) ZORV_TRY(writeMarker(manager, area));
  }
  // The trust check comes before anything in the area is removed or read.
  ZORV_TRY(checkTrustedPath(area, manager.config.production()));
  ZORV_TRY(removeWriterLeftovers(area));
  const std::string markerPath = text::join(area, kMarkerName);
  Result<std::string> bytes = readBoundedFile(markerPath, kCompiledGarbageMarkerLimit);
  // A missing marker is repaired only with create set and only in an area that is empty once
  // writer leftovers are gone. The marker is then read back so that freshly written bytes pass the
  // same check as existing ones.
  if (!bytes && create && bytes.error().isNotFound()) {
    ZORV_TRY(requireEmpty(area));
    ZORV_TRY(writeMarker(manager, area));
    bytes = readBoundedFile(markerPath, kCompiledGarbageMarkerLimit);
  }
  if (!bytes) return fail(bytes.error());
  ZORV_TRY(checkMarker(*bytes, manager));
  // A fresh directory handle is opened only after every check has passed.
  return fs::Root::fromDirectory(ZORV_TRY(fs::openDirectory(area)));
}

GarbageResult finishCompiledGarbage(const Context& ctx, const Manager& manager,
                                    const presentation::RetentionLimits& limits) {
  GarbageResult out;
  // removed is filled in even when status carries an error.
  out.status = finish(ctx, manager, limits, out.removed);
  return out;
}

void setCompiledGarbageRemovalHook(std::function<void(const std::string& name)> hook) {
  // Passing nullptr clears the hook, and finish then calls nothing.
  removalHook() = std::move(hook);
}

}  // namespace zorv::manager
