#pragma once

// Test-only: what a tree holds, entry by entry (kind and mode, owner, size,
// modification time and a regular file's bytes), so that a test can show an
// operation left it exactly as it was.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "tests/support/test_tree.hpp"

namespace zorv::testing {

struct EntryState {
  mode_t mode = 0;
  uid_t uid = 0;
  off_t size = 0;
  long mtimeSec = 0;
  long mtimeNsec = 0;
  std::string bytes;
  bool operator==(const EntryState&) const = default;
};

inline std::map<std::string, EntryState> treeState(const std::string& root) {
  std::map<std::string, EntryState> out;
  std::error_code ec;
  auto record = [&](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    EntryState e{st.st_mode, st.st_uid, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, ""};
    if (S_ISREG(st.st_mode)) e.bytes = fs::testing::slurp(path);
    out[path] = e;
  };
  record(root);
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    record(it->path().string());
  }
  return out;
}

// Names, inodes, modes and sizes of everything under root, read without
// opening any file: safe beside pipes and sparse files of gigabytes, and it
// tells a file put back in place from the one that was there.
struct EntryShape {
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  bool operator==(const EntryShape&) const = default;
};

inline std::map<std::string, EntryShape> treeShape(const std::string& root) {
  std::map<std::string, EntryShape> out;
  std::error_code ec;
  auto record = [&](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) out[path] = EntryShape{st.st_ino, st.st_mode, st.st_size};
  };
  record(root);
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    record(it->path().string());
  }
  return out;
}

}  // namespace zorv::testing
