#pragma once

// Directory listing and whole-tree removal.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs/fs.hpp"

namespace zorv::fs {

// The entry names of an open directory, "." and ".." left out, in byte
// order: "readdir <name>: text". The directory is read from its start; the
// descriptor stays the caller's.
Result<std::vector<std::string>> readDirNames(const File& dir);
// The same, reading no more than `limit` names, then sorting those: a caller
// that refuses a crowded directory learns of it without listing it whole.
Result<std::vector<std::string>> readDirNames(const File& dir, std::size_t limit);

// Removes path and, when it is a directory, everything beneath it, through
// descriptors (removeTreeAt): a link is removed, never followed, also one
// swapped in for a directory while the tree is being removed. The parent is
// reached by path. A missing path is success; "/", "." and ".." are refused.
Status removeAll(std::string_view path);

}  // namespace zorv::fs
