#pragma once

// The online inventory of the Runtime's private data tree
// <runtimeDataRoot>/data, taken while the backend runs: a bounded, link-free
// list of every file with its size and SHA-256, and the one open by which a
// file of that tree is read. The backend account writes this tree, so every
// name is resolved beneath the caller's handle of it, no link is followed at
// any component, and no named pipe is ever waited on.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/fs.hpp"
#include "runtime/manager/state/state_records.hpp"

namespace zorv::manager {

// One entry of a tree walk, looked at without following a link: the handle
// of its directory, its name there and its path relative to the tree ("" is
// the top).
struct StateWalkEntry {
  const fs::File* dir = nullptr;
  std::string name;
  std::string rel;
  bool atTop = false;
  fs::FileInfo info;
};

// A depth-first walk of a tree through directory handles: names in byte
// order, a directory's entries where the directory stands. Levels live on
// the heap: a deep tree costs descriptors, never stack.
class StateWalk {
 public:
  static Result<StateWalk> open(const fs::Root& root);

  // The next entry; none once the walk is done. An ended context ends the
  // walk with its error, a link with linkSentence. The entry's handle lasts
  // until the next call of next() or enter().
  Result<std::optional<StateWalkEntry>> next(const Context& ctx, std::string_view linkSentence);
  // Goes on beneath dir, the directory the last entry named, as rel.
  Status enter(fs::File dir, std::string rel);

 private:
  struct Level {
    fs::File dir;
    std::string rel;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> levels_;
};

// At most this many bytes per file and in all.
inline constexpr std::uint64_t kLiveStateBytes = 2'139'095'040;
// At most this many files.
inline constexpr std::size_t kLiveStateFiles = 4094;
// At most this many "/" in a file's path relative to the data tree.
inline constexpr std::size_t kLiveStateSlashes = 32;

// Member name "state/data/<relative path>" to its size and digest.
using LiveInventory = std::map<std::string, stateFile>;

// Every file of the tree under root, in byte order, with the Runtime's
// transient files at its top left out. root is the caller's handle of the
// data directory, opened without following a link.
Result<LiveInventory> liveStateFiles(const Context& ctx, const fs::Root& root);

// Size and SHA-256 of the file rel (relative to root), read once through
// the context's cancellation.
Result<stateFile> liveFileHash(const Context& ctx, const fs::Root& root, std::string_view rel);

// The regular file rel opened read-only beneath root. An entry that is not a
// regular file fails with "online state entry must be a regular file"; one
// swapped for another kind before the open with "online state entry changed
// type", or with the open's own error when a link was swapped in.
Result<fs::File> openLiveStateFile(const fs::Root& root, std::string_view rel);

namespace detail {
// Test seam: called with rel between the look at an entry and its open.
void setLiveOpenHook(std::function<void(std::string_view rel)> hook);
}  // namespace detail

}  // namespace zorv::manager
