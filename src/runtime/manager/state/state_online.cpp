#include "runtime/manager/state/state_online.hpp"

#include <fcntl.h>

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/state/state_sqlite.hpp"

namespace zorv::manager {

namespace {

constexpr std::size_t kHashBlock = 64 * 1024;

std::function<void(std::string_view)>& openHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

Error notRegular() { return Error::msg("online state entry must be a regular file"); }
Error changedType() { return Error::msg("online state entry changed type"); }
Error excessive() { return Error::msg("invalid or excessive online state inventory"); }

// The file name in dir, a directory handle reached without any link. The
// name is looked at and opened beneath that handle, so a directory renamed
// or swapped for a link meanwhile changes nothing; O_NONBLOCK makes a named
// pipe swapped in for the file open at once, to be refused, instead of
// holding the backup under the operation lock.
Result<fs::File> openIn(const fs::File& dir, const std::string& name, std::string_view rel) {
  Result<fs::FileInfo> seen = fs::lstatAt(dir, name);
  if (!seen || !seen->isRegular()) return fail(notRegular());
  if (openHook()) openHook()(rel);
  Result<fs::File> file = fs::openAt(dir.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) return fail(file.error().wrap(fmt::format("openat {}", rel)));
  Result<fs::FileInfo> opened = file->stat();
  if (!opened || !opened->isRegular()) return fail(changedType());
  return std::move(*file);
}

// Size and digest of the file, read once through the context and the
// caller's buffer: a walk of thousands of files reuses one.
Result<stateFile> hashIn(const Context& ctx, const fs::File& dir, const std::string& name,
                         std::string_view rel, std::span<std::uint8_t> buf) {
  fs::File file = ZORV_TRY(openIn(dir, name, rel));
  io::FdReader raw(file.fd(), std::string(rel));
  // One byte past the bound tells an oversized file without reading it all.
  io::LimitReader bounded(raw, kLiveStateBytes + 1);
  io::ContextReader reader = io::contextReader(ctx, bounded);
  crypto::ReaderDigest d = ZORV_TRY(crypto::sha256Reader(reader, buf));
  if (d.size > kLiveStateBytes) return fail("online state file exceeds its bounded size");
  stateFile out;
  out.bytes = static_cast<decltype(out.bytes)>(d.size);
  out.sha256 = encoding::hexEncode(d.digest);
  return out;
}

// The directory that holds rel, opened beneath root without any link, and
// rel's last element. A name that would leave the root fails here.
struct Parent {
  fs::File dir;
  std::string name;
};

Result<Parent> parentOf(const fs::Root& root, std::string_view rel) {
  std::string cleaned = text::clean(rel);
  Result<fs::File> dir = root.openNoLinks(text::dir(cleaned), O_PATH | O_DIRECTORY);
  if (!dir) return fail(notRegular());
  return Parent{std::move(*dir), text::base(cleaned)};
}

}  // namespace

Result<StateWalk> StateWalk::open(const fs::Root& root) {
  StateWalk walk;
  fs::File top = ZORV_TRY(root.openFile(".", O_RDONLY | O_DIRECTORY));
  ZORV_TRY(walk.enter(std::move(top), ""));
  return walk;
}

Result<std::optional<StateWalkEntry>> StateWalk::next(const Context& ctx, std::string_view linkSentence) {
  while (!levels_.empty() && levels_.back().next == levels_.back().names.size()) levels_.pop_back();
  if (levels_.empty()) return std::optional<StateWalkEntry>();
  Level& level = levels_.back();
  StateWalkEntry entry;
  entry.dir = &level.dir;
  entry.name = level.names[level.next++];
  entry.atTop = level.rel.empty();
  entry.rel = entry.atTop ? entry.name : level.rel + "/" + entry.name;
  ZORV_TRY(ctx.err());
  entry.info = ZORV_TRY(fs::lstatAt(level.dir, entry.name));
  if (entry.info.isSymlink()) return fail(std::string(linkSentence));
  return std::optional<StateWalkEntry>(std::move(entry));
}

Status StateWalk::enter(fs::File dir, std::string rel) {
  std::vector<std::string> names = ZORV_TRY(fs::readDirNames(dir));
  levels_.push_back(Level{std::move(dir), std::move(rel), std::move(names), 0});
  return ok();
}

Result<fs::File> openLiveStateFile(const fs::Root& root, std::string_view rel) {
  Parent p = ZORV_TRY(parentOf(root, rel));
  return openIn(p.dir, p.name, rel);
}

Result<stateFile> liveFileHash(const Context& ctx, const fs::Root& root, std::string_view rel) {
  Parent p = ZORV_TRY(parentOf(root, rel));
  std::vector<std::uint8_t> buf(kHashBlock);
  return hashIn(ctx, p.dir, p.name, rel, buf);
}

Result<LiveInventory> liveStateFiles(const Context& ctx, const fs::Root& root) {
  LiveInventory inventory;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buf(kHashBlock);
  StateWalk walk = ZORV_TRY(StateWalk::open(root));
  while (true) {
    std::optional<StateWalkEntry> entry = ZORV_TRY(walk.next(ctx, "symlink in online Runtime state"));
    if (!entry) break;
    const std::string& rel = entry->rel;
    if (entry->info.isDir()) {
      Result<fs::File> dir = fs::openAt(entry->dir->fd(), entry->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!dir) return fail(dir.error().wrap(fmt::format("open {}", rel)));
      // Errors beneath it name the path relative to the data tree.
      ZORV_TRY(walk.enter(fs::File(dir->release(), rel), rel));
      continue;
    }
    // The database travels as its own consistent export; the lock and
    // request files belong to the running backend.
    if (entry->atTop && transientDataName(entry->name)) continue;
    std::string member = "state/data/" + rel;
    if (!validStateName(member) ||
        std::count(rel.begin(), rel.end(), '/') > std::ptrdiff_t{kLiveStateSlashes} ||
        inventory.size() >= kLiveStateFiles) {
      return fail(excessive());
    }
    stateFile file = ZORV_TRY(hashIn(ctx, *entry->dir, entry->name, rel, buf));
    total += static_cast<std::uint64_t>(file.bytes);
    if (total > kLiveStateBytes) return fail("online state inventory exceeds its bounded size");
    inventory.emplace(std::move(member), std::move(file));
  }
  return inventory;
}

namespace detail {
void setLiveOpenHook(std::function<void(std::string_view)> hook) { openHook() = std::move(hook); }
}  // namespace detail

}  // namespace zorv::manager
