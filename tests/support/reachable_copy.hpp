#pragma once

// Test-only: a program of the build tree where another account can run it.
// A test that starts a built program under an account other than root must
// not run it from the build tree: a checkout in a private directory (one
// under /root, 0700) is closed to that account.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace zorv::testing {

// A root-owned 0755 copy of program in dir, made once; dir's parents are the
// caller's to keep reachable (a test tree under /run made 0755). Returns the
// copy's path.
inline std::string reachableCopy(const std::string& program, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  EXPECT_FALSE(ec) << "mkdir " << dir << ": " << ec.message();
  EXPECT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
  const std::string to = dir + "/" + std::filesystem::path(program).filename().string();
  if (!std::filesystem::exists(to)) {
    std::filesystem::copy_file(program, to, ec);
    EXPECT_FALSE(ec) << "copy " << program << ": " << ec.message();
    EXPECT_EQ(::chmod(to.c_str(), 0755), 0) << to;
  }
  return to;
}

}  // namespace zorv::testing
