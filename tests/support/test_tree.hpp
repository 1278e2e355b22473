#pragma once

// A private temporary directory for tests, removed with its content, and the
// one way tests read a file whole or find a fixture in the source tree.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zorv::fs::testing {

class TestTree {
 public:
  explicit TestTree(const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/zorv-fs-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TestTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// The whole content of a file, byte for byte; "" when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `content` to a new or truncated file with exactly `mode`; returns
// the path.
inline std::string writeFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    EXPECT_TRUE(out.good()) << path;
  }
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

// Replaces the file at `path` in one step, for a reader that may look at
// any moment: the content is written to `staging` (a path on the same file
// system, outside any tree the reader walks) and renamed over `path`.
inline void replaceFile(const std::string& path, std::string_view content, mode_t mode,
                        const std::string& staging) {
  writeFile(staging, content, mode);
  EXPECT_EQ(::rename(staging.c_str(), path.c_str()), 0) << path;
}

// A path in the source tree ("src/runtime/manager/testdata/x"), independent
// of where the build and the compiler cache put the objects.
inline std::string sourcePath(std::string_view rel) {
  return std::string(ZORV_SOURCE_DIR) + "/" + std::string(rel);
}

}  // namespace zorv::fs::testing
