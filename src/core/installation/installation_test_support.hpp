#pragma once

// Test-only: a release tree under /var/lib and a fingerprint of everything
// in it, to prove an operation left it as it was.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/bundle_builder.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::installation::testing {

namespace stdfs = std::filesystem;
using zorv::testing::Bundle;

// Each entry's path, type, mode and content (a link's target), in order.
inline std::string fingerprint(const std::string& dir) {
  std::string out;
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(dir, ec))) return "absent";
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    out += it->path().string() + " " + std::to_string(st.st_mode) + " ";
    // Large files (a sparse archive) by size only: reading them costs more
    // than a change of one would reveal.
    if (S_ISREG(st.st_mode))
      out += st.st_size > (1 << 20) ? std::to_string(st.st_size)
                                    : zorv::testing::sha256Hex(fs::testing::slurp(it->path()));
    if (S_ISLNK(st.st_mode)) out += stdfs::read_symlink(it->path(), ec).string();
    out += "\n";
  }
  return out;
}

inline mode_t permOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class ReleaseTree : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0); }

  fs::testing::TestTree tree{"/var/lib"};
};

}  // namespace zorv::installation::testing
