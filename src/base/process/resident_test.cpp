#include "base/process/resident.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace zorv::process {
namespace {

std::string ownExecutable() {
  char exe[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "";
}

// Resident kB of the mappings with the given permissions of the file whose
// path ends with `file` (this executable by default).
std::size_t residentKiB(const std::string& perms, const std::string& file = ownExecutable()) {
  if (file.empty()) return 0;
  std::ifstream smaps("/proc/self/smaps");
  std::size_t total = 0;
  bool counting = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string first;
    std::string second;
    fields >> first >> second;
    if (first.find('-') != std::string::npos && second.size() == 4) {
      counting = second == perms && line.ends_with(file);
    } else if (counting && first == "Rss:") {
      total += std::stoul(second);
    }
  }
  return total;
}

int twice(int x) { return 2 * x; }

// The code's pages go and come back as they run; the data, which the file
// does not hold as it is now, stays.
TEST(ReleaseStartupCode, GivesBackCodeAndKeepsData) {
  static int written = 0;
  written = 41;
  const std::size_t codeBefore = residentKiB("r-xp");
  const std::size_t dataBefore = residentKiB("rw-p");
  ASSERT_GT(codeBefore, 64U);
  EXPECT_GT(releaseStartupCode(), 0U);
  EXPECT_LT(residentKiB("r-xp"), codeBefore);
  EXPECT_GE(residentKiB("rw-p"), dataBefore);
  EXPECT_EQ(twice(written) + 1, 83);
  EXPECT_EQ(written, 41);
}

// The shared libraries' code goes as well, and what runs of it comes back.
TEST(ReleaseStartupCode, GivesBackTheLibrariesCode) {
  const std::size_t before = residentKiB("r-xp", "/libc.so.6");
  ASSERT_GT(before, 64U);
  EXPECT_GT(releaseStartupCode(), 0U);
  std::string grown = "x";
  for (int i = 0; i < 10; ++i) grown += grown;
  EXPECT_EQ(grown.size(), 1024U);
  EXPECT_LT(residentKiB("r-xp", "/libc.so.6"), before);
}

}  // namespace
}  // namespace zorv::process
